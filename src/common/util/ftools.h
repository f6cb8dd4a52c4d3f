// The console log line of the agent daemon (which has no framework logger) and the file tools used to test
// for settings files and to create the key file of the dispenser-state segment.
// Thread-safety: all functions may be called from several threads at once; log() takes no lock (lines of
// different threads share the standard streams), touchFile() never touches the process umask.
#pragma once

#include <string>

namespace common {
namespace log {

// Where a line goes. LOG_DEBUGn writes to standard output only while dLevel >= n; any other value writes
// nothing.
enum whereLog : int {
  LOG_STDOUT = 0,
  LOG_STDERR = 1,
  LOG_DEBUG1 = 2,
  LOG_DEBUG2 = 3,
  LOG_DEBUG3 = 4,
  LOG_DEBUG4 = 5,
  LOG_DEBUG5 = 6,
};

// The debug level (initially 0). Set it once at start-up, before other threads log. An inline variable:
// a program that compiles these sources in and a libbaseutil it loads share one dLevel (and ASan sees no
// duplicate definition).
inline int dLevel = 0;

// Writes "(YYYY-MM-DD hh:mm:ss): " (local time) + msg + a line end to the target, and flushes. With `wide`
// the line goes to std::wcout / std::wcerr, converted in the process locale. An empty msg writes nothing.
void log(const std::string& msg, whereLog where = LOG_STDOUT, bool wide = false);

}  // namespace log

namespace ftools {

// True when the path is not empty (not null) and stat() succeeds on it (a directory counts).
bool FileExists(const std::string& path);
bool FileExists(const char* path);

// Creates the file when it does not exist, with permission bits exactly `mode` (not reduced by the umask),
// and closes it again; an existing file is left unchanged. Returns true when the file could be opened or
// created, false for an empty (null) path or a failed open (e.g. a missing directory).
bool touchFile(const char* path, unsigned int mode);
bool touchFile(const std::string& path, unsigned int mode);

}  // namespace ftools
}  // namespace common
