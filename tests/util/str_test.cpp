#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/_str.h"

namespace s = common::_str;
using strings = std::vector<std::string>;

TEST(StrSplit, CharAndStringDelimitersKeepTheirEmptyPieces) {
  struct row {
    std::string text;
    std::string delim;
    strings by_char;    // split(text, delim[0])
    strings by_string;  // split(text, delim)
  };
  const std::vector<row> rows = {
      {",a,,b,", ",", {"", "a", "", "b"}, {"", "a", "", "b", ""}},
      {"a;b;", ";", {"a", "b"}, {"a", "b", ""}},
      {"abc", ";", {"abc"}, {"abc"}},
      {"", ";", {}, {}},
      {";", ";", {""}, {"", ""}},
      {"k=v;x=1", ";", {"k=v", "x=1"}, {"k=v", "x=1"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(s::split(r.text, r.delim[0]), r.by_char) << "'" << r.text << "'";
    EXPECT_EQ(s::split(r.text, r.delim), r.by_string) << "'" << r.text << "'";
  }
  // A multi-character delimiter is searched without overlap from the left.
  EXPECT_EQ(s::split("a::b:::c", std::string("::")), (strings{"a", "b", ":c"}));
  EXPECT_EQ(s::split("abc", std::string("")), (strings{"abc"}));
}

TEST(StrSplit, Split2vClearsTheVectorAndRejectsNull) {
  strings out = {"old"};
  EXPECT_EQ(s::split2v("x,,y,", ',', &out), 0);
  EXPECT_EQ(out, (strings{"x", "", "y"}));
  EXPECT_EQ(s::split2v("x,,y,", std::string(","), &out), 0);
  EXPECT_EQ(out, (strings{"x", "", "y", ""}));
  EXPECT_EQ(s::split2v("", ',', &out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s::split2v("a", ',', nullptr), -1);
  EXPECT_EQ(s::split2v("a", std::string(","), nullptr), -1);
}

TEST(StrParse, ResultCodesValuesAndIndex) {
  struct row {
    std::string text;
    int base;
    int code;
    int value;  // expected out (the preset 777 when the parse fails)
    size_t idx; // expected idx (the preset 99 when the parse fails)
  };
  const std::vector<row> rows = {
      {"42", 10, 0, 42, 2},
      {"  -17", 10, 0, -17, 5},
      {"+5", 10, 0, 5, 2},
      {"12abc", 10, 0, 12, 2},
      {"0x1A", 16, 0, 26, 4},
      {"1A", 16, 0, 26, 2},
      {"010", 0, 0, 8, 3},
      {"0x10", 0, 0, 16, 4},
      {"abc", 10, -1, 777, 99},
      {"", 10, -1, 777, 99},
      {" ", 10, -1, 777, 99},
      {"99999999999", 10, -2, 777, 99},
      {"-99999999999", 10, -2, 777, 99},
  };
  for (const auto& r : rows) {
    int out = 777;
    size_t idx = 99;
    EXPECT_EQ(s::_stoi(r.text, &out, &idx, r.base), r.code) << "'" << r.text << "'";
    EXPECT_EQ(out, r.value) << "'" << r.text << "'";
    EXPECT_EQ(idx, r.idx) << "'" << r.text << "'";
  }
  int out = 5;
  EXPECT_EQ(s::_stoi("7", nullptr, nullptr, 10), -3);
  EXPECT_EQ(s::_stoi("7", &out), 0);  // null idx and base 10 by default
  EXPECT_EQ(out, 7);
}

TEST(StrParse, WiderTypesAndDoubles) {
  long l = 1;
  EXPECT_EQ(s::_stol("99999999999", &l, nullptr, 10), 0);
  EXPECT_EQ(l, 99999999999L);
  EXPECT_EQ(s::_stol("999999999999999999999", &l, nullptr, 10), -2);
  EXPECT_EQ(l, 99999999999L);
  EXPECT_EQ(s::_stol("x", &l, nullptr, 10), -1);

  long long ll = 1;
  EXPECT_EQ(s::_stoi64("-9223372036854775808", &ll, nullptr, 10), 0);
  EXPECT_EQ(ll, (-9223372036854775807LL - 1));
  EXPECT_EQ(s::_stoi64("9223372036854775808", &ll, nullptr, 10), -2);

  struct row {
    std::string text;
    int code;
    double value;
    size_t idx;
  };
  const std::vector<row> rows = {
      {"1.5e3", 0, 1500.0, 5}, {" 2.25kg", 0, 2.25, 5}, {"-0.5", 0, -0.5, 4},
      {"e5", -1, -1.0, 0},     {"", -1, -1.0, 0},       {"1e999", -2, -1.0, 0},
  };
  for (const auto& r : rows) {
    double d = -1.0;
    size_t idx = 0;
    EXPECT_EQ(s::_stod(r.text, &d, &idx), r.code) << r.text;
    EXPECT_EQ(d, r.value) << r.text;
    EXPECT_EQ(idx, r.idx) << r.text;
  }
}

TEST(StrBool, WordsArePrefixTests) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"yes", true},  {"Enable", true}, {"TRUE", true},    {"on", true},  {"onion", true}, {"1", true},
      {"10", true},   {"enabled", true}, {"", false},      {"no", false}, {"off", false},  {"0", false},
      {" yes", false}, {"false", false}, {"y", false},     {"t", false},
  };
  for (const auto& r : rows) EXPECT_EQ(s::str2bool(r.first), r.second) << "'" << r.first << "'";
}

TEST(StrCase, InPlaceChangesAndCaselessCompare) {
  std::string t = "Proil-95 \xd0\x96";  // a UTF-8 byte pair must pass through untouched
  s::toUpper(t);
  EXPECT_EQ(t, "PROIL-95 \xd0\x96");
  s::toLower(t);
  EXPECT_EQ(t, "proil-95 \xd0\x96");
  std::wstring w = L"Ab1";
  s::toUpper(w);
  EXPECT_EQ(w, L"AB1");
  s::toLower(w);
  EXPECT_EQ(w, L"ab1");

  EXPECT_TRUE(s::str_ignoreCase_cmp("Proil", "PROIL"));
  EXPECT_TRUE(s::str_ignoreCase_cmp("", ""));
  EXPECT_FALSE(s::str_ignoreCase_cmp("ab", "abc"));
  EXPECT_FALSE(s::str_ignoreCase_cmp("ab", "ac"));
}

TEST(StrFill, PadsUpToTheLimit) {
  EXPECT_EQ(s::str_left_fill("7", 3, '0'), "007");
  EXPECT_EQ(s::str_right_fill("7", 3, '_'), "7__");
  EXPECT_EQ(s::str_left_fill("1234", 3, '0'), "1234");
  EXPECT_EQ(s::str_left_fill("7", 0, '0'), "7");
  EXPECT_EQ(s::str_right_fill("7", -5, '0'), "7");
  EXPECT_EQ(s::str_left_fill("7", 10000, '0').size(), 4096u);
  EXPECT_EQ(s::str_right_fill("", 10000, ' ').size(), 4096u);
  EXPECT_EQ(s::dbl2str(2.5, 3), "2.500");
  EXPECT_EQ(s::dbl2str(-1.005, 0), "-1");
}

TEST(StrText, NullPointersAndOwnedCopies) {
  EXPECT_EQ(s::str2str(nullptr, false), "");
  EXPECT_EQ(s::str2str("abc", false), "abc");
  std::string flagged = s::str2str("abc", true);
  EXPECT_EQ(flagged.substr(0, 2), "0x");
  EXPECT_EQ(flagged.substr(flagged.size() - 3), "abc");

  char* c = s::str2Cstr("abc", false);
  EXPECT_STREQ(c, "abc");
  std::free(c);
  c = s::str2Cstr(nullptr, false);
  EXPECT_STREQ(c, "");
  std::free(c);

  std::string with_nul("a\0b", 3);
  char* b = s::str2cbuf(with_nul);
  EXPECT_EQ(std::memcmp(b, "a\0b\0", 4), 0);
  s::cfree(b);
}

// The wide buffers must come back terminated whatever the text holds; ASan catches a read past the end.
TEST(StrWide, BuffersAreAlwaysTerminated) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);

  wchar_t* w = s::str2wc(std::string("\xd0\x96x"));  // Cyrillic Zhe and x
  EXPECT_EQ(std::wstring(w), L"\u0416x");
  s::wfree(w);
  w = s::str2wc("\xd0\x96x");
  EXPECT_EQ(std::wstring(w), L"\u0416x");
  s::wfree(w);

  // Invalid UTF-8: each bad byte becomes '?', the rest is kept.
  w = s::str2wc(std::string("a\xff" "b"));
  EXPECT_EQ(std::wstring(w), L"a?b");
  s::wfree(w);
  w = s::str2wc("\xd0");  // a sequence cut short
  EXPECT_EQ(std::wstring(w), L"?");
  s::wfree(w);
  w = s::str2wc(static_cast<const char*>(nullptr));
  EXPECT_EQ(std::wstring(w), L"");
  s::wfree(w);

  w = s::ctow("ab\xff" "cd", 16);  // stops at the bad byte
  EXPECT_EQ(std::wstring(w), L"ab");
  s::wfree(w);
  w = s::ctow("abcdef", 4);  // cut to n - 1 and terminated
  EXPECT_EQ(std::wstring(w), L"abc");
  s::wfree(w);
  w = s::ctow("abc", 0);
  EXPECT_EQ(std::wstring(w), L"");
  s::wfree(w);

  char* c = s::wtoc(L"\u0416z", 16);
  EXPECT_STREQ(c, "\xd0\x96z");
  s::cfree(c);
  c = s::wtoc(L"abcdef", 4);
  EXPECT_STREQ(c, "abc");
  s::cfree(c);
  c = s::wtoc(L"a\u0416", 2);  // the two-byte character does not fit in the one byte left
  EXPECT_STREQ(c, "a");
  s::cfree(c);

  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  c = s::wtoc(L"a\u0416b", 16);  // not representable in the C locale
  EXPECT_STREQ(c, "a");
  s::cfree(c);
}
