// The segment's binary layout, read and written as raw bytes at the agreed offsets, and its clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "common/zarnik/zarnikShm.h"

using namespace zarnik::data;

namespace {

// One field: where it lies in its structure, how wide it is, and how the struct reaches it.
struct field_case {
  const char* name;
  std::size_t offset;
  std::size_t width;                         // 4 or 8 for numbers; text width for texts
  std::function<void*(void*)> at;            // address of the field inside the structure
};

template <class T>
void check_fields(const std::vector<field_case>& cases, std::size_t size) {
  for (const field_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> raw(size, 0);
    T* s = reinterpret_cast<T*>(raw.data());
    EXPECT_EQ(static_cast<unsigned char*>(c.at(s)) - raw.data(), static_cast<std::ptrdiff_t>(c.offset));
    // A distinct byte pattern written through the struct must land at the raw offset and nowhere else.
    std::memset(c.at(s), 0xA5, c.width);
    for (std::size_t i = 0; i < size; ++i) {
      bool inside = i >= c.offset && i < c.offset + c.width;
      ASSERT_EQ(raw[i], inside ? 0xA5 : 0) << "byte " << i;
    }
  }
}

#define F(T, name, off, w) field_case{#name, off, w, [](void* p) -> void* { return &static_cast<T*>(p)->name; }}

}  // namespace

TEST(ShmLayout, HeaderFieldsSitAtTheirOffsets) {
  check_fields<zarStatus_t>({F(zarStatus_t, dValue0, 0, 8), F(zarStatus_t, agentTime, 8, 8),
                             F(zarStatus_t, dText1, 16, 10), F(zarStatus_t, dText2, 26, 10),
                             F(zarStatus_t, dValue3, 40, 8), F(zarStatus_t, dValue4, 48, 8),
                             F(zarStatus_t, dValue5, 56, 4), F(zarStatus_t, dValue6, 60, 4),
                             F(zarStatus_t, drvVer, 64, 4)},
                            72);
}

TEST(ShmLayout, RecordFieldsSitAtTheirOffsets) {
  using R = trkState_t;
  check_fields<R>({F(R, lockWord, 0, 4),          F(R, orderTagged, 4, 4),     F(R, orderTagId, 8, 120),
                   F(R, orderTagExtId, 128, 120), F(R, orderTagApiKey, 248, 120),
                   F(R, orderTagPaySys, 368, 120), F(R, orderTagToken, 488, 120),
                   F(R, orderTagState, 608, 4),   F(R, orderTagTime, 612, 4),  F(R, orderTagTime2, 616, 4),
                   F(R, orderTagTime3, 620, 4),   F(R, prevStatus, 624, 4),    F(R, trkNum, 628, 4),
                   F(R, trkT1, 632, 4),           F(R, trkT2, 636, 4),         F(R, trkT3, 640, 4),
                   F(R, prodCode, 644, 4),        F(R, prodText, 648, 120),    F(R, status, 768, 4),
                   F(R, nozzle, 772, 4),          F(R, stateFlags, 776, 4),    F(R, assignedWplace, 780, 4),
                   F(R, workWplace, 784, 4),      F(R, workBusy, 788, 4),      F(R, auxCode, 792, 4),
                   F(R, auxText, 796, 120),       F(R, pValue0, 920, 8),       F(R, pValue1, 928, 8),
                   F(R, pValue2, 936, 8),         F(R, pValue3, 944, 8),       F(R, pValue4, 952, 4),
                   F(R, pValue5, 956, 4),         F(R, trannum, 960, 4),       F(R, wCode, 964, 4),
                   F(R, wText, 968, 120),         F(R, volume, 1088, 8),       F(R, amount, 1096, 8),
                   F(R, autocafeFlag, 1104, 4),   F(R, autostartFlag, 1108, 4), F(R, e2Flag, 1112, 4),
                   F(R, orderBlock, 1116, 4),     F(R, postpayOrder, 1120, 4)},
                  1128);
}

TEST(ShmLayout, RecordsFollowTheHeader) {
  std::vector<unsigned char> raw(36168, 0);
  sharedTrk_t* seg = reinterpret_cast<sharedTrk_t*>(raw.data());
  int err = 0;
  for (int n : {1, 2, 17, 32}) {
    SCOPED_TRACE(n);
    trkState_t* rec = getTrkState(seg, n, err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(rec) - raw.data(), 72 + (n - 1) * 1128);
  }
  EXPECT_EQ(reinterpret_cast<unsigned char*>(getZarStatus(seg, err)) - raw.data(), 0);
  // Integers are stored as the processor does (little-endian on the station computers).
  seg->trkState[0].volume = 0x0102030405060708LL;
  const unsigned char want[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(raw.data() + 72 + 1088, want, 8), 0);
}

TEST(ShmLayout, InitialisationWritesTheInitialValuesAndLeavesPaddingZero) {
  std::vector<unsigned char> raw(36168, 0);
  sharedTrk_t* seg = reinterpret_cast<sharedTrk_t*>(raw.data());
  sharedTrk_init(*seg);
  auto i64 = [&](std::size_t off) { std::int64_t v; std::memcpy(&v, raw.data() + off, 8); return v; };
  auto i32 = [&](std::size_t off) { std::int32_t v; std::memcpy(&v, raw.data() + off, 4); return v; };
  EXPECT_EQ(i64(0), -1);
  EXPECT_EQ(i64(8), 0);
  for (std::size_t off : {40u, 48u}) EXPECT_EQ(i64(off), -1);
  for (std::size_t off : {56u, 60u, 64u}) EXPECT_EQ(i32(off), -1);
  for (std::size_t off = 16; off < 40; ++off) EXPECT_EQ(raw[off], 0);
  EXPECT_EQ(i32(68), 0);
  const std::vector<std::size_t> minus32 = {624, 636, 640, 644, 768, 956, 964};
  const std::vector<std::size_t> minus64 = {920, 928, 936, 944, 1088, 1096};
  for (int n = 0; n < 32; ++n) {
    std::size_t base = 72 + n * 1128;
    for (std::size_t off = 0; off < 1128; off += 4) {
      bool m32 = std::find(minus32.begin(), minus32.end(), off) != minus32.end();
      bool m64 = std::find(minus64.begin(), minus64.end(), off) != minus64.end() ||
                 std::find(minus64.begin(), minus64.end(), off - 4) != minus64.end();
      std::int32_t want = (m32 || m64) ? -1 : 0;
      ASSERT_EQ(i32(base + off), want) << "record " << n + 1 << " offset " << off;
    }
  }
}

TEST(ShmLayout, CopyKeepsTheLockWordAndCutsTexts) {
  trkState_t src, dst;
  trkState_clear(src);
  trkState_clear(dst);
  src.lockWord = 4;
  src.status = 7;
  src.volume = 12345;
  std::memset(src.prodText, 'x', sizeof src.prodText);  // unterminated by another writer
  dst.lockWord = 0;
  EXPECT_FALSE(copyTrkState(dst, nullptr));
  EXPECT_EQ(dst.status, -1);
  ASSERT_TRUE(copyTrkState(dst, &src));
  EXPECT_EQ(dst.lockWord, 0);
  EXPECT_EQ(dst.status, 7);
  EXPECT_EQ(dst.volume, 12345);
  EXPECT_EQ(field_text(dst.prodText), std::string(119, 'x'));
}

TEST(ShmText, CopiesAreCutAtACharacterBoundary) {
  const std::string cyr60 = [] { std::string s; for (int i = 0; i < 60; ++i) s += "Ж"; return s; }();
  struct tc { std::string in; std::size_t size; std::string want; };
  const std::vector<tc> cases = {
      {"", 120, ""},
      {"AI-95", 120, "AI-95"},
      {std::string(150, 't'), 120, std::string(119, 't')},
      {cyr60, 120, cyr60.substr(0, 118)},                       // 120 bytes: the 60th letter does not fit
      {"ABCDEFGHЖ", 10, "ABCDEFGH"},                            // a 2-byte letter at the 9th byte
      {"ABCDEFGЖ", 10, "ABCDEFGЖ"},                             // exactly 9 bytes
      {"ABCDEFG€", 10, "ABCDEFG"},                              // 3-byte sign across the end
      {"ABCDE€xy", 10, "ABCDE€x"},
      {std::string("AB\0CD", 5), 10, "AB"},
      {std::string(12, '\x80'), 10, std::string(9, '\x80')},    // not UTF-8: bytes count one each
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<char> buf(c.size, 'z');
    copy_text_field(buf.data(), buf.size(), c.in);
    EXPECT_EQ(std::string(buf.data()), c.want);
    for (std::size_t i = c.want.size(); i < buf.size(); ++i) ASSERT_EQ(buf[i], '\0');
  }
}

// A request's text must compare equal to the tag made from it, however long it was.
TEST(ShmText, StoredTextIsWhatATagFieldHolds) {
  const std::string cyr = std::string(118, 'a') + "Ж";  // the letter's second byte would be the 120th
  struct tc { std::string in; std::string want; };
  const std::vector<tc> cases = {
      {"", ""},
      {std::string(118, 'a'), std::string(118, 'a')},
      {std::string(119, 'a'), std::string(119, 'a')},
      {std::string(130, 'a'), std::string(119, 'a')},
      {cyr, std::string(118, 'a')},
      {std::string(117, 'a') + "Ж", std::string(117, 'a') + "Ж"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(stored_text(c.in), c.want);
    trkState_t rec;
    trkState_clear(rec);
    copy_text_field(rec.orderTagId, c.in);
    EXPECT_EQ(field_text(rec.orderTagId), stored_text(c.in));
  }
  EXPECT_EQ(stored_text("ABCDE€xy", 8), "ABCDE");
}

TEST(ShmStatusNames, BothWays) {
  EXPECT_EQ(station_status(0), "UNKNOWN");
  EXPECT_EQ(station_status(9), "STATIONCANCELED");
  EXPECT_EQ(station_status(14), "RESETWAIT");
  EXPECT_EQ(station_status(15), "");
  EXPECT_EQ(station_status(-1), "");
  const std::vector<std::pair<std::string, int>> names = {
      {"paywaiting", 6}, {"PAYWAITING", 6}, {"Created", 1}, {"PAY", -1}, {"", -1}, {"unknown", 0}};
  for (const auto& n : names) EXPECT_EQ(station_status(n.first), n.second) << n.first;
  for (int v = 0; v <= 14; ++v) EXPECT_EQ(station_status(station_status(v)), v);
}

TEST(ShmStateLine, LibraryReaderAppliesFields) {
  trkState_t rec;
  trkState_clear(rec);
  rec.status = 3;
  ASSERT_EQ(parse_to_trkstate("T3,0,-1,-1;S4,1,1,0,20,1;A15000,78450;N95{AI-95}", rec), 0);
  EXPECT_EQ(rec.trkNum, 3);
  EXPECT_EQ(rec.status, 4);
  EXPECT_EQ(rec.prevStatus, 3);
  EXPECT_EQ(rec.workWplace, 20);
  EXPECT_EQ(rec.workBusy, 1);
  EXPECT_EQ(rec.volume, 15000);
  EXPECT_EQ(rec.amount, 78450);
  EXPECT_EQ(rec.prodCode, 95);
  EXPECT_EQ(field_text(rec.prodText), "AI-95");
  // Non-numeric items leave their field; a W without braces empties its text.
  ASSERT_EQ(parse_to_trkstate("T3;Sx,,7;Iabc;Wq{old};W5", rec), 0);
  EXPECT_EQ(rec.status, 4);
  EXPECT_EQ(rec.stateFlags, 7);
  EXPECT_EQ(rec.trannum, 0);
  EXPECT_EQ(rec.wCode, 5);
  EXPECT_EQ(field_text(rec.wText), "");
  EXPECT_EQ(parse_to_trkstate("", rec), -1);
  EXPECT_EQ(parse_to_trkstate("S1", rec), -1);
}
