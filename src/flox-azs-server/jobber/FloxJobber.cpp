#include "flox-azs-server/jobber/FloxJobber.h"

namespace floxen {
namespace jobs {

// Out of line on purpose: the server and the plugins share the library's single definition.
FloxJobber::FloxJobber() = default;
FloxJobber::~FloxJobber() = default;

}  // namespace jobs
}  // namespace floxen
