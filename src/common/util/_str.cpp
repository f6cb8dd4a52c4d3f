#include "common/util/_str.h"

#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <iomanip>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace common {
namespace _str {

// ---- Splitting -------------------------------------------------------------------------------------------

std::vector<std::string> split(const std::string& s, char delim) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t p = s.find(delim, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

std::vector<std::string> split(const std::string& s, std::string delim) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  if (delim.empty()) {
    out.push_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(delim, start);
    if (p == std::string::npos) break;
    out.push_back(s.substr(start, p - start));
    start = p + delim.size();
  }
  out.push_back(s.substr(start));
  return out;
}

int split2v(const std::string& s, char delim, std::vector<std::string>* out) {
  if (out == nullptr) return -1;
  *out = split(s, delim);
  return 0;
}

int split2v(const std::string& s, std::string delim, std::vector<std::string>* out) {
  if (out == nullptr) return -1;
  *out = split(s, std::move(delim));
  return 0;
}

// ---- Case and comparison ---------------------------------------------------------------------------------

void toUpper(std::string& s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void toLower(std::string& s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void toUpper(std::wstring& s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}

void toLower(std::wstring& s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

bool str_ignoreCase_cmp(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// ---- Text and flag conversions ---------------------------------------------------------------------------

namespace {
const char kEmptyText[] = "";
}

std::string str2str(const char* p, bool withAddr) {
  std::string out;
  if (withAddr) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(kEmptyText));
    out = addr;
  }
  if (p != nullptr) out += p;
  return out;
}

char* str2Cstr(const char* p, bool withAddr) {
  std::string s = str2str(p, withAddr);
  char* c = strdup(s.c_str());
  if (c == nullptr) throw std::bad_alloc();
  return c;
}

bool str2bool(const std::string& s) {
  if (s.empty()) return false;
  std::string l = s;
  toLower(l);
  for (const char* word : {"yes", "true", "on", "enable", "1"}) {
    if (l.compare(0, std::strlen(word), word) == 0) return true;
  }
  return false;
}

// ---- Narrow/wide buffers ---------------------------------------------------------------------------------
// The conversions walk the text character by character so that a sequence the locale rejects ends the
// text (wtoc, ctow) or becomes "?" (str2wc) instead of leaving the buffer half-written and unterminated.

char* wtoc(const wchar_t* w, size_t n) {
  size_t cap = n == 0 ? 1 : n;
  char* buf = new char[cap];
  size_t used = 0;
  if (w != nullptr) {
    std::mbstate_t st{};
    char tmp[MB_LEN_MAX];
    for (const wchar_t* p = w; *p != L'\0'; ++p) {
      size_t k = std::wcrtomb(tmp, *p, &st);
      if (k == static_cast<size_t>(-1) || used + k > cap - 1) break;
      std::memcpy(buf + used, tmp, k);
      used += k;
    }
  }
  buf[used] = '\0';
  return buf;
}

wchar_t* ctow(const char* c, size_t n) {
  size_t cap = n == 0 ? 1 : n;
  wchar_t* buf = new wchar_t[cap];
  size_t used = 0;
  if (c != nullptr) {
    std::mbstate_t st{};
    size_t left = std::strlen(c);
    const char* p = c;
    while (left > 0 && used < cap - 1) {
      wchar_t wc;
      size_t k = std::mbrtowc(&wc, p, left, &st);
      if (k == 0 || k == static_cast<size_t>(-1) || k == static_cast<size_t>(-2)) break;
      buf[used++] = wc;
      p += k;
      left -= k;
    }
  }
  buf[used] = L'\0';
  return buf;
}

namespace {

// Converts the first `len` bytes of `c` into `buf` (room for `cap` wide chars, cap > len), each byte that
// does not start a valid character becoming '?'.
void widen_lenient(const char* c, size_t len, wchar_t* buf, size_t cap) {
  std::mbstate_t st{};
  size_t used = 0;
  while (len > 0 && used < cap - 1) {
    wchar_t wc;
    size_t k = std::mbrtowc(&wc, c, len, &st);
    if (k == 0) break;
    if (k == static_cast<size_t>(-1) || k == static_cast<size_t>(-2)) {
      st = std::mbstate_t{};
      wc = L'?';
      k = 1;
    }
    buf[used++] = wc;
    c += k;
    len -= k;
  }
  buf[used] = L'\0';
}

wchar_t* widen(const char* c, size_t len, size_t cap) {
  wchar_t* buf = new wchar_t[cap];
  buf[0] = L'\0';
  if (std::swprintf(buf, cap, L"%s", c) < 0) widen_lenient(c, len, buf, cap);
  return buf;
}

}  // namespace

wchar_t* str2wc(const std::string& s) {
  return widen(s.c_str(), std::strlen(s.c_str()), s.size() + 1);
}

wchar_t* str2wc(const char* c) {
  if (c == nullptr) c = "";
  size_t len = std::strlen(c);
  return widen(c, len, 4 * len + 1);
}

char* str2cbuf(const std::string& s) {
  char* buf = new char[s.size() + 1];
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return buf;
}

void wfree(wchar_t* buf) { delete[] buf; }
void cfree(char* buf) { delete[] buf; }

// ---- Fills and number text -------------------------------------------------------------------------------

namespace {
constexpr int kMaxFill = 4096;
}

std::string str_left_fill(std::string s, int n, char c) {
  n = std::min(n, kMaxFill);
  if (n <= 0 || s.size() >= static_cast<size_t>(n)) return s;
  s.insert(0, static_cast<size_t>(n) - s.size(), c);
  return s;
}

std::string str_right_fill(std::string s, int n, char c) {
  n = std::min(n, kMaxFill);
  if (n <= 0 || s.size() >= static_cast<size_t>(n)) return s;
  s.append(static_cast<size_t>(n) - s.size(), c);
  return s;
}

std::string dbl2str(double v, int prec) {
  std::ostringstream os;
  os << std::fixed << std::setprecision(prec) << v;
  return os.str();
}

// ---- Number parsers --------------------------------------------------------------------------------------

namespace {

template <typename T, typename F>
int parse_number(T* out, size_t* idx, F convert) {
  if (out == nullptr) return -3;
  try {
    size_t used = 0;
    T v = convert(&used);
    *out = v;
    if (idx != nullptr) *idx = used;
    return 0;
  } catch (const std::invalid_argument&) {
    return -1;
  } catch (const std::out_of_range&) {
    return -2;
  } catch (const std::exception&) {
    return -3;
  }
}

}  // namespace

int _stoi(const std::string& s, int* out, size_t* idx, int base) {
  return parse_number(out, idx, [&](size_t* used) { return std::stoi(s, used, base); });
}

int _stod(const std::string& s, double* out, size_t* idx) {
  return parse_number(out, idx, [&](size_t* used) { return std::stod(s, used); });
}

int _stol(const std::string& s, long* out, size_t* idx, int base) {
  return parse_number(out, idx, [&](size_t* used) { return std::stol(s, used, base); });
}

int _stoi64(const std::string& s, long long* out, size_t* idx, int base) {
  return parse_number(out, idx, [&](size_t* used) { return std::stoll(s, used, base); });
}

// ---- Date and time texts ---------------------------------------------------------------------------------

namespace {

std::string fmt_time(const struct tm& tm, const char* fmt) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

struct tm local_tm(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

struct tm utc_tm(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  return tm;
}

// Splits a timeset into whole seconds and microseconds (truncated). A timeset near today's epoch values
// carries about 0.2 us of rounding error, so half an ulp is added back before truncating: a value made
// from an exact millisecond prints that millisecond, and the fraction never carries into the seconds.
void split_timeset(double timeset, time_t* whole, long* usec) {
  double w = std::trunc(timeset);
  double frac = timeset - w;
  double ulp = std::nextafter(std::fabs(timeset), INFINITY) - std::fabs(timeset);
  double us = frac * 1000000.0 + (frac >= 0 ? ulp * 1000000.0 : -ulp * 1000000.0);
  long u = static_cast<long>(us);
  if (u > 999999) u = 999999;
  if (u < -999999) u = -999999;
  *whole = static_cast<time_t>(w);
  *usec = u;
}

std::string fraction_text(long usec, _secprec_t prec) {
  char buf[32];
  switch (prec) {
    case SECPREC_MSEC:
      std::snprintf(buf, sizeof buf, ".%03ld", usec / 1000);
      return buf;
    case SECPREC_USEC:
      std::snprintf(buf, sizeof buf, ".%06ld", usec);
      return buf;
    default:
      return std::string();
  }
}

std::string iso_text(const struct tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

time_t local_midnight(struct tm tm) {
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Let the zone rules say whether daylight saving time is in force at that midnight; a fixed 0 would give
  // 01:00 on every summer day.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace

std::string nowDateTime2Str_local(const time_t& t) { return fmt_time(local_tm(t), "%Y%m%d%H%M%S"); }

std::string nowDateTime2Str_utc(const time_t& t) { return fmt_time(utc_tm(t), "%Y%m%d%H%M%S"); }

std::string nowDateTime2Str() { return nowDateTime2Str_local(time(nullptr)); }

std::string time2DayStr(const time_t* t) {
  if (t == nullptr || *t == static_cast<time_t>(-1)) return std::string();
  return fmt_time(local_tm(*t), "%Y%m%d");
}

std::string now2DayStr() {
  time_t t = time(nullptr);
  return time2DayStr(&t);
}

time_t time2daysecs(const time_t* t) {
  if (t == nullptr) return static_cast<time_t>(-1);
  return local_midnight(local_tm(*t));
}

time_t now2daysecs() {
  time_t t = time(nullptr);
  return time2daysecs(&t);
}

time_t str2daysecs(const char* s) {
  if (s == nullptr) return static_cast<time_t>(-1);
  // Exactly eight digits: strptime alone would also take "2024013" or a trailing tail.
  if (std::strlen(s) != 8 || std::strspn(s, "0123456789") != 8) return static_cast<time_t>(-1);
  struct tm tm = local_tm(0);
  const char* end = strptime(s, "%Y%m%d", &tm);
  if (end == nullptr || *end != '\0') return static_cast<time_t>(-1);
  return local_midnight(tm);
}

double get_timeset_value(const time_t* t) {
  if (t != nullptr) return static_cast<double>(*t);
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

long _get_timeutc(const time_t* t, bool ms) {
  if (t != nullptr) return ms ? static_cast<long>(*t) * 1000 : static_cast<long>(*t);
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  if (!ms) return static_cast<long>(tv.tv_sec);
  return static_cast<long>(tv.tv_sec) * 1000 + static_cast<long>(tv.tv_usec) / 1000;
}

std::string tojson_gmtime(double timeset, _secprec_t prec) {
  time_t whole;
  long usec;
  split_timeset(timeset, &whole, &usec);
  return iso_text(utc_tm(whole)) + fraction_text(usec, prec) + "Z";
}

std::string tojson_localtime(double timeset, _secprec_t prec, bool with_offset) {
  time_t whole;
  long usec;
  split_timeset(timeset, &whole, &usec);
  struct tm tm = local_tm(whole);
  std::string out = iso_text(tm) + fraction_text(usec, prec);
  if (with_offset) out += tohours_offset(tm.tm_gmtoff);
  return out;
}

std::string tojson_localtime_tz(double timeset, _secprec_t prec) {
  time_t whole;
  long usec;
  split_timeset(timeset, &whole, &usec);
  struct tm tm = local_tm(whole);
  return iso_text(tm) + fraction_text(usec, prec) + (tm.tm_zone != nullptr ? tm.tm_zone : "");
}

std::string tohours_offset(long secs_east) {
  long a = secs_east < 0 ? -secs_east : secs_east;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%02d:%02d", secs_east >= 0 ? "+" : "-", static_cast<int>(a / 3600),
                static_cast<int>((a % 3600) / 60));
  return buf;
}

std::string _mk_utc_ExtDate(const time_t& t) {
  struct tm tm = local_tm(t == 0 ? time(nullptr) : t);
  return iso_text(tm) + ".000000";
}

std::string _mk_dmy_ExtDate(const time_t& t) {
  struct tm tm = local_tm(t == 0 ? time(nullptr) : t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string str_to_timestamp(const std::string& s, int prec) {
  if (s.empty()) return s;
  static const std::regex date_time(R"((\d{4}[-]\d{2}[-]\d{2})[T ](\d{2}[:]\d{2}[:]\d{2}))",
                                    std::regex::ECMAScript);
  static const std::regex fraction(R"([.](\d+))", std::regex::ECMAScript);
  std::smatch m;
  if (!std::regex_search(s, m, date_time)) return s;
  std::string out = m[1].str() + " " + m[2].str();
  std::string rest = m.suffix().str();
  std::smatch f;
  if (std::regex_search(rest, f, fraction)) {
    std::string digits = f[1].str();
    if (prec >= 0 && static_cast<size_t>(prec) < digits.size()) digits.resize(static_cast<size_t>(prec));
    out += "." + digits;
  }
  return out;
}

std::string _parse_utc_dateValue(const std::string& s, int& n) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double sec = 0;
  int r = std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%lg", &y, &mo, &d, &h, &mi, &sec);
  n = r < 0 ? 0 : r;
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:", y, mo, d, h, mi);
  char secs[64];
  std::snprintf(secs, sizeof secs, "%s%.6f", sec < 10 ? "0" : "", sec);
  return std::string(head) + secs;
}

namespace {

// Reads "Y-M-DTh:m:s[.frac]"; false when the date part is missing. Missing time fields stay 0.
bool read_json_time(const std::string& s, struct tm* tm, double* frac) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double sec = 0;
  int r = std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%lg", &y, &mo, &d, &h, &mi, &sec);
  if (r < 3) return false;
  // Outside input: fields far out of range would overflow the struct tm arithmetic below.
  const int kFieldLimit = 1000000;
  for (int v : {y, mo, d, h, mi})
    if (v > kFieldLimit || v < -kFieldLimit) return false;
  if (!(sec >= 0 && sec < 62)) sec = 0;
  double whole = std::floor(sec);
  *tm = {};
  tm->tm_year = y - 1900;
  tm->tm_mon = mo - 1;
  tm->tm_mday = d;
  tm->tm_hour = h;
  tm->tm_min = mi;
  tm->tm_sec = static_cast<int>(whole);
  *frac = sec - whole;
  return true;
}

}  // namespace

double json_gmtime_to_tval(const std::string& s) {
  struct tm tm {};
  double frac = 0;
  if (!read_json_time(s, &tm, &frac)) return -1.0;
  return static_cast<double>(timegm(&tm)) + frac;
}

double json_loctime_to_tval(const std::string& s) {
  struct tm tm {};
  double frac = 0;
  if (!read_json_time(s, &tm, &frac)) return -1.0;
  tm.tm_isdst = -1;
  return static_cast<double>(mktime(&tm)) + frac;
}

std::string formatLongTime(const long* secs) {
  if (secs == nullptr) return std::string();
  int32_t v = static_cast<int32_t>(*secs);
  int32_t days = v / 86400;
  int32_t hours = (v % 86400) / 3600;
  int32_t mins = (v % 3600) / 60;
  int32_t s = v % 60;
  std::string out;
  if (days > 0) {
    out += std::to_string(days) + " day";
    if (days > 1) out += "s";
    out += " ";
  }
  if (hours > 0) {
    out += std::to_string(hours) + " hrs ";
  } else if (days != 0) {
    out += "0 hrs ";
  }
  if (mins > 0) {
    out += std::to_string(mins) + " min ";
  } else if (hours != 0 || days != 0) {
    out += "0 min ";
  }
  out += std::to_string(s) + " secs";
  return out;
}

}  // namespace _str
}  // namespace common
