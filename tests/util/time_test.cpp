#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/_str.h"

namespace s = common::_str;

namespace {

// 2024-01-31 23:59:59 UTC (winter) and 2024-07-15 10:30:05 UTC (summer).
constexpr time_t kWinter = 1706745599;
constexpr time_t kSummer = 1721039405;

void use_zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

struct zone_case {
  const char* tz;
  // Local texts of kWinter and kSummer.
  const char* winter_stamp;  // nowDateTime2Str_local
  const char* summer_stamp;
  const char* winter_day;  // time2DayStr
  const char* winter_iso_ms_offset;  // tojson_localtime(kWinter + 0.123, MSEC, true)
  const char* summer_iso_us_offset;  // tojson_localtime(kSummer + 0.123456, USEC, true)
  const char* summer_iso_plain;      // tojson_localtime(kSummer + 0.5, NONE, false)
  const char* winter_iso_tz;         // tojson_localtime_tz(kWinter, NONE)
  const char* summer_iso_tz_ms;      // tojson_localtime_tz(kSummer + 0.25, MSEC)
  const char* winter_ext;            // _mk_utc_ExtDate(kWinter)
  const char* winter_dmy;            // _mk_dmy_ExtDate(kWinter)
  time_t winter_midnight;            // time2daysecs(kWinter)
  time_t summer_midnight;            // time2daysecs(kSummer), also str2daysecs of that day
  const char* summer_day;
  time_t spring_midnight;            // 2024-03-31 (clocks go forward that night in Europe)
  double summer_loc_tval;            // json_loctime_to_tval of the summer local text + .5
};

void PrintTo(const zone_case& z, std::ostream* os) { *os << z.tz; }

class TimeTexts : public ::testing::TestWithParam<zone_case> {
 protected:
  void SetUp() override { use_zone(GetParam().tz); }
};

}  // namespace

TEST_P(TimeTexts, LocalFormsFollowTheZoneAndDaylightSaving) {
  const zone_case& z = GetParam();
  EXPECT_EQ(s::nowDateTime2Str_local(kWinter), z.winter_stamp);
  EXPECT_EQ(s::nowDateTime2Str_local(kSummer), z.summer_stamp);
  EXPECT_EQ(s::nowDateTime2Str_utc(kWinter), "20240131235959");
  EXPECT_EQ(s::nowDateTime2Str_utc(kSummer), "20240715103005");
  time_t w = kWinter;
  EXPECT_EQ(s::time2DayStr(&w), z.winter_day);

  EXPECT_EQ(s::tojson_localtime(kWinter + 0.123, s::SECPREC_MSEC, true), z.winter_iso_ms_offset);
  EXPECT_EQ(s::tojson_localtime(kSummer + 0.123456, s::SECPREC_USEC, true), z.summer_iso_us_offset);
  EXPECT_EQ(s::tojson_localtime(kSummer + 0.5, s::SECPREC_NONE, false), z.summer_iso_plain);
  EXPECT_EQ(s::tojson_localtime_tz(kWinter, s::SECPREC_NONE), z.winter_iso_tz);
  EXPECT_EQ(s::tojson_localtime_tz(kSummer + 0.25, s::SECPREC_MSEC), z.summer_iso_tz_ms);

  EXPECT_EQ(s::_mk_utc_ExtDate(kWinter), z.winter_ext);
  EXPECT_EQ(s::_mk_dmy_ExtDate(kWinter), z.winter_dmy);
}

TEST_P(TimeTexts, DayStartsAreLocalMidnight) {
  const zone_case& z = GetParam();
  time_t w = kWinter, su = kSummer;
  EXPECT_EQ(s::time2daysecs(&w), z.winter_midnight);
  EXPECT_EQ(s::time2daysecs(&su), z.summer_midnight);
  EXPECT_EQ(s::str2daysecs(z.summer_day), z.summer_midnight);
  time_t spring_noon = 1711886400;  // 2024-03-31 12:00 UTC
  EXPECT_EQ(s::time2daysecs(&spring_noon), z.spring_midnight);
  EXPECT_EQ(s::str2daysecs("20240331"), z.spring_midnight);

  time_t now = time(nullptr);
  time_t today = s::now2daysecs();
  struct tm tm {};
  localtime_r(&today, &tm);
  EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 0);
  EXPECT_LE(today, now);
  EXPECT_EQ(s::now2DayStr(), s::time2DayStr(&now));
}

TEST_P(TimeTexts, TextsReadBackAsTimesets) {
  const zone_case& z = GetParam();
  EXPECT_DOUBLE_EQ(s::json_gmtime_to_tval("2024-07-15T10:30:05.25"), kSummer + 0.25);
  EXPECT_DOUBLE_EQ(s::json_gmtime_to_tval("2024-07-15"), kSummer - 37805);
  std::string local = s::tojson_localtime(kSummer + 0.5, s::SECPREC_MSEC, false);
  EXPECT_DOUBLE_EQ(s::json_loctime_to_tval(local), z.summer_loc_tval);
  EXPECT_DOUBLE_EQ(s::json_loctime_to_tval(local), kSummer + 0.5);
  EXPECT_EQ(s::json_gmtime_to_tval("garbage"), -1.0);
  EXPECT_EQ(s::json_loctime_to_tval("2024-07"), -1.0);
  EXPECT_EQ(s::json_gmtime_to_tval("-2147483648-01-01T00:00:00"), -1.0) << "a year that overflows";
}

INSTANTIATE_TEST_SUITE_P(
    Zones, TimeTexts,
    ::testing::Values(
        zone_case{"UTC", "20240131235959", "20240715103005", "20240131", "2024-01-31T23:59:59.123+00:00",
                  "2024-07-15T10:30:05.123456+00:00", "2024-07-15T10:30:05", "2024-01-31T23:59:59UTC",
                  "2024-07-15T10:30:05.250UTC", "2024-01-31T23:59:59.000000", "31.01.2024 23:59:59",
                  1706659200, 1721001600, "20240715", 1711843200, kSummer + 0.5},
        zone_case{"Europe/Berlin", "20240201005959", "20240715123005", "20240201",
                  "2024-02-01T00:59:59.123+01:00", "2024-07-15T12:30:05.123456+02:00", "2024-07-15T12:30:05",
                  "2024-02-01T00:59:59CET", "2024-07-15T12:30:05.250CEST", "2024-02-01T00:59:59.000000",
                  "01.02.2024 00:59:59", 1706742000, 1720994400, "20240715", 1711839600, kSummer + 0.5}),
    [](const ::testing::TestParamInfo<zone_case>& info) {
      return std::string(info.param.tz[0] == 'U' ? "Utc" : "Berlin");
    });

TEST_P(TimeTexts, UtcFormsDoNotDependOnTheZone) {
  struct row {
    double t;
    s::_secprec_t prec;
    const char* text;
  };
  const std::vector<row> rows = {
      {0.5, s::SECPREC_MSEC, "1970-01-01T00:00:00.500Z"},
      {0.5, s::SECPREC_NONE, "1970-01-01T00:00:00Z"},
      {0.5, static_cast<s::_secprec_t>(7), "1970-01-01T00:00:00Z"},
      {0.9999999, s::SECPREC_MSEC, "1970-01-01T00:00:00.999Z"},
      {0.9999999, s::SECPREC_USEC, "1970-01-01T00:00:00.999999Z"},
      {kWinter + 0.123, s::SECPREC_MSEC, "2024-01-31T23:59:59.123Z"},
      {kWinter + 0.000001, s::SECPREC_USEC, "2024-01-31T23:59:59.000001Z"},
      {kSummer, s::SECPREC_USEC, "2024-07-15T10:30:05.000000Z"},
  };
  for (const auto& r : rows) EXPECT_EQ(s::tojson_gmtime(r.t, r.prec), r.text) << r.t;
}

TEST(TimeTexts, OffsetsAndDurations) {
  const std::vector<std::pair<long, const char*>> offsets = {
      {0, "+00:00"}, {10800, "+03:00"}, {19800, "+05:30"}, {-3600, "-01:00"}, {-16200, "-04:30"}};
  for (const auto& o : offsets) EXPECT_EQ(s::tohours_offset(o.first), o.second) << o.first;

  const std::vector<std::pair<long, const char*>> durations = {
      {0, "0 secs"},
      {59, "59 secs"},
      {61, "1 min 1 secs"},
      {3600, "1 hrs 0 min 0 secs"},
      {3601, "1 hrs 0 min 1 secs"},
      {86400, "1 day 0 hrs 0 min 0 secs"},
      {90061, "1 day 1 hrs 1 min 1 secs"},
      {172800, "2 days 0 hrs 0 min 0 secs"},
  };
  for (const auto& d : durations) EXPECT_EQ(s::formatLongTime(&d.first), d.second) << d.first;
  EXPECT_EQ(s::formatLongTime(nullptr), "");
}

TEST(TimeTexts, DayTextsRejectBadInput) {
  use_zone("UTC");
  time_t bad = -1;
  EXPECT_EQ(s::time2DayStr(&bad), "");
  EXPECT_EQ(s::time2DayStr(nullptr), "");
  EXPECT_EQ(s::time2daysecs(nullptr), -1);
  for (const char* text : {"", "2024013", "2024-01-31", "20241301", "abcdefgh", "202401310", "20240131x"})
    EXPECT_EQ(s::str2daysecs(text), -1) << text;
  EXPECT_EQ(s::str2daysecs(nullptr), -1);
  EXPECT_EQ(s::str2daysecs("20240131"), 1706659200);
}

TEST(TimeTexts, TimestampTextsFromProviderDates) {
  struct row {
    const char* in;
    int prec;
    const char* out;
  };
  const std::vector<row> rows = {
      {"2024-01-31T23:59:59.123456+03:00", 3, "2024-01-31 23:59:59.123"},
      {"2024-01-31T23:59:59.123456+03:00", -1, "2024-01-31 23:59:59.123456"},
      {"2024-01-31T23:59:59.123456+03:00", 0, "2024-01-31 23:59:59."},
      {"2024-01-31T23:59:59.12", 6, "2024-01-31 23:59:59.12"},
      {"2024-01-31 23:59:59", 3, "2024-01-31 23:59:59"},
      {"at 2024-01-31T23:59:59Z, took 1.5 s", 3, "2024-01-31 23:59:59.5"},
      {"no date here", 3, "no date here"},
      {"2024-1-31T23:59:59", 3, "2024-1-31T23:59:59"},
      {"", 3, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(s::str_to_timestamp(r.in, r.prec), r.out) << r.in;

  struct prow {
    const char* in;
    int n;
    const char* out;
  };
  const std::vector<prow> prows = {
      {"2024-01-31T09:05:07.5", 6, "2024-01-31T09:05:07.500000"},
      {"2024-01-31T09:05:37.25Z", 6, "2024-01-31T09:05:37.250000"},
      {"2024-01-31", 3, "2024-01-31T00:00:00.000000"},
      {"", 0, "0000-00-00T00:00:00.000000"},
  };
  for (const auto& r : prows) {
    int n = -7;
    EXPECT_EQ(s::_parse_utc_dateValue(r.in, n), r.out) << r.in;
    EXPECT_EQ(n, r.n) << r.in;
  }
}

TEST(TimeTexts, NumericTimes) {
  time_t t = kSummer;
  EXPECT_EQ(s::get_timeset_value(&t), static_cast<double>(kSummer));
  EXPECT_EQ(s::_get_timeutc(&t, false), kSummer);
  EXPECT_EQ(s::_get_timeutc(&t, true), kSummer * 1000L);

  // time() reads a coarse clock that may trail the precise one by a tick across a second's edge: a second
  // either side keeps the bounds true without letting a wrong clock pass.
  time_t before = time(nullptr) - 1;
  double now = s::get_timeset_value(nullptr);
  long secs = s::_get_timeutc(nullptr, false);
  long ms = s::_get_timeutc(nullptr, true);
  time_t after = time(nullptr) + 1;
  EXPECT_GE(now, static_cast<double>(before));
  EXPECT_LT(now, static_cast<double>(after + 1));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_GE(ms / 1000, before);
  EXPECT_LE(ms / 1000, after);
  EXPECT_EQ(s::nowDateTime2Str().size(), 14u);
  EXPECT_EQ(s::_mk_utc_ExtDate(0).size(), 26u);  // the current time
}
