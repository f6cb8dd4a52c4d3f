// The E100 Neo plugin on the test stands of the PROIL tests: the in-process stand (emulator, server object,
// segment filled by the test) and the callback rig (with the real agent and the fake provider), each
// building the E100 Neo plugin instead of PROIL's. One test thread.
#pragma once

#include <memory>

#include "flox-azs-server/plugins/zarnik-flox-e100neo/zarnikE100NeoPay.h"
#include "stand.h"

namespace e100test {

inline proiltest::plugin_factory e100_factory() {
    return proiltest::factory_of<floxen::plug::e100neo::zarnikE100NeoPay>();
}

// Stand options for the E100 Neo plugin with the stand's keys (and `extra` settings) under "E100NEO".
inline proiltest::stand_options e100_options(const nlohmann::json& extra = nlohmann::json::object()) {
    proiltest::stand_options o;
    o.make_plugin = e100_factory();
    nlohmann::json s = {{"key", proiltest::kKey}, {"proxykey", proiltest::kProxy}};
    s.update(extra);
    o.settings_root = "E100NEO";
    o.plugin_settings = {{"E100NEO", s}};
    return o;
}

inline floxen::plug::e100neo::zarnikE100NeoPay& e100(proiltest::stand& st) {
    return dynamic_cast<floxen::plug::e100neo::zarnikE100NeoPay&>(st.base_plugin());
}

}  // namespace e100test
