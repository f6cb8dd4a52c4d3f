#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/_parse.h"
#include "common/json/_utils.h"

using nlohmann::json;
namespace js = common::_js;

namespace {

const json& doc() {
  static const json d = json::parse(R"({
    "s": "text", "empty": "", "i": 12, "neg": -7.9, "f": 7.9, "half": 12.5, "big": 5000000000,
    "nine11": "99999999999", "num42": "42", "lead": " 42abc", "nodigits": "abc",
    "e": "1.5e3", "null": null, "obj": {"a": 1, "deep": {"b": "2"}}, "arr": [1, 2], "t": true, "fl": false,
    "Yes": "Yes", "TRUE": "TRUE", "tt": "t", "one": "1", "No": "No", "ff": "f", "zero": "0", "ten": "10",
    "sp_true": " true", "n17": 1.7, "n04": 0.4, "n2": 2, "n1": 1, "n0": 0, "neg1": -1,
    "lowest": -1.7976931348623157e308
  })");
  return d;
}

}  // namespace

TEST(JsonFields, StringReader) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"s", "text"},         {"empty", ""},          {"i", "12"},          {"half", "12.500000"},
      {"neg", "-7.900000"},  {"big", "5000000000.000000"}, {"obj.deep.b", "2"}, {"obj.a", "1"},
      {"t", "DEF"},          {"null", "DEF"},        {"obj", "DEF"},       {"arr", "DEF"},
      {"missing", "DEF"},    {"s.inner", "DEF"},     {"obj.missing", "DEF"}, {"", "DEF"},
  };
  for (const auto& r : rows) EXPECT_EQ(js::_json_str_value(doc(), r.first, "DEF"), r.second) << r.first;
  // The longest text a number can have: 309 digits, the sign and six decimals, none of it cut.
  const std::string lowest = js::_json_str_value(doc(), "lowest", "DEF");
  EXPECT_EQ(lowest.size(), 317u);
  EXPECT_EQ(lowest.substr(0, 8), "-1797693");
  EXPECT_EQ(lowest.substr(lowest.size() - 7), ".000000");
}

TEST(JsonFields, IntReader) {
  const std::vector<std::pair<std::string, int>> rows = {
      {"i", 12},    {"f", 7},      {"neg", -7},       {"num42", 42},   {"lead", 42},    {"nodigits", -99},
      {"nine11", -99}, {"big", -99}, {"empty", -99},  {"t", -99},      {"null", -99},   {"obj", -99},
      {"arr", -99}, {"missing", -99}, {"obj.a", 1},   {"obj.deep.b", 2}, {"s.x", -99},
  };
  for (const auto& r : rows) EXPECT_EQ(js::_json_int_value(doc(), r.first, -99), r.second) << r.first;
}

TEST(JsonFields, DoubleReader) {
  const std::vector<std::pair<std::string, double>> rows = {
      {"half", 12.5}, {"i", 12.0}, {"big", 5e9}, {"e", 1500.0}, {"num42", 42.0}, {"lead", 42.0},
      {"empty", -1.0}, {"nodigits", -1.0}, {"t", -1.0}, {"null", -1.0}, {"obj", -1.0}, {"missing", -1.0},
  };
  for (const auto& r : rows) EXPECT_EQ(js::_json_dbl_value(doc(), r.first, -1.0), r.second) << r.first;
}

TEST(JsonFields, BoolReaderWithBothDefaults) {
  enum expect { T, F, D };  // true, false, the default
  const std::vector<std::pair<std::string, expect>> rows = {
      {"t", T},     {"fl", F},     {"Yes", T},   {"TRUE", T},    {"tt", T},     {"one", T},
      {"No", F},    {"ff", F},     {"zero", F},  {"ten", D},     {"sp_true", D}, {"empty", D},
      {"n17", T},   {"n04", F},    {"n2", D},    {"n1", T},      {"n0", F},     {"neg1", D},
      {"big", D},   {"null", D},   {"obj", D},   {"arr", D},     {"missing", D}, {"s", T},
  };
  for (const auto& r : rows) {
    for (bool def : {false, true}) {
      bool want = r.second == T ? true : r.second == F ? false : def;
      EXPECT_EQ(js::_json_bool_value(doc(), r.first, def), want) << r.first << " default " << def;
    }
  }
}

TEST(JsonFields, NullDiscardedAndNonObjectDocumentsGiveTheDefault) {
  const json null_doc;
  const json discarded = json::parse("{bad", nullptr, false);
  ASSERT_TRUE(discarded.is_discarded());
  const json scalar = 5;
  const json array = json::array({1, 2});
  for (const json* d : {&null_doc, &discarded, &scalar, &array}) {
    EXPECT_EQ(js::_json_str_value(*d, "a", "DEF"), "DEF");
    EXPECT_EQ(js::_json_int_value(*d, "0", 3), 3);
    EXPECT_EQ(js::_json_dbl_value(*d, "a", 2.5), 2.5);
    EXPECT_EQ(js::_json_bool_value(*d, "a", true), true);
  }
}

TEST(JsonParse, OutsideTextIsBoundedInDepth) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct {
    const char* name;
    std::string text;
    std::size_t depth;  // json_nesting_depth with the default limit
    bool parsed;
  } cases[] = {
      {"object", R"({"a":[1,{"b":2}]})", 3, true},
      {"brackets inside strings", R"({"a":"[[[{{{\"]]]"})", 1, true},
      {"at the limit", std::string(js::kMaxJsonDepth, '[') + std::string(js::kMaxJsonDepth, ']'), js::kMaxJsonDepth,
       true},
      {"one past the limit", std::string(js::kMaxJsonDepth + 1, '[') + std::string(js::kMaxJsonDepth + 1, ']'),
       js::kMaxJsonDepth + 1, false},
      {"far too deep", deep, js::kMaxJsonDepth + 1, false},
      {"not JSON", "{\"a\":", 1, false},
      {"trailing text", "[1] x", 1, false},
      {"empty", "", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js::json_nesting_depth(c.text.data(), c.text.size()), c.depth) << c.name;
    EXPECT_EQ(!js::parse_json_bounded(c.text).is_discarded(), c.parsed) << c.name;
  }
}
