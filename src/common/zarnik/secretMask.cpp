#include "common/zarnik/secretMask.h"

#include <cctype>
#include <string>
#include <vector>

#include "common/json/_parse.h"

namespace floxen {
namespace sender {

namespace {

const char* const kMask = "***";

bool iequals(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

bool is_json_secret(const std::string& name) {
    static const char* const names[] = {"apikey", "proxykey", "nodekey", "nodeapikey",
                                        "peerkey", "token", "cbAuthToken"};
    for (const char* n : names) {
        if (iequals(name, n)) return true;
    }
    return false;
}

bool is_query_secret(const std::string& name) { return iequals(name, "apikey") || iequals(name, "key"); }

bool is_form_secret(const std::string& name) { return is_query_secret(name) || is_json_secret(name); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A parameter name as the receiving server reads it ("api%6Bey" and "api+key" are decoded).
std::string decode_name(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else if (text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// name=value pairs separated by '&': the values of secret names become "***".
template <typename IsSecret>
std::string mask_pairs(const std::string& text, IsSecret is_secret) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && is_secret(decode_name(pair.substr(0, eq)))) {
            out += pair.substr(0, eq + 1);
            out += kMask;
        } else {
            out += pair;
        }
        if (end == text.size()) break;
        out.push_back('&');
        start = end + 1;
    }
    return out;
}

// For a text that looks like JSON but does not parse (cut short, say): "name" : value pairs of secret names
// get "***" for the value, found by scanning rather than parsing.
std::string mask_broken_json(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out.push_back(text[i++]);
            continue;
        }
        // A quoted string: copy it whole, then see whether it is a secret member's name.
        size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
        const size_t close = j < text.size() ? j : text.size() - 1;
        const std::string name = text.substr(i + 1, close > i ? close - i - 1 : 0);
        out.append(text, i, close - i + 1);
        i = close + 1;
        size_t k = i;
        while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
        if (k >= text.size() || text[k] != ':' || !is_json_secret(name)) continue;
        ++k;
        while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
        out.append(text, i, k - i);
        // Skip the value: a string to its closing quote, anything else to the next , } or ].
        if (k < text.size() && text[k] == '"') {
            size_t v = k + 1;
            while (v < text.size() && text[v] != '"') v += (text[v] == '\\') ? 2 : 1;
            k = v < text.size() ? v + 1 : text.size();
            out += "\"***\"";
        } else {
            while (k < text.size() && text[k] != ',' && text[k] != '}' && text[k] != ']') ++k;
            out += "\"***\"";
        }
        i = k;
    }
    return out;
}

// Iterative, so a deeply nested document from a peer cannot exhaust the stack.
void mask_in_place(nlohmann::json& root) {
    std::vector<nlohmann::json*> pending{&root};
    while (!pending.empty()) {
        nlohmann::json* value = pending.back();
        pending.pop_back();
        if (value->is_object()) {
            for (auto it = value->begin(); it != value->end(); ++it) {
                if (is_json_secret(it.key())) {
                    it.value() = kMask;
                } else if (it.value().is_structured()) {
                    pending.push_back(&it.value());
                }
            }
        } else if (value->is_array()) {
            for (auto& item : *value) {
                if (item.is_structured()) pending.push_back(&item);
            }
        }
    }
}

// Deepest bracket nesting outside strings. Copying and printing a JSON document recurse once per level, so a
// peer's absurdly nested text is masked by scanning instead.
constexpr size_t kMaxParsedDepth = 256;

}  // namespace

std::string maskUrl(const std::string& url) {
    std::string head = url;
    std::string fragment;
    const size_t hash = head.find('#');
    if (hash != std::string::npos) {
        fragment = head.substr(hash);
        head.resize(hash);
    }
    std::string query;
    bool has_query = false;
    const size_t q = head.find('?');
    if (q != std::string::npos) {
        query = head.substr(q + 1);
        head.resize(q);
        has_query = true;
    }

    // user:password@ in the authority.
    const size_t scheme = head.find("://");
    if (scheme != std::string::npos) {
        const size_t auth_begin = scheme + 3;
        size_t auth_end = head.find('/', auth_begin);
        if (auth_end == std::string::npos) auth_end = head.size();
        const size_t at = head.rfind('@', auth_end);
        if (at != std::string::npos && at >= auth_begin) {
            const size_t colon = head.find(':', auth_begin);
            if (colon != std::string::npos && colon < at) head.replace(colon + 1, at - colon - 1, kMask);
        }
    }

    std::string out = head;
    if (has_query) {
        out.push_back('?');
        out += mask_pairs(query, is_query_secret);
    }
    out += fragment;
    return out;
}

nlohmann::json maskJson(const nlohmann::json& value) {
    nlohmann::json copy = value;
    mask_in_place(copy);
    return copy;
}

std::string maskBody(const std::string& body) {
    size_t first = 0;
    while (first < body.size() && std::isspace(static_cast<unsigned char>(body[first]))) ++first;
    if (first == body.size()) return body;
    if (body[first] == '{' || body[first] == '[') {
        nlohmann::json parsed = common::_js::parse_json_bounded(body, kMaxParsedDepth);
        if (!parsed.is_discarded()) {
            return maskJson(parsed).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        return mask_broken_json(body);
    }
    if (body.find('"') != std::string::npos && body.find(':') != std::string::npos) {
        // Could be JSON text cut off in front, or a form with quoted values: mask it as both.
        return mask_pairs(mask_broken_json(body), is_form_secret);
    }
    return mask_pairs(body, is_form_secret);
}

}  // namespace sender
}  // namespace floxen
