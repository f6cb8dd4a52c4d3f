// Masking of credentials in logged URLs and bodies.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/zarnik/secretMask.h"

using floxen::sender::maskBody;
using floxen::sender::maskJson;
using floxen::sender::maskUrl;
using nlohmann::json;

namespace {

TEST(SecretMask, MaskUrlHidesApikeyAndKeyValues) {
    struct Case {
        const char* url;
        const char* expected;
    } cases[] = {
        {"https://p.example/cb", "https://p.example/cb"},
        {"https://p.example/cb?apikey=A1,P2,N3&id=7", "https://p.example/cb?apikey=***&id=7"},
        {"https://p.example/cb?id=7&key=S3cr3t", "https://p.example/cb?id=7&key=***"},
        {"https://p.example/cb?ApiKey=A1&KEY=k#top", "https://p.example/cb?ApiKey=***&KEY=***#top"},
        {"https://p.example/cb?api%6Bey=A1", "https://p.example/cb?api%6Bey=***"},
        {"https://p.example/cb?monkey=1&keys=2&key", "https://p.example/cb?monkey=1&keys=2&key"},
        {"https://p.example/cb?key=&x=1", "https://p.example/cb?key=***&x=1"},
        {"https://user:pa55@p.example:8443/cb?x=1", "https://user:***@p.example:8443/cb?x=1"},
        {"https://user@p.example/cb", "https://user@p.example/cb"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(maskUrl(c.url), c.expected) << c.url;
}

TEST(SecretMask, MaskJsonHidesSecretMembersAtAnyDepth) {
    const json in = json::parse(R"({
        "apikey": "A", "proxykey": "P", "nodekey": "N", "nodeapikey": "NA", "peerkey": 12,
        "order": {"id": "o-1", "token": {"v": "T"}, "list": [{"cbAuthToken": "C"}, {"Token": "T2"}]},
        "key": "not a credential member", "amount": 100
    })");
    const json expected = json::parse(R"({
        "apikey": "***", "proxykey": "***", "nodekey": "***", "nodeapikey": "***", "peerkey": "***",
        "order": {"id": "o-1", "token": "***", "list": [{"cbAuthToken": "***"}, {"Token": "***"}]},
        "key": "not a credential member", "amount": 100
    })");
    EXPECT_EQ(maskJson(in), expected);
    EXPECT_EQ(in["apikey"], "A") << "the argument is not changed";
}

TEST(SecretMask, MaskBodyTakesJsonOrFormText) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    } cases[] = {
        {"json", R"({"b":1,"token":"T","a":{"peerkey":"P"}})", R"({"a":{"peerkey":"***"},"b":1,"token":"***"})"},
        {"json array", R"([{"nodekey":"N"},2])", R"([{"nodekey":"***"},2])"},
        {"form", "id=5&apikey=A,B&token=T&key=K&x=", "id=5&apikey=***&token=***&key=***&x="},
        {"cut-off json", R"({"id":5,"token" : "T-abc","apikey":123,"cbAuthToken":"unterminated)",
         R"({"id":5,"token" : "***","apikey":"***","cbAuthToken":"***")"},
        {"form with quoted values", R"(apikey=K&msg="a:b")", R"(apikey=***&msg="a:b")"},
        {"plain text", "nothing secret", "nothing secret"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(maskBody(c.body), c.expected) << c.name;
}

TEST(SecretMask, MaskBodySurvivesAbsurdNesting) {
    std::string deep(200000, '[');
    deep += R"({"token":"T"})";
    deep += std::string(200000, ']');
    const std::string masked = maskBody(deep);
    EXPECT_EQ(masked.find("\"T\""), std::string::npos);
    EXPECT_NE(masked.find(R"("token":"***")"), std::string::npos);
}

}  // namespace
