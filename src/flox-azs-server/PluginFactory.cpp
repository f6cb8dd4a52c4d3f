#include "flox-azs-server/PluginFactory.h"

namespace floxen {
namespace plug {

PluginFactory& PluginFactory::Instance() {
    static PluginFactory instance;
    return instance;
}

PluginFactory::~PluginFactory() = default;

std::unique_ptr<DynamicLoader> PluginFactory::createDynamicLoader() { return std::make_unique<DynamicLoader>(); }

}  // namespace plug
}  // namespace floxen
