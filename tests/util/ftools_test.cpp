#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/_uuid.h"
#include "common/util/ftools.h"

namespace lg = common::log;
namespace ft = common::ftools;

namespace {

// A fresh folder under ZTEST_TMP (or /tmp), removed afterwards.
class FileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("ZTEST_TMP");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/util-ftools-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir = buf.data();
  }
  void TearDown() override {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
  std::string dir;
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

TEST(ConsoleLog, TargetsAndDebugLevels) {
  const std::regex line(R"(\(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\): hello\n)");
  struct row {
    int where;
    int level;
    bool to_stdout;
    bool to_stderr;
  };
  const std::vector<row> rows = {
      {lg::LOG_STDOUT, 0, true, false}, {lg::LOG_STDERR, 0, false, true}, {lg::LOG_DEBUG1, 0, false, false},
      {lg::LOG_DEBUG1, 1, true, false}, {lg::LOG_DEBUG2, 1, false, false}, {lg::LOG_DEBUG2, 2, true, false},
      {lg::LOG_DEBUG5, 4, false, false}, {lg::LOG_DEBUG5, 5, true, false}, {7, 9, false, false},
      {-1, 9, false, false},
  };
  for (const auto& r : rows) {
    lg::dLevel = r.level;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    lg::log("hello", static_cast<lg::whereLog>(r.where), false);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    SCOPED_TRACE("where " + std::to_string(r.where) + " level " + std::to_string(r.level));
    if (r.to_stdout) {
      EXPECT_TRUE(std::regex_match(out, line)) << out;
    } else {
      EXPECT_EQ(out, "");
    }
    if (r.to_stderr) {
      EXPECT_TRUE(std::regex_match(err, line)) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  lg::dLevel = 0;
  ::testing::internal::CaptureStdout();
  lg::log("", lg::LOG_STDOUT, false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(ConsoleLog, WideLineKeepsCyrillicText) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  ::testing::internal::CaptureStderr();
  lg::log("\xd0\xa2\xd0\xa0\xd0\x9a ok", lg::LOG_STDERR, true);  // "ТРК ok"
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\): \xd0\xa2\xd0\xa0\xd0\x9a ok\n)")))
      << err;
}

TEST_F(FileTools, FileExistsOnFilesAndFolders) {
  std::string file = dir + "/f";
  std::ofstream(file) << "x";
  EXPECT_TRUE(ft::FileExists(file));
  EXPECT_TRUE(ft::FileExists(file.c_str()));
  EXPECT_TRUE(ft::FileExists(dir));
  EXPECT_FALSE(ft::FileExists(dir + "/missing"));
  EXPECT_FALSE(ft::FileExists(std::string()));
  EXPECT_FALSE(ft::FileExists(static_cast<const char*>(nullptr)));
}

TEST_F(FileTools, TouchFileSetsTheExactModeAndLeavesTheUmask) {
  const mode_t old_mask = umask(077);
  struct row {
    const char* name;
    unsigned int mode;
  };
  for (const row& r : {row{"a", 0666}, row{"b", 0640}, row{"c", 0600}}) {
    std::string path = dir + "/" + r.name;
    EXPECT_TRUE(ft::touchFile(path, r.mode)) << r.name;
    EXPECT_EQ(mode_of(path), r.mode) << r.name;
  }
  mode_t now_mask = umask(old_mask);
  EXPECT_EQ(now_mask, 077u);  // never changed, not even for a moment that we could see

  // An existing file keeps its mode and contents.
  std::string existing = dir + "/existing";
  std::ofstream(existing) << "keep";
  chmod(existing.c_str(), 0644);
  EXPECT_TRUE(ft::touchFile(existing.c_str(), 0600));
  EXPECT_EQ(mode_of(existing), 0644u);
  std::ifstream in(existing);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");

  EXPECT_FALSE(ft::touchFile(dir + "/missing/dir/file", 0666));
  EXPECT_FALSE(ft::touchFile(std::string(), 0666));
  EXPECT_FALSE(ft::touchFile(static_cast<const char*>(nullptr), 0666));
  EXPECT_FALSE(ft::touchFile(dir, 0666));  // a folder cannot be opened read-write
}

TEST(RandomUuid, VersionFourTextForm) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    char out[37];
    std::fill(out, out + 37, 'X');
    common::uuid::random_uuid(out);
    ASSERT_EQ(out[36], '\0');
    std::string u(out);
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    variants.insert(u[19]);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}
