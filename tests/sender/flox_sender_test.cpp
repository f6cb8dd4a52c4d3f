// The outbound HTTP sender against the local fake provider: what goes on the wire, what comes back, and the
// failure objects.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/zarnik/floxSender.h"
#include "fake_provider.h"
#include "support/log_capture.h"
#include "support/loopback.h"

using fake_provider::recorded_request;
using fake_provider::reply;
using fake_provider::server;
using floxen::sender::FloxSender;
using nlohmann::json;

namespace {

reply answer(int status, std::string body) {
    reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// A URL on a port of 127.0.0.1 where nothing listens, while the object lives.
struct closed_port_url {
    ztest::closed_port port;
    std::string url = "http://127.0.0.1:" + std::to_string(port.port) + "/cb";
};

std::string error_object(int curlerr, const char* msg) {
    return json{{"curlerr", curlerr}, {"errInfo", curl_easy_strerror(static_cast<CURLcode>(curlerr))}, {"msg", msg}}
        .dump();
}

using ztest::log_capture;

TEST(FloxSender, PostJsonPostsCompactJsonWithBothHeaders) {
    server peer;
    peer.on("/cb/order", answer(201, R"({"ok":true})"));
    FloxSender sender;
    std::string out = "previous";
    const json params = {{"url", peer.url("/cb/order")},
                         {"args", "id=7&x=y%20z"},
                         {"data", {{"b", {1, 2}}, {"a", "ы"}}}};
    EXPECT_EQ(sender.post_json(params, out), 201);
    EXPECT_EQ(out, R"({"ok":true})");

    ASSERT_EQ(peer.request_count(), 1u);
    const recorded_request r = peer.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/cb/order");
    EXPECT_EQ(r.query, "id=7&x=y%20z");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-language"), "ru");
    EXPECT_EQ(r.body, R"({"a":"ы","b":[1,2]})");
}

TEST(FloxSender, SendRequestPostsJsonWithQueryOrArgsAsForm) {
    struct Case {
        const char* name;
        json body;
        std::string args;
        std::string query, content_type, posted;
    } cases[] = {
        {"json body", {{"x", 1}}, "a=1&b=2", "a=1&b=2", "application/json", R"({"x":1})"},
        {"json body, no args", {{"x", 1}}, "", "", "application/json", R"({"x":1})"},
        {"null body: form", nullptr, "a=1&b=2", "", "application/x-www-form-urlencoded", "a=1&b=2"},
        {"null body, no args", nullptr, "", "", "application/x-www-form-urlencoded", ""},
    };
    for (const Case& c : cases) {
        server peer;
        peer.set_default(answer(200, ""));
        FloxSender sender;
        std::string out = "previous";
        EXPECT_EQ(sender.send_request(peer.url("/api/send"), json{{"send_timeout", 5}}, c.args, c.body, out), 200)
            << c.name;
        EXPECT_EQ(out, "") << c.name << ": out takes the response also when it is empty";
        ASSERT_EQ(peer.request_count(), 1u) << c.name;
        const recorded_request r = peer.requests()[0];
        EXPECT_EQ(r.method, "POST") << c.name;
        EXPECT_EQ(r.path, "/api/send") << c.name;
        EXPECT_EQ(r.query, c.query) << c.name;
        EXPECT_EQ(r.header("Content-Type"), c.content_type) << c.name;
        EXPECT_EQ(r.header("Content-language"), "ru") << c.name;
        EXPECT_EQ(r.body, c.posted) << c.name;
    }
}

TEST(FloxSender, PostSimpleGetsOrPostsForm) {
    struct Case {
        const char* name;
        json args;  // null: no "args" member
        std::string method, body;
    } cases[] = {
        {"no args", nullptr, "GET", ""},
        {"empty args", "", "GET", ""},
        {"args not a string", 5, "GET", ""},
        {"form args", "orderId=1&status=ok", "POST", "orderId=1&status=ok"},
    };
    for (const Case& c : cases) {
        server peer;
        peer.set_default(answer(200, "pong"));
        FloxSender sender;
        json params = {{"url", peer.url("/ping")}};
        if (!c.args.is_null()) params["args"] = c.args;
        std::string out;
        EXPECT_EQ(sender.post_simple(params, out), 200) << c.name;
        EXPECT_EQ(out, "pong") << c.name;
        ASSERT_EQ(peer.request_count(), 1u) << c.name;
        const recorded_request r = peer.requests()[0];
        EXPECT_EQ(r.method, c.method) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_EQ(r.header("Content-language"), "ru") << c.name;
        EXPECT_NE(r.header("Content-Type"), "application/json") << c.name;
    }
}

TEST(FloxSender, PeerStatusIsTheResultAndTheBodyTheOutput) {
    struct Case {
        int status;
        std::string body;
        std::string post_json_out;  // post_json keeps out when the response is empty
    } cases[] = {
        {404, "not found", "not found"},
        {500, R"({"err":1})", R"({"err":1})"},
        {204, "", "previous"},
    };
    for (const Case& c : cases) {
        server peer;
        peer.set_default(answer(c.status, c.body));
        FloxSender sender;
        std::string out = "previous";
        EXPECT_EQ(sender.post_json({{"url", peer.url("/x")}, {"data", {{"a", 1}}}}, out), c.status);
        EXPECT_EQ(out, c.post_json_out) << c.status;
        out = "previous";
        EXPECT_EQ(sender.post_simple({{"url", peer.url("/x")}}, out), c.status);
        EXPECT_EQ(out, c.body) << c.status;
    }
}

TEST(FloxSender, FailuresGiveTheStatusAndTheErrorObject) {
    FloxSender sender;
    const closed_port_url dead_port;
    const std::string dead = dead_port.url;
    server dropping;
    reply drop;
    drop.drop = true;
    dropping.set_default(drop);
    struct Case {
        const char* name;
        std::function<long(std::string&)> call;
        long status;
        std::string out;
    } cases[] = {
        {"post_json without params", [&](std::string& o) { return sender.post_json(nullptr, o); }, 400,
         error_object(2, "Не заданы параметры запроса")},
        {"post_json without url", [&](std::string& o) { return sender.post_json({{"data", {{"a", 1}}}}, o); }, 503,
         error_object(2, "Не задан базовый URL сервиса")},
        {"post_json without data", [&](std::string& o) { return sender.post_json({{"url", dead}}, o); }, 400,
         error_object(2, "Отсутствуют POST-данные")},
        {"post_json with null data",
         [&](std::string& o) { return sender.post_json({{"url", dead}, {"data", nullptr}}, o); }, 400,
         error_object(2, "Отсутствуют POST-данные")},
        {"post_simple without params", [&](std::string& o) { return sender.post_simple(nullptr, o); }, 502,
         error_object(2, "Не заданы параметры запроса")},
        {"post_simple with empty url", [&](std::string& o) { return sender.post_simple({{"url", ""}}, o); }, 503,
         error_object(2, "Не задан базовый URL сервиса")},
        {"send_request with empty url",
         [&](std::string& o) { return sender.send_request("", nullptr, "a=1", {{"a", 1}}, o); }, 503,
         error_object(2, "Не задан базовый URL сервиса")},
        {"nothing listens", [&](std::string& o) { return sender.post_json({{"url", dead}, {"data", 1}}, o); }, 502,
         error_object(CURLE_COULDNT_CONNECT, "Ошибка отправки запроса")},
        {"nothing listens (form)", [&](std::string& o) { return sender.send_request(dead, nullptr, "a=1", nullptr, o); },
         502, error_object(CURLE_COULDNT_CONNECT, "Ошибка отправки запроса")},
        {"peer hangs up", [&](std::string& o) { return sender.post_simple({{"url", dropping.url("/x")}}, o); }, 502,
         error_object(CURLE_GOT_NOTHING, "Ошибка отправки запроса")},
    };
    for (const Case& c : cases) {
        std::string out = "previous";
        EXPECT_EQ(c.call(out), c.status) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }
}

TEST(FloxSender, SlowPeerEndsInTimeOutError28) {
    server peer;
    reply slow = answer(200, "late");
    slow.delay = std::chrono::seconds(5);
    peer.set_default(slow);
    FloxSender sender;
    std::string out;
    EXPECT_EQ(sender.post_json({{"url", peer.url("/slow")}, {"data", {{"a", 1}}}, {"send_timeout", 1}}, out), 502);
    EXPECT_EQ(out, error_object(CURLE_OPERATION_TIMEDOUT, "Ошибка отправки запроса"));
}

TEST(FloxSender, FollowsRedirects) {
    struct Case {
        int code;
        bool json_post;
        std::string second_method, second_body;
    } cases[] = {
        {302, false, "GET", ""},
        {301, true, "GET", ""},  // libcurl turns a POST into a GET after 301/302, as browsers do
        {307, true, "POST", R"({"a":1})"},
        {308, true, "POST", R"({"a":1})"},
    };
    for (const Case& c : cases) {
        server peer;
        peer.on("/old", reply::redirect(c.code, peer.url("/new")));
        peer.on("/new", answer(200, "moved"));
        FloxSender sender;
        std::string out;
        const long status = c.json_post ? sender.post_json({{"url", peer.url("/old")}, {"data", {{"a", 1}}}}, out)
                                        : sender.post_simple({{"url", peer.url("/old")}}, out);
        EXPECT_EQ(status, 200) << c.code << " " << out;
        EXPECT_EQ(out, "moved") << c.code;
        ASSERT_EQ(peer.request_count(), 2u) << c.code;
        EXPECT_EQ(peer.requests()[1].path, "/new") << c.code;
        EXPECT_EQ(peer.requests()[1].method, c.second_method) << c.code;
        EXPECT_EQ(peer.requests()[1].body, c.second_body) << c.code;
    }
}

TEST(FloxSender, RedirectLoopStopsAfterTenHops) {
    server peer;
    peer.on("/loop", reply::redirect(302, peer.url("/loop")));
    FloxSender sender;
    std::string out;
    EXPECT_EQ(sender.post_simple({{"url", peer.url("/loop")}}, out), 502);
    EXPECT_EQ(out, error_object(CURLE_TOO_MANY_REDIRECTS, "Ошибка отправки запроса"));
    EXPECT_EQ(peer.request_count(), 11u);
}

size_t ignore_body(char*, size_t size, size_t count, void*) { return size * count; }

TEST(FloxSender, HttpsPeerWithAnUntrustedCertificateIsRefused) {
    server peer(server::scheme::https);
    peer.set_default(answer(200, "secret-reply"));
    FloxSender sender;
    std::string out;
    EXPECT_EQ(sender.post_json({{"url", peer.url("/cb")}, {"data", {{"a", 1}}}}, out), 502);
    EXPECT_EQ(out, error_object(CURLE_PEER_FAILED_VERIFICATION, "Ошибка отправки запроса"));
    EXPECT_EQ(peer.request_count(), 0u) << "nothing may be sent to an unverified peer";

    // The same peer is served when its certificate is trusted: the refusal above is the verification's.
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    const std::string pem = peer.certificate_pem();
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    const std::string url = peer.url("/trusted");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ignore_body);
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    curl_easy_cleanup(h);
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST(FloxSender, DebugLineMasksCredentialsButTheRequestCarriesThem) {
    log_capture log;
    server peer;
    FloxSender sender;
    std::string out;
    const json data = {{"apikey", "AK-1"},
                       {"order", {{"token", "TK-2"}, {"list", {{{"cbAuthToken", "CB-3"}}}}}},
                       {"peerkey", "PK-4"},
                       {"note", "visible"}};
    ASSERT_EQ(sender.post_json({{"url", peer.url("/cb?apikey=QA-5&key=QK-6&id=9")}, {"data", data}}, out), 200);
    ASSERT_EQ(sender.post_simple({{"url", peer.url("/form")}, {"args", "nodekey=NK-7&id=9"}}, out), 200);

    std::vector<std::string> sends;
    for (const auto& line : log.lines()) {
        for (const char* secret : {"AK-1", "TK-2", "CB-3", "PK-4", "QA-5", "QK-6", "NK-7"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        if (line.find("Отправка запроса endpoint=") != std::string::npos) sends.push_back(line);
    }
    ASSERT_EQ(sends.size(), 2u);
    const std::string sent_body = data.dump();
    EXPECT_NE(sends[0].find("/cb?apikey=***&key=***&id=9 postdata="), std::string::npos) << sends[0];
    EXPECT_NE(sends[0].find("\"note\":\"visible\""), std::string::npos) << sends[0];
    EXPECT_NE(sends[0].find(" length=" + std::to_string(sent_body.size())), std::string::npos) << sends[0];
    EXPECT_NE(sends[1].find("postdata=nodekey=***&id=9"), std::string::npos) << sends[1];

    const auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].query_param("apikey"), "QA-5");
    EXPECT_EQ(reqs[0].body, sent_body);
    EXPECT_EQ(reqs[1].form_param("nodekey"), "NK-7");
}

TEST(FloxSender, LargeBodyArrivesWholeAndCallsRunInParallel) {
    server peer;
    peer.set_handler([](const recorded_request& r) { return answer(200, std::to_string(r.body.size())); });
    FloxSender sender;

    json big = {{"blob", std::string(3 * 1024 * 1024, 'z')}};
    std::string out;
    EXPECT_EQ(sender.post_json({{"url", peer.url("/big")}, {"data", big}}, out), 200);
    EXPECT_EQ(out, std::to_string(big.dump().size()));

    std::vector<std::thread> threads;
    std::vector<long> statuses(8, 0);
    for (size_t i = 0; i < statuses.size(); ++i) {
        threads.emplace_back([&, i] {
            std::string o;
            statuses[i] = sender.post_json({{"url", peer.url("/p")}, {"data", {{"i", i}}}}, o);
        });
    }
    for (auto& t : threads) t.join();
    for (long s : statuses) EXPECT_EQ(s, 200);
    EXPECT_EQ(peer.request_count(), 1u + statuses.size());
}

}  // namespace
