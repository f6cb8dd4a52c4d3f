// The plugin shell and the PROIL plugin's pure parts: the settings table, the information page and routes,
// the log-module rule and rate limiter, the credential table of every endpoint, the body log, the URL and
// volume texts, the station documents, the vocabularies, the post-payment UUID and the order records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/json/_parse.h"
#include "common/except/Exception.h"
#include "flox-azs-server/plugins/shared/bodyReader.h"
#include "flox-azs-server/plugins/shared/logMask.h"
#include "flox-azs-server/plugins/shared/credentials.h"
#include "flox-azs-server/plugins/shared/orderIntake.h"
#include "flox-azs-server/plugins/shared/pluginBase.h"
#include "flox-azs-server/plugins/shared/providerTransport.h"
#include "flox-azs-server/plugins/shared/stationDocs.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/_genUUID.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/_states.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/order.h"
#include "flox-azs-server/plugins/zarnik-flox-proil/ping.h"
#include "flox-azs-server/station.h"
#include "stand.h"
#include "support/shm_key.h"

namespace {

using floxen::plug::shell::plugin_settings;
using nlohmann::json;
using namespace floxen::plug::proil;
namespace shell = floxen::plug::shell;

// Reads one parsed file under the root name PROIL into fresh settings, so no case sees another's
// values. postpay_allow is set before the read so that the rows can tell a value the file leaves
// alone (true in "no file") from one it overrides (false in "digits as text").
plugin_settings read(const json& file) {
    plugin_settings s;
    s.postpay_allow = true;  // the server's flag in these cases
    shell::read_settings(file, "PROIL", shell::all_setting_keys(), s);
    return s;
}

// ---- Settings --------------------------------------------------------------------------------------------

TEST(ProilSettings, DefaultsFallbacksAndFixUps) {
    // Each row carries its own check instead of expected values, because a case looks only at the
    // fields its file touches or makes others follow.
    struct row {
        const char* name;
        json file;
        std::function<void(const plugin_settings&)> check;
    };
    const std::vector<row> rows = {
        {"no file", json(),
         [](const plugin_settings& s) {
             EXPECT_TRUE(s.postpay_allow);
             EXPECT_TRUE(s.send_notificattions);
             EXPECT_EQ(s.notify_send_interval, 5);
             EXPECT_EQ(s.send_msg_timeout, 5);
             EXPECT_EQ(s.send_complete_timeout, 10);
             EXPECT_EQ(s.send_vol_timeout, 3);
             EXPECT_EQ(s.ip_protocol, 4);
             EXPECT_EQ(s.key, "");
             EXPECT_EQ(s.proxykey, "");
             EXPECT_EQ(s.baseurl, "");
             EXPECT_DOUBLE_EQ(s.ctl_underfill_order, -1);
             EXPECT_DOUBLE_EQ(s.ctl_overfill_lock, 0.5);
             EXPECT_FALSE(s.ctl_prncheck_manual);
         }},
        {"interval 0", {{"PROIL", {{"notify_send_interval", 0}}}},
         [](const plugin_settings& s) {
             // An interval of 0 turns the notifications off even though the file never sets the
             // flag. send_msg_timeout follows the interval, so it drops from its default of 5 to
             // 0.
             EXPECT_FALSE(s.send_notificattions);
             EXPECT_EQ(s.notify_send_interval, 0);
             EXPECT_EQ(s.send_msg_timeout, 0);
         }},
        {"notifications off", {{"PROIL", {{"send_notificattions", false}, {"notify_send_interval", 7}}}},
         [](const plugin_settings& s) {
             // The order of the fix-ups matters here: send_msg_timeout takes the 7 given in the
             // file, and the interval itself becomes 0 because the flag is off. Clearing the
             // interval before the timeout is derived would lose the 7.
             EXPECT_EQ(s.notify_send_interval, 0);
             EXPECT_EQ(s.send_msg_timeout, 7);
         }},
        {"send_timeout 20", {{"PROIL", {{"send_timeout", 20}}}},
         [](const plugin_settings& s) { EXPECT_EQ(s.send_complete_timeout, 20); }},
        {"digits as text", {{"PROIL", {{"send_pause", "15"}, {"key", 205}, {"postpay_allow", false}}}},
         [](const plugin_settings& s) {
             // Numbers and text convert both ways: "15" is read as 15, and the number 205 becomes
             // the text "205". send_cancel_pause is not in the file and takes the value of
             // send_pause.
             EXPECT_EQ(s.send_pause, 15);
             EXPECT_EQ(s.send_cancel_pause, 15);
             EXPECT_EQ(s.key, "205");
             EXPECT_FALSE(s.postpay_allow);
         }},
        {"one t is not read", {{"PROIL", {{"send_notifications", false}}}},
         [](const plugin_settings& s) { EXPECT_TRUE(s.send_notificattions); }},
        {"lower-case root", {{"proil", {{"key", "K"}, {"send_timeout", 3}}}},
         [](const plugin_settings& s) {
             // The root name is matched by case, so the whole object is ignored: the key stays
             // empty and send_timeout keeps 10 instead of the 3 in the file.
             EXPECT_EQ(s.key, "");
             EXPECT_EQ(s.send_timeout, 10);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        r.check(read(r.file));
    }
}

TEST(ProilSettings, PluginAccessorsAndServerFlags) {
    proiltest::stand_options o;
    o.emulator = false;
    // These values reach the plugin through the stand, with zero and negative numbers where a
    // fallback must step in. Compare the accessors below: a send_timeout of 0 is replaced, while
    // an interval of 0 is kept because it means that notifications are off.
    o.plugin_settings = {{"PROIL",
                          {{"send_timeout", 0},
                           {"expire_timeout", -5},
                           {"notify_send_interval", 0},
                           {"baseurl", "http://p"},
                           {"resend_wait", -1}}}};
    proiltest::stand st(o);
    auto& p = st.plugin();
    EXPECT_TRUE(p.postpay_allow());  // follows flox.postpay_allow
    EXPECT_FALSE(p.is_prncheck_manual());
    // The 0 from the file gives way to 10, and send_complete_timeout, which the file does not set,
    // follows the replaced value and not the 0. In the same way the negative expire_timeout
    // becomes 259200.
    EXPECT_EQ(p.send_timeout(), 10);
    EXPECT_EQ(p.send_complete_timeout(), 10);
    EXPECT_EQ(p.expire_timeout(), 259200);
    EXPECT_FALSE(p.notify_enable());
    EXPECT_EQ(p.notify_timer(), 0);
    EXPECT_EQ(p.send_msg_timeout(), 0);
    EXPECT_EQ(p.batch_wait(), 120);
    // The path is appended to baseurl with its own slash, so the setting is written without one at
    // the end.
    EXPECT_EQ(p.get_api_cancel_url(), "http://p/canceled");
    // An unset key must come back as an empty C string, not as a null pointer; EXPECT_STREQ tells
    // the two apart.
    EXPECT_STREQ(p.apiKey(), "");
    EXPECT_EQ(p.peer_key(), "");
    EXPECT_STREQ(p.apiName(), "PROIL");
    EXPECT_EQ(p.apiVersion(), std::make_pair(1, 0));
}

// ---- The stand itself ------------------------------------------------------------------------------------

// The stand's segment goes with it, also when the plugin refuses its settings in the stand's constructor,
// which then has no destructor to run. The factory reads the segment's id through the server's tmp_path
// while the key file is still there.
TEST(ProilStand, LeavesNoSegment) {
    struct row {
        const char* name;
        bool plugin_throws;
    };
    for (const row r : {row{"plugin built", false}, row{"plugin throws", true}}) {
        SCOPED_TRACE(r.name);
        // Stays -1 if the factory never runs or finds no segment. The ASSERT_NE after the two
        // branches then stops the test, since asking whether segment -1 is gone would prove
        // nothing.
        int id = -1;
        proiltest::stand_options o;
        o.emulator = false;
        // The hook runs inside the stand's constructor, when the segment already exists. It
        // captures id and r by reference, which is fine because both outlive the stand built in
        // this pass of the loop.
        o.make_plugin = [&](floxen::floxen_server& srv, floxen::sender::FloxSender& snd,
                            floxen::jobs::FloxJobber& job, web::service& svc,
                            json& settings) -> std::unique_ptr<shell::pluginBase> {
            const std::string keyfile = svc.settings()["tmp_path"].get<std::string>() + "/trkagent.mem";
            // Size 0 and no IPC_CREAT make this a pure lookup: it returns the id of an existing
            // segment or -1 and creates nothing. ftok builds the key from the file itself, so the
            // path must exist at this moment.
            id = shmget(ftok(keyfile.c_str(), zarnik::data::kShmProjectId), 0, 0);
            if (r.plugin_throws) throw std::runtime_error("refused");
            return proiltest::factory_of<zarnikProilPay>()(srv, snd, job, svc, settings);
        };
        if (r.plugin_throws) {
            // The braces are needed. Written as a statement with parentheses, stand(o) would
            // declare a new default-built variable called o, and the options with the throwing
            // factory would not be used.
            EXPECT_THROW(proiltest::stand{o}, std::runtime_error);
        } else {
            // The stand lives only to the end of this branch, so its destructor has run before the
            // segment is looked up below.
            proiltest::stand st(o);
        }
        ASSERT_NE(id, -1);
        EXPECT_TRUE(ztest::segment_gone(id));
    }
}

// ---- Information page, routes, log module, rate limiter ---------------------------------------------------

TEST(ProilShell, InformationPageAndRoutes) {
    proiltest::stand_options o;
    o.emulator = false;
    proiltest::stand st(o);
    const std::string page =
        "<html>\n<body>\n<div>\n<p> Плагин : PROIL Версия : 1.0</p>\n<p> Описание : Платежи PROIL (СИТИДРАЙВ)</p>\n"
        "</div>\n</body>\n</html>\n";
    // A body of "*" means that the text is not compared, only the status. An empty string is a
    // real expectation: the reply must have no body.
    struct row {
        const char* method;
        const char* target;
        int status;
        std::string body;
    };
    // The query string plays no part in choosing the route: "/ping/l3?x=1" is still answered with
    // 200. The path has to match in full, so "/ping/" and "/station/other" give 404, while the
    // known paths "/station" and "/callback" give 412 when called without credentials.
    const std::vector<row> rows = {
        {"GET", "/", 200, page},          {"POST", "/?apikey=x", 200, page}, {"GET", "/ping/l3?x=1", 200, ""},
        {"GET", "/ping/", 404, "*"},      {"GET", "/station", 412, ""},       {"POST", "/callback", 412, ""},
        {"GET", "/station/other", 404, "*"}, {"GET", "/elsewhere", 404, "*"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.target);
        proiltest::answer a = st.call(r.method, r.target);
        EXPECT_EQ(a.status, r.status);
        if (r.body != "*") {
            EXPECT_EQ(a.body, r.body);
        }
    }
}

TEST(ProilShell, LogModuleAndRateLimiter) {
    proiltest::stand_options o;
    o.emulator = false;
    proiltest::stand st(o);
    auto& p = st.plugin();
    // The leading slash is optional and an empty path adds no trailing slash, so both spellings of
    // a route end up in the same log module.
    EXPECT_EQ(p.getLogId("/ping"), "flox/PROIL/ping");
    EXPECT_EQ(p.getLogId("station/prices"), "flox/PROIL/station/prices");
    EXPECT_EQ(p.getLogId(""), "flox/PROIL");

    long now = static_cast<long>(std::time(nullptr));
    long last = now - 3;
    // Three seconds have passed of the five required, so the call is refused and last must stay as
    // it was. If a refusal moved last forward, frequent calls would keep pushing the next
    // permitted one away.
    EXPECT_FALSE(p.notify(last, 5));
    EXPECT_EQ(last, now - 3);
    last = now - 6;
    EXPECT_TRUE(p.notify(last, 5));
    // An accepted call stores the current time in last. The check is "not earlier than now"
    // because the clock may move on a second after now was read.
    EXPECT_GE(last, now);
    long zero = 0;
    // An interval of 0 refuses even a last of 0, which would pass with a real interval, as the
    // next line shows.
    EXPECT_FALSE(p.notify(zero, 0));
    EXPECT_TRUE(p.notify(zero, 5));  // a last of 0 lets the first call through
}

// ---- Credentials -----------------------------------------------------------------------------------------

TEST(ProilCredentials, EveryEndpointsRefusals) {
    // Mind the order: the expected keys are given as system name, nodeapikey, nodekey, proxykey,
    // while the query lists apikey, proxykey, nodekey, nodeapikey. So "A,P,N,K" matches {"PROIL",
    // "K", "N", "P"}.
    const shell::expected_keys keys{"PROIL", "K", "N", "P"};
    const json ok = {{"appName", "PROIL"}, {"id", "o1"}};
    struct row {
        shell::endpoint ep;
        const char* query;
        json body;
        int status;  // 0: accepted
        std::string text;
    };
    using E = shell::endpoint;
    const std::string mismatch = "Ошибка авторизации AЗС";
    // A text or number in the body replaces the query piece of the same name, even when it is
    // empty: "A,P,N,K" with proxykey "" is refused. An object is ignored and the query piece
    // stands. A fifth query piece does no harm. The system name is judged before the keys, so
    // "A,x,y,z" with appName X gets the message about the name. The endpoints differ: station
    // accepts all keys from the body with an empty query, order_fueling does not.
    const std::vector<row> rows = {
        {E::station, "A,P,N,K", {{"appName", "PROIL"}}, 0, ""},
        {E::station, "A,P,N,K,X", {{"appName", "PROIL"}}, 0, ""},
        {E::station, "", {{"appName", "PROIL"}, {"proxykey", "P"}, {"nodekey", "N"}, {"nodeapikey", "K"}}, 0, ""},
        {E::station, "A,P,N,K", {{"appName", "PROIL"}, {"proxykey", ""}}, 407, mismatch},
        {E::station, "A,P,N", {{"appName", "PROIL"}}, 407, mismatch},
        {E::station, "A,p,N,K", {{"appName", "PROIL"}}, 407, mismatch},
        {E::station, "A,P,N ,K", {{"appName", "PROIL"}}, 407, mismatch},
        {E::station, "A,P,N,205", {{"appName", "PROIL"}, {"nodeapikey", 205}}, 407, mismatch},
        {E::station, "A,P,N,K", {{"appName", "proil"}}, 407, "Неверно указана платежная система для авторизации"},
        {E::station, "A,x,y,z", {{"appName", "X"}}, 407, "Неверно указана платежная система для авторизации"},
        {E::station, "A,P,N,K", {{"appName", "PROIL"}, {"nodekey", json::object()}}, 0, ""},
        {E::callback_push, "A,P,N,K", json::object(), 407, "Неверно указана платежная система для авторизации"},
        {E::order, "A,P,N,K", ok, 0, ""},
        {E::order, ",P,N,K", ok, 407, ""},
        {E::order, "A,P,N,K", {{"appName", "PROIL"}}, 400, "Номер заказа для авторизации не указан"},
        {E::order, "A,P,N,K", {{"appName", "X"}, {"id", "1"}}, 407, "Неверно указана платежная система для авторизации"},
        {E::order_fueling, "", {{"appName", "PROIL"}, {"apikey", "A"}, {"proxykey", "P"}, {"nodekey", "N"},
                                {"nodeapikey", "K"}, {"id", "1"}},
         407, "Ошибка подключения к АЗС (не прошла проверка авторизации)"},
        {E::order_fueling, ",P,N,K", ok, 407, ""},
        {E::order_fueling, "A,P,N,K", {{"appName", "X"}, {"id", "1"}}, 407, "Неверно указана платежная система в заказе"},
        {E::callback_auth, ",P,N,K", ok, 407, "Ошибка подключения к АЗС (не прошла проверка авторизации)"},
        {E::callback_auth, "A,P,N,K", {{"appName", "PROIL"}}, 400, "Номер заказа для авторизации не указан"},
        {E::callback_auth, "A,P,N,K", ok, 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.query) + " " + r.body.dump());
        // Both kinds of surprise are caught without a separate failure call. If a row that should
        // be refused returns, its nonzero status fails the check for 0; if a row that should pass
        // throws, the response code is compared with 0 and fails.
        try {
            shell::credential_set c =
                shell::check_credentials(shell::reference_rules(r.ep), r.query, r.body, keys);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(c.nodeapikey, "K");
        } catch (const common::except::ExceptionHTTP& e) {
            EXPECT_EQ(e.response_code(), r.status);
            EXPECT_EQ(e.what(), r.text);
        }
    }
    // A body member of the key's own number matches a key setting written as that number.
    EXPECT_NO_THROW(shell::check_credentials(shell::reference_rules(E::station), "A,P,N",
                                             {{"appName", "PROIL"}, {"nodeapikey", 205}}, {"PROIL", "205", "N", "P"}));
}

TEST(ProilCredentials, EmptySettingsRefuseEverything) {
    // Each key is present but empty, so a plain comparison with an unset setting would succeed. An
    // unset key must refuse this body too, or a server without keys would accept anyone who sends
    // blanks.
    const json body = {{"appName", "PROIL"}, {"proxykey", ""}, {"nodekey", ""}, {"nodeapikey", ""}};
    // One key is left unset at a time, which proves that each of the three is enough by itself to
    // refuse the request.
    for (const shell::expected_keys& keys : {shell::expected_keys{"PROIL", "", "N", "P"},
                                            shell::expected_keys{"PROIL", "K", "", "P"},
                                            shell::expected_keys{"PROIL", "K", "N", ""}}) {
        for (const char* q : {"A,P,N,K", "A,,,", ""}) {
            try {
                shell::check_credentials(shell::reference_rules(shell::endpoint::station), q,
                                         {{"appName", "PROIL"}}, keys);
                ADD_FAILURE() << "accepted " << q;
            } catch (const common::except::ExceptionHTTP& e) {
                EXPECT_EQ(e.response_code(), 407);
            }
        }
        EXPECT_THROW(shell::check_credentials(shell::reference_rules(shell::endpoint::station), "", body, keys),
                     common::except::ExceptionHTTP);
    }
    // The ping check follows the same rule with its three pieces: the empty proxykey in the query
    // equals the empty setting and the node key N matches, yet the request is refused.
    EXPECT_THROW(shell::check_ping_credentials("A,,N", "", "N"), common::except::ExceptionHTTP);
}

TEST(ProilCredentials, QueryPiecesAndBodyMembers) {
    // Only the members found in the body replace their query pieces, so apikey becomes B while k2,
    // k3 and k4 stay in place.
    shell::credential_set c = shell::split_apikey("k1,k2,k3,k4");
    shell::take_body_credentials(c, {{"apikey", "B"}});
    EXPECT_EQ(c.apikey, "B");
    EXPECT_EQ(c.proxykey, "k2");
    EXPECT_EQ(c.nodekey, "k3");
    EXPECT_EQ(c.nodeapikey, "k4");
    c = shell::split_apikey("k1");
    EXPECT_EQ(c.proxykey, "");
    EXPECT_EQ(c.nodeapikey, "");
    // Empty pieces keep their position: N is the third piece and is therefore the nodekey,
    // although nothing stands before it.
    c = shell::split_apikey(",,N,");
    EXPECT_EQ(c.apikey, "");
    EXPECT_EQ(c.nodekey, "N");
}

// ---- Body reader -----------------------------------------------------------------------------------------

TEST(ProilBody, ParseErrors) {
    struct row {
        std::string text;
        int err;
    };
    // No bytes at all give 42, while broken text or anything but white space after the value gives
    // 5. null and an array count as parsed here; refusing a null body is left to
    // check_request_body.
    for (const row& r : std::vector<row>{{"", 42}, {"{", 5}, {"{} x", 5}, {"{}  \n", 0}, {"null", 0}, {"[1]", 0}}) {
        int err = -1;
        std::string t = r.text;
        json v = shell::from_raw_post_data({t.empty() ? nullptr : &t[0], t.size()}, err);
        EXPECT_EQ(err, r.err) << r.text;
    }
    // Brackets nested far enough to exhaust the stack when the body is copied, masked or written are no
    // body; brackets inside a string do not count, and a moderate nesting is still a body.
    {
        const std::size_t deep = 100000;
        std::string t = std::string(deep, '[') + std::string(deep, ']');
        int err = -1;
        EXPECT_TRUE(shell::from_raw_post_data({&t[0], t.size()}, err).is_discarded());
        EXPECT_EQ(err, 5);
        // This text nests 101 levels, the object and 100 arrays, and must pass. The 100000
        // brackets in the string are plain characters, so a depth count that ignored quotes would
        // wrongly refuse it.
        t = "{\"a\":\"" + std::string(deep, '[') + "\",\"b\":" + std::string(100, '[') + std::string(100, ']') + "}";
        json v = shell::from_raw_post_data({&t[0], t.size()}, err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(v["a"].get<std::string>().size(), deep);
        EXPECT_FALSE(shell::body_log_lines(v).empty());
        // Dropping the last byte removes the closing brace. The bounded parser reports the broken
        // text as a discarded value and does not throw.
        EXPECT_TRUE(common::_js::parse_json_bounded(t.data(), t.size() - 1).is_discarded());
    }
    // A null body is refused even with error code 0, so a successful parse alone does not let a
    // request through.
    EXPECT_THROW(shell::check_request_body(json(), 0, "p", "m"), common::except::ExceptionHTTP);
    try {
        shell::check_request_body(json(), 5, "p", "m");
    } catch (const common::except::ExceptionHTTP& e) {
        EXPECT_EQ(e.response_code(), 500);
        EXPECT_EQ(e.what(), "p");
    }
}

TEST(ProilBody, LogLinesAreMaskedAndCut) {
    json small = {{"appName", "PROIL"}, {"apikey", "SECRET1"}, {"nested", {{"token", "SECRET2"}}}};
    std::vector<std::string> lines = shell::body_log_lines(small);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Данные запроса [ ", 0), 0u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), " ]");
    EXPECT_EQ(lines[0].find("SECRET"), std::string::npos);

    // A long body: a key past the first piece is still masked, pieces stay whole UTF-8, the cut says so.
    json big = {{"a", std::string(3000, 'x')}, {"b", std::string(1500, 'y')}, {"c", "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ"},
                {"proxykey", "SECRET3"}};
    lines = shell::body_log_lines(big);
    // The text is over 4500 bytes long, of which at most 4096 are logged in pieces of up to 1024,
    // hence at least four lines.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.back().substr(lines.back().size() - 5), "... ]");
    size_t total = 0;
    // Only the first line carries the opening words and only the last one the five characters "...
    // ]". Both are removed so that the limits of 1024 and 4096 are checked against the body text
    // alone.
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string piece = lines[i];
        if (i == 0) piece = piece.substr(std::strlen("Данные запроса [ "));
        if (i + 1 == lines.size()) piece = piece.substr(0, piece.size() - 5);
        EXPECT_LE(piece.size(), 1024u);
        total += piece.size();
        EXPECT_EQ(piece.find("SECRET"), std::string::npos);
    }
    EXPECT_LE(total, 4096u);
    json cyr = {{"t", std::string(1018, 'x')}, {"u", "ЖЖЖЖЖЖ"}};
    lines = shell::body_log_lines(cyr);
    for (const auto& l : lines) {
        // Every line is valid UTF-8 on its own: nlohmann refuses to dump invalid UTF-8 with strict handling.
        EXPECT_NO_THROW(json(l).dump()) << l;
    }
}

// The one-line forms other protocols give the body: the head of 1024 bytes always marked cut, or all of it.
TEST(ProilBody, OneLineFormsAreMaskedAndWhole) {
    const json small = {{"apikey", "SECRET1"}, {"id", "ID-1"}};
    const std::string smallText = R"({"apikey":"***","id":"ID-1"})";
    // Two-byte letters after the x: with 1001 x a letter begins at byte 1024, with 1000 x byte 1024 is the
    // second byte of one, so the head stops before that letter.
    auto body_of = [](std::size_t xs) {
        // The letters start after 6 bytes of opening text, the x run and 7 bytes up to the next
        // value. With 1001 x that is offset 1014, and two-byte steps reach 1024 exactly. With 1000
        // x it is 1013, so one letter covers bytes 1023 and 1024 and the head ends after 1023
        // bytes.
        return json{{"a", std::string(xs, 'x')}, {"b", "ЖЖЖЖЖЖЖЖЖЖ"}, {"token", "SECRET2"}};
    };
    // The expected heads are cut from the masked text, so the 1024 bytes are counted after masking
    // and not in the raw body.
    const std::string even = shell::masked_json_text(body_of(1001));
    const std::string odd = shell::masked_json_text(body_of(1000));
    struct row {
        const char* what;
        json body;
        shell::body_log_form form;
        std::string line;
    };
    const std::vector<row> rows = {
        {"short head", small, shell::body_log_form::head, "Данные запроса [ " + smallText + "... ]"},
        {"short whole", small, shell::body_log_form::whole, "Данные запроса [ " + smallText + " ]"},
        {"long head", body_of(1001), shell::body_log_form::head, "Данные запроса [ " + even.substr(0, 1024) + "... ]"},
        {"long head inside a letter", body_of(1000), shell::body_log_form::head,
         "Данные запроса [ " + odd.substr(0, 1023) + "... ]"},
        {"long whole", body_of(1000), shell::body_log_form::whole, "Данные запроса [ " + odd + " ]"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<std::string> lines = shell::body_log_lines(r.body, r.form);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], r.line);
        EXPECT_EQ(lines[0].find("SECRET"), std::string::npos);
        EXPECT_NO_THROW(json(lines[0]).dump());
    }
}

// ---- URL, volume and station documents ------------------------------------------------------------------

TEST(ProilTexts, PercentEncodingAndVolumes) {
    EXPECT_EQ(shell::url_encode("aZ09-._~"), "aZ09-._~");
    // The last letter is Cyrillic and is encoded byte by byte as %D0%B5. The slash is encoded as
    // well, so the function fits a single value and not a whole path.
    EXPECT_EQ(shell::url_encode("a b&c=d/е"), "a%20b%26c%3Dd%2F%D0%B5");
    EXPECT_EQ(shell::url_encode("k,1+2"), "k%2C1%2B2");
    struct row {
        double v;
        const char* text;
    };
    // The volume is rounded to three decimals and then printed with six: 12.3456 becomes 12.346
    // and then "12.346000". Half a thousandth rounds up to 0.001, and a small negative value must
    // not leave a minus sign in front of the zero.
    for (const row& r : std::vector<row>{{12.3456, "12.346000"}, {0.0004, "0.000000"}, {7, "7.000000"},
                                         {0.0005, "0.001000"}, {-0.0004, "0.000000"}}) {
        EXPECT_EQ(shell::volume_text(r.v), r.text) << r.v;
    }
}

TEST(ProilStationDocs, SameAsTheServerPagesWithAndWithoutHand) {
    zarnik::data::acfg_data cfg;
    zarnik::data::acfg_prod_data p;
    p.COD = 95;
    p.NAME = "АИ-95";
    p.PRICE = 5390;
    cfg.products.push_back(p);
    p.COD = 92;
    // The product variable is reused, so the name has to be cleared. An empty name must leave
    // ProdName out of the document altogether.
    p.NAME = "";
    p.PRICE = 5125;
    cfg.products.push_back(p);
    zarnik::data::acfg_pump_data pump;
    pump.NUM = 4;
    // The second number of a hose is the tank and the third a zero-based index into the products.
    // With two products, -1 and 2 point at nothing and yield only a Tank, 1 gives product 92 and 0
    // gives product 95.
    pump.hoses = {{1, 1, -1}, {2, 2, 2}, {3, 3, 1}, {4, 5, 0}};
    cfg.pumps.push_back(pump);
    pump.NUM = 6;
    pump.hoses = {};
    cfg.pumps.push_back(pump);
    const double ts = 1706734799.123;

    // The time is passed in, so both sides get the same stamp and the documents can be compared
    // whole. Any change to the server's own page has to be matched in the plugin's document.
    EXPECT_EQ(shell::prices_document(cfg, "K", ts), floxen::station::prices_reply(cfg, "K", ts));
    EXPECT_EQ(shell::config_document(cfg, "K", ts, true), floxen::station::config_reply(cfg, "K", ts));
    json plain = shell::config_document(cfg, "K", ts, false);
    EXPECT_EQ(plain["Columns"]["4"]["Fuels"],
              json::parse(R"([{"Tank":1},{"Tank":2},{"Product":92,"Tank":3},{"ProdName":"АИ-95","Product":95,"Tank":5}])"));
    EXPECT_EQ(plain["Columns"]["6"]["Fuels"], json::array());
    // A dispenser without hoses still gets an empty array, not null or a missing member.
    EXPECT_EQ(plain["TimeUTC"], "1706734799.123000");
    json prices = shell::prices_document(cfg, "K", ts);
    // Prices are kept as whole hundredths and divided for this document: 5390 becomes 53.9. The
    // snapshot further down gives the whole number instead.
    EXPECT_DOUBLE_EQ(prices[0]["Price"].get<double>(), 53.9);
    EXPECT_FALSE(prices[1].contains("ProdName"));
}

// ---- Vocabularies and identifiers -------------------------------------------------------------------------

TEST(ProilStates, Vocabularies) {
    EXPECT_EQ(__orderStatus_as_str(canceled), "canceled");
    // Values outside the list, on either side, must end in the fallback text and not index past a
    // table.
    EXPECT_EQ(__orderStatus_as_str(static_cast<__orderStatus_t>(8)), "unknown");
    EXPECT_EQ(__orderStatus_as_str(static_cast<__orderStatus_t>(-1)), "unknown");
    EXPECT_EQ(__orderError_as_str(notAuthenticated), "notAuthenticated");
    EXPECT_EQ(__orderError_as_str(invalidOrderCost), "invalidOrderCost");
    EXPECT_EQ(__orderError_as_str(static_cast<__orderErrors_t>(12)), "unknown");
    EXPECT_EQ(__orderCancelCode_as_str(e_stationColumnBusy), "stationColumnBusy");
    EXPECT_EQ(__orderCancelCode_as_str(e_internalTimeout), "internalTimeout");
    // Cancel codes fall back to "internal", a word of their own, where the other two vocabularies
    // answer "unknown".
    EXPECT_EQ(__orderCancelCode_as_str(static_cast<__orderCancelCodes_t>(21)), "internal");
    EXPECT_EQ(__orderCancelCode_as_str(static_cast<__orderCancelCodes_t>(-1)), "internal");
    EXPECT_EQ(getTrkStatusMsg(0), "Нет связи с контроллером управления ТРК");
    EXPECT_EQ(getTrkStatusMsg(11), "ТРК в исходном состоянии, требуется расчет с клиентом");
    EXPECT_EQ(getTrkStatusMsg(16), "ТРК заблокирована");
    EXPECT_EQ(getTrkStatusMsg(17), "Статус ТРК неизвестен");
    EXPECT_EQ(getTrkStatusMsg(-1), "Статус ТРК неизвестен");
}

TEST(ProilStates, BoundedCopy) {
    char f[120];
    // Filling the buffer first means that a terminator found later can only come from the copy,
    // and that an untouched byte can be recognised by its Z.
    std::memset(f, 'Z', sizeof f);
    _sscopy(f, std::string(200, 'a'), 120);
    EXPECT_EQ(std::strlen(f), 119u);
    std::memset(f, 'Z', sizeof f);
    // A size of 1 leaves room for the terminator alone. The second byte must keep its Z, which
    // shows that the copy stays within the size given and does not pad beyond it.
    _sscopy(f, "abc", 1);
    EXPECT_EQ(f[0], '\0');
    EXPECT_EQ(f[1], 'Z');
    // The explicit length of 5 keeps the zero byte and what follows it in the string; from the
    // bare literal the string would end at "ab" and the case would test nothing.
    _sscopy(f, std::string("ab\0cd", 5), 120);
    EXPECT_STREQ(f, "ab");
}

using proiltest::independent_v3;

TEST(ProilUuid, VersionThreeOfTheOidNamespace) {
    for (const std::string name : {"", "NODE-7&57&3", "Ключ&1&32"}) {
        // The caller owns the returned text and has to release it with free. The second call gets
        // its own buffer, which is why a and b are freed separately.
        char* a = mk_uuid_v3(name);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(std::string(a), independent_v3(name)) << name;
        // Position 14 is the version digit: eight digits, a dash, four digits and another dash
        // come before it.
        EXPECT_EQ(a[14], '3');
        char* b = mk_uuid_v3(name.c_str());
        EXPECT_STREQ(a, b);
        std::free(a);
        std::free(b);
    }
}

// ---- Order fields -----------------------------------------------------------------------------------------

TEST(ProilOrderFields, ReadAndRound) {
    using floxen::plug::shell::order_fields;
    order_fields r = floxen::plug::shell::read_order_fields(
        "k1,k2,k3,k4", {{"apikey", "B"}, {"price", "51.3"}, {"trk", "7"}, {"prodcod", "x"}, {"vol", 10}});
    EXPECT_EQ(r.apikey, "B");
    EXPECT_EQ(r.proxykey, "k2");
    EXPECT_EQ(r.nodeapikey, "k4");
    EXPECT_EQ(r.trk, 7);
    // Text that is not a number gives -1, the same as the missing paycod, so the two cases cannot
    // be told apart afterwards.
    EXPECT_EQ(r.prodcod, -1);
    EXPECT_EQ(r.paycod, -1);
    EXPECT_DOUBLE_EQ(r.price, 51.3);
    EXPECT_FALSE(r.postpay);

    struct row {
        double price, vol, sum;
        double nprice, nvol, nsum;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<row> rows = {
        {10.125, 1.23456, 20, 10.13, 1.235, 20},
        {51.3, 10, 0, 51.3, 10, 513},
        {0.004, 10, 0, 0, 10, 0},
        {0.01, 0.1, 0, 0.01, 0.1, 0},  // the derived sum 0.001 rounds to 0
        {10, 0.0004, 0, 10, 0, 0},
        {10, 2, -5, 10, 2, -5},
        {10, 2, -0.004, 10, 2, 20},  // rounds to 0, then price x vol
        {-1, 2, 3, -1, 2, 3},
        {10, 2, nan, 10, 2, nan},
    };
    for (const row& t : rows) {
        SCOPED_TRACE(std::to_string(t.price) + " " + std::to_string(t.vol) + " " + std::to_string(t.sum));
        order_fields o;
        o.price = t.price;
        o.vol = t.vol;
        o.sum = t.sum;
        // Price and sum are rounded to two decimals and the volume to three, and only then is a
        // sum of 0 replaced by price times volume: 51.3 x 10 gives 513. The order shows in 0.004 x
        // 10, where the price is already 0 and the sum stays 0, not 0.04. A nonzero sum is kept
        // even if it disagrees with the product, as are a negative one and NaN.
        floxen::plug::shell::round_order_amounts(o);
        EXPECT_DOUBLE_EQ(o.price, t.nprice);
        EXPECT_DOUBLE_EQ(o.vol, t.nvol);
        // NaN is not equal to itself, so this row needs its own check.
        if (std::isnan(t.nsum)) {
            EXPECT_TRUE(std::isnan(o.sum));
        } else {
            EXPECT_DOUBLE_EQ(o.sum, t.nsum);
        }
    }
}

// ---- Snapshot as a function of the block and the records --------------------------------------------------

TEST(ProilSnapshot, ColumnsStatusesAndPostPayment) {
    zarnik::data::acfg_data cfg;
    zarnik::data::acfg_prod_data p;
    p.COD = 95;
    p.NAME = "АИ-95";
    p.PRICE = 5690;
    cfg.products.push_back(p);
    p.COD = 92;
    p.NAME = "";
    p.PRICE = 5210;
    cfg.products.push_back(p);
    for (int n : {1, 2, 3}) {
        zarnik::data::acfg_pump_data pump;
        pump.NUM = n;
        // The product index 5 points past the two products and its hose must be skipped, which
        // leaves productIds as [95,92].
        pump.hoses = {{1, 1, 0}, {2, 1, 5}, {3, 2, 1}};
        cfg.pumps.push_back(pump);
    }
    zarnik::data::trkState_t recs[3];
    for (int i = 0; i < 3; ++i) {
        zarnik::data::trkState_clear(recs[i]);
        recs[i].trkNum = i + 1;
    }
    // The snapshot gets its records through this function, so plain local records can stand in for
    // the shared block. A number without a record gives null, which column_status reports as
    // offline.
    auto record = [&](int n) -> const zarnik::data::trkState_t* { return n >= 1 && n <= 3 ? &recs[n - 1] : nullptr; };
    snapshot_rules rules;
    rules.nodeKey = "N";
    rules.postpaid = true;
    // The stamp is 20:59:59.123 UTC on 31 January 2024, and the expected dateUTC agrees with it.
    // The date text below reads three hours later, so a mix-up of the two would show.
    rules.ts = 1706734799.123;
    rules.date = "20240131235959";

    struct row {
        int status;
        int trkNum;
        const char* text;
    };
    for (const row& r : std::vector<row>{{-1, 1, "offline"}, {1, 1, "offline"}, {2, 1, "ready"}, {3, 1, "ready"},
                                         {15, 1, "ready"}, {4, 1, "busy"}, {11, 1, "busy"}, {14, 1, "busy"},
                                         {12, 1, "offline"}, {13, 1, "offline"}, {16, 1, "offline"},
                                         {17, 1, "offline"}, {2, 9, "offline"}}) {
        recs[0].status = r.status;
        // The last row puts number 9 in the record while dispenser 1 is asked for: a record that
        // belongs to another dispenser counts as offline even though its status 2 would mean
        // ready.
        recs[0].trkNum = r.trkNum;
        EXPECT_EQ(column_status(&recs[0], 1), r.text) << r.status << " " << r.trkNum;
    }
    EXPECT_EQ(column_status(nullptr, 1), "offline");
    // The last row of the loop left a 9 here; without the reset dispenser 1 would no longer match
    // its record.
    recs[0].trkNum = 1;

    // Dispenser 2 awaits payment of a fill: offered under the rule, not when a flag says no.
    recs[1].status = 11;
    recs[1].trannum = 57;
    recs[1].volume = 12345;
    recs[1].amount = 70243;
    recs[1].prodCode = 92;
    recs[1].stateFlags = 1;
    recs[1].workBusy = 0;
    json all = snapshot(cfg, "_ALL_", rules, record);
    ASSERT_EQ(all["columns"].size(), 3u);
    EXPECT_EQ(all["columns"][0]["productIds"], json::parse("[95,92]"));
    EXPECT_EQ(all["node"], "N");
    EXPECT_EQ(all["dateUTC"], "2024-01-31T20:59:59.123Z");
    EXPECT_EQ(all["timeUTC"], "1706734799.123000");
    EXPECT_EQ(all["products"]["95"], json::parse(R"({"code":95,"name":"АИ-95","price":5690})"));
    EXPECT_FALSE(all["products"]["92"].contains("name"));
    const json& po = all["columns"][1]["postpaidOrder"];
    // The identifier is made from node key, transaction number and dispenser number joined by "&",
    // so the same unpaid fill gets the same id in every snapshot.
    EXPECT_EQ(po["postpaidId"], independent_v3("N&57&2"));
    EXPECT_EQ(po["rnn"], "57");
    EXPECT_EQ(po["volume"], 12345);
    EXPECT_EQ(po["cost"], 70243);
    EXPECT_EQ(po["product"], json::parse(R"({"code":92,"price":5210})"));

    struct offer {
        const char* why;
        int flags, busy;
        bool postpaid;
        int prod;
        bool offered;
        int price;
    };
    // Each row sets all four inputs anew, so nothing carries over from the row before. A product
    // missing from the configuration does not stop the offer; it only brings the price down to 0.
    for (const offer& o : std::vector<offer>{{"flag off", 0, 0, true, 92, false, 0},
                                             {"other workplace works", 1, 1, true, 92, false, 0},
                                             {"rule off", 1, 0, false, 92, false, 0},
                                             {"unknown product", 1, 0, true, 77, true, 0}}) {
        SCOPED_TRACE(o.why);
        recs[1].stateFlags = o.flags;
        recs[1].workBusy = o.busy;
        recs[1].prodCode = o.prod;
        rules.postpaid = o.postpaid;
        json j = snapshot(cfg, "2", rules, record);
        // A column sits at its dispenser number minus one even when it is asked for alone, so
        // dispenser 2 comes second and the gap before it is filled with null.
        ASSERT_EQ(j["columns"].size(), 2u);
        EXPECT_TRUE(j["columns"][0].is_null());
        EXPECT_EQ(j["columns"][1]["status"], "busy");
        EXPECT_EQ(j["columns"][1].contains("postpaidOrder"), o.offered);
        if (o.offered) {
            EXPECT_EQ(j["columns"][1]["postpaidOrder"]["product"]["price"], o.price);
        }
    }
    // The column id is compared as text: "03" is not dispenser 3, and an id without a match gives
    // an empty array.
    EXPECT_EQ(snapshot(cfg, "03", rules, record)["columns"], json::array());
}

}  // namespace
