#include "flox-azs-server/plugins/shared/credentials.h"

#include <vector>

#include "common/except/Exception.h"
#include "common/json/_utils.h"
#include "common/util/_str.h"

namespace floxen {
namespace plug {
namespace shell {

const char* const kKeyMismatchText = "Ошибка авторизации AЗС";

namespace {

using common::except::ExceptionHTTP;

const credential_rules kRules[] = {
    // order
    {"Ошибка обработки принятых данных заказа", "Отсутствуют данные в заказе", nullptr, "",
     "Номер заказа для авторизации не указан", "Неверно указана платежная система для авторизации"},
    // order_fueling
    {"Ошибка обработки принятых данных заказа", "Отсутствуют данные заказа",
     "Ошибка подключения к АЗС (не прошла проверка авторизации)", "", "Номер заказа для авторизации не указан",
     "Неверно указана платежная система в заказе"},
    // callback_auth
    {"Ошибка обработки принятых данных запроса", "Отсутствуют данные запроса авторизации", nullptr,
     "Ошибка подключения к АЗС (не прошла проверка авторизации)", "Номер заказа для авторизации не указан",
     "Неверно указана платежная система для авторизации"},
    // callback_push
    {"Ошибка обработки принятых данных запроса", "Отсутствуют данные запроса на получение конфигурации", nullptr,
     nullptr, nullptr, "Неверно указана платежная система для авторизации"},
    // station
    {"Ошибка обработки принятых данных запроса", "Отсутствуют данные запроса на получение конфигурации", nullptr,
     nullptr, nullptr, "Неверно указана платежная система для авторизации"},
};

}  // namespace

bool key_matches(const std::string& presented, const std::string& expected) {
    return !presented.empty() && !expected.empty() && presented == expected;
}

credential_set split_apikey(const std::string& query_apikey) {
    credential_set c;
    if (query_apikey.empty()) {
        return c;
    }
    const std::vector<std::string> parts = common::_str::split(query_apikey, ',');
    std::string* slots[] = {&c.apikey, &c.proxykey, &c.nodekey, &c.nodeapikey};
    for (std::size_t i = 0; i < 4 && i < parts.size(); ++i) {
        *slots[i] = parts[i];
    }
    return c;
}

void take_body_credentials(credential_set& c, const nlohmann::json& body) {
    using common::_js::_json_str_value;
    c.appName = _json_str_value(body, "appName", "");
    c.apikey = _json_str_value(body, "apikey", c.apikey);
    c.proxykey = _json_str_value(body, "proxykey", c.proxykey);
    c.nodekey = _json_str_value(body, "nodekey", c.nodekey);
    c.nodeapikey = _json_str_value(body, "nodeapikey", c.nodeapikey);
}

const credential_rules& reference_rules(endpoint e) { return kRules[static_cast<int>(e)]; }

credential_set check_credentials(const credential_rules& rules, const std::string& query_apikey,
                                 const nlohmann::json& body, const expected_keys& expected) {
    if (rules.query_apikey_empty_text != nullptr && query_apikey.empty()) {
        throw ExceptionHTTP(rules.query_apikey_empty_text, 407);
    }
    credential_set c = split_apikey(query_apikey);
    take_body_credentials(c, body);
    if (rules.apikey_empty_text != nullptr && c.apikey.empty()) {
        throw ExceptionHTTP(rules.apikey_empty_text, 407);
    }
    if (rules.id_empty_text != nullptr && common::_js::_json_str_value(body, "id", "").empty()) {
        throw ExceptionHTTP(rules.id_empty_text, 400);
    }
    if (c.appName.empty() || c.appName != expected.apiName) {
        throw ExceptionHTTP(rules.appname_text, 407);
    }
    if (!key_matches(c.nodeapikey, expected.key) || !key_matches(c.nodekey, expected.nodeKey) ||
        !key_matches(c.proxykey, expected.proxykey)) {
        throw ExceptionHTTP(kKeyMismatchText, 407);
    }
    return c;
}

void check_ping_credentials(const std::string& apikey, const std::string& proxykey, const std::string& nodeKey) {
    if (apikey.empty()) {
        throw ExceptionHTTP("Ошибка авторизации", 407);
    }
    const credential_set c = split_apikey(apikey);
    if (!key_matches(c.proxykey, proxykey)) {
        throw ExceptionHTTP("Ошибка авторизации (proxy key)", 407);
    }
    if (!key_matches(c.nodekey, nodeKey)) {
        throw ExceptionHTTP("Ошибка авторизации (azs key)", 407);
    }
}

void check_ping_credentials(const std::string& apikey, const std::string& proxykey, const std::string& nodeKey,
                            const std::string& key) {
    check_ping_credentials(apikey, proxykey, nodeKey);
    if (!key_matches(split_apikey(apikey).nodeapikey, key)) {
        throw ExceptionHTTP("Ошибка авторизации (azs api key)", 407);
    }
}

void check_status_credentials(const std::string& apikey, const std::string& proxykey, const std::string& nodeKey,
                              const std::string& key) {
    if (split_apikey(apikey).apikey.empty()) {
        throw ExceptionHTTP("Ошибка авторизации", 407);
    }
    check_ping_credentials(apikey, proxykey, nodeKey, key);
}

}  // namespace shell
}  // namespace plug
}  // namespace floxen
