// The process-wide maker of plugin library loaders. The single instance is created on first use (safe under
// concurrent first use) and lives until the process exits; createDynamicLoader may be called from any thread.
#pragma once

#include <memory>

#include "flox-azs-server/DynamicLoader.h"

namespace floxen {
namespace plug {

class PluginFactory {
public:
    static PluginFactory& Instance();
    virtual ~PluginFactory();

    PluginFactory(const PluginFactory&) = delete;
    PluginFactory& operator=(const PluginFactory&) = delete;

    // A new loader with no library opened yet; the caller owns it.
    virtual std::unique_ptr<DynamicLoader> createDynamicLoader();

protected:
    PluginFactory() = default;
};

}  // namespace plug
}  // namespace floxen
