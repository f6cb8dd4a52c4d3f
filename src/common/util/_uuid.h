// Random version-4 UUID text (8-4-4-4-12 lower-case hexadecimal digits), made from the C library's rand().
// Not suitable for secrets: the sequence is only as random as rand()'s seeding by the program.
// Thread-safety: safe to call from several threads (glibc's rand() is locked).
#pragma once

namespace common {
namespace uuid {

// Writes the 36-character UUID text and a terminating NUL to `out`.
// REQUIRES: out has room for 37 bytes.
void random_uuid(char* out);

}  // namespace uuid
}  // namespace common
