/*
 * Builds each log line when a temporary message object is destroyed and hands it, under one mutex,
 * to the sinks that are switched on. The level is an atomic outside that mutex, so the check made
 * before a message is built takes no lock. The setters change the shared sink state under the same
 * mutex, so a sink is not swapped in the middle of a line.
 */
#include "common/web/log.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace web {
namespace log {

namespace {

std::atomic<int> g_level{static_cast<int>(level::info)};

// `mu` guards the other fields; code that reads or changes them takes it first.
struct sinks {
    std::mutex mu;
    bool to_stderr = true;
    std::FILE* file = nullptr;
    bool to_syslog = false;
    std::string syslog_ident;  // openlog keeps the pointer, so the text must outlive the connection
    int next_id = 1;
    std::vector<std::pair<int, sink_fn>> extra;
};

sinks& state() {
    // Never destroyed: threads detached at exit may still log.
    static sinks* s = new sinks;
    return *s;
}

int syslog_priority(level l) {
    switch (l) {
        case level::emergency: return LOG_EMERG;
        case level::alert: return LOG_ALERT;
        case level::critical: return LOG_CRIT;
        case level::error: return LOG_ERR;
        case level::warning: return LOG_WARNING;
        case level::notice: return LOG_NOTICE;
        case level::info: return LOG_INFO;
        case level::debug: return LOG_DEBUG;
    }
    return LOG_INFO;
}

std::string local_time_text() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

void set_level(level l) { g_level.store(static_cast<int>(l), std::memory_order_relaxed); }

level get_level() { return static_cast<level>(g_level.load(std::memory_order_relaxed)); }

// The enum runs from emergency, 0, to debug, 7, so a smaller number is more severe: at the default
// info, 6, a warning, 4, passes and debug is dropped.
bool enabled(level l) { return static_cast<int>(l) <= g_level.load(std::memory_order_relaxed); }

level level_from_name(const std::string& name) {
    std::string n = name;
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char outside ASCII can hold.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, level> names[] = {
        {"emergency", level::emergency}, {"emerg", level::emergency}, {"alert", level::alert},
        {"critical", level::critical},   {"crit", level::critical},   {"error", level::error},
        {"err", level::error},           {"warning", level::warning}, {"warn", level::warning},
        {"notice", level::notice},       {"info", level::info},       {"debug", level::debug},
    };
    for (const auto& p : names)
        if (n == p.first) return p.second;
    throw std::invalid_argument("unknown log level \"" + name +
                                "\" (expected emergency, alert, critical, error, warning, notice, info or debug)");
}

const char* level_name(level l) {
    switch (l) {
        case level::emergency: return "emergency";
        case level::alert: return "alert";
        case level::critical: return "critical";
        case level::error: return "error";
        case level::warning: return "warning";
        case level::notice: return "notice";
        case level::info: return "info";
        case level::debug: return "debug";
    }
    return "info";
}

void set_stderr(bool on) {
    sinks& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.to_stderr = on;
}

void open_file(const std::string& path, bool append) {
    // The new file is opened before the old one is touched, so a failure throws with the current
    // log file still in use. The "e" keeps the descriptor out of programs started by exec.
    std::FILE* f = std::fopen(path.c_str(), append ? "ae" : "we");
    if (!f) {
        int err = errno;
        throw std::runtime_error("cannot open log file \"" + path + "\": " + std::strerror(err));
    }
    sinks& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.file) std::fclose(s.file);
    s.file = f;
}

void close_file() {
    sinks& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
}

void set_syslog(bool on, const std::string& ident) {
    sinks& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    // The old connection is closed before syslog_ident is assigned, because that assignment can
    // free the text openlog still points to.
    if (s.to_syslog) closelog();
    s.to_syslog = on;
    if (on) {
        s.syslog_ident = ident;
        openlog(s.syslog_ident.empty() ? nullptr : s.syslog_ident.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
    }
}

int add_sink(sink_fn fn) {
    sinks& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    // Ids only grow, so one that was removed is not given to a later sink.
    int id = s.next_id++;
    s.extra.emplace_back(id, std::move(fn));
    return id;
}

void remove_sink(int id) {
    sinks& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.extra.erase(std::remove_if(s.extra.begin(), s.extra.end(), [id](const auto& p) { return p.first == id; }),
                  s.extra.end());
}

void reset() {
    set_level(level::info);
    // These two calls take the mutex themselves, and std::mutex is not recursive, so the lock
    // below comes only after them.
    close_file();
    set_syslog(false);
    sinks& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.to_stderr = true;
    s.extra.clear();
}

// `file` is kept as a pointer, not copied, so its text must outlive the message; the macros pass
// __FILE__, a literal.
message::message(level l, std::string module, const char* file, int line)
    : level_(l), module_(std::move(module)), file_(file ? file : "?"), line_(line) {}

message::~message() {
    try {
        std::string text = out_.str();
        // One message is one line: an embedded line break would let a peer's text forge a log line.
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        std::string tail = " (" + std::string(base_name(file_)) + ":" + std::to_string(line_) + ")";
        std::string body = module_ + ", " + level_name(level_) + ": " + text + tail;
        // The text is finished before the lock is taken, so threads wait for each other only while
        // writing.
        std::string line = local_time_text() + "; " + body;

        sinks& s = state();
        std::lock_guard<std::mutex> lk(s.mu);
        if (s.to_stderr) {
            std::string with_nl = line + "\n";
            // One write call per line keeps lines from different processes on the same stderr whole.
            ssize_t rc = ::write(STDERR_FILENO, with_nl.data(), with_nl.size());
            (void)rc;
        }
        if (s.file) {
            std::fputs(line.c_str(), s.file);
            std::fputc('\n', s.file);
            std::fflush(s.file);
        }
        // syslog gets the body without the time, which it stamps itself; the "%s" keeps percent
        // signs in the message from being read as a format.
        if (s.to_syslog) syslog(syslog_priority(level_), "%s", body.c_str());
        for (auto& p : s.extra) p.second(level_, line);
    } catch (...) {
        // A logger must never take the program down; the message is lost.
    }
}

}  // namespace log
}  // namespace web
