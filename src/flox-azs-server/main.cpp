// flox-azs-server: builds the web service from the command line, mounts the application server object and
// runs until a signal stops it. SIGHUP rebuilds the service in the same process (the configuration, database
// profile, plugin list and plugin libraries are read again); SIGTERM and SIGINT end the process with 0.
//
// Signals only record themselves and ask the running service to shut down; everything else (the log lines
// included) happens here, on the main thread, after run() has returned. A service replaced at a restart is
// destroyed on a background thread: its destructor waits for the handlers still running on it (a fuelling
// is never cut) and then releases its server objects, their plugins, pools and segment attachments, while
// the new service already serves.
#include <csignal>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <thread>

#include "common/except/Exception.h"
#include "common/web/log.h"
#include "common/web/service.h"
#include "flox-azs-server/floxen_server.h"

#if defined(__SANITIZE_ADDRESS__)
// The program compiles the string and file utilities in and exports them, while libbaseutil (linked by the
// database library and by plugins) carries the same definitions: the program's copy interposes, so the
// duplicates are identical and harmless. AddressSanitizer then reports only duplicates of different sizes.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=1"; }
#endif

// Does nothing: a write to a peer that has gone away then fails with an error instead of ending the process.
void sigpipe_handle(int) {}

namespace {

const char* const kModule = "flox";

// The service being built or run; null between two services.
std::atomic<web::service*> srv{nullptr};
// What the signals asked for since the entry point last looked; lock-free, so the handler may use them.
// SIGHUPs are counted, so that each gets its log line. A stop (the number of the last SIGTERM or SIGINT, 0
// for none) is kept apart and wins over a SIGHUP: when both come before the entry point looks, the kernel
// does not keep their order (it may run the two handlers on two threads at once), and a restart must never
// swallow a stop.
std::atomic<int> got_sighup{0};
std::atomic<int> got_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal record must be lock-free");
static_assert(std::atomic<web::service*>::is_always_lock_free, "the service pointer must be lock-free");

// Handlers running right now (on any thread); the entry point waits for them before it lets a service go.
std::atomic<int> in_handler{0};

void sighandler(int sig) {
    in_handler.fetch_add(1);
    if (sig == SIGHUP) {
        got_sighup.fetch_add(1);
    } else {
        got_stop.store(sig);
    }
    web::service* s = srv.load();
    if (s) {
        s->shutdown();
    }
    in_handler.fetch_sub(1);
}

// Makes sure no signal handler still uses the service that is about to go.
void forget_service() {
    srv.store(nullptr);
    while (in_handler.load() != 0) {
        std::this_thread::yield();
    }
}

void install_handlers() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = sighandler;
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = sigpipe_handle;
    sigaction(SIGPIPE, &sa, nullptr);
}

// Clears the shared service pointer before the service it names goes away.
struct srv_guard {
    ~srv_guard() { forget_service(); }
};

// Destroys replaced services in the background; waits for them all when it goes away itself.
class retired_services {
public:
    void retire(std::unique_ptr<web::service> old) {
        done_.remove_if([](std::future<void>& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        std::shared_ptr<web::service> holder(std::move(old));
        try {
            done_.push_back(std::async(std::launch::async, [holder]() mutable { holder.reset(); }));
        } catch (const std::exception& e) {
            // No thread for it: release it here, after its running requests.
            WEB_LOG_WARNING(kModule) << e.what();
        }
    }

private:
    std::list<std::future<void>> done_;
};

}  // namespace

int main(int argc, char** argv) {
    install_handlers();
    retired_services retired;
    try {
        for (;;) {
            WEB_LOG_INFO(kModule) << "Запуск сервера приложений";
            WEB_LOG_INFO(kModule) << "Поддержка отладочных сообщений включена";
            WEB_LOG_INFO(kModule) << "Инициализация сервисов";
            auto service = std::make_unique<web::service>(argc, argv);
            srv_guard guard;
            srv.store(service.get());
            if (got_stop.load() != 0 || got_sighup.load() != 0) {
                // A signal that came while the service was being built: act on it now.
                service->shutdown();
            }
            WEB_LOG_INFO(kModule) << "Подключение сервисов к приложению";
            service->applications_pool().mount(web::applications_factory<floxen::floxen_server>());
            service->listen();  // a busy address fails here, before the ready line
            WEB_LOG_INFO(kModule) << "Сервер готов к работе";
            service->run();

            forget_service();
            const int stop = got_stop.exchange(0);
            const int sighups = got_sighup.exchange(0);
            for (int n = 0; n < sighups; ++n) {
                WEB_LOG_NOTICE(kModule) << "Перезапуск сервера приложений";
            }
            if (stop == 0 && sighups > 0) {
                WEB_LOG_WARNING(kModule) << "Рестарт сервера приложений";
                service->shutdown();
                retired.retire(std::move(service));
                continue;
            }
            if (stop != 0) {
                WEB_LOG_NOTICE(kModule) << "Остановка сервера приложений по сигналу [ " << stop << " ]";
            }
            WEB_LOG_NOTICE(kModule) << "Завершение работы сервера приложений";
            break;
        }
    } catch (const std::exception& e) {
        WEB_LOG_ERROR(kModule) << e.what();
        std::cerr << e.what() << "\n";
        return 1;
    } catch (const common::except::Exception& e) {
        WEB_LOG_ERROR(kModule) << e.what();
        std::cerr << e.what() << "\n";
        return 1;
    } catch (const common::except::ExceptionHTTP& e) {
        WEB_LOG_ERROR(kModule) << e.what();
        std::cerr << e.what() << "\n";
        return 1;
    } catch (...) {
        WEB_LOG_ERROR(kModule) << "неизвестное исключение";
        std::cerr << "неизвестное исключение" << "\n";
        return 1;
    }
    return 0;
}
