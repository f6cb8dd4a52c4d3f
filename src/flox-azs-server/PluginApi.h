// The plugin interface: the base class of every payment plugin object and the two C entry points through which
// the server has a plugin library create and delete that object. A plugin object is built once by its
// library's AllocPlugin, is read-only after construction and serves requests on any worker thread of its
// server object; it is deleted only by the DeallocPlugin of the library that made it.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

#include "common/web/application.h"
#include "common/web/service.h"

namespace floxen {

class floxen_server;

namespace sender {
class FloxSender;
}
namespace jobs {
class FloxJobber;
}

namespace plug {

class PluginApi : public web::application {
public:
    // Builds the application on `service` (the server object's service) and keeps the three references, which
    // stay valid for the plugin's whole life. `settings` is not kept: the derived constructor reads it.
    PluginApi(floxen::floxen_server& server, floxen::sender::FloxSender& sender, floxen::jobs::FloxJobber& jobber,
              web::service& service, nlohmann::json& settings)
        : web::application(service), server(server), _sender(sender), _jobber(jobber) {
        (void)settings;
    }
    virtual ~PluginApi() {}

    PluginApi(const PluginApi&) = delete;
    PluginApi& operator=(const PluginApi&) = delete;

    // Version of the plugin interface the plugin was written for: every plugin of the system returns {1, 0}.
    virtual std::pair<int, int> apiVersion() const = 0;
    // Fixed API name, for example "PROIL"; matched with the plugin list entry ignoring letter case.
    virtual const char* apiName() const = 0;
    // One-line description, shown on /status when the list entry has none.
    virtual const char* apiDescr() const = 0;
    // The plugin's own key setting.
    virtual const char* apiKey() const = 0;
    // Handler of the plugin's mount path itself.
    virtual void api_call() = 0;
    // The references given at construction.
    virtual floxen::sender::FloxSender& sender() = 0;
    virtual floxen::jobs::FloxJobber& jobber() = 0;

    // The server object that loaded the plugin; its accessors and its `ctl` are the plugin's view of the
    // station.
    floxen::floxen_server& server;

protected:
    floxen::sender::FloxSender& _sender;
    floxen::jobs::FloxJobber& _jobber;
};

}  // namespace plug
}  // namespace floxen

// The entry points every plugin library exports with C linkage under exactly these names.
// AllocPlugin: a new plugin object built on the five arguments; an exception from its constructor passes on
// (the memory is released). DeallocPlugin: deletes the object through its virtual destructor; null is ignored.
extern "C" {
typedef floxen::plug::PluginApi* (*AllocPlugin_t)(floxen::floxen_server&, floxen::sender::FloxSender&,
                                                  floxen::jobs::FloxJobber&, web::service&, nlohmann::json&);
typedef void (*DeallocPlugin_t)(floxen::plug::PluginApi*);
}

// Defines both entry points for the plugin class `PluginClass` (use once, at namespace scope, in one source
// file of the plugin library).
#define FLOXEN_PLUGIN_ENTRY_POINTS(PluginClass)                                                              \
    extern "C" floxen::plug::PluginApi* AllocPlugin(floxen::floxen_server& server,                            \
                                                    floxen::sender::FloxSender& sender,                        \
                                                    floxen::jobs::FloxJobber& jobber, web::service& service,   \
                                                    nlohmann::json& settings) {                                \
        return new PluginClass(server, sender, jobber, service, settings);                                     \
    }                                                                                                          \
    extern "C" void DeallocPlugin(floxen::plug::PluginApi* p) { delete p; }
