// The server pages' access to the dispenser-state segment through the server object's controller client.
// While zarnik::ctl::zarnikCtl does not yet carry its own segment operations (shmInit, getZarStatus,
// __try_Shm_Available), the server object keeps the attachment next to it (shm_state) and uses the segment
// library's free functions; once the client has them, these helpers call the client and shm_state stays
// unused. Same thread rules as the server object: one request at a time.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "common/except/Exception.h"
#include "common/zarnik/zarnikShm.h"

namespace floxen {
namespace seam {

struct shm_state {
    shm_state() = default;
    ~shm_state() { zarnik::data::shmStop(shmPtr); }
    shm_state(const shm_state&) = delete;
    shm_state& operator=(const shm_state&) = delete;

    std::string ipcPath;
    int shmKey = -1;
    int shmid = -1;
    int lastErr = 0;
    zarnik::data::sharedTrk_t* shmPtr = nullptr;
};

template <class C, class = void>
struct has_shm_members : std::false_type {};
template <class C>
struct has_shm_members<C, std::void_t<decltype(std::declval<C&>().shmInit()),
                                      decltype(std::declval<C&>().getZarStatus()),
                                      decltype(std::declval<C&>().__try_Shm_Available())>> : std::true_type {};

template <class C>
bool is_shm(C& ctl, shm_state& st) {
    if constexpr (has_shm_members<C>::value) {
        return ctl.is_shm();
    } else {
        return st.shmPtr != nullptr;
    }
}

// 0 attached, -1 failed (the segment library wrote the reason to stderr).
template <class C>
int shmInit(C& ctl, shm_state& st) {
    if constexpr (has_shm_members<C>::value) {
        return ctl.shmInit();
    } else {
        return zarnik::data::shmInit(st.ipcPath, st.shmKey, st.shmid, st.shmPtr, st.lastErr);
    }
}

// The segment header, null without a segment.
template <class C>
const zarnik::data::zarStatus_t* getZarStatus(C& ctl, shm_state& st) {
    if constexpr (has_shm_members<C>::value) {
        return ctl.getZarStatus();
    } else {
        return zarnik::data::getZarStatus(st.shmPtr, st.lastErr);
    }
}

// Returns when a segment is attached or can be attached now; else throws common::except::ExceptionHTTP
// "Ошибка получения доступа к SharedMem" with status 500.
template <class C>
void tryShmAvailable(C& ctl, shm_state& st) {
    if constexpr (has_shm_members<C>::value) {
        ctl.__try_Shm_Available();
    } else {
        if (st.shmPtr == nullptr && shmInit(ctl, st) != 0) {
            throw common::except::ExceptionHTTP("Ошибка получения доступа к SharedMem", 500);
        }
    }
}

}  // namespace seam
}  // namespace floxen
