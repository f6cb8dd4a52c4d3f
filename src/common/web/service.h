// The HTTP service: configuration, the listening socket, one acceptor thread and a fixed set of worker
// threads that run the applications' handlers. settings() and applications_pool() may be used from any
// thread once constructed; shutdown() may be called from anywhere, a signal handler included.
//
// Lifetime. run() returns soon after shutdown(): by then the listener is closed (another service may bind
// the same address at once) and idle connections are closed, but handlers that were running go on to their
// end on their worker threads and still use this object and its applications. The destructor waits for
// them: destroy a replaced service only when waiting is acceptable (e.g. on a background thread), or keep it
// alive. A context a handler took over (release_context) does not need the service: it may outlive it.
#ifndef COMMON_WEB_SERVICE_H
#define COMMON_WEB_SERVICE_H

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/web/application.h"

namespace web {

class service;

// Makes application objects on demand and keeps idle ones for reuse; a busy object is never handed to a
// second request. Safe for concurrent use.
class applications_pool {
public:
    using factory = std::function<std::unique_ptr<application>(service&)>;

    explicit applications_pool(service& srv);
    ~applications_pool();
    applications_pool(const applications_pool&) = delete;
    applications_pool& operator=(const applications_pool&) = delete;

    // The factory serves every URL. Mount before run(); a second mount replaces the first (idle objects of
    // the old factory are dropped).
    void mount(factory f);

    // The layer's side. acquire: an idle object or a new one; throws what the factory throws, and
    // std::logic_error when nothing is mounted. release: gives the object back for reuse.
    std::unique_ptr<application> acquire();
    void release(std::unique_ptr<application> app);
    // Drops the idle objects.
    void clear();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// A factory that makes T(service&, args...) — copies of args are kept.
template <class T, class... Args>
applications_pool::factory applications_factory(Args... args) {
    return [args...](service& srv) -> std::unique_ptr<application> { return std::make_unique<T>(srv, args...); };
}

class service {
public:
    // Reads the configuration named by "-c FILE", "--config FILE" or "--config=FILE". Throws std::exception
    // (std::invalid_argument or std::runtime_error) with a clear message for a bad command line, a missing
    // or unreadable file, a file that is not one JSON object (comments are allowed), an ill-typed setting, or
    // a log file that cannot be opened. Applies the logging.* settings to the process logger.
    service(int argc, char** argv);
    // The same from settings already at hand (tests, embedding).
    explicit service(nlohmann::json settings);
    // Calls shutdown(), then waits for the worker threads, running handlers included, and destroys the
    // applications. REQUIRES: run() is not executing (it returned, or was never called).
    ~service();
    service(const service&) = delete;
    service& operator=(const service&) = delete;

    const nlohmann::json& settings() const { return settings_; }
    web::applications_pool& applications_pool() { return *pool_; }

    // Binds and listens on service.ip:service.port if not done yet. Throws std::runtime_error when the
    // address cannot be bound. After it, port() is the bound port (useful with service.port 0).
    void listen();
    int port() const;

    // Listens (if not yet), starts the workers and serves until shutdown(). Returns at once if shutdown()
    // came first. Throws std::runtime_error when listening fails.
    void run();

    // Async-signal-safe and idempotent: stores a flag and writes to a self-pipe.
    void shutdown() noexcept;

    // Settings as read (after defaults). Keys: service.ip, service.port, service.worker_threads (default 5 x
    // hardware threads), http.timeout (seconds, fractions allowed: the longest a connection may stay idle and
    // the longest the reading of one request or the writing of one answer may take), and
    // security.content_length_limit in KiB as CppCMS configurations have it (1024 = 1 MiB; a larger body
    // gets 413). Request targets over 8 KiB get 414, header blocks over 64 KiB get 431.
    struct options {
        std::string ip = "0.0.0.0";
        int port = 8080;
        int worker_threads = 0;
        double timeout_seconds = 30;
        std::size_t content_length_limit = 1024 * 1024;  // bytes
    };
    const options& effective_options() const { return options_; }

private:
    struct impl;
    void init();

    nlohmann::json settings_;
    options options_;
    std::unique_ptr<web::applications_pool> pool_;
    std::unique_ptr<impl> impl_;
};

// Reads the configuration file named on the command line (see service(argc, argv)). Throws likewise.
nlohmann::json load_configuration(int argc, char** argv);

}  // namespace web

#endif  // COMMON_WEB_SERVICE_H
