// fake-provider: a stand-in for a payment provider's callback service, for the demo and manual tests.
//
//   fake-provider [-p PORT] [-o FILE]
//
// Listens on 127.0.0.1 (port 0, the default, takes a free port), answers 200 with the body "{}" to every
// request and writes each request it receives as one JSON line {"body", "method", "target"} to FILE
// (default: standard output), flushed at once so that a reader sees it while the service runs. The address
// it serves is printed on standard error. SIGINT or SIGTERM stop it.
#include <signal.h>

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_provider.h"

namespace {

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: fake-provider [-p PORT] [-o FILE]\n"
                 "  -p, --port PORT     port of 127.0.0.1 to listen on (default 0: any free port)\n"
                 "  -o, --output FILE   file the requests are appended to, one JSON line each (default: stdout)\n"
                 "  -h, --help          this text\n");
}

bool parse_port(const char* text, unsigned short& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 0 || v > 65535) return false;
    out = static_cast<unsigned short>(v);
    return true;
}

// The record of one request. A body that is not UTF-8 still makes a valid line (bad bytes become U+FFFD).
std::string record_line(const fake_provider::recorded_request& r) {
    const nlohmann::json j = {{"method", r.method}, {"target", r.target}, {"body", r.body}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    std::string output;

    static const option longopts[] = {{"port", required_argument, nullptr, 'p'},
                                      {"output", required_argument, nullptr, 'o'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    int ch;
    while ((ch = getopt_long(argc, argv, "p:o:h", longopts, nullptr)) != -1) {
        switch (ch) {
            case 'p':
                if (!parse_port(optarg, port)) {
                    std::fprintf(stderr, "fake-provider: bad port: %s\n", optarg);
                    return 2;
                }
                break;
            case 'o':
                output = optarg;
                break;
            case 'h':
                usage(stdout);
                return 0;
            default:
                usage(stderr);
                return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "fake-provider: unexpected argument: %s\n", argv[optind]);
        usage(stderr);
        return 2;
    }

    std::FILE* out = stdout;
    if (!output.empty()) {
        out = std::fopen(output.c_str(), "a");
        if (out == nullptr) {
            std::fprintf(stderr, "fake-provider: cannot open %s: %s\n", output.c_str(), std::strerror(errno));
            return 1;
        }
    }

    try {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the serving thread starts, so that it inherits it
        signal(SIGPIPE, SIG_IGN);

        std::mutex out_lock;  // outlives the server, whose thread may still be answering while it stops
        fake_provider::server provider(fake_provider::server::scheme::http, port);
        provider.set_handler([out, &out_lock](const fake_provider::recorded_request& r) {
            const std::string line = record_line(r);
            std::lock_guard<std::mutex> guard(out_lock);
            std::fprintf(out, "%s\n", line.c_str());
            std::fflush(out);
            return fake_provider::reply{};
        });
        std::fprintf(stderr, "fake-provider: listening on %s\n", provider.base_url().c_str());
        std::fflush(stderr);

        int sig = 0;
        sigwait(&set, &sig);
        std::fprintf(stderr, "fake-provider: stopping (signal %d)\n", sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-provider: %s\n", e.what());
        return 1;
    }
    if (out != stdout) std::fclose(out);
    return 0;
}
