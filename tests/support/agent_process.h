// Test helper: the real dispenser-state agent as the daemon it makes of itself, and a polling wait. Each
// object is used by one test thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace ztest {

// Polls `cond` every 20 ms until it holds or `ms` milliseconds passed; returns its last value.
bool wait_until(const std::function<bool()>& cond, int ms);

// zarnik-trkagent (the program `bin`) as the daemon it makes of itself, configured by file only (its
// tmp_path, run_path and log_path are `folder`, following the monitoring port of 127.0.0.1); SIGTERM (then
// SIGKILL) when the object goes. The constructor throws std::runtime_error when the agent did not start.
class agent_process {
public:
    agent_process(const std::string& bin, const std::string& folder, unsigned short monitor_port);
    ~agent_process();
    agent_process(const agent_process&) = delete;
    agent_process& operator=(const agent_process&) = delete;
    std::string log() const;

private:
    std::string folder_;
    pid_t pid_ = -1;
};

}  // namespace ztest
