/*
 * Runs the agent binary as a daemon for the length of one test. The constructor writes the
 * configuration, forks a starter that becomes the agent program, waits for that starter to exit
 * with 0 and only then takes the daemon's pid from the pid file. The destructor and the
 * constructor's last check both judge the daemon through /proc, because it is not a child that
 * waitpid could collect.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ztest {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
    // Signal 0 only probes. A pid of 0 or below is refused first, because kill would take it as a
    // process group or as every process.
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    // The state letter stands two characters after the bracket that closes the program name. The
    // name may hold brackets itself, hence the last one: "7 (a) b) Z 1" gives Z. Text with no
    // bracket counts as alive.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace

bool wait_until(const std::function<bool()>& cond, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so even ms = 0 evaluates the condition once.
    return cond();
}

agent_process::agent_process(const std::string& bin, const std::string& folder, unsigned short monitor_port)
    : folder_(folder) {
    const std::string cfg = folder + "/agent.cf";
    const std::string pidFile = folder + "/agent.pid";
    // The monitoring port is a top-level member; the host and the paths belong to the agent's object.
    std::ofstream(cfg) << nlohmann::json{{"zarnik-trkagent",
                                          {{"tmp_path", folder},
                                           {"run_path", folder},
                                           {"log_path", folder},
                                           {"host", "127.0.0.1"}}},
                                         {"port", monitor_port}}
                              .dump();
    // The temporary stream above is closed at the end of its statement, so the configuration is
    // written out before the child can read it.
    const pid_t starter = fork();
    if (starter < 0) throw std::runtime_error("fork failed");
    if (starter == 0) {
        if (chdir(folder.c_str()) != 0) _exit(120);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        // argv only points into these strings, so args must stay unchanged until execv.
        std::vector<std::string> args = {bin, "-c", cfg, "--pid", pidFile};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stream buffers copied from the test process, which
        // exit would run and flush a second time.
        _exit(127);
    }
    int st = 0;
    // WNOHANG keeps the wait bounded: a starter that hangs is killed and reaped after 20 seconds.
    if (!wait_until([&] { return waitpid(starter, &st, WNOHANG) == starter; }, 20000)) {
        kill(starter, SIGKILL);
        waitpid(starter, &st, 0);
        throw std::runtime_error("the agent's starter did not end");
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        throw std::runtime_error("the agent did not start: " + read_file(folder + "/zarnik-trkagent.err"));
    }
    // An empty or non-numeric pid file gives 0, which alive refuses.
    pid_ = static_cast<pid_t>(std::atol(read_file(pidFile).c_str()));
    if (!alive(pid_)) throw std::runtime_error("no agent behind the pid file");
}

agent_process::~agent_process() {
    if (!alive(pid_)) return;
    kill(pid_, SIGTERM);
    if (!wait_until([&] { return !alive(pid_); }, 10000)) {
        kill(pid_, SIGKILL);
        wait_until([&] { return !alive(pid_); }, 5000);
    }
}

std::string agent_process::log() const { return read_file(folder_ + "/zarnik-trkagent.log"); }

}  // namespace ztest
