// The monitoring stream's line grammar as the agent applies it to the segment: station status, flag and
// dispenser state lines, repeats, the lock, and the fields the agent must carry through untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zarnik-shm/shm_fixture.h"
#include "zarnik-trkagent/zarnikMon.h"

using namespace zarnik::data;
using zarnik::monitor::zarnikMon;

namespace {

class MonitorSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key.ok());
    mon.setIpcPath(key.path());
    mon.setLockSleeps(50);
    ASSERT_EQ(mon.shmInit(), 0);
  }
  trkState_t& rec(int n) { return *mon.getTrkState(n); }
  // Puts an order tag and the plugin-owned fields on dispenser n.
  void tag(int n) {
    trkState_t& r = rec(n);
    r.orderTagged = 1;
    copy_text_field(r.orderTagId, "id-7");
    copy_text_field(r.orderTagExtId, "ext-7");
    copy_text_field(r.orderTagPaySys, "PROIL");
    copy_text_field(r.orderTagToken, "tok");
    copy_text_field(r.orderTagApiKey, "key");
    r.orderTagState = CREATED;
    r.orderTagTime = r.orderTagTime2 = r.orderTagTime3 = 1700000000;
    r.orderBlock = 1;
    r.postpayOrder = 1;
    r.autocafeFlag = r.autostartFlag = r.e2Flag = 1;
  }
  int state(const std::string& line) {
    trkState_clear(work);
    return mon.parseTrkState(line, work);
  }
  ztest::scratch_dir dir;
  ztest::segment_key key{dir};
  zarnikMon mon;
  trkState_t work;
};

}  // namespace

TEST(MonitorGrammar, StationStatusLines) {
  struct tc {
    std::string line;
    int rc;
    std::function<void(const zarStatus_t&)> check;
  };
  const std::string zh5 = "ЖЖЖЖЖ";  // 10 bytes
  const std::vector<tc> cases = {
      {"D1,ABCDEFGHIJKL,,5,6,7,8,3", 0,
       [](const zarStatus_t& h) {
         EXPECT_EQ(h.dValue0, 1);
         EXPECT_EQ(field_text(h.dText1), "ABCDEFGHI");
         EXPECT_EQ(field_text(h.dText2), "old");
         EXPECT_EQ(h.dValue3, 5);
         EXPECT_EQ(h.dValue4, 6);
         EXPECT_EQ(h.dValue5, 7);
         EXPECT_EQ(h.dValue6, 8);
         EXPECT_EQ(h.drvVer, 3);
       }},
      {"D-5,a,b;S9,9,9", 0,
       [](const zarStatus_t& h) {
         EXPECT_EQ(h.dValue0, -5);  // sign-extended into 64 bits
         EXPECT_EQ(field_text(h.dText2), "b");
         EXPECT_EQ(h.drvVer, -1);
       }},
      {"Dabc,,,99999999999, 12x,,,2,77", 0,
       [](const zarStatus_t& h) {
         EXPECT_EQ(h.dValue0, -1);  // not a number
         EXPECT_EQ(h.dValue3, -1);  // out of int range
         EXPECT_EQ(h.dValue4, 12);  // leading blank and trailing text
         EXPECT_EQ(h.drvVer, 2);    // item 8 ignored
       }},
      {"D1," + zh5, 0, [](const zarStatus_t& h) { EXPECT_EQ(field_text(h.dText1), "ЖЖЖЖ"); }},
      {"D7,x\r", 0, [](const zarStatus_t& h) { EXPECT_EQ(field_text(h.dText1), "x\r"); }},
      {"", -1, nullptr},
      {"D", -1, nullptr},
      {"D;1,2", -1, nullptr},
      {"X1,2", -1, nullptr},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.line);
    zarStatus_t h;
    std::memset(&h, 0, sizeof h);
    zarStatus_clear(h);
    copy_text_field(h.dText2, "old");
    zarStatus_t before = h;
    EXPECT_EQ(zarnik::monitor::apply_zar_status(c.line, h), c.rc);
    if (c.check) {
      c.check(h);
    } else {
      EXPECT_EQ(std::memcmp(&before, &h, sizeof h), 0);
    }
  }
}

TEST_F(MonitorSegment, FlagLinesSetOneBitPerDispenser) {
  struct tc {
    std::string line;
    int rc;
    std::int32_t trkState_t::*field;  // null: no field may change
    std::uint32_t want;               // expected bits of dispensers 1..32
  };
  const std::vector<tc> cases = {
      {"E0,5", 0, &trkState_t::autostartFlag, 5u},
      {"E2,-1", 0, &trkState_t::e2Flag, 0xFFFFFFFFu},
      {"Y0,0,0,2", 0, &trkState_t::autocafeFlag, 2u},
      {"E,6", 0, &trkState_t::autostartFlag, 6u},    // missing kind counts as 0
      {"Ex,3;junk", 0, &trkState_t::autostartFlag, 3u},
      {"E0,-2147483648", 0, &trkState_t::autostartFlag, 0x80000000u},
      {"E1,5", 0, nullptr, 0},
      {"E0", 0, nullptr, 0},                          // no mask
      {"E0,abc", 0, nullptr, 0},
      {"E0,4294967295", 0, nullptr, 0},               // beyond int: skipped
      {"Y1,2,3", 0, nullptr, 0},
      {"E", -1, nullptr, 0},
      {"", -1, nullptr, 0},
      {"Q0,5", -1, nullptr, 0},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.line);
    for (int n = 1; n <= 32; ++n) rec(n).autostartFlag = rec(n).e2Flag = rec(n).autocafeFlag = 7;
    EXPECT_EQ(mon.parseTrkBitFlags(c.line), c.rc);
    for (int n = 1; n <= 32; ++n) {
      for (auto f : {&trkState_t::autostartFlag, &trkState_t::e2Flag, &trkState_t::autocafeFlag}) {
        std::int32_t want = (f == c.field) ? static_cast<std::int32_t>((c.want >> (n - 1)) & 1u) : 7;
        ASSERT_EQ(rec(n).*f, want) << "dispenser " << n;
      }
      ASSERT_EQ(rec(n).lockWord, 0);
    }
  }
}

TEST_F(MonitorSegment, FlagLineSkipsALockedDispenserOnly) {
  rec(2).lockWord = 4;
  EXPECT_EQ(mon.parseTrkBitFlags("E0,-1"), 0);
  EXPECT_EQ(rec(1).autostartFlag, 1);
  EXPECT_EQ(rec(2).autostartFlag, 0);
  EXPECT_EQ(rec(3).autostartFlag, 1);
  EXPECT_EQ(rec(2).lockWord, 4);
}

TEST_F(MonitorSegment, StateLinesMergeWithTheRecord) {
  struct tc {
    std::string line;
    std::function<void(const trkState_t&)> check;
  };
  const std::vector<tc> cases = {
      {"T5,0,-1,-1;S2,1",
       [](const trkState_t& r) {
         EXPECT_EQ(r.trkNum, 5);
         EXPECT_EQ(r.trkT1, 7);
         EXPECT_EQ(r.trkT2, 8);
         EXPECT_EQ(r.trkT3, 9);
         EXPECT_EQ(r.status, 2);
         EXPECT_EQ(r.prevStatus, 4);
         EXPECT_EQ(r.nozzle, 1);
         EXPECT_EQ(r.stateFlags, 1);  // not in the line: as before
         EXPECT_EQ(r.volume, 500);
         EXPECT_EQ(r.auxCode, 0);
         EXPECT_EQ(field_text(r.auxText), "");
       }},
      {"T5,3,4,5;A1500;I77;S7",  // T items given; fields in any order
       [](const trkState_t& r) {
         EXPECT_EQ(r.trkT1, 3);
         EXPECT_EQ(r.trkT2, 4);
         EXPECT_EQ(r.trkT3, 5);
         EXPECT_EQ(r.volume, 1500);
         EXPECT_EQ(r.amount, 900);  // A without amount leaves it
         EXPECT_EQ(r.trannum, 77);
         EXPECT_EQ(r.status, 7);
       }},
      {"T5;S;Sx,,,,21,1;P1,-2,,x,5,6;A,3000000000;Iabc",
       [](const trkState_t& r) {
         EXPECT_EQ(r.status, 4);  // empty and non-numeric status items skipped
         EXPECT_EQ(r.prevStatus, 3);
         EXPECT_EQ(r.workWplace, 21);
         EXPECT_EQ(r.workBusy, 1);
         EXPECT_EQ(r.pValue0, 1);
         EXPECT_EQ(r.pValue1, -2);
         EXPECT_EQ(r.pValue2, 12);
         EXPECT_EQ(r.pValue3, 13);
         EXPECT_EQ(r.pValue4, 5);
         EXPECT_EQ(r.pValue5, 6);
         EXPECT_EQ(r.volume, 500);
         EXPECT_EQ(r.amount, 3000000000LL);  // 64-bit
         EXPECT_EQ(r.trannum, 41);
       }},
      {"T5;S99999999999;S1;S6",  // a repeated field is applied again in turn
       [](const trkState_t& r) {
         EXPECT_EQ(r.status, 6);
         EXPECT_EQ(r.prevStatus, 1);
       }},
      {"T5;N7{X95}", [](const trkState_t& r) {
         EXPECT_EQ(r.prodCode, 7);
         EXPECT_EQ(field_text(r.prodText), "X95");
       }},
      {"T5;N8", [](const trkState_t& r) {
         EXPECT_EQ(r.prodCode, 8);
         EXPECT_EQ(field_text(r.prodText), "old-prod");
       }},
      {"T5;N9{}", [](const trkState_t& r) {
         EXPECT_EQ(r.prodCode, 9);
         EXPECT_EQ(field_text(r.prodText), "old-prod");
       }},
      {"T5;N7{AB{C}", [](const trkState_t& r) { EXPECT_EQ(field_text(r.prodText), "AB"); }},
      {"T5;N7{AI,95}", [](const trkState_t& r) { EXPECT_EQ(field_text(r.prodText), "AI"); }},
      {"T5;Nx{АИ-95}", [](const trkState_t& r) {
         EXPECT_EQ(r.prodCode, 92);  // not a number: code kept
         EXPECT_EQ(field_text(r.prodText), "АИ-95");
       }},
      {"T5;W3{" + std::string(200, 'w') + "}", [](const trkState_t& r) {
         EXPECT_EQ(r.wCode, 3);
         EXPECT_EQ(field_text(r.wText), std::string(119, 'w'));
       }},
      {"T5;W4{" + std::string(59, 'w') + "ЖЖ}", [](const trkState_t& r) {
         EXPECT_EQ(field_text(r.wText), std::string(59, 'w') + "Ж" + "Ж");  // 63 bytes fit whole
       }},
      {"T5;W4{" + std::string(118, 'w') + "Ж}", [](const trkState_t& r) {
         EXPECT_EQ(field_text(r.wText), std::string(118, 'w'));  // never half a letter
       }},
      {"T5;;Q1;T6;S5\r", [](const trkState_t& r) {
         EXPECT_EQ(r.trkNum, 5);  // a later T field is not a dispenser number
         EXPECT_EQ(r.status, 5);
       }},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.line);
    trkState_t& r = rec(5);
    trkState_clear(r);
    tag(5);
    r.trkNum = 5;
    r.trkT1 = 7;
    r.trkT2 = 8;
    r.trkT3 = 9;
    r.status = 4;
    r.prevStatus = 3;
    r.stateFlags = 1;
    r.volume = 500;
    r.amount = 900;
    r.trannum = 41;
    r.prodCode = 92;
    r.pValue2 = 12;
    r.pValue3 = 13;
    r.auxCode = 3;
    copy_text_field(r.auxText, "aux");
    copy_text_field(r.prodText, "old-prod");
    ASSERT_EQ(state(c.line), 0);
    c.check(r);
    // What the line wrote is also what the caller's working record holds.
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(&work) + 4, reinterpret_cast<char*>(&r) + 4, sizeof r - 4), 0);
    // The plugins' fields pass through.
    EXPECT_EQ(r.orderTagged, 1);
    EXPECT_EQ(field_text(r.orderTagId), "id-7");
    EXPECT_EQ(field_text(r.orderTagExtId), "ext-7");
    EXPECT_EQ(field_text(r.orderTagToken), "tok");
    EXPECT_EQ(r.orderTagState, CREATED);
    EXPECT_EQ(r.orderTagTime2, 1700000000);
    EXPECT_EQ(r.orderBlock, 1);
    EXPECT_EQ(r.postpayOrder, 1);
    EXPECT_EQ(r.autocafeFlag + r.autostartFlag + r.e2Flag, 3);
    EXPECT_EQ(r.lockWord, 0);
    EXPECT_EQ(mon.getLastLine(5), c.line);
  }
}

TEST_F(MonitorSegment, BadStateLinesWriteNothing) {
  struct tc { std::string line; int err; };
  const std::vector<tc> cases = {
      {"", 0}, {"S2", 0}, {"T", 0},  // before the others: these leave lastErr alone
      {"T0;S2", 22}, {"T33;S2", 22}, {"T;S2", 22}, {"Tabc,1;S2", 22}, {"T,5;S2", 22},
      {"T99999999999;S2", 22},
  };
  std::vector<unsigned char> before(sizeof(sharedTrk_t));
  std::memcpy(before.data(), mon.getZarStatus(), before.size());
  for (const tc& c : cases) {
    SCOPED_TRACE(c.line);
    trkState_clear(work);
    EXPECT_EQ(mon.parseTrkState(c.line, work), -1);
    EXPECT_EQ(mon.getLastErr() == 22 ? 22 : 0, c.err);
    EXPECT_EQ(std::memcmp(before.data(), mon.getZarStatus(), before.size()), 0);
  }
}

TEST_F(MonitorSegment, ARepeatedLineIsNotWrittenAgain) {
  ASSERT_EQ(state("T3;S4;A100,200"), 0);
  rec(3).volume = 999;  // someone changed the record in between
  tag(3);
  ASSERT_EQ(state("T3;S4;A100,200"), 0);
  EXPECT_EQ(rec(3).volume, 999);
  EXPECT_EQ(work.volume, 999);  // the working record is read from the segment for the watch lines
  EXPECT_EQ(work.orderTagged, 1);
  EXPECT_EQ(zarnik::monitor::watch_lines(work).size(), 2u);
  ASSERT_EQ(state("T3;S4;A150,300"), 0);
  EXPECT_EQ(rec(3).volume, 150);
}

// Only a whole line equal to the last one written counts as a repeat; a line longer than the 1023 bytes
// remembered is applied every time, and so is any line that equals only the part of it remembered.
TEST_F(MonitorSegment, OnlyTheWholeLastLineCountsAsARepeat) {
  const std::string longLine = "T4;S2;W1{x}" + std::string(1100, ';');
  const std::string fits = "T4;S2" + std::string(1018, ';');  // 1023 bytes
  struct tc { std::string first, second; bool repeat; };
  const std::vector<tc> cases = {
      {longLine, longLine, false},
      {longLine, longLine.substr(0, 1023), false},
      {longLine, longLine.substr(0, 1000), false},
      {fits + ";", fits, false},
      {fits, fits, true},
      {std::string("T4;S2\0;S3", 9), "T4;S2", false},
      {"T4;S2", std::string("T4;S2;\0", 7), false},
      {std::string("T4;S2\0;S3", 9), std::string("T4;S2\0;S3", 9), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const tc& c = cases[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(state("T4;S1"), 0);  // a line unlike any case's, so the first line is applied
    ASSERT_EQ(state(c.first), 0);
    EXPECT_EQ(mon.getLastLine(4), c.first.substr(0, std::min<std::size_t>(1023, c.first.find('\0'))));
    rec(4).status = 9;  // changed in between: a line that is applied sets it back to 2
    ASSERT_EQ(state(c.second), 0);
    EXPECT_EQ(rec(4).status, c.repeat ? 9 : 2);
  }
}

TEST_F(MonitorSegment, ALockedRecordIsRepairedByTheNextRepeat) {
  ASSERT_EQ(state("T6;S3"), 0);
  rec(6).lockWord = 4;  // a plugin holds the record
  EXPECT_EQ(state("T6;S7;A10"), 0);
  EXPECT_EQ(mon.getLastErr(), EBUSY);
  EXPECT_EQ(rec(6).status, 3);  // nothing written
  EXPECT_EQ(work.status, 7);    // but the watch lines see the line's state
  EXPECT_EQ(mon.getLastLine(6), "T6;S3");
  rec(6).lockWord = 0;
  ASSERT_EQ(state("T6;S7;A10"), 0);  // the controller repeats the line
  EXPECT_EQ(rec(6).status, 7);
  EXPECT_EQ(rec(6).prevStatus, 3);
  EXPECT_EQ(rec(6).volume, 10);
}

TEST(MonitorGrammar, WithoutSegmentNothingIsApplied) {
  zarnikMon mon;
  trkState_t work;
  trkState_clear(work);
  EXPECT_EQ(mon.parseTrkState("T1;S2", work), -1);
  EXPECT_EQ(mon.getLastErr(), EFAULT);
  EXPECT_EQ(mon.parseTrkBitFlags("E0,1"), -1);
  EXPECT_EQ(mon.parseZarStatus("D1"), -1);
  EXPECT_EQ(mon.getZarStatus(), nullptr);
  EXPECT_EQ(mon.getTrkState(1), nullptr);
  EXPECT_EQ(mon.getLastErr(), EFAULT);
  mon.shmStop();
  mon.shmStop();
}

TEST(MonitorGrammar, WatchLines) {
  trkState_t r;
  trkState_clear(r);
  r.trkNum = 2;
  r.status = 7;
  r.trannum = 1001;
  r.volume = 12345;
  r.amount = 67890;
  EXPECT_TRUE(zarnik::monitor::watch_lines(r).empty());  // no tag
  r.orderTagged = 1;
  copy_text_field(r.orderTagPaySys, "PROIL");
  copy_text_field(r.orderTagExtId, "E-1");
  copy_text_field(r.orderTagId, "I-1");
  const std::string body =
      " [PROIL] Заказ: 'E-1' ('I-1') транзакция '1001' [ ТРК=2, Статус=7, Объем=12.345000, Сумма=678.900000 ]";
  EXPECT_EQ(zarnik::monitor::watch_lines(r), std::vector<std::string>{"Наблюдение за состоянием ТРК:" + body});
  r.orderTagTime2 = 5;
  EXPECT_EQ(zarnik::monitor::watch_lines(r),
            (std::vector<std::string>{"Наблюдение за состоянием ТРК:" + body, "Cчетик налива:" + body}));
  for (int st : {3, 10}) {
    r.status = st;
    EXPECT_EQ(zarnik::monitor::watch_lines(r).size(), 1u) << st;
  }
  r.status = -1;
  EXPECT_TRUE(zarnik::monitor::watch_lines(r).empty());
}
