#include "rig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef ZARNIK_TRKAGENT_BIN
#error "ZARNIK_TRKAGENT_BIN must name the agent program"
#endif

namespace cbtest {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace

bool wait_for(const std::function<bool()>& cond, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

agent::agent(const std::string& folder, unsigned short monitor_port) : folder_(folder) {
    const std::string cfg = folder + "/agent.cf";
    const std::string pidFile = folder + "/agent.pid";
    std::ofstream(cfg) << nlohmann::json{{"zarnik-trkagent",
                                          {{"tmp_path", folder}, {"run_path", folder}, {"log_path", folder}}}}
                              .dump();
    pid_t starter = fork();
    if (starter < 0) throw std::runtime_error("fork failed");
    if (starter == 0) {
        if (chdir(folder.c_str()) != 0) _exit(120);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        const std::string port = std::to_string(monitor_port);
        std::vector<std::string> args = {ZARNIK_TRKAGENT_BIN, "-c", cfg, "-H", "127.0.0.1", "-P", port, "--pid", pidFile};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    bool ended = wait_for([&] { return waitpid(starter, &st, WNOHANG) == starter; }, 20000);
    if (!ended) {
        kill(starter, SIGKILL);
        waitpid(starter, &st, 0);
        throw std::runtime_error("the agent's starter did not end");
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        throw std::runtime_error("the agent did not start: " + slurp(folder + "/zarnik-trkagent.err"));
    }
    pid_ = static_cast<pid_t>(std::atol(slurp(pidFile).c_str()));
    if (!alive(pid_)) throw std::runtime_error("no agent behind the pid file");
}

agent::~agent() {
    if (!alive(pid_)) return;
    kill(pid_, SIGTERM);
    if (!wait_for([&] { return !alive(pid_); }, 10000)) {
        kill(pid_, SIGKILL);
        wait_for([&] { return !alive(pid_); }, 5000);
    }
}

std::string agent::log() const { return slurp(folder_ + "/zarnik-trkagent.log"); }

proiltest::answer call(web::application& app, const std::string& method, const std::string& target,
                       const std::string& body) {
    proiltest::answer a;
    web::http::header_list headers;
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    auto ctx = std::make_shared<web::http::context>(
        web::http::request(method, target, headers, body, "127.0.0.1"), [&a](const web::http::response& r, bool) {
            a.status = r.status();
            a.headers = r.headers();
            a.body = r.body();
        });
    std::string path = ctx->request().path_info();
    if (path == "/") path.clear();
    app.assign_context(ctx);
    app.main(path);
    app.assign_context(nullptr);
    ctx.reset();
    return a;
}

rig::rig(rig_options o) {
    proiltest::stand_options so;
    so.station = o.station;
    so.make_plugin = o.make_plugin;
    paysys_ = o.settings_root;
    so.plugin_settings = {{o.settings_root,
                           {{"key", proiltest::kKey},
                            {"proxykey", proiltest::kProxy},
                            {"baseurl", provider_.base_url()}}}};
    stand_ = std::make_unique<proiltest::stand>(so);
    if (o.with_agent) {
        agent_ = std::make_unique<agent>(stand_->segment_folder(), emu().monitor_port());
        st().server().ctl.__try_Shm_Available();
        const bool live = wait_for([&] {
            return record(1).trkNum == 1 && record(1).status == 3 && st().server().ctl.getZarDrvVer() != -1;
        });
        if (!live) {
            throw std::runtime_error("the agent does not fill the segment (dispenser 1: number " +
                                     std::to_string(record(1).trkNum) + ", state " + std::to_string(record(1).status) +
                                     "): " + agent_->log());
        }
    }
}

rig::~rig() {
    agent_.reset();  // before the stand removes the segment
    stand_.reset();
}

std::unique_ptr<floxen::plug::proil::callback> rig::make_callback() {
    auto cb = std::make_unique<floxen::plug::proil::callback>(st().plugin());
    shorten(*cb);
    return cb;
}

void rig::shorten(floxen::plug::shell::callbackApp& cb) {
    cb.auth_timeout = 2;
    cb.completed_plan = {3, 1, 5};
    cb.canceled_plan = {3, 1, 5};
    cb.push_plan = {5, 1, 5};
    cb.waits.unpaid_confirm = 200;
    cb.waits.command_wait = 200;
    cb.waits.settle_wait = 100;
}

bool rig::wait_status(int n, int status, int ms) {
    return wait_for([&] { return record(n).status == status; }, ms);
}

void rig::tag(int n, const std::string& id, const std::string& extId, zarnik::data::order_status_type state) {
    int err = 0;
    if (!zarnik::data::set_PayTypeTrkPtr(&record(n), "A1", paysys_, id, extId, "", state,
                                         static_cast<int>(std::time(nullptr)), err)) {
        throw std::runtime_error("record not tagged");
    }
}

std::string apikey_query() { return "?apikey=" + proiltest::stand::full_apikey(); }

nlohmann::json keyed_body(nlohmann::json fields, const std::string& appName) {
    fields["appName"] = appName;
    return fields;
}

}  // namespace cbtest
