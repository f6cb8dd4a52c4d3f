// The job runner that every server object creates and hands to its plugins. This build carries only what the
// system uses of it: default construction and destruction; it starts no threads and holds no state, so one
// object may be shared by any number of threads.
#pragma once

namespace floxen {
namespace jobs {

class FloxJobber {
public:
    FloxJobber();
    ~FloxJobber();

    FloxJobber(const FloxJobber&) = delete;
    FloxJobber& operator=(const FloxJobber&) = delete;
};

}  // namespace jobs
}  // namespace floxen
