#include "stand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/shm_key.h"

namespace proiltest {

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

stand::stand(stand_options o, const plugin_factory& make) {
    int zport = o.zarnik_port;
    if (o.emulator) {
        zarnik::emu::emulator::options eo;
        eo.config = o.station;
        if (zarnikHeld_.fd < 0) throw std::runtime_error("no port for the emulator");
        eo.command_port = static_cast<unsigned short>(zarnikHeld_.port);
        emu_ = std::make_unique<zarnik::emu::emulator>(eo);
        zport = emu_->command_port();
    } else if (zport == 0) {
        zarnikClosed_ = std::make_unique<ztest::closed_port>();
        zport = static_cast<int>(zarnikClosed_->port);
    }
    dir_.write("database.conf", nlohmann::json{{"dbhost", "127.0.0.1"},
                                               {"dbport", dbClosed_.port},
                                               {"dbname", "nothing"},
                                               {"db_conn_timeout", 1},
                                               {"db_conn_poolsize", 1}}
                                    .dump());

    // The test stands in for the agent: a segment of its own, made here (IPC_EXCL) under a key file whose key
    // no other segment has, so a stale or a parallel test's segment is never taken for it.
    const ztest::segment_folder f = ztest::free_segment_folder(dir_.path(), [this](key_t k) {
        seg_.id = shmget(k, zarnik::data::kSegmentSize, IPC_CREAT | IPC_EXCL | 0666);
        return seg_.id >= 0;
    });
    if (!f.ok()) throw std::runtime_error("no free segment key");
    segFolder_ = f.folder;
    int key = -1;
    int attached = -1;  // apart from seg_.id, which a failed attachment must not lose
    int err = 0;
    if (zarnik::data::shmInit(segFolder_ + "/trkagent.mem", key, attached, seg_.at, err) != 0) {
        throw std::runtime_error("segment not attachable");
    }
    zarnik::data::sharedTrk_init(*seg_.at);

    nlohmann::json cfg = {
        {"service", {{"ip", "127.0.0.1"}, {"port", 0}, {"worker_threads", 1}}},
        {"logging", {{"level", "debug"}, {"stderr", false}}},
        {"flox",
         {{"Id", kNode}, {"profiles_path", dir_.path()}, {"db_profile", "database.conf"},
          {"postpay_allow", o.server_postpay}}},
        {"tmp_path", o.tmp_path.empty() ? segFolder_ : o.tmp_path},
        {"zarnikCtl", {{"host", "127.0.0.1"}, {"port", zport}}},
    };
    service_ = std::make_unique<web::service>(cfg);
    web::log::set_level(web::log::level::debug);
    server_ = std::make_unique<floxen::floxen_server>(*service_);

    nlohmann::json settings = o.plugin_settings;
    if (settings.is_null()) {
        settings = {{o.settings_root, {{"key", kKey}, {"proxykey", kProxy}}}};
    }
    plugin_ = make(*server_, sender_, jobber_, *service_, settings);
}

void own_segment::reset() {
    zarnik::data::shmStop(at);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    id = -1;
}

stand::~stand() {
    plugin_.reset();
    server_.reset();
    seg_.reset();
    service_.reset();
}

std::string independent_v3(const std::string& name) {
    const unsigned char ns[16] = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                  0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    std::string data(reinterpret_cast<const char*>(ns), 16);
    data += name;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    md[6] = static_cast<unsigned char>((md[6] & 0x0f) | 0x30);
    md[8] = static_cast<unsigned char>((md[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", md[0],
                  md[1], md[2], md[3], md[4], md[5], md[6], md[7], md[8], md[9], md[10], md[11], md[12], md[13],
                  md[14], md[15]);
    return out;
}

bool no_keys_in(const std::vector<std::string>& lines, std::string* offending) {
    for (const auto& l : lines) {
        for (const char* k : {kNode, kKey, kProxy}) {
            if (l.find(k) != std::string::npos) {
                if (offending) *offending = l;
                return false;
            }
        }
    }
    return true;
}

zarnik::data::trkState_t& stand::record(int n) { return seg_.at->trkState[n - 1]; }

zarnik::data::zarStatus_t& stand::header() { return seg_.at->zarStatus; }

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
