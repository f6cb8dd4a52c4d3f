// What the order road tests of every payment plugin read off the station-controller emulator and the fake
// provider: the command names of a connection, the connection that carried a command, the reports that
// reached one path, and a wait for a dispenser's state. Call from the test thread.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"
#include "fake_provider.h"

namespace ordertest {

// The command names of a connection's lines ("@!PSET;NUM=1;..." gives "PSET").
inline std::vector<std::string> command_names(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(2, l.find(';') - 2));
    return out;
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

// The requests the provider received on `path`, in order.
inline std::vector<fake_provider::recorded_request> requests_to(const fake_provider::server& peer,
                                                                const std::string& path) {
    std::vector<fake_provider::recorded_request> out;
    for (auto& r : peer.requests()) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

// True once dispenser n of the emulator is in `status`, waiting up to `ms`.
inline bool wait_status(zarnik::emu::emulator& emu, int n, int status, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (emu.model().dispenser(n).status == status) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace ordertest
