#include "common/json/_utils.h"

#include <climits>
#include <cstdio>

#include "common/util/_str.h"

namespace common {
namespace _js {

namespace {

using nlohmann::json;

// The value at a dotted path, or null when the path leads nowhere (a missing member, or a value on the
// way that is not an object).
const json* find_path(const json& obj, const std::string& path) {
  const json* cur = &obj;
  size_t pos = 0;
  for (;;) {
    size_t dot = path.find('.', pos);
    std::string name = path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(name);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string::npos) return cur;
    pos = dot + 1;
  }
}

// The scalar at the path, or null for an absent document or value and for null, object and array values.
const json* lookup(const json& obj, const std::string& path) {
  if (obj.is_null() || obj.is_discarded()) return nullptr;
  const json* v = find_path(obj, path);
  if (v == nullptr || v->is_null() || v->is_object() || v->is_array() || v->is_discarded()) return nullptr;
  return v;
}

// True when d truncated toward zero fits int.
bool fits_int(double d) { return d > static_cast<double>(INT_MIN) - 1.0 && d < static_cast<double>(INT_MAX) + 1.0; }

}  // namespace

std::string _json_str_value(const json& obj, const std::string& path, const std::string& def) {
  const json* v = lookup(obj, path);
  if (v == nullptr) return def;
  if (v->is_string()) return v->get<std::string>();
  if (!v->is_number()) return def;
  double d = v->get<double>();
  if (fits_int(d)) {
    int i = static_cast<int>(d);
    if (static_cast<double>(i) == d) return std::to_string(i);
  }
  // "%f" of the largest double is 317 characters with its sign.
  char buf[320];
  const int n = std::snprintf(buf, sizeof buf, "%f", d);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return def;
  return std::string(buf, static_cast<size_t>(n));
}

int _json_int_value(const json& obj, const std::string& path, int def) {
  const json* v = lookup(obj, path);
  if (v == nullptr) return def;
  if (v->is_number()) {
    double d = v->get<double>();
    return fits_int(d) ? static_cast<int>(d) : def;
  }
  if (v->is_string()) {
    int out = def;
    if (common::_str::_stoi(v->get_ref<const std::string&>(), &out, nullptr, 10) < 0) return def;
    return out;
  }
  return def;
}

double _json_dbl_value(const json& obj, const std::string& path, double def) {
  const json* v = lookup(obj, path);
  if (v == nullptr) return def;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    double out = def;
    if (common::_str::_stod(v->get_ref<const std::string&>(), &out, nullptr) < 0) return def;
    return out;
  }
  return def;
}

bool _json_bool_value(const json& obj, const std::string& path, bool def) {
  const json* v = lookup(obj, path);
  if (v == nullptr) return def;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) {
    double d = v->get<double>();
    if (!fits_int(d)) return def;
    int i = static_cast<int>(d);
    if (i == 1) return true;
    if (i == 0) return false;
    return def;
  }
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    common::_str::toLower(s);
    if (s.compare(0, 4, "true") == 0 || (!s.empty() && (s[0] == 'y' || s[0] == 't')) || s == "1") return true;
    if (s.compare(0, 5, "false") == 0 || (!s.empty() && (s[0] == 'n' || s[0] == 'f')) || s == "0") return false;
    return def;
  }
  return def;
}

}  // namespace _js
}  // namespace common
