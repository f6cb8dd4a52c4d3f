#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding/base64enc.h"

using common::_enc::Base64;

namespace {

struct decoded {
  std::string bytes;
  long length;  // dataLength(): decoded bytes + 1
};

// Decodes and checks the NUL after the data; owns the buffer only for the call.
decoded decode(const std::string& text, const std::string& path = "") {
  Base64 b(text, Base64::B64_ENCODED);
  unsigned char* buf = b.decode(path);
  decoded d{std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(b.dataLength() - 1)), b.dataLength()};
  EXPECT_EQ(buf[b.dataLength() - 1], 0) << text;
  delete[] buf;
  return d;
}

std::string encode_text(const std::string& plain) { return Base64(plain, Base64::B64_TEXT).encode(); }

std::string temp_path(const char* name) {
  const char* base = std::getenv("ZTEST_TMP");
  std::string templ = std::string(base != nullptr ? base : "/tmp") + "/util-b64-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  return std::string(buf.data()) + "/" + name;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Base64Codec, KnownVectors) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},         {"a", "YQ=="},        {"ab", "YWI="},         {"abc", "YWJj"},
      {"abcd", "YWJjZA=="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
      {"SELECT 1;", "U0VMRUNUIDE7"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(encode_text(r.first), r.second) << r.second;
    decoded d = decode(r.second);
    EXPECT_EQ(d.bytes, r.first) << r.second;
    EXPECT_EQ(d.length, static_cast<long>(r.first.size()) + 1) << r.second;
  }
}

TEST(Base64Codec, RoundTripsOfEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t len = 0; len <= all.size(); ++len) {
    std::string plain = all.substr(all.size() - len);
    std::string text = encode_text(plain);
    ASSERT_EQ(text.size() % 4, 0u);
    ASSERT_EQ(decode(text).bytes, plain) << len;
  }
}

// Short, badly padded and foreign input: only alphabet characters carry data, wherever pads and other
// characters stand, and the text decodes as far as it goes; ASan fails the test on any access outside the
// text or the buffer.
TEST(Base64Codec, OnlyAlphabetCharactersCarryData) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"=", ""},   {"==", ""},   {"===", ""},    {"a", ""},       {"Y", ""},      {"ab=", "i"},
      {"YW", "a"}, {"YWI", "ab"}, {"YQ=", "a"},  {"YQ", "a"},     {"YWJjZA", "abcd"}, {"YWJjY", "abc"},
      {"YWJj=", "abc"},
      // Pads and foreign characters never make a byte of their own nor change their neighbours' bits.
      {"====", ""}, {"=====", ""}, {"========", ""}, {"!!!!", ""}, {std::string("\0\0\0\0", 4), ""},
      {"\xff\xfe\x80\x81", ""}, {"-_-_", ""},  // the URL-safe alphabet is not this one
      {"=YWJj", "abc"}, {"YW=Jj", "abc"}, {"Y!W*J j", "abc"}, {" YWI= ", "ab"}, {"YWJj\nZA==", "abcd"},
      {"U0VMRUNU\r\nIDE7", "SELECT 1;"},
  };
  for (const auto& r : rows) {
    decoded d = decode(r.first);
    EXPECT_EQ(d.bytes, r.second) << "'" << r.first << "'";
    EXPECT_EQ(d.length, static_cast<long>(r.second.size()) + 1) << "'" << r.first << "'";
  }
}

TEST(Base64Codec, AlphabetValues) {
  EXPECT_EQ(Base64::b64('A'), 0);
  EXPECT_EQ(Base64::b64('Z'), 25);
  EXPECT_EQ(Base64::b64('a'), 26);
  EXPECT_EQ(Base64::b64('z'), 51);
  EXPECT_EQ(Base64::b64('0'), 52);
  EXPECT_EQ(Base64::b64('9'), 61);
  EXPECT_EQ(Base64::b64('+'), 62);
  EXPECT_EQ(Base64::b64('/'), 63);
  for (char c : {'=', '-', '_', ' ', '\0', '\x80'}) EXPECT_EQ(Base64::b64(c), 255) << int(c);
}

TEST(Base64Codec, ModesFilesAndRepeatedEncoding) {
  // Encoded input has nothing to encode and comes back unchanged.
  EXPECT_EQ(Base64("YWJj", Base64::B64_ENCODED).encode(), "YWJj");
  // A second encode appends behind the first.
  Base64 twice("ab", Base64::B64_TEXT);
  EXPECT_EQ(twice.encode(), "YWI=");
  EXPECT_EQ(twice.encode(), "YWI=YWI=");

  std::string in = temp_path("in.bin");
  ASSERT_FALSE(in.empty());
  std::string payload("line one\n\0\x01\x02\xff", 13);
  std::ofstream(in, std::ios::binary) << payload;
  Base64 file(in, Base64::B64_FILE);
  std::string text = file.encode();
  EXPECT_EQ(file.dataLength(), 13);
  EXPECT_EQ(decode(text).bytes, payload);

  EXPECT_EQ(Base64(in + ".missing", Base64::B64_FILE).encode(), "");

  std::string out = in + ".out";
  std::ofstream(out) << "old contents that must go";
  EXPECT_EQ(decode(text, out).bytes, payload);
  EXPECT_EQ(slurp(out), payload);
  decode("", out);
  EXPECT_EQ(slurp(out), "");
  std::system(("rm -rf '" + in.substr(0, in.rfind('/')) + "'").c_str());
}
