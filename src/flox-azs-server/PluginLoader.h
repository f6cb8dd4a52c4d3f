// The owner of one server object's plugin libraries and plugin objects. Used by one thread at a time (the
// thread that builds or destroys the server object); several loaders may work in parallel, since they share
// only the factory's single instance and the dynamic linker.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flox-azs-server/PluginApi.h"

namespace floxen {
namespace plug {

class PluginLoader {
public:
    PluginLoader();
    // Same as release().
    ~PluginLoader();

    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // Opens the library at `path` and has it create a plugin object on the other arguments; the loader owns
    // the object (see lastLoaded). Throws common::except::Exception when the file is not there or the library
    // gives no object; an exception from the plugin's constructor passes on unchanged.
    void loadPlugins(const std::string& path, floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                     floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings);
    // The most recently created plugin object, null when there is none. Owned by the loader.
    PluginApi* lastLoaded();
    // All created plugin objects in creation order.
    std::vector<const PluginApi*> getPlugins() const;
    // Releases every plugin object through its own library's DeallocPlugin, in creation order, then closes the
    // libraries in creation order. Afterwards the loader is empty; calling it again does nothing.
    void release();

    class PluginLoaderImpl;

private:
    std::unique_ptr<PluginLoaderImpl> impl_;
};

}  // namespace plug
}  // namespace floxen
