// Plays the agent daemon for the order tests: copies the emulator's dispenser states into the
// dispenser-state segment of a key file every few milliseconds, under each record's lock (a record whose
// lock is held by someone else is skipped that round), and keeps the header's driver version current.
// The order tag fields are never touched. Own thread; stopped and detached when destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/zarnik/zarnikShm.h"
#include "emulator.h"

namespace ordertest {

class segment_mirror {
public:
    segment_mirror(zarnik::emu::emulator& emu, const std::string& keyfile);
    ~segment_mirror();
    segment_mirror(const segment_mirror&) = delete;
    segment_mirror& operator=(const segment_mirror&) = delete;

    // Waits until one whole round has been copied after the call.
    void sync();
    // While paused nothing is copied (the test scripts the segment itself). Returns once a round already
    // under way has ended, so that what the test writes next is not overwritten by it.
    void pause(bool on);
    // The segment shows each dispenser's state as `view` changes it before the copy, as an agent that has not
    // yet read a change (a payment lock, say) from the monitoring stream would, while the rest stays current;
    // empty (the default) copies the states as they are. Returns once a round already under way has ended.
    using state_view = std::function<void(zarnik::emu::dispenser_state&)>;
    void show_as(state_view view);

private:
    void loop();
    void copy_round();

    zarnik::emu::emulator& emu_;
    zarnik::data::sharedTrk_t* seg_ = nullptr;
    int key_ = -1;
    int id_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex round_;  // held for a whole round, and to change paused_ or view_
    bool paused_ = false;
    state_view view_;
    std::atomic<unsigned long> rounds_{0};
    std::thread th_;
};

}  // namespace ordertest
