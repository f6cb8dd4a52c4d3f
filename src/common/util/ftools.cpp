#include "common/util/ftools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "common/util/_str.h"

namespace common {
namespace log {

namespace {

// The target stream for `where`: 0 none, 1 standard output, 2 standard error.
int target_of(whereLog where) {
  int w = static_cast<int>(where);
  if (w == LOG_STDOUT) return 1;
  if (w == LOG_STDERR) return 2;
  if (w >= LOG_DEBUG1 && w <= LOG_DEBUG5) return dLevel > w - 2 ? 1 : 0;
  return 0;
}

}  // namespace

void log(const std::string& msg, whereLog where, bool wide) {
  if (msg.empty()) return;
  int target = target_of(where);
  if (target == 0) return;

  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "(%04d-%02d-%02d %02d:%02d:%02d): ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp + msg;

  if (!wide) {
    std::ostream& os = target == 1 ? std::cout : std::cerr;
    os << line << std::endl;
    return;
  }
  wchar_t* w = common::_str::str2wc(line.c_str());
  std::wostream& os = target == 1 ? std::wcout : std::wcerr;
  os << w << std::endl;
  common::_str::wfree(w);
}

}  // namespace log

namespace ftools {

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool FileExists(const char* path) {
  if (path == nullptr) return false;
  return FileExists(std::string(path));
}

bool touchFile(const char* path, unsigned int mode) {
  if (path == nullptr || *path == '\0') return false;
  const int flags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  // Create exclusively and set the mode on the descriptor: the umask is process-wide, so changing it here
  // would change the files other threads create meanwhile.
  int fd = open(path, flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  if (fd >= 0) {
    fchmod(fd, static_cast<mode_t>(mode));
    close(fd);
    return true;
  }
  if (errno != EEXIST) return false;
  fd = open(path, flags);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool touchFile(const std::string& path, unsigned int mode) {
  if (path.empty()) return false;
  return touchFile(path.c_str(), mode);
}

}  // namespace ftools
}  // namespace common
