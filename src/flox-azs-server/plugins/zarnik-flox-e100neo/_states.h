// The order vocabularies of the E100 Neo protocol: the order's error (reply member "errStatus"), the order's
// state as the provider sees it ("ordStatus") and the reason of a refusal or cancellation ("reasonId" at
// intake, "reasonid" in execution), each with its converters from value to word and back. The words are
// the provider's, exact and case-sensitive. Stateless; safe on any thread.
#pragma once

#include <string>

namespace floxen {
namespace plug {
namespace e100neo {

enum __errCodes_t : int {
    err_noError = 0,
    err_ioError = 1,
    err_badJson = 2,
    err_nullData = 3,
    err_paramRequired = 4,
    err_authNotFound = 5,
    err_dbQueryError = 6,
    err_dbNoDataFound = 7,
    err_notAuthorized = 8,
    err_badValue = 9,
    err_badRequest = 10,
    err_serviceForbidden = 11,
    err_internalError = 12,
    err_notAcceptable = 13,
    err_notFound = 14,
    err_timeout = 15,
    err_notStarted = 16,
    err_interupted = 17,
    err_unknown = 18,
};

enum __cbStatus_t : int {
    ord_unknown = 0,
    ord_created = 1,
    ord_pumpReady = 2,
    ord_filling = 3,
    ord_processed = 4,
    ord_rejected = 5,
};

enum __rejReason_t : int {
    rej_unknown = 0,
    rej_fillingTimedOut = 1,
    rej_fillingNotStarted = 2,
    rej_pumpInUse = 3,
    rej_faultyPump = 4,
    rej_manuallyCancelled = 5,
    rej_systemError = 6,
};

// "noError" .. "unknown"; "unknown" for a value outside 0..18.
std::string __errCode_as_str(__errCodes_t e);
// The value whose word equals `text` exactly; err_unknown for an empty or unknown text.
__errCodes_t __errCode_resolv(const std::string& text);

// "unknown" .. "rejected"; "unknown" for a value outside 0..5.
std::string __cbStatus_as_str(__cbStatus_t s);
// The value whose word equals `text` exactly (without any "ord_" in front); ord_unknown otherwise.
__cbStatus_t __cbStatus_resolv(const std::string& text);

// "unknown" .. "systemError"; "unknown" for a value outside 0..6.
std::string __rejReason_as_str(__rejReason_t r);
// The value whose word equals `text` exactly (without any "rej_" in front); rej_unknown otherwise.
__rejReason_t __rejReason_resolv(const std::string& text);

}  // namespace e100neo
}  // namespace plug
}  // namespace floxen
