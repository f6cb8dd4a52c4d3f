// The plugins' access to the dispenser-state segment through the server object's controller client.
// When zarnik::ctl::zarnikCtl carries the segment operations itself (__try_Shm_Available, getTrkState,
// getZarDrvVer), these calls go straight to the server's `ctl`. Until then the plugin keeps its own
// attachment of the same segment (key file "<tmp_path>/trkagent.mem" of the server's configuration) and uses
// the segment library's free functions; the choice is made at compile time, so the switch needs no edit here.
// Thread-safety: the attachment is made once under a lock; records are read live, as everywhere else.
#pragma once

#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "common/except/Exception.h"
#include "common/zarnik/zarnikCtl.h"
#include "common/zarnik/zarnikShm.h"

namespace floxen {
namespace plug {
namespace shell {

template <class C, class = void>
struct ctl_has_segment : std::false_type {};
template <class C>
struct ctl_has_segment<C, std::void_t<decltype(std::declval<C&>().__try_Shm_Available()),
                                      decltype(std::declval<C&>().getTrkState(1)),
                                      decltype(std::declval<C&>().getZarDrvVer())>> : std::true_type {};

class segment_access {
public:
    // `ctl` is the server object's client; `ipcPath` the key file the server configured for it.
    segment_access(zarnik::ctl::zarnikCtl& ctl, std::string ipcPath) : ctl_(ctl), ipcPath_(std::move(ipcPath)) {}
    ~segment_access() { zarnik::data::shmStop(own_); }
    segment_access(const segment_access&) = delete;
    segment_access& operator=(const segment_access&) = delete;

    // Returns when the segment is attached or can be attached now; else throws
    // common::except::ExceptionHTTP("Ошибка получения доступа к SharedMem", 500).
    void __try_Shm_Available() { try_available(ctl_); }
    // The live record of dispenser n (1..32); null without a segment or for n outside 1..32.
    zarnik::data::trkState_t* getTrkState(int n) { return record(ctl_, n); }
    // The station controller's driver version from the segment header; -1 without a segment.
    int getZarDrvVer() { return drv_ver(ctl_); }
    // The record lock with the controller client's limits: true when taken.
    bool lockTrkPtr(zarnik::data::trkState_t* rec) {
        int err = 0;
        return zarnik::data::lockTrkPtr(rec, zarnik::data::kCtlLockSleeps, zarnik::data::kCtlLockSettleUs, err);
    }
    void unlockTrkPtr(zarnik::data::trkState_t* rec) { zarnik::data::unlockTrkPtr(rec); }

private:
    template <class C>
    void try_available(C& ctl) {
        if constexpr (ctl_has_segment<C>::value) {
            ctl.__try_Shm_Available();
        } else {
            if (attached() == nullptr) {
                throw common::except::ExceptionHTTP("Ошибка получения доступа к SharedMem", 500);
            }
        }
    }
    template <class C>
    zarnik::data::trkState_t* record(C& ctl, int n) {
        if constexpr (ctl_has_segment<C>::value) {
            return ctl.getTrkState(n);
        } else {
            int err = 0;
            return zarnik::data::getTrkState(attached(), n, err);
        }
    }
    template <class C>
    int drv_ver(C& ctl) {
        if constexpr (ctl_has_segment<C>::value) {
            return ctl.getZarDrvVer();
        } else {
            int err = 0;
            return zarnik::data::getZarDrvVer(attached(), err);
        }
    }
    // The plugin's own attachment, made on first use; null when it cannot be made now.
    zarnik::data::sharedTrk_t* attached() {
        std::lock_guard<std::mutex> lock(mu_);
        if (own_ == nullptr) {
            int key = -1;
            int id = -1;
            int err = 0;
            zarnik::data::shmInit(ipcPath_, key, id, own_, err);
        }
        return own_;
    }

    zarnik::ctl::zarnikCtl& ctl_;
    std::string ipcPath_;
    std::mutex mu_;
    zarnik::data::sharedTrk_t* own_ = nullptr;
};

}  // namespace shell
}  // namespace plug
}  // namespace floxen
