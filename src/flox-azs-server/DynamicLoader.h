// One plugin library opened with dlopen: creates plugin objects through the library's AllocPlugin and
// releases them through its DeallocPlugin; closes the library when destroyed. Used by one thread at a time
// (the thread that builds or destroys its server object).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "flox-azs-server/PluginApi.h"

namespace floxen {
namespace plug {

class DynamicLoader {
public:
    DynamicLoader() = default;
    // Closes the library when one is held, unless an object it made could not be released: the object's code
    // and virtual table live in the library, so it then stays open.
    virtual ~DynamicLoader();

    DynamicLoader(const DynamicLoader&) = delete;
    DynamicLoader& operator=(const DynamicLoader&) = delete;

    // Opens the library at `path`, binding all its symbols at once, and returns the object its AllocPlugin
    // makes on the other arguments; the caller hands it back to deallocatePlugin. Returns null, after an error
    // log line with the loader's text, when the library does not open or bind, or has no AllocPlugin. An exception from the plugin's constructor passes on.
    virtual PluginApi* allocatePlugin(const std::string& path, floxen::floxen_server& server,
                                      floxen::sender::FloxSender& sender, floxen::jobs::FloxJobber& jobber,
                                      web::service& service, nlohmann::json& settings);
    // Deletes `p` through the library's DeallocPlugin. Without a library or without DeallocPlugin the object
    // is left in place and an error line says so.
    virtual void deallocatePlugin(PluginApi* p);

    static const char* GetPluginAllocationName() { return "AllocPlugin"; }
    static const char* GetPluginDeallocationName() { return "DeallocPlugin"; }

private:
    void* handle_ = nullptr;
    std::string path_;
    bool keep_open_ = false;
};

// Deleter of plugin objects: hands the object back to the loader whose library made it.
class PluginDeleter {
public:
    explicit PluginDeleter(DynamicLoader& loader) : loader_(&loader) {}
    void operator()(PluginApi* p) const { loader_->deallocatePlugin(p); }

private:
    DynamicLoader* loader_;
};

}  // namespace plug
}  // namespace floxen
