// The emulator's monitoring stream: its lines read back by the agent's own grammar, and a whole fuelling
// streamed to the agent's monitor into the segment, with the stream's faults (silence, dropped clients,
// garbage) along the way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "zarnik-emulator/monitor_stream.h"
#include "zarnik-shm/shm_fixture.h"
#include "zarnik-trkagent/zarnikMon.h"

using namespace zarnik::data;
using zarnik::emu::monitor_dispenser;

namespace {

// A station of two dispensers that the test changes.
class fake_station : public zarnik::emu::station_view {
 public:
  fake_station() {
    for (int n : {1, 4}) {
      monitor_dispenser d;
      d.num = n;
      d.status = 3;
      trk_.push_back(d);
    }
  }
  zarnik::emu::monitor_status status() const override {
    std::lock_guard<std::mutex> g(mu_);
    return st_;
  }
  std::vector<monitor_dispenser> dispensers() const override {
    std::lock_guard<std::mutex> g(mu_);
    return trk_;
  }
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const override {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, timeout, [&] { return version_ != seen; });
    return version_;
  }
  void change(int n, const std::function<void(monitor_dispenser&)>& fn) {
    std::lock_guard<std::mutex> g(mu_);
    for (monitor_dispenser& d : trk_)
      if (d.num == n) fn(d);
    ++version_;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  zarnik::emu::monitor_status st_;
  std::vector<monitor_dispenser> trk_;
  std::uint64_t version_ = 1;
};

bool wait_for(const std::function<bool()>& cond, int ms = 20000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace

TEST(MonitorStream, LinesReadBackByTheAgentGrammar) {
  monitor_dispenser d;
  d.num = 7;
  d.t1 = 2;
  d.status = 7;
  d.nozzle = 1;
  d.work_wplace = 20;
  d.work_busy = 1;
  d.p = {{1, 2, 3, 4}};
  d.trannum = 1005;
  d.volume = 12345;
  d.amount = 66543;
  d.prod_code = 95;
  d.prod_text = "АИ-95, {прем}";
  d.w_code = 0;
  d.w_text = "ok";
  const std::string line = zarnik::emu::format_state_line(d);
  EXPECT_EQ(line, "T7,2,-1,-1;S7,1,0,0,20,1;P1,2,3,4,0,-1;I1005;A12345,66543;N95{АИ-95   прем };W0{ok}");

  ztest::scratch_dir dir;
  ztest::segment_key key(dir);
  ASSERT_TRUE(key.ok());
  zarnik::monitor::zarnikMon mon;
  mon.setIpcPath(key.path());
  ASSERT_EQ(mon.shmInit(), 0);
  trkState_t work;
  trkState_clear(work);
  ASSERT_EQ(mon.parseTrkState(line, work), 0);
  const trkState_t& r = *mon.getTrkState(7);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.workWplace, 20);
  EXPECT_EQ(r.pValue3, 4);
  EXPECT_EQ(r.trannum, 1005);
  EXPECT_EQ(r.volume, 12345);
  EXPECT_EQ(r.amount, 66543);
  EXPECT_EQ(field_text(r.prodText), "АИ-95   прем ");

  monitor_dispenser a, b;
  a.num = 1;
  a.autostart_flag = 1;
  b.num = 32;
  b.autostart_flag = 1;
  b.e2_flag = 1;
  b.autocafe_flag = 1;
  EXPECT_EQ(zarnik::emu::format_flag_lines({a, b}),
            (std::vector<std::string>{"E0,-2147483647", "E2,-2147483648", "Y0,0,0,-2147483648"}));
  for (const std::string& f : zarnik::emu::format_flag_lines({a, b})) EXPECT_EQ(mon.parseTrkBitFlags(f), 0);
  EXPECT_EQ(mon.getTrkState(32)->autocafeFlag, 1);
  EXPECT_EQ(mon.getTrkState(1)->autostartFlag, 1);
  EXPECT_EQ(mon.getTrkState(1)->e2Flag, 0);

  zarnik::emu::monitor_status s;
  s.driver_version = 3;
  EXPECT_EQ(mon.parseZarStatus(zarnik::emu::format_status_line(s)), 0);
  EXPECT_EQ(mon.getZarStatus()->drvVer, 3);
  EXPECT_EQ(field_text(mon.getZarStatus()->dText1), "ZEMU");
}

TEST(MonitorStream, AFuellingReachesTheSegment) {
  fake_station station;
  zarnik::emu::monitor_stream stream(station, 0, std::chrono::milliseconds(100));
  ztest::scratch_dir dir;
  ztest::segment_key key(dir);
  ASSERT_TRUE(key.ok());
  zarnik::monitor::zarnikMon mon;
  mon.setIpcPath(key.path());
  ASSERT_EQ(mon.shmInit(), 0);
  mon.sock().host = "127.0.0.1";
  mon.sock().port = stream.port();
  std::atomic<int> stop{0};
  mon.setStopFlag(&stop);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread runner([&] { mon.run(); });
  trkState_t& rec = *mon.getTrkState(4);
  auto finish = [&] {
    stop = 15;
    runner.join();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
  };

  EXPECT_TRUE(wait_for([&] { return rec.status == 3 && mon.getZarStatus()->drvVer == 2; }));
  // A plugin tags the dispenser; the stream's updates carry the tag through.
  int err = 0;
  set_PayTypeTrkPtr(&rec, "key", "PROIL", "id-4", "ext-4", "tok", CREATED, 1700000000, err);
  station.change(4, [](monitor_dispenser& d) {
    d.status = 7;
    d.trannum = 2001;
    d.prod_code = 95;
    d.prod_text = "AI-95";
  });
  for (long long v = 1000; v <= 5000; v += 1000) {
    station.change(4, [v](monitor_dispenser& d) {
      d.volume = v;
      d.amount = v * 5390 / 1000;
    });
    EXPECT_TRUE(wait_for([&] { return rec.volume == v; })) << v;
  }
  EXPECT_EQ(rec.trannum, 2001);
  EXPECT_EQ(field_text(rec.orderTagExtId), "ext-4");
  EXPECT_EQ(rec.orderTagState, CREATED);

  // Silent, then dropped: the heartbeat goes to 0 once the link breaks, and the agent comes back.
  stream.set_silent(true);
  stream.close_clients();
  EXPECT_TRUE(wait_for([&] { return mon.getZarStatus()->agentTime == 0; }));
  stream.set_silent(false);
  station.change(4, [](monitor_dispenser& d) { d.status = 9; });
  EXPECT_TRUE(wait_for([&] { return rec.status == 9 && mon.getZarStatus()->agentTime > 0; }));

  stream.send_raw("garbage\n\r\n" + std::string(20000, 'T'));
  station.change(4, [](monitor_dispenser& d) { d.status = 3; });
  EXPECT_TRUE(wait_for([&] { return rec.status == 3; }));
  EXPECT_EQ(rec.orderTagged, 1);
  finish();
  mon.stop();
  EXPECT_EQ(mon.getZarStatus()->agentTime, 0);
}
