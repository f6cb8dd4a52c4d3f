#include "flox-azs-server/plugins/zarnik-flox-e100neo/_states.h"

#include <cstddef>

namespace floxen {
namespace plug {
namespace e100neo {

namespace {

const char* const kErrors[] = {"noError",       "ioError",       "badJson",         "nullData",
                               "paramRequired", "authNotFound",  "dbQueryError",    "dbNoDataFound",
                               "notAuthorized", "badValue",      "badRequest",      "serviceForbidden",
                               "internalError", "notAcceptable", "notFound",        "timeout",
                               "notStarted",    "interupted",    "unknown"};

// The state and reason tables carry their prefix; what goes to the provider is the word after it.
const char* const kStates[] = {"ord_unknown", "ord_created",   "ord_pumpReady",
                               "ord_filling", "ord_processed", "ord_rejected"};
const char* const kReasons[] = {"rej_unknown",   "rej_fillingTimedOut",   "rej_fillingNotStarted", "rej_pumpInUse",
                                "rej_faultyPump", "rej_manuallyCancelled", "rej_systemError"};

constexpr std::size_t kPrefix = 4;  // "ord_", "rej_"

template <std::size_t N>
int find(const char* const (&table)[N], const std::string& entry, int none) {
    for (std::size_t i = 0; i < N; ++i) {
        if (entry == table[i]) {
            return static_cast<int>(i);
        }
    }
    return none;
}

template <std::size_t N>
std::string word(const char* const (&table)[N], int v, std::size_t skip) {
    if (v < 0 || static_cast<std::size_t>(v) >= N) {
        return "unknown";
    }
    return table[v] + skip;
}

}  // namespace

std::string __errCode_as_str(__errCodes_t e) { return word(kErrors, e, 0); }

__errCodes_t __errCode_resolv(const std::string& text) {
    return static_cast<__errCodes_t>(find(kErrors, text, err_unknown));
}

std::string __cbStatus_as_str(__cbStatus_t s) { return word(kStates, s, kPrefix); }

__cbStatus_t __cbStatus_resolv(const std::string& text) {
    return text.empty() ? ord_unknown : static_cast<__cbStatus_t>(find(kStates, "ord_" + text, ord_unknown));
}

std::string __rejReason_as_str(__rejReason_t r) { return word(kReasons, r, kPrefix); }

__rejReason_t __rejReason_resolv(const std::string& text) {
    return text.empty() ? rej_unknown : static_cast<__rejReason_t>(find(kReasons, "rej_" + text, rej_unknown));
}

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
