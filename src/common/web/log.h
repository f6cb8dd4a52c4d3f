// The process-wide logger: one line per message (local time, module, level, text, file:line) written to the
// configured sinks (stderr, a file, syslog). Safe for concurrent use from any thread without external
// synchronisation; a message below the current level costs one atomic load, its stream part is not evaluated.
#ifndef COMMON_WEB_LOG_H
#define COMMON_WEB_LOG_H

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

namespace web {
namespace log {

enum class level { emergency, alert, critical, error, warning, notice, info, debug };

// Messages of `l` and more severe ones are written, the rest are dropped. Default: info.
void set_level(level l);
level get_level();
// True when a message of level `l` would be written.
bool enabled(level l);

// "emergency", "alert", "critical", "error", "warning", "notice", "info", "debug" (also "emerg", "crit",
// "warn", "err"); case-insensitive. Throws std::invalid_argument for any other name.
level level_from_name(const std::string& name);
const char* level_name(level l);

// Sinks. stderr is on until switched off. open_file: REQUIRES a writable path; throws std::runtime_error with
// the path and the system's reason when it cannot be opened; replaces a file opened before. close_file: no-op
// when none is open. set_syslog(true, id) opens syslog with ident `id` (facility user); set_syslog(false)
// closes it.
void set_stderr(bool on);
void open_file(const std::string& path, bool append);
void close_file();
void set_syslog(bool on, const std::string& ident = "");

// Extra sinks (tests, in-process collectors): `fn` gets every written message's level and its whole line
// (without the newline). It is called under the logger's lock, so it must not log. Returns an id for
// remove_sink.
using sink_fn = std::function<void(level, const std::string& line)>;
int add_sink(sink_fn fn);
void remove_sink(int id);

// Back to the defaults: stderr at info, no file, no syslog, no extra sinks.
void reset();

// One message being built; written to the sinks when destroyed. Use through the WEB_LOG_* macros.
class message {
public:
    message(level l, std::string module, const char* file, int line);
    ~message();
    message(const message&) = delete;
    message& operator=(const message&) = delete;
    std::ostream& stream() { return out_; }

private:
    level level_;
    std::string module_;
    const char* file_;
    int line_;
    std::ostringstream out_;
};

// Turns the stream expression into void so that the macros are one expression (no dangling else).
struct voidify {
    void operator&(std::ostream&) {}
};

}  // namespace log
}  // namespace web

#define WEB_LOG_AT_(lvl, module)                                                                           \
    !::web::log::enabled(lvl)                                                                              \
        ? (void)0                                                                                          \
        : ::web::log::voidify() & ::web::log::message((lvl), std::string(module), __FILE__, __LINE__).stream()

#define WEB_LOG_EMERG(module) WEB_LOG_AT_(::web::log::level::emergency, module)
#define WEB_LOG_ALERT(module) WEB_LOG_AT_(::web::log::level::alert, module)
#define WEB_LOG_CRITICAL(module) WEB_LOG_AT_(::web::log::level::critical, module)
#define WEB_LOG_ERROR(module) WEB_LOG_AT_(::web::log::level::error, module)
#define WEB_LOG_WARNING(module) WEB_LOG_AT_(::web::log::level::warning, module)
#define WEB_LOG_NOTICE(module) WEB_LOG_AT_(::web::log::level::notice, module)
#define WEB_LOG_INFO(module) WEB_LOG_AT_(::web::log::level::info, module)
#define WEB_LOG_DEBUG(module) WEB_LOG_AT_(::web::log::level::debug, module)

#endif  // COMMON_WEB_LOG_H
