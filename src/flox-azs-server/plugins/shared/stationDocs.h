// The station documents the payment plugins hand to providers: the server's own builders (the same
// documents as its /station pages), named in the shell's namespace. They live in the server program and are
// resolved from the server process when the plugin is loaded. Pure functions, safe from any thread.
#pragma once

#include "flox-azs-server/stationDocs.h"

namespace floxen {
namespace plug {
namespace shell {

using floxen::config_document;
using floxen::prices_document;
using floxen::put_request_times;

}  // namespace shell
}  // namespace plug
}  // namespace floxen
