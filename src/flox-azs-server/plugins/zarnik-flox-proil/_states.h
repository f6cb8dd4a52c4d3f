// The order vocabularies of the PROIL protocol (order states, error classes, cancellation reasons) with the
// words the plugin writes into order replies and notifications, the Russian text of a dispenser state code,
// and the bounded copy into a dispenser record's text field. Stateless; safe on any thread.
#pragma once

#include <cstddef>
#include <string>

#include "flox-azs-server/plugins/shared/trkStatusText.h"

namespace floxen {
namespace plug {
namespace proil {

enum __orderStatus_t : int {
    created = 0,
    accepted = 1,
    prepared = 2,
    advanced = 3,
    started = 4,
    canceled = 5,
    completed = 6,
    undefined = 7,
};

enum __orderErrors_t : int {
    internal = 0,
    requestMalformed = 1,
    requestCanceled = 2,
    notFound = 3,
    notImplemented = 4,
    notAuthenticated = 5,
    notAuthorized = 6,
    conflict = 7,
    timeout = 8,
    rateLimitExceeded = 9,
    invalidOrderPrice = 10,
    invalidOrderCost = 11,
};

enum __orderCancelCodes_t : int {
    e_internal = 0,
    e_user = 1,
    e_userWrongProduct = 2,
    e_userTimeout = 3,
    e_client = 4,
    e_clientNotAccepted = 5,
    e_clientNotPrepared = 6,
    e_clientNotEnoughBalance = 7,
    e_clientTimeout = 8,
    e_station = 9,
    e_stationWrongPrice = 10,
    e_stationWrongProduct = 11,
    e_stationColumnBusy = 12,
    e_stationColumnOffline = 13,
    e_stationColumnTimeout = 14,
    e_stationNotReady = 15,
    e_stationMinOrderCost = 16,
    e_stationOperator = 17,
    e_stationTimeout = 18,
    e_provider = 19,
    e_internalTimeout = 20,
};

// "created" .. "undefined"; "unknown" for any other value.
std::string __orderStatus_as_str(__orderStatus_t s);
// "internal" .. "invalidOrderCost"; "unknown" for any other value.
std::string __orderError_as_str(__orderErrors_t e);
// The enumerator's name without "e_"; "internal" for any other value.
std::string __orderCancelCode_as_str(__orderCancelCodes_t c);

// The Russian description of a dispenser state (the shell's).
using shell::getTrkStatusMsg;

// Copies at most n - 1 characters of src (up to its first NUL) to dst and terminates them; the rest of dst
// is left as it was. REQUIRES: n >= 1 and dst holds n bytes.
void _sscopy(char* dst, std::string src, std::size_t n);

}  // namespace proil
}  // namespace plug
}  // namespace floxen
