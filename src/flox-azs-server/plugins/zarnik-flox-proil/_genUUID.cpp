#include "flox-azs-server/plugins/zarnik-flox-proil/_genUUID.h"

#include <cstdlib>
#include <cstring>

#include <ossp/uuid.h>

namespace floxen {
namespace plug {
namespace proil {

namespace {

char* make(const char* name, std::size_t len) {
    uuid_t* ns = nullptr;
    uuid_t* id = nullptr;
    char* text = nullptr;
    if (uuid_create(&ns) == UUID_RC_OK && uuid_create(&id) == UUID_RC_OK && uuid_load(ns, "ns:OID") == UUID_RC_OK) {
        // OSSP uuid takes the name as a C string; a name with a NUL inside is cut there, as a C caller's is.
        std::string n(name, len);
        if (uuid_make(id, UUID_MAKE_V3, ns, n.c_str()) == UUID_RC_OK) {
            void* out = nullptr;
            std::size_t outLen = 0;
            if (uuid_export(id, UUID_FMT_STR, &out, &outLen) == UUID_RC_OK && out != nullptr) {
                // uuid_export allocates with malloc, so the caller's free() matches it.
                text = static_cast<char*>(out);
            }
        }
    }
    if (id != nullptr) uuid_destroy(id);
    if (ns != nullptr) uuid_destroy(ns);
    return text;
}

}  // namespace

char* mk_uuid_v3(const char* name) { return name == nullptr ? nullptr : make(name, std::strlen(name)); }

char* mk_uuid_v3(const std::string& name) { return make(name.c_str(), name.size()); }

std::string uuid_v3_text(const std::string& name) {
    char* p = mk_uuid_v3(name);
    if (p == nullptr) {
        return std::string();
    }
    std::string s(p);
    std::free(p);
    return s;
}

}  // namespace proil
}  // namespace plug
}  // namespace floxen
