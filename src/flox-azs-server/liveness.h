// The liveness check of the station link, shared by the server's "/ping/l3" and the payment plugins' own:
// the Zarnik server answers on its command port, the dispenser-state segment can be attached, and the
// dispenser-state agent has stamped its heartbeat into the segment header within the last 120 seconds.
// Header-only so that the server and the plugin libraries each compile it in. Uses the caller's clients;
// the same thread rules as theirs.
#pragma once

#include <ctime>

#include "common/except/Exception.h"
#include "common/zarnik/zarnikCtl.h"

namespace floxen {

// Seconds after its last heartbeat that the agent still counts as active.
constexpr long long kAgentHeartbeatLimit = 120;

// True when a heartbeat stamped at agentTime (seconds since the epoch; 0 while the agent's link is down)
// counts as alive at `now`.
inline bool agent_alive(long long agentTime, long long now) {
    return agentTime >= 1 && now - agentTime <= kAgentHeartbeatLimit;
}

// Returns when all is well. Otherwise throws common::except::ExceptionHTTP with status 417 and the text of
// the first check that failed: "Ошибка подключения к серверу Zarnik" (probe not connected), "Ошибка получения
// доступа к SharedMem" (segment not attached and not attachable through `segment`, or no header), "Aгент
// cостояния ТРК не активен" (heartbeat missing or too old; Latin A and c as the operators know the text).
// `probe` is a client the caller opened to the Zarnik server; `segment` is the server object's client.
inline void check_liveness(const zarnik::ctl::zarnikCtl& probe, zarnik::ctl::zarnikCtl& segment) {
    using common::except::ExceptionHTTP;
    if (!probe.sock().connected) {
        throw ExceptionHTTP("Ошибка подключения к серверу Zarnik", 417);
    }
    if (segment.shmInit() != 0) {
        throw ExceptionHTTP("Ошибка получения доступа к SharedMem", 417);
    }
    const zarnik::data::zarStatus_t* hdr = segment.getZarStatus();
    if (hdr == nullptr) {
        throw ExceptionHTTP("Ошибка получения доступа к SharedMem", 417);
    }
    if (!agent_alive(static_cast<long long>(hdr->agentTime), static_cast<long long>(std::time(nullptr)))) {
        throw ExceptionHTTP("Aгент cостояния ТРК не активен", 417);
    }
}

}  // namespace floxen
