#include "common/util/_uuid.h"

#include <cstdio>
#include <cstdlib>

namespace common {
namespace uuid {

void random_uuid(char* out) {
  static const char hex[] = "0123456789abcdef";
  static const char variant[] = "89ab";
  char* p = out;
  for (int group = 1; group <= 16; ++group) {
    if (group == 7) {
      *p++ = '4';
      *p++ = hex[std::rand() % 16];
    } else if (group == 9) {
      *p++ = variant[std::rand() % 4];
      *p++ = hex[std::rand() % 16];
    } else {
      int byte = std::rand() % 256;
      *p++ = hex[byte >> 4];
      *p++ = hex[byte & 0xf];
    }
    if (group == 4 || group == 6 || group == 8 || group == 10) *p++ = '-';
  }
  *p = '\0';
}

}  // namespace uuid
}  // namespace common
