// Test helper: collects the log lines written while it lives. Its lines are guarded by a lock, so the code
// under test may log from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace ztest {

// Sets the log level to debug and adds a sink for the object's lifetime (the level stays as set).
class log_capture {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // The lines so far, in order.
    std::vector<std::string> lines() const;
    // The lines so far, each followed by a newline: for a failure message.
    std::string all() const;
    // How many lines so far: a mark for texts_since.
    size_t count() const { return lines().size(); }
    // True when some line so far contains text.
    bool contains(const std::string& text) const;
    // The texts of the lines from index `from` on that carry `head` (such as "flox/PROIL/ping, error: "),
    // each without the head and its source place: for checking a refusal's exact text.
    std::vector<std::string> texts_since(size_t from, const std::string& head) const;

private:
    int id_;
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace ztest
