// scripts/demo stopped while a walk's order is being fuelled: whatever stops it, the demo ends by itself and
// leaves nothing running: not the server (whose workers would wait for the order's run), the agent, the
// emulator, the fake provider, nor its PostgreSQL cluster; and it leaves no dispenser-state segment.
//
// "The demo's processes" are the demo's descendants and every process whose command line names the demo's
// work folder (the agent daemon and the postmaster have left the demo's tree), with their descendants (the
// postmaster's children name no folder). The build's programs alone do not mark a process as the demo's:
// other tests run the same server binary at the same time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/zarnik/zarnikShm.h"
#include "support/agent_process.h"
#include "support/shm_key.h"

#if !defined(ZTEST_DEMO_SCRIPT) || !defined(ZTEST_DEMO_BUILD)
#error "ZTEST_DEMO_SCRIPT and ZTEST_DEMO_BUILD must name the demo script and the build it runs"
#endif

namespace {

using ztest::wait_until;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct process {
    pid_t pid = 0;
    pid_t ppid = 0;
    unsigned long long start = 0;  // start time in clock ticks: with the pid, one process for good
    char state = '?';
    std::string cmdline;           // the arguments joined by spaces
};

// One process read from /proc; false when it is gone.
bool read_process(pid_t pid, process& p) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string stat = read_file(dir + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() < 20) return false;
    p.pid = pid;
    p.state = fields[0][0];
    p.ppid = static_cast<pid_t>(std::atol(fields[1].c_str()));
    p.start = std::strtoull(fields[19].c_str(), nullptr, 10);
    p.cmdline = read_file(dir + "/cmdline");
    for (char& c : p.cmdline) {
        if (c == '\0') c = ' ';
    }
    return true;
}

std::vector<process> process_table() {
    std::vector<process> all;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return all;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        process p;
        if (pid > 0 && read_process(pid, p)) all.push_back(p);
    }
    closedir(proc);
    return all;
}

// True while the very process of `p` runs (a zombie has ended; a new process under its pid is another).
bool still_running(const process& p) {
    process now;
    return read_process(p.pid, now) && now.start == p.start && now.state != 'Z';
}

// The processes of one run of scripts/demo (its own process group, its output in a folder of the test). The
// object kills every process of the demo that it has seen and removes the demo's folders when it goes,
// whatever the test found.
class demo_run {
public:
    demo_run() {
        const char* base = std::getenv("ZTEST_TMP");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/demo-stop-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = tmpl;
        output_file_ = folder_ + "/demo.out";
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) run_demo();
        setpgid(pid_, pid_);  // also here, so a signal to the group cannot come before the child made it
    }

    ~demo_run() {
        kill_everything();
        // A demo killed outright (the test failed) had no stop of its own to remove the segment.
        if (!work_.empty()) ztest::remove_unattached_segment(ftok(key_file().c_str(), zarnik::data::kShmProjectId));
        if (!work_.empty()) std::filesystem::remove_all(work_);
        std::filesystem::remove_all(folder_);
    }

    demo_run(const demo_run&) = delete;
    demo_run& operator=(const demo_run&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return read_file(output_file_); }

    // The demo's work folder, from the line the demo prints at its start; "" until it printed it.
    const std::string& work() {
        if (work_.empty()) {
            const std::string out = output();
            const std::string head = "demo: logs in ";
            const std::size_t at = out.find(head);
            const std::size_t end = out.find("/logs\n", at);
            if (at != std::string::npos && end != std::string::npos) {
                work_ = out.substr(at + head.size(), end - at - head.size());
            }
        }
        return work_;
    }

    // The key file of the segment the demo's agent and server share.
    std::string key_file() { return work() + "/tmp/trkagent.mem"; }

    // The demo's processes now, without the demo itself; each is also kept for the final kill.
    std::vector<process> processes() {
        const std::vector<process> all = process_table();
        const std::string mark = work().empty() ? std::string() : work() + "/";
        std::set<pid_t> roots = {pid_};
        for (const process& p : all) {
            if (!mark.empty() && p.cmdline.find(mark) != std::string::npos) roots.insert(p.pid);
        }
        std::map<pid_t, std::vector<const process*>> children;
        for (const process& p : all) children[p.ppid].push_back(&p);
        std::vector<process> found;
        std::set<pid_t> seen;
        std::vector<pid_t> todo(roots.begin(), roots.end());
        while (!todo.empty()) {
            const pid_t at = todo.back();
            todo.pop_back();
            if (!seen.insert(at).second) continue;
            for (const process* c : children[at]) todo.push_back(c->pid);
            if (at == pid_) continue;
            for (const process& p : all) {
                if (p.pid == at && p.state != 'Z') found.push_back(p);
            }
        }
        for (const process& p : found) seen_[p.pid] = p;
        return found;
    }

    // Waits up to `ms` for the demo to end; true with its wait status in `status` when it did.
    bool ended(int ms, int& status) {
        if (reaped_) {
            status = status_;
            return true;
        }
        reaped_ = wait_until([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, ms);
        status = status_;
        return reaped_;
    }

private:
    [[noreturn]] void run_demo() {
        setpgid(0, 0);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        setenv("ZARNIK_DEMO_BUILD", ZTEST_DEMO_BUILD, 1);
        setenv("ZARNIK_DEMO_NO_BUILD", "1", 1);
        execl("/bin/bash", "bash", ZTEST_DEMO_SCRIPT, static_cast<char*>(nullptr));
        _exit(127);
    }

    void kill_everything() {
        if (!reaped_) kill(-pid_, SIGKILL);
        processes();
        for (const auto& [pid, p] : seen_) {
            if (still_running(p)) kill(pid, SIGKILL);
        }
        int status = 0;
        ended(10000, status);
        wait_until(
            [&] {
                for (const auto& [pid, p] : seen_) {
                    if (still_running(p)) return false;
                }
                return true;
            },
            10000);
    }

    std::string folder_;
    std::string output_file_;
    std::string work_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::map<pid_t, process> seen_;
};

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// What the demo needs besides the build; "" when all is there.
std::string missing_tool() {
    for (const char* tool : {"curl", "jq"}) {
        if (!on_path(tool)) return std::string(tool) + " is not installed";
    }
    bool initdb = false;
    std::error_code ec;
    for (const auto& version : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        if (access((version.path() / "bin/initdb").c_str(), X_OK) == 0) initdb = true;
    }
    if (!initdb) return "no PostgreSQL server under /usr/lib/postgresql";
    return "";
}

std::string describe(const std::vector<process>& ps) {
    std::string text;
    for (const process& p : ps) text += "\n  " + std::to_string(p.pid) + " " + p.cmdline;
    return text;
}

bool has_program(const std::vector<process>& ps, const std::string& name) {
    for (const process& p : ps) {
        if (p.cmdline.find("/" + name + " ") != std::string::npos) return true;
    }
    return false;
}

struct stop_case {
    const char* name;
    int signal;
    bool to_group;  // to the demo's whole process group, as the terminal does on Ctrl-C
};

// The case's name in the test's name and in failures, instead of its bytes.
void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }

class DemoStop : public ::testing::TestWithParam<stop_case> {};

TEST_P(DemoStop, DuringAWalkLeavesNothingRunning) {
    const stop_case& c = GetParam();
    const std::string missing = missing_tool();
    if (!missing.empty()) GTEST_SKIP() << missing;

    demo_run demo;
    int status = 0;
    // The walk is under way once the provider has its first report of the order being fuelled.
    const bool walking = wait_until(
        [&] {
            if (demo.ended(0, status)) return true;
            if (demo.work().empty()) return false;
            return demo.output().find("fuelling; waiting for the completion report") != std::string::npos &&
                   !read_file(demo.work() + "/logs/provider-requests.jsonl").empty();
        },
        90000);
    ASSERT_TRUE(walking && !demo.ended(0, status)) << "no walk in progress; the demo said:\n" << demo.output();

    // Read while the key file is there; the id names this segment alone, unlike the key.
    const int segment = shmget(ftok(demo.key_file().c_str(), zarnik::data::kShmProjectId), 0, 0);
    ASSERT_NE(segment, -1) << "the demo's agent has no segment";

    const std::vector<process> before = demo.processes();
    for (const char* program : {"flox-azs-server", "zarnik-trkagent", "zarnik-emulator", "fake-provider",
                                "postgres"}) {
        ASSERT_TRUE(has_program(before, program)) << program << " is not among the demo's processes:"
                                                  << describe(before);
    }

    ASSERT_EQ(kill(c.to_group ? -demo.pid() : demo.pid(), c.signal), 0);

    // The server's grace and the other parts' stops are a few seconds each.
    ASSERT_TRUE(demo.ended(40000, status)) << "the demo did not end; it said:\n" << demo.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_NE(demo.output().find("demo: stopped; the logs stay in"), std::string::npos) << demo.output();

    std::vector<process> left;
    wait_until(
        [&] {
            left = demo.processes();
            for (const process& p : before) {
                if (still_running(p)) left.push_back(p);
            }
            return left.empty();
        },
        10000);
    EXPECT_TRUE(left.empty()) << "still running after the demo ended:" << describe(left)
                              << "\nthe demo said:\n" << demo.output();
    EXPECT_FALSE(std::filesystem::exists(demo.work() + "/pg")) << "the cluster's folder is still there";
    EXPECT_TRUE(ztest::segment_gone(segment)) << "the demo's segment is still there";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, DemoStop,
    ::testing::Values(stop_case{"Sigterm", SIGTERM, false}, stop_case{"CtrlC", SIGINT, true}),
    [](const ::testing::TestParamInfo<stop_case>& info) { return std::string(info.param.name); });

}  // namespace
