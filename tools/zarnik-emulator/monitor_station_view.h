// station_view over the emulator's station model, for the monitoring port: the configured dispensers and
// the station status as the model holds them.
// Thread-safety: as the station (every call takes the station's lock).
#pragma once

#include "monitor_stream.h"
#include "station.h"

namespace zarnik {
namespace emu {

class station_monitor_view : public station_view {
 public:
  explicit station_monitor_view(const station& st) : st_(st) {}
  monitor_status status() const override {
    station_status s = st_.status();
    monitor_status m;
    m.d0 = s.d0;
    m.d1 = s.d1;
    m.d2 = s.d2;
    m.d3 = s.d3;
    m.d4 = s.d4;
    m.d5 = s.d5;
    m.d6 = s.d6;
    m.driver_version = s.driver_version;
    return m;
  }
  std::vector<monitor_dispenser> dispensers() const override {
    std::vector<monitor_dispenser> out;
    for (const dispenser_state& d : st_.snapshot()) {
      if (!d.configured) continue;
      monitor_dispenser m;
      m.num = d.num;
      m.t1 = d.t1;
      m.t2 = d.t2;
      m.t3 = d.t3;
      m.status = d.status;
      m.nozzle = d.nozzle;
      m.state_flags = d.state_flags;
      m.assigned_wplace = d.assigned_wplace;
      m.work_wplace = d.work_wplace;
      m.work_busy = d.work_busy;
      m.p = d.p;
      m.p4 = d.p4;
      m.p5 = d.p5;
      m.trannum = d.trannum;
      m.volume = d.volume;
      m.amount = d.amount;
      m.prod_code = d.prod_code;
      m.prod_text = d.prod_text;
      m.w_code = d.w_code;
      m.w_text = d.w_text;
      m.autostart_flag = d.autostart_flag;
      m.e2_flag = d.e2_flag;
      m.autocafe_flag = d.autocafe_flag;
      out.push_back(std::move(m));
    }
    return out;
  }
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const override {
    return st_.wait_change(seen, timeout);
  }

 private:
  const station& st_;
};

}  // namespace emu
}  // namespace zarnik
