#include "flox-azs-server/DynamicLoader.h"

#include <dlfcn.h>

#include "common/web/log.h"

namespace floxen {
namespace plug {

namespace {
const char* const kLoadModule = "plugin/load";
const char* const kUnloadModule = "plugin/unload";

std::string dl_error_text() {
    const char* e = dlerror();
    return e ? e : "";
}
}  // namespace

DynamicLoader::~DynamicLoader() {
    if (handle_ && !keep_open_) {
        dlclose(handle_);
    }
}

PluginApi* DynamicLoader::allocatePlugin(const std::string& path, floxen::floxen_server& server,
                                         floxen::sender::FloxSender& sender, floxen::jobs::FloxJobber& jobber,
                                         web::service& service, nlohmann::json& settings) {
    WEB_LOG_DEBUG(kLoadModule) << "Загрузка библитотеки " << path;
    if (handle_) {
        // One loader serves one library; a second call would lose the first handle.
        dlclose(handle_);
        handle_ = nullptr;
    }
    path_ = path;
    // Every symbol is bound now: a library that cannot bind fails here, with the loader's text, instead of
    // ending the process at its first call to the missing function in the middle of an order.
    handle_ = dlopen(path.c_str(), RTLD_NOW);
    if (!handle_) {
        WEB_LOG_ERROR(kLoadModule) << "Ошибка вызова dlopen " << path << " : " << dl_error_text();
        return nullptr;
    }
    dlerror();
    void* sym = dlsym(handle_, GetPluginAllocationName());
    if (!sym) {
        WEB_LOG_ERROR(kLoadModule) << "Ошибка определения функции загрузки плагина (" << path << ")";
        return nullptr;
    }
    auto alloc = reinterpret_cast<AllocPlugin_t>(sym);
    return alloc(server, sender, jobber, service, settings);
}

void DynamicLoader::deallocatePlugin(PluginApi* p) {
    WEB_LOG_DEBUG(kUnloadModule) << "Выгрузка библитотек";
    if (!handle_) {
        WEB_LOG_ERROR(kUnloadModule) << "Попытка выгрузки не загруженной библиотеки";
        return;
    }
    dlerror();
    void* sym = dlsym(handle_, GetPluginDeallocationName());
    if (!sym) {
        WEB_LOG_ERROR(kUnloadModule) << "Не найдена функция высвобождения плагина";
        if (p) {
            keep_open_ = true;
        }
        return;
    }
    auto dealloc = reinterpret_cast<DeallocPlugin_t>(sym);
    dealloc(p);
}

}  // namespace plug
}  // namespace floxen
