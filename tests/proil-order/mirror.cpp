/*
 * Runs a thread that repeats copy_round() about every 3 ms, moving the emulator's state into the
 * shared segment. The mutex round_ covers a whole round, so pause() and show_as() take effect
 * between rounds, and the counter rounds_ lets sync() tell that fresh data has arrived.
 */
#include "mirror.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace ordertest {

segment_mirror::segment_mirror(zarnik::emu::emulator& emu, const std::string& keyfile) : emu_(emu) {
    int err = 0;
    if (zarnik::data::shmInit(keyfile, key_, id_, seg_, err) != 0) {
        throw std::runtime_error("segment not attachable");
    }
    // One round runs before the thread starts, so the segment is already filled when the
    // constructor returns.
    copy_round();
    th_ = std::thread([this] { loop(); });
}

segment_mirror::~segment_mirror() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    zarnik::data::shmStop(seg_);
}

void segment_mirror::sync() {
    // Two steps are needed because a round may be half done at the call: with seen = 7, reaching 8
    // may only end that old round, while 9 proves a complete newer one. After 500 sleeps of 2 ms
    // the wait gives up without an error.
    const unsigned long seen = rounds_.load();
    for (int i = 0; i < 500 && rounds_.load() < seen + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void segment_mirror::pause(bool on) {
    std::lock_guard<std::mutex> hold(round_);
    paused_ = on;
}

void segment_mirror::show_as(state_view view) {
    std::lock_guard<std::mutex> hold(round_);
    view_ = std::move(view);
}

void segment_mirror::loop() {
    while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        {
            std::lock_guard<std::mutex> hold(round_);
            if (!paused_) copy_round();
        }
        // Counted while paused too, so sync() does not stall then.
        ++rounds_;
    }
}

void segment_mirror::copy_round() {
    seg_->zarStatus.drvVer = emu_.model().status().driver_version;
    seg_->zarStatus.agentTime = static_cast<std::int64_t>(std::time(nullptr));
    const auto all = emu_.model().snapshot();
    for (int n = 1; n <= 32; ++n) {
        zarnik::data::trkState_t& r = seg_->trkState[n - 1];
        zarnik::emu::dispenser_state d = all[n - 1];
        if (view_) view_(d);
        int expected = 0;
        if (!__atomic_compare_exchange_n(&r.lockWord, &expected, zarnik::data::kLockHeld, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE)) {
            continue;
        }
        r.trkNum = n;
        r.status = d.status;
        r.prevStatus = d.prev_status;
        r.nozzle = d.nozzle;
        r.stateFlags = d.state_flags;
        r.assignedWplace = d.assigned_wplace;
        r.workWplace = d.work_wplace;
        r.workBusy = d.work_busy;
        r.trannum = d.trannum;
        r.volume = d.volume;
        r.amount = d.amount;
        r.prodCode = d.prod_code;
        r.autocafeFlag = d.autocafe_flag;
        r.e2Flag = d.e2_flag;
        int held = zarnik::data::kLockHeld;
        // Clears the lock only if it still holds the value set above.
        __atomic_compare_exchange_n(&r.lockWord, &held, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
}

}  // namespace ordertest
