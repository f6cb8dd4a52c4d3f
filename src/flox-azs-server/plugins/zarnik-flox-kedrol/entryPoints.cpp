// The library's two C entry points. Kept apart from the plugin's objects, so a test program can link those
// next to another plugin's.
#include "flox-azs-server/plugins/zarnik-flox-kedrol/zarnikKedrolPay.h"

FLOXEN_PLUGIN_ENTRY_POINTS(floxen::plug::kedrol::zarnikKedrolPay)
