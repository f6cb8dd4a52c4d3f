// Helpers for the web layer's tests: a service running on an ephemeral port of 127.0.0.1 in its own thread,
// a raw-socket HTTP client, a one-shot gate for holding handlers, and a log collector. Each object belongs to
// one test.
#ifndef TESTS_WEB_WEB_TEST_UTIL_H
#define TESTS_WEB_WEB_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <strings.h>

#include "common/web/log.h"
#include "common/web/service.h"

namespace webtest {

// A service on 127.0.0.1:<ephemeral> serving `factory`, run on a thread; stopped and joined when destroyed.
class running_service {
public:
    running_service(nlohmann::json settings, web::applications_pool::factory factory) {
        settings["service"]["ip"] = "127.0.0.1";
        if (!settings["service"].contains("port")) settings["service"]["port"] = 0;
        if (!settings.contains("logging")) settings["logging"]["stderr"] = false;
        srv_.reset(new web::service(settings));
        srv_->applications_pool().mount(std::move(factory));
        srv_->listen();
        port_ = srv_->port();
        thread_ = std::thread([this] { srv_->run(); });
    }
    ~running_service() {
        stop();
        srv_.reset();
        web::log::reset();
    }
    // Shuts the service down and waits until run() returned (handlers may still be running).
    void stop() {
        if (srv_) srv_->shutdown();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    web::service& service() { return *srv_; }
    std::unique_ptr<web::service> take() {
        stop();
        return std::move(srv_);
    }

private:
    std::unique_ptr<web::service> srv_;
    std::thread thread_;
    int port_ = 0;
};

struct reply {
    bool ok = false;  // a whole answer arrived
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A blocking HTTP/1.1 client on one connection; every wait ends after `wait` (a test never hangs).
class client {
public:
    explicit client(int port, std::chrono::milliseconds wait = std::chrono::seconds(20)) : wait_(wait) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    ~client() {
        if (fd_ >= 0) ::close(fd_);
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool send(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads one answer (Content-Length framing).
    reply read_reply() {
        reply r;
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return r;
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        std::string status_line = head.substr(0, line_end);
        if (status_line.size() < 12) return r;
        r.status = std::stoi(status_line.substr(9, 3));
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                r.headers[name] = value;
            }
            pos = e + 2;
        }
        std::size_t len = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        while (buf_.size() < len)
            if (!fill()) return r;
        r.body = buf_.substr(0, len);
        buf_.erase(0, len);
        r.ok = true;
        return r;
    }

    reply request(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& extra_headers = "") {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
        if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        if (!send(req)) return reply();
        return read_reply();
    }

    // True when the server closed the connection (EOF or reset) within the wait, with nothing more sent.
    bool closed_by_peer() {
        if (!buf_.empty()) return false;
        char c;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait_.count())) <= 0) return false;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n <= 0;
    }

private:
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait_.count())) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::chrono::milliseconds wait_;
    std::string buf_;
};

// Opens once; waiters before that block (at most `limit`, so a broken test ends).
class gate {
public:
    void open() {
        std::lock_guard<std::mutex> lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, limit, [this] { return open_; });
    }
    bool is_open() {
        std::lock_guard<std::mutex> lk(mu_);
        return open_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Collects the log lines written while it lives.
class log_capture {
public:
    log_capture() {
        id_ = web::log::add_sink([this](web::log::level l, const std::string& line) {
            std::lock_guard<std::mutex> lk(mu_);
            lines_.emplace_back(l, line);
        });
    }
    ~log_capture() { web::log::remove_sink(id_); }
    std::vector<std::string> lines(web::log::level l) {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<std::string> out;
        for (const auto& p : lines_)
            if (p.first == l) out.push_back(p.second);
        return out;
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<std::string> out;
        for (const auto& p : lines_) out.push_back(p.second);
        return out;
    }

private:
    int id_ = 0;
    std::mutex mu_;
    std::vector<std::pair<web::log::level, std::string>> lines_;
};

}  // namespace webtest

#endif  // TESTS_WEB_WEB_TEST_UTIL_H
