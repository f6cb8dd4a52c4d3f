// The credentials a provider presents with every request of a payment plugin's API and the shared check of
// them: the query parameter "apikey" (apikey,proxykey,nodekey,nodeapikey), the same-named members of the JSON
// body with appName, and the comparisons with the plugin's API name, its key and proxykey settings and the
// station's node key. What differs between endpoints (texts, early checks) is a credential_rules row.
// Pure functions, safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace floxen {
namespace plug {
namespace shell {

struct credential_set {
    std::string appName;
    std::string apikey;
    std::string proxykey;
    std::string nodekey;
    std::string nodeapikey;
};

// True when a presented key equals the expected one. An empty expected value never matches: a plugin or
// station without that key refuses every request.
bool key_matches(const std::string& presented, const std::string& expected);

// The query list cut at "," by position: apikey, proxykey, nodekey, nodeapikey; missing pieces are empty,
// pieces after the fourth are ignored, nothing is trimmed. appName stays empty.
credential_set split_apikey(const std::string& query_apikey);

// Replaces each key of `c` by the body member of the same name when the member gives a text (a present
// empty text too; a number gives its decimal text); appName comes from the body only.
void take_body_credentials(credential_set& c, const nlohmann::json& body);

// What one endpoint refuses with. A null text pointer means the endpoint makes no such check.
struct credential_rules {
    const char* parse_text;               // 500: body not valid JSON
    const char* missing_text;             // 412: no body, or the body null
    const char* query_apikey_empty_text;  // 407 before the split: the query parameter apikey is empty
    const char* apikey_empty_text;        // 407: apikey (query or body) is empty
    const char* id_empty_text;            // 400: body member "id" is empty
    const char* appname_text;             // 407: appName empty or not the API name
};

// The reference plugin's endpoints and their rows.
enum class endpoint { order, order_fueling, callback_auth, callback_push, station };
const credential_rules& reference_rules(endpoint e);

// "Ошибка авторизации AЗС" (the first letter of АЗС is a Latin A): the refusal of every key mismatch.
extern const char* const kKeyMismatchText;

// What the presented keys must equal. An empty expected value is never matched.
struct expected_keys {
    std::string apiName;   // the plugin's API name
    std::string key;       // the plugin's key setting (nodeapikey)
    std::string nodeKey;   // the station's node key (nodekey)
    std::string proxykey;  // the plugin's proxykey setting (proxykey)
};

// The whole check after the body was read: the query split, the body members, the endpoint's early checks,
// then appName, nodeapikey, nodekey and proxykey, each compared whole and case-sensitively. Returns the
// credentials; throws common::except::ExceptionHTTP with the status and text of the first failed check.
credential_set check_credentials(const credential_rules& rules, const std::string& query_apikey,
                                 const nlohmann::json& body, const expected_keys& expected);

// The reduced check of a station snapshot (/ping): apikey text empty 407 "Ошибка авторизации"; proxykey
// piece empty or not `proxykey` 407 "Ошибка авторизации (proxy key)"; nodekey piece empty or not `nodeKey`
// 407 "Ошибка авторизации (azs key)". The first and fourth pieces play no part.
void check_ping_credentials(const std::string& apikey, const std::string& proxykey, const std::string& nodeKey);
// The same, then the nodeapikey piece empty or not `key` 407 "Ошибка авторизации (azs api key)".
void check_ping_credentials(const std::string& apikey, const std::string& proxykey, const std::string& nodeKey,
                            const std::string& key);

// The check of a dispenser status request: the snapshot's check with two more refusals, an empty first piece
// (407 "Ошибка авторизации", before the proxy key) and a fourth piece empty or not `key` (407 "Ошибка
// авторизации (azs api key)", after the node key).
void check_status_credentials(const std::string& apikey, const std::string& proxykey, const std::string& nodeKey,
                              const std::string& key);

}  // namespace shell
}  // namespace plug
}  // namespace floxen
