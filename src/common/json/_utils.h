// Typed field readers over a parsed JSON document with a caller's default: every settings read and every
// request-body field read goes through them, so loosely typed input (numbers sent as strings, booleans as
// numbers or words) is accepted and anything missing, null or unusable quietly becomes the default.
// Thread-safety: pure functions; safe from any thread as long as the document is not changed meanwhile.
//
// The path is a member name, or several joined by "." that step into nested objects ("flox.root" is member
// `root` of member `flox`). A path that leads nowhere (missing member, a non-object on the way) is absent.
// Absent, null, object and array values, and a null or discarded document, always give the default.
// These readers never throw for bad data; only a failed allocation can escape.
//
// Link note: libjsonfield does not link libbaseutil; it uses common::_str::toLower, _stoi and _stod from
// the host process. Anything that links jsonfield must also link baseutil (or compile its sources in).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace common {
namespace _js {

// String as is (also ""); a number as its integer text when it is a whole number within int ("12"), else
// printed as "%f" ("12.500000", "5000000000.000000"); anything else the default.
std::string _json_str_value(const nlohmann::json& obj, const std::string& path, const std::string& def);

// A number truncated toward zero (7.9 -> 7, -7.9 -> -7; a number outside int gives the default); a string
// parsed by common::_str::_stoi in base 10 (" 42abc" -> 42; any failure gives the default); else default.
int _json_int_value(const nlohmann::json& obj, const std::string& path, int def);

// A number as is; a string parsed by common::_str::_stod ("1.5e3" -> 1500; failure gives the default);
// else the default.
double _json_dbl_value(const nlohmann::json& obj, const std::string& path, double def);

// A boolean as is; a number truncated to int: 1 true, 0 false, else the default; a string, lower-cased:
// beginning with "true", "y" or "t", or exactly "1", is true; beginning with "false", "n" or "f", or
// exactly "0", is false; else the default ("10", " true" and "" give the default).
bool _json_bool_value(const nlohmann::json& obj, const std::string& path, bool def);

}  // namespace _js
}  // namespace common
