// Test helper: collects the log lines written while it lives. Its lines are guarded by a lock, so the code
// under test may log from any thread.
#pragma once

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
    // True when some line so far contains text.
    bool contains(const std::string& text) const;

private:
    int id_;
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace ztest
