// The library's two C entry points. Kept apart from the plugin's objects, so a test program can link those
// next to another plugin's.
#include "flox-azs-server/plugins/zarnik-flox-e100neo/zarnikE100NeoPay.h"

FLOXEN_PLUGIN_ENTRY_POINTS(floxen::plug::e100neo::zarnikE100NeoPay)
