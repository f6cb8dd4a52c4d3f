// String, number and time conversions shared by every part of the gateway: cutting protocol lines into
// fields, case changes, narrow/wide text buffers, exception-free number parsing and the time texts of the
// station pages and provider messages.
// Thread-safety: every function is safe to call from many threads at once; none keeps state between calls
// (the wide conversions and the local-time functions follow the process locale and time zone, which the
// program sets once at start-up).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace common {
namespace _str {

// ---- Splitting -------------------------------------------------------------------------------------------

// Pieces of `s` between occurrences of `delim`, as std::getline at `delim` gives them: empty pieces between
// two delimiters and before a leading delimiter stay, nothing follows a final delimiter, "" gives no piece.
// "a;b;" -> {"a", "b"}; ",a,,b," -> {"", "a", "", "b"}.
std::vector<std::string> split(const std::string& s, char delim);

// Pieces of `s` between non-overlapping occurrences of the text `delim` searched from the left, and then
// always the tail after the last occurrence (possibly empty); "" gives no piece.
// "a;b;" -> {"a", "b", ""}. An empty `delim` gives `s` as the one piece.
std::vector<std::string> split(const std::string& s, std::string delim);

// Clears *out and fills it as split(s, delim) does. Returns 0, or -1 (nothing done) when out is null.
int split2v(const std::string& s, char delim, std::vector<std::string>* out);
int split2v(const std::string& s, std::string delim, std::vector<std::string>* out);

// ---- Case and comparison ---------------------------------------------------------------------------------

// Change the text in place, byte by byte (toupper/tolower) or wide character by wide character
// (towupper/towlower), in the process locale.
void toUpper(std::string& s);
void toLower(std::string& s);
void toUpper(std::wstring& s);
void toLower(std::wstring& s);

// True when a and b have the same length and are equal ignoring ASCII case (strcasecmp).
bool str_ignoreCase_cmp(const std::string& a, const std::string& b);

// ---- Text and flag conversions ---------------------------------------------------------------------------

// The text of `p`, or "" for a null pointer. With `withAddr` the text is preceded by the address of a fixed
// empty text written as a pointer value (a debugging aid; nothing relies on it).
std::string str2str(const char* p, bool withAddr = false);

// A strdup copy of str2str(p, withAddr). The caller owns it and releases it with free().
char* str2Cstr(const char* p, bool withAddr = false);

// False for ""; otherwise true when the lower-cased text begins with "yes", "true", "on", "enable" or "1"
// (prefix tests: "onion" and "10" are true), false otherwise.
bool str2bool(const std::string& s);

// ---- Narrow/wide buffers ---------------------------------------------------------------------------------
// Each returns a new[] buffer that the caller owns and releases with the free function named. Every buffer
// comes back NUL-terminated, also when the text is not valid in the process locale (then it holds the part
// converted before the bad sequence for wtoc/ctow, and "?" in place of each bad byte for str2wc).

// A buffer of max(n, 1) chars holding wcstombs of `w`, cut to at most n - 1 bytes and terminated.
// Release with cfree. A null `w` gives an empty text.
char* wtoc(const wchar_t* w, size_t n);

// A buffer of max(n, 1) wide chars holding mbstowcs of `c`, cut to at most n - 1 wide chars and terminated.
// Release with wfree. A null `c` gives an empty text.
wchar_t* ctow(const char* c, size_t n);

// A buffer of s.size() + 1 wide chars holding `s` converted in the process locale. Release with wfree.
wchar_t* str2wc(const std::string& s);

// A buffer of 4 * strlen(c) + 1 wide chars holding `c` converted in the process locale (a null `c` gives an
// empty text). Release with wfree.
wchar_t* str2wc(const char* c);

// A buffer of s.size() + 1 chars holding a copy of `s` and its terminating NUL. Release with cfree.
char* str2cbuf(const std::string& s);

// Array-delete a buffer made above (null is allowed).
void wfree(wchar_t* buf);
void cfree(char* buf);

// ---- Fills and number text -------------------------------------------------------------------------------

// `s` with `c` put in front (left) or appended (right) until its length reaches min(n, 4096); `s` already
// that long, or n <= 0, gives `s` unchanged. str_left_fill("7", 3, '0') == "007".
std::string str_left_fill(std::string s, int n, char c);
std::string str_right_fill(std::string s, int n, char c);

// `v` in fixed notation with `prec` decimals: dbl2str(2.5, 3) == "2.500".
std::string dbl2str(double v, int prec);

// ---- Number parsers --------------------------------------------------------------------------------------
// Parse the longest numeric prefix of `s` (leading white space and a sign allowed, the rest ignored) as
// std::stoi / stod / stol / stoll do. Return codes:
//    0  parsed: *out holds the value; *idx (when idx is not null) the index of the first unused character;
//   -1  no number at the start of the text;
//   -2  the value does not fit the type;
//   -3  any other failure (also a null `out`).
// On failure *out and *idx are left unchanged. They never throw for bad input.
int _stoi(const std::string& s, int* out, size_t* idx = nullptr, int base = 10);
int _stod(const std::string& s, double* out, size_t* idx = nullptr);
int _stol(const std::string& s, long* out, size_t* idx = nullptr, int base = 10);
int _stoi64(const std::string& s, long long* out, size_t* idx = nullptr, int base = 10);

// ---- Date and time texts ---------------------------------------------------------------------------------
// "Local" is the process time zone (localtime_r/mktime), "UTC" is gmtime_r/timegm.

// Fraction of a second printed by tojson_gmtime, tojson_localtime and tojson_localtime_tz; any other value
// prints no fraction.
enum _secprec_t : int { SECPREC_NONE = 0, SECPREC_MSEC = 1, SECPREC_USEC = 2 };

// "%Y%m%d%H%M%S" (14 digits) of t in local time / UTC; nowDateTime2Str: of the current local time.
std::string nowDateTime2Str_local(const time_t& t);
std::string nowDateTime2Str_utc(const time_t& t);
std::string nowDateTime2Str();

// "%Y%m%d" of *t in local time; "" for a null pointer or *t == -1. now2DayStr: of the current time.
std::string time2DayStr(const time_t* t);
std::string now2DayStr();

// Local midnight (00:00:00) of the day of *t, daylight saving time taken into account; -1 for a null
// pointer. now2daysecs: of the current day.
time_t time2daysecs(const time_t* t);
time_t now2daysecs();

// Local midnight of the day given as "%Y%m%d" text (e.g. "20240131"); -1 for a null pointer or text that
// does not parse.
time_t str2daysecs(const char* s);

// Seconds since the epoch as a double: *t exactly when t is not null, else the current time with its
// microseconds as the fraction ("timeset" value).
double get_timeset_value(const time_t* t = nullptr);

// With t: *t (times 1000 when ms). Without: the current time in seconds, or with ms in milliseconds.
long _get_timeutc(const time_t* t, bool ms);

// UTC "YYYY-MM-DDThh:mm:ss" + fraction + "Z": tojson_gmtime(0.5, SECPREC_MSEC) == "1970-01-01T00:00:00.500Z".
// The fraction is truncated, never rounded into the seconds.
std::string tojson_gmtime(double timeset, _secprec_t prec);

// Local "YYYY-MM-DDThh:mm:ss" + fraction, and with `with_offset` the UTC offset of that local time as
// tohours_offset writes it ("+03:00").
std::string tojson_localtime(double timeset, _secprec_t prec, bool with_offset);

// Local "YYYY-MM-DDThh:mm:ss" + fraction + the zone abbreviation of that local time ("...23:59:59MSK").
std::string tojson_localtime_tz(double timeset, _secprec_t prec);

// "+hh:mm" / "-hh:mm" of an offset in seconds east of UTC: 19800 -> "+05:30", -3600 -> "-01:00".
std::string tohours_offset(long secs_east);

// The LOCAL time of t (the current time when t is 0) as "YYYY-MM-DDThh:mm:ss.000000" (no zone).
std::string _mk_utc_ExtDate(const time_t& t);

// The local time of t (the current time when t is 0) as "DD.MM.YYYY hh:mm:ss".
std::string _mk_dmy_ExtDate(const time_t& t);

// Finds the first "YYYY-MM-DD[T ]hh:mm:ss" in `s` and returns it as "YYYY-MM-DD hh:mm:ss", followed by "."
// and the first `prec` digits of the first ".digits" after it (prec < 0: all of them; 0: a lone ".").
// Text without such a date and time (and "") comes back unchanged.
std::string str_to_timestamp(const std::string& s, int prec);

// Reads "YYYY-MM-DDThh:mm:ss[.frac]" (n receives how many of the six fields were read; missing ones are 0)
// and writes it back as "YYYY-MM-DDThh:mm:ss.ffffff" (seconds with six decimals, two integer digits).
std::string _parse_utc_dateValue(const std::string& s, int& n);

// "Y-M-DTh:m:s[.frac]" read as a UTC / local time, in seconds since the epoch with the fraction. Time
// fields that are missing count as 0; the local form lets the zone rules decide daylight saving time.
// Returns -1.0 when the date part (year, month, day) cannot be read.
double json_gmtime_to_tval(const std::string& s);
double json_loctime_to_tval(const std::string& s);

// A count of seconds (taken as a 32-bit int) as "[D day(s) ][H hrs ][M min ]S secs": 59 -> "59 secs",
// 3600 -> "1 hrs 0 min 0 secs", 90061 -> "1 day 1 hrs 1 min 1 secs". "" for a null pointer.
std::string formatLongTime(const long* secs);

}  // namespace _str
}  // namespace common
