#include "flox-azs-server/PluginLoader.h"

#include <sys/stat.h>

#include "common/except/Exception.h"
#include "flox-azs-server/DynamicLoader.h"
#include "flox-azs-server/PluginFactory.h"

namespace floxen {
namespace plug {

class PluginLoader::PluginLoaderImpl {
public:
    ~PluginLoaderImpl() { release(); }

    void loadPlugins(const std::string& path, floxen::floxen_server& server, floxen::sender::FloxSender& sender,
                     floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            throw common::except::Exception("Библиотека " + path + " не найдена");
        }
        load(path, server, sender, jobber, service, settings);
    }

    PluginApi* lastLoaded() { return plugins.empty() ? nullptr : plugins.back().get(); }

    std::vector<const PluginApi*> getPlugins() const {
        std::vector<const PluginApi*> out;
        out.reserve(plugins.size());
        for (const auto& p : plugins) {
            out.push_back(p.get());
        }
        return out;
    }

    void release() {
        // Objects first, each through the library that made it, then the libraries.
        for (auto& p : plugins) {
            p.reset();
        }
        plugins.clear();
        for (auto& l : loaders) {
            l.reset();
        }
        loaders.clear();
    }

    std::vector<std::unique_ptr<DynamicLoader>> loaders;
    std::vector<std::unique_ptr<PluginApi, PluginDeleter>> plugins;

private:
    void load(const std::string& path, floxen::floxen_server& server, floxen::sender::FloxSender& sender,
              floxen::jobs::FloxJobber& jobber, web::service& service, nlohmann::json& settings) {
        loaders.push_back(PluginFactory::Instance().createDynamicLoader());
        DynamicLoader& loader = *loaders.back();
        PluginApi* p = loader.allocatePlugin(path, server, sender, jobber, service, settings);
        if (!p) {
            throw common::except::Exception("Ошибка загрузки плагина " + path);
        }
        try {
            plugins.emplace_back(p, PluginDeleter(loader));
        } catch (...) {
            loader.deallocatePlugin(p);
            throw;
        }
    }
};

PluginLoader::PluginLoader() : impl_(std::make_unique<PluginLoaderImpl>()) {}
PluginLoader::~PluginLoader() = default;

void PluginLoader::loadPlugins(const std::string& path, floxen::floxen_server& server,
                               floxen::sender::FloxSender& sender, floxen::jobs::FloxJobber& jobber,
                               web::service& service, nlohmann::json& settings) {
    impl_->loadPlugins(path, server, sender, jobber, service, settings);
}

PluginApi* PluginLoader::lastLoaded() { return impl_->lastLoaded(); }

std::vector<const PluginApi*> PluginLoader::getPlugins() const { return impl_->getPlugins(); }

void PluginLoader::release() { impl_->release(); }

}  // namespace plug
}  // namespace floxen
