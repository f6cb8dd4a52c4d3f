#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/_utils.h"
#include "common/util/ftools.h"

// libjsonfield names libbaseutil, but in a program that compiles the same sources in and exports them its
// string parsing comes from the program's own build.
TEST(UtilityHost, JsonReadersUseTheProgramsStringFunctions) {
  const nlohmann::json d = nlohmann::json::parse(R"({"flox": {"port": " 8080x", "on": "Yes"}})");
  EXPECT_EQ(common::_js::_json_int_value(d, "flox.port", 1), 8080);
  EXPECT_TRUE(common::_js::_json_bool_value(d, "flox.on", false));
}

// A plugin that links libbaseutil is loaded into a program that has the same sources compiled in: the
// load must succeed (under ASan too) and both see one debug level.
TEST(UtilityHost, LoadedBaseutilSharesTheDebugLevel) {
  void* h = dlopen(BASEUTIL_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  using log_fn = void (*)(const std::string&, common::log::whereLog, bool);
  auto fn = reinterpret_cast<log_fn>(dlsym(h, "_ZN6common3log3logERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEENS0_8whereLogEb"));
  ASSERT_NE(fn, nullptr) << dlerror();
  common::log::dLevel = 2;
  ::testing::internal::CaptureStdout();
  fn("debug line", common::log::LOG_DEBUG2, false);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("debug line"), std::string::npos) << out;
  common::log::dLevel = 0;
  dlclose(h);
}
