// What the order road tests of every plugin share: the emulator connection's commands, waiting for a
// dispenser's state, and one request through an order object of its own. One test thread per call.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/web/http.h"
#include "emulator.h"
#include "stand.h"

namespace ordertest {

// The command names of a connection's lines ("@!PSET;NUM=1;..." gives "PSET").
inline std::vector<std::string> names(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(2, l.find(';') - 2));
    return out;
}

inline bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines of the first emulator connection that carried `command`; empty when none did.
inline std::vector<std::string> lines_with(zarnik::emu::emulator& emu, const std::string& command) {
    for (std::size_t i = 0; i < emu.connection_count(); ++i) {
        auto lines = emu.received(i);
        for (const auto& l : lines) {
            if (l.rfind("@!" + command + ";", 0) == 0) return lines;
        }
    }
    return {};
}

// True once dispenser n of the emulator shows `status`, false after `ms` milliseconds.
inline bool wait_status(zarnik::emu::emulator& emu, int n, int status, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (emu.model().dispenser(n).status == status) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One POST through its own order object `app` (path under "/order", query with the keys), as the server's
// pool gives each concurrent request one.
template <class App>
proiltest::answer call_on(App& app, const std::string& path, const std::string& query, const nlohmann::json& body) {
    proiltest::answer a;
    web::http::header_list headers{{"Content-Type", "application/json"}};
    auto ctx = std::make_shared<web::http::context>(
        web::http::request("POST", "/order" + path + query, headers, body.dump(), "127.0.0.1"),
        [&a](const web::http::response& r, bool) {
            a.status = r.status();
            a.body = r.body();
        });
    app.assign_context(ctx);
    app.main(path);
    app.assign_context(nullptr);
    return a;
}

}  // namespace ordertest
