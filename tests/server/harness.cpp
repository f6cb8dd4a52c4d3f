#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/shm_key.h"

#ifndef FLOX_SERVER_BIN
#error "FLOX_SERVER_BIN must name the server program"
#endif
#ifndef ZTEST_PLUGIN_DIR
#error "ZTEST_PLUGIN_DIR must name the plugin folder"
#endif

namespace ztest {

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

scratch_dir::scratch_dir() {
    const char* base = std::getenv("ZTEST_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/flox-server-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    }
    path_ = buf.data();
    chmod(path_.c_str(), 0755);
}

scratch_dir::~scratch_dir() {
    remove_unattached_segment(key_.key);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

const std::string& scratch_dir::key_folder() const {
    if (!key_.ok()) {
        key_ = free_segment_folder(path_);
        if (!key_.ok()) throw std::runtime_error("no free segment key under " + path_);
    }
    return key_.folder;
}

void scratch_dir::write(const std::string& name, const std::string& text) const {
    std::ofstream out(file(name), std::ios::trunc);
    out << text;
}

int free_port() {
    // Below the kernel's ephemeral range (32768 and up), so that the many outgoing connections of the tests
    // running beside this one cannot take the port before the server binds it.
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = pick(rng);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return port;
    }
    throw std::runtime_error("no free port between 20000 and 32000");
}

listener::listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
        throw std::runtime_error("listener failed");
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

listener::~listener() {
    if (fd_ >= 0) close(fd_);
}

http_reply http_exchange(int port, const std::string& req, int timeout_s) {
    http_reply r;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return r;
    }
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return r;
    }
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t end = all.find("\r\n\r\n");
    if (all.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) {
        return r;
    }
    r.status = std::atoi(all.c_str() + 9);
    r.headers = all.substr(0, end);
    r.body = all.substr(end + 4);
    return r;
}

http_reply http_get(int port, const std::string& target, int timeout_s) {
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                         timeout_s);
}

http_reply http_post_json(int port, const std::string& target, const nlohmann::json& body, int timeout_s) {
    const std::string text = body.dump();
    return http_exchange(port,
                         "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text,
                         timeout_s);
}

server_process::server_process(const scratch_dir& dir, const nlohmann::json& config,
                               std::vector<std::string> extra_env)
    : config_path_(dir.file("server.json")), log_path_(dir.file("server.log")), env_(std::move(extra_env)) {
    rewrite_config(config);
}

server_process::~server_process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
}

void server_process::rewrite_config(const nlohmann::json& config) {
    config_ = config;
    if (started_ && port_ != 0 && config_.is_object() && config_.contains("service")) {
        config_["service"]["port"] = port_;  // keep the port the process found free
    } else if (config_.is_object() && config_.contains("service") && config_["service"].contains("port")) {
        port_ = config_["service"]["port"].get<int>();
    }
    std::ofstream out(config_path_, std::ios::trunc);
    out << config_.dump(2);
}

void server_process::start(const std::vector<std::string>& args) {
    started_ = true;
    args_ = args;
    std::vector<std::string> argv_s{FLOX_SERVER_BIN};
    if (args.empty()) {
        argv_s.push_back("-c");
        argv_s.push_back(config_path_);
    } else {
        argv_s.insert(argv_s.end(), args.begin(), args.end());
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        for (const auto& e : env_) {
            putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<char*> argv;
        for (auto& s : argv_s) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

bool server_process::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool server_process::wait_ready() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (wait_listening()) return true;
        // Another test took the port between our probe and the server's bind: try a new one.
        if (running() || log().find("cannot listen on") == std::string::npos || !args_.empty()) return false;
        std::remove(log_path_.c_str());
        port_ = free_port();
        config_["service"]["port"] = port_;
        std::ofstream(config_path_, std::ios::trunc) << config_.dump(2);
        start(args_);
    }
    return false;
}

bool server_process::wait_listening() {
    for (int i = 0; i < 300; ++i) {
        if (!running()) return false;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        sleep_ms(100);
    }
    return false;
}

void server_process::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

int server_process::wait_exit(int timeout_s) {
    if (pid_ <= 0) return -1;
    for (int i = 0; i < timeout_s * 20; ++i) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        sleep_ms(50);
    }
    return -1;
}

int server_process::stop(int sig, int timeout_s) {
    signal(sig);
    return wait_exit(timeout_s);
}

std::string server_process::log() const { return read_file(log_path_); }

bool server_process::wait_log(const std::string& text, int count, int timeout_s) {
    for (int i = 0; i < timeout_s * 20; ++i) {
        if (count_of(log(), text) >= count) return true;
        sleep_ms(50);
    }
    return false;
}

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

segment::segment(const std::string& parent) {
    // Made here with IPC_EXCL, so the segment is never one another run or test already has.
    const segment_folder f = free_segment_folder(parent, [this](key_t k) {
        id_ = shmget(k, 36168, IPC_CREAT | IPC_EXCL | 0666);
        return id_ >= 0;
    });
    if (!f.ok()) return;
    folder_ = f.folder;
    void* p = shmat(id_, nullptr, 0);
    if (p != reinterpret_cast<void*>(-1)) ptr_ = p;
}

segment::~segment() {
    if (ptr_) shmdt(ptr_);
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
}

void segment::set_agent_time(long long t) {
    int64_t v = t;
    std::memcpy(static_cast<char*>(ptr_) + 8, &v, sizeof v);
}


std::string plugin_dir() { return ZTEST_PLUGIN_DIR; }

nlohmann::json base_config(const scratch_dir& dir, int zarnik_port) {
    dir.write("database.conf", nlohmann::json{{"dbhost", "127.0.0.1"}, {"dbport", free_port()},
                                              {"dbname", "nothing"}, {"db_conn_poolsize", 1}}
                                   .dump());
    return nlohmann::json{
        {"service", {{"ip", "127.0.0.1"}, {"port", free_port()}, {"worker_threads", 4}}},
        {"http", {{"timeout", 20}}},
        {"logging", {{"level", "debug"}, {"stderr", true}}},
        {"flox",
         {{"Id", "NODE-1"},
          {"modpath", plugin_dir()},
          {"profiles_path", dir.path()},
          {"db_profile", "database.conf"}}},
        {"tmp_path", dir.key_folder()},
        {"zarnikCtl", {{"host", "127.0.0.1"}, {"port", zarnik_port}}},
    };
}

}  // namespace ztest
