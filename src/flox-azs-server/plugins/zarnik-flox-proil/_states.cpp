#include "flox-azs-server/plugins/zarnik-flox-proil/_states.h"

#include <cstring>

namespace floxen {
namespace plug {
namespace proil {

namespace {

template <std::size_t N>
std::string word(const char* const (&words)[N], int v, const char* other) {
    return (v >= 0 && static_cast<std::size_t>(v) < N) ? words[v] : other;
}

}  // namespace

std::string __orderStatus_as_str(__orderStatus_t s) {
    static const char* const words[] = {"created", "accepted", "prepared", "advanced",
                                        "started", "canceled", "completed", "undefined"};
    return word(words, s, "unknown");
}

std::string __orderError_as_str(__orderErrors_t e) {
    static const char* const words[] = {"internal",          "requestMalformed", "requestCanceled",
                                        "notFound",          "notImplemented",   "notAuthenticated",
                                        "notAuthorized",     "conflict",         "timeout",
                                        "rateLimitExceeded", "invalidOrderPrice", "invalidOrderCost"};
    return word(words, e, "unknown");
}

std::string __orderCancelCode_as_str(__orderCancelCodes_t c) {
    static const char* const words[] = {"internal",
                                        "user",
                                        "userWrongProduct",
                                        "userTimeout",
                                        "client",
                                        "clientNotAccepted",
                                        "clientNotPrepared",
                                        "clientNotEnoughBalance",
                                        "clientTimeout",
                                        "station",
                                        "stationWrongPrice",
                                        "stationWrongProduct",
                                        "stationColumnBusy",
                                        "stationColumnOffline",
                                        "stationColumnTimeout",
                                        "stationNotReady",
                                        "stationMinOrderCost",
                                        "stationOperator",
                                        "stationTimeout",
                                        "provider",
                                        "internalTimeout"};
    return word(words, c, "internal");
}

void _sscopy(char* dst, std::string src, std::size_t n) {
    if (dst == nullptr || n == 0) {
        return;
    }
    std::size_t len = std::strlen(src.c_str());
    if (len > n - 1) {
        len = n - 1;
    }
    std::memcpy(dst, src.data(), len);
    dst[len] = '\0';
}

}  // namespace proil
}  // namespace plug
}  // namespace floxen
