// A minimal application on the web layer for load tests: GET / answers "hello". Prints "port N" on stdout
// once listening (service.port 0 picks a free port) and stops on SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "common/web/application.h"
#include "common/web/service.h"

namespace {

web::service* g_service = nullptr;

extern "C" void on_signal(int) {
    if (g_service) g_service->shutdown();
}

class hello : public web::application {
public:
    explicit hello(web::service& s) : web::application(s) {
        dispatcher().assign("", [this] {
            response().content_type("text/plain");
            response().out() << "hello\n";
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    try {
        web::service srv(argc, argv);
        srv.applications_pool().mount(web::applications_factory<hello>());
        srv.listen();
        g_service = &srv;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        std::printf("port %d\n", srv.port());
        std::fflush(stdout);
        srv.run();
        g_service = nullptr;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
