// Name-based version-3 UUIDs (MD5, OID namespace of RFC 4122) that identify a post-payment fill to the
// provider: the same name gives the same text on any station. Stateless; safe on any thread.
#pragma once

#include <string>

namespace floxen {
namespace plug {
namespace proil {

// The 36-character lower-case UUID text of `name`, allocated with malloc (the caller frees it); null when
// no UUID could be made.
char* mk_uuid_v3(const char* name);
char* mk_uuid_v3(const std::string& name);

// The same as a string; empty when no UUID could be made.
std::string uuid_v3_text(const std::string& name);

}  // namespace proil
}  // namespace plug
}  // namespace floxen
