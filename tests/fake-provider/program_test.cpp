// The fake-provider program: what it records of each request, what it answers, and how it refuses a bad
// command line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

#ifndef FAKE_PROVIDER_BIN
#error "FAKE_PROVIDER_BIN must name the fake-provider program"
#endif

namespace {

// The program with `args`, its standard error on a pipe; killed (and waited for) when the object goes.
class program {
public:
    explicit program(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv{const_cast<char*>(FAKE_PROVIDER_BIN)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(fds[1]);
        err_ = fdopen(fds[0], "r");
    }
    ~program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
        if (err_ != nullptr) fclose(err_);
    }
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    // The next line of its standard error ("" at its end).
    std::string error_line() {
        char line[512] = {};
        if (err_ == nullptr || fgets(line, sizeof line, err_) == nullptr) return "";
        return line;
    }
    // Sends `sig` (unless 0) and returns the exit status; -1 when it did not exit normally within 10 s
    // (it is killed then).
    int finish(int sig) {
        if (pid_ <= 0) return -1;
        if (sig != 0) kill(pid_, sig);
        int st = 0;
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            usleep(10000);
        }
        return -1;  // the destructor kills it
    }

private:
    pid_t pid_ = -1;
    FILE* err_ = nullptr;
};

std::vector<nlohmann::json> records(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
}

TEST(FakeProviderProgram, AnswersEveryRequestAndRecordsItAsOneJsonLine) {
    ztest::scratch_dir dir;
    const std::string out = dir.file("requests.jsonl");
    program p({"-p", "0", "-o", out});
    const std::string first = p.error_line();
    unsigned port = 0;
    ASSERT_EQ(sscanf(first.c_str(), "fake-provider: listening on http://127.0.0.1:%u", &port), 1) << first;

    struct sent {
        std::string method, target, body, recorded_body;
    };
    const std::vector<sent> cases = {
        {"POST", "/orders/cb/volume?apikey=A1&litre=1.000000", R"({"vol":"1.000000"})", R"({"vol":"1.000000"})"},
        {"GET", "/ping", "", ""},
        // Not UTF-8: still one valid line, the bad bytes replaced.
        {"POST", "/orders/cb/message?msg=x", "\xff\xfe" "A", "\xEF\xBF\xBD\xEF\xBF\xBD" "A"},
    };
    for (const auto& c : cases) {
        const auto r = ztest::http_exchange(static_cast<int>(port),
                                            c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                "Content-Length: " + std::to_string(c.body.size()) +
                                                "\r\nConnection: close\r\n\r\n" + c.body,
                                            10);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.body, "{}") << c.target;
    }

    const auto lines = records(out);
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(lines[i].is_object()) << i;
        EXPECT_EQ(lines[i].value("method", ""), cases[i].method) << i;
        EXPECT_EQ(lines[i].value("target", ""), cases[i].target) << i;
        EXPECT_EQ(lines[i].value("body", "?"), cases[i].recorded_body) << i;
    }
    EXPECT_EQ(p.finish(SIGTERM), 0);
}

TEST(FakeProviderProgram, RefusesABadCommandLineOrAPortItCannotTake) {
    ztest::listener taken;  // a port already listened on
    struct bad {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<bad> cases = {
        {{"-p", "65536"}, 2, "bad port"},
        {{"-p", "12ab"}, 2, "bad port"},
        {{"stray"}, 2, "unexpected argument"},
        {{"-o", "/nonexistent-folder/requests.jsonl"}, 1, "cannot open"},
        {{"-p", std::to_string(taken.port())}, 1, "cannot listen"},
    };
    for (const auto& c : cases) {
        program p(c.args);
        const std::string said = p.error_line();
        EXPECT_EQ(p.finish(0), c.status) << c.args[0] << " " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

}  // namespace
