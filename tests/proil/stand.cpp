#include "stand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace proiltest {

log_capture::log_capture() {
    web::log::set_level(web::log::level::debug);
    id_ = web::log::add_sink([this](web::log::level, const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
    });
}

log_capture::~log_capture() { web::log::remove_sink(id_); }

std::vector<std::string> log_capture::lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

std::string log_capture::all() const {
    std::string s;
    for (const auto& l : lines()) {
        s += l;
        s += '\n';
    }
    return s;
}

std::string answer::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    }
    return "";
}

scratch::scratch() {
    const char* base = std::getenv("ZTEST_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/proil-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

scratch::~scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string scratch::write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::trunc) << text;
    return p;
}

int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

stand::stand(stand_options o) {
    int zport = o.zarnik_port;
    if (o.emulator) {
        zarnik::emu::emulator::options eo;
        eo.config = o.station;
        emu_ = std::make_unique<zarnik::emu::emulator>(eo);
        zport = emu_->command_port();
    } else if (zport == 0) {
        zport = closed_port();
    }
    dir_.write("database.conf", nlohmann::json{{"dbhost", "127.0.0.1"},
                                               {"dbport", closed_port()},
                                               {"dbname", "nothing"},
                                               {"db_conn_timeout", 1},
                                               {"db_conn_poolsize", 1}}
                                    .dump());
    nlohmann::json cfg = {
        {"service", {{"ip", "127.0.0.1"}, {"port", 0}, {"worker_threads", 1}}},
        {"logging", {{"level", "debug"}, {"stderr", false}}},
        {"flox",
         {{"Id", kNode}, {"profiles_path", dir_.path()}, {"db_profile", "database.conf"},
          {"postpay_allow", o.server_postpay}}},
        {"tmp_path", dir_.path()},
        {"zarnikCtl", {{"host", "127.0.0.1"}, {"port", zport}}},
    };
    service_ = std::make_unique<web::service>(cfg);
    web::log::set_level(web::log::level::debug);
    server_ = std::make_unique<floxen::floxen_server>(*service_);

    // The test stands in for the agent: the segment of the scratch folder, fresh.
    int key = -1;
    int err = 0;
    if (zarnik::data::shmInit(dir_.path() + "/trkagent.mem", key, segId_, seg_, err) != 0) {
        throw std::runtime_error("segment not attachable");
    }
    zarnik::data::sharedTrk_init(*seg_);

    nlohmann::json settings = o.plugin_settings;
    if (settings.is_null()) {
        settings = {{"PROIL", {{"key", kKey}, {"proxykey", kProxy}}}};
    }
    plugin_ = std::make_unique<floxen::plug::proil::zarnikProilPay>(*server_, sender_, jobber_, *service_, settings);
}

stand::~stand() {
    plugin_.reset();
    server_.reset();
    zarnik::data::shmStop(seg_);
    if (segId_ >= 0) shmctl(segId_, IPC_RMID, nullptr);
    service_.reset();
}

zarnik::data::trkState_t& stand::record(int n) { return seg_->trkState[n - 1]; }

answer stand::call(const std::string& method, const std::string& target, const std::string& body,
                   const std::string& content_type) {
    answer a;
    web::http::header_list headers;
    if (!body.empty()) headers.push_back({"Content-Type", content_type});
    auto ctx = std::make_shared<web::http::context>(
        web::http::request(method, target, headers, body, "127.0.0.1"),
        [&a](const web::http::response& r, bool) {
            a.status = r.status();
            a.headers = r.headers();
            a.body = r.body();
        });
    std::string path = ctx->request().path_info();
    if (path == "/") path.clear();
    plugin_->assign_context(ctx);
    plugin_->main(path);
    plugin_->assign_context(nullptr);
    ctx.reset();  // an answer the handler did not complete is completed here
    return a;
}

}  // namespace proiltest
