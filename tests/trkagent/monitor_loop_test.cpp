// The monitor loop against a scripted monitoring port, in-process: a closed stream is a broken link that
// is reconnected (never a live-looking busy loop), and garbage or an over-long line breaks the link without
// anything of it reaching the segment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "trkagent/line_server.h"
#include "zarnik-shm/shm_fixture.h"
#include "zarnik-trkagent/zarnikMon.h"

using namespace zarnik::data;

namespace {

bool wait_for(const std::function<bool()>& cond, int ms = 20000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

class MonitorLoop : public ::testing::Test {
 protected:
  void start(unsigned port) {
    ASSERT_TRUE(key.ok());
    mon.setIpcPath(key.path());
    ASSERT_EQ(mon.shmInit(), 0);
    mon.sock().host = "127.0.0.1";
    mon.sock().port = port;
    mon.setStopFlag(&stop);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    runner = std::thread([this] { mon.run(); });
  }
  void finish() {
    stop = 15;
    if (runner.joinable()) runner.join();
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    mon.stop();
  }
  void TearDown() override {
    if (runner.joinable()) {
      finish();
      std::cerr << "monitor output:\n" << out << "monitor errors:\n" << err;
    }
  }
  volatile std::int64_t& heartbeat() { return mon.getZarStatus()->agentTime; }

  ztest::scratch_dir dir;
  ztest::segment_key key{dir};
  zarnik::monitor::zarnikMon mon;
  std::atomic<int> stop{0};
  std::thread runner;
  std::string out, err;
};

}  // namespace

TEST_F(MonitorLoop, AClosedStreamIsReconnected) {
  ztest::line_server server([](ztest::line_server::peer& p, int n) {
    if (n == 1) {
      p.send("D1,ZEMU,1.0,0,0,0,0,2\nT1;S3\n");
      p.wait(200);
      return;  // the server closes the link
    }
    while (p.send("T1;S7\n") && p.wait(100)) {
    }
  });
  start(server.port());
  ASSERT_TRUE(wait_for([&] { return mon.getTrkState(1)->status == 7; }));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_GT(heartbeat(), 0);
  EXPECT_EQ(mon.getZarStatus()->drvVer, 2);
  finish();
  EXPECT_EQ(heartbeat(), 0);
  EXPECT_NE(err.find("Ошибка чтения данных состояния ТРК ( err : 104"), std::string::npos) << err;
  EXPECT_NE(out.find("Разрываем соединение с сокетом"), std::string::npos) << out;
  EXPECT_EQ(out.find("Потеря соединения"), std::string::npos) << out;
}

TEST_F(MonitorLoop, GarbageIsSkippedAndAnOverlongLineBreaksTheLink) {
  ztest::line_server server([](ztest::line_server::peer& p, int n) {
    if (n == 1) {
      p.send("xyz\n\r\n;;;\nQ1,2\nE\nT2;S4\nT3;S9;W1{" + std::string(20000, 'x') + "}\n");
      while (p.wait(100)) {
      }
      return;
    }
    while (p.send("T2;S5\n") && p.wait(100)) {
    }
  });
  start(server.port());
  ASSERT_TRUE(wait_for([&] { return mon.getTrkState(2)->status == 5; }));
  EXPECT_EQ(mon.getTrkState(2)->prevStatus, 4);  // the good line before the long one was applied
  EXPECT_EQ(mon.getTrkState(3)->status, -1);      // no piece of the over-long line was
  EXPECT_EQ(server.connections(), 2);
  finish();
  EXPECT_NE(err.find("( err : 75"), std::string::npos) << err;
}
