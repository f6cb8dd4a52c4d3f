// The web layer over real loopback sockets: dispatch, keep-alive, taking a context over, limits, time-outs,
// concurrency, handler failures and shutdown.
#include "web_test_util.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/except/Exception.h"
#include "common/web/application.h"
#include "common/web/service.h"

namespace {

using webtest::client;
using webtest::gate;
using webtest::log_capture;
using webtest::reply;
using webtest::running_service;

// ----------------------------------------------------------------------------------------------------------
// A tree of applications shaped like the server's: own pages attached, a plugin added, its children attached.

class leaf : public web::application {
public:
    leaf(web::service& s, std::string name) : web::application(s), name_(std::move(name)) {
        dispatcher().assign("", [this] { response().out() << name_; });
        dispatcher().assign("/l3", [this] { response().out() << name_ << "/l3"; });
        dispatcher().assign("/fueling", [this] { response().out() << name_ << "/fueling"; });
    }

private:
    std::string name_;
};

class plugin_base : public web::application {
public:
    using web::application::application;
    virtual void api_call() = 0;
    void item(std::string id) { response().out() << "plugin item " << id; }
};

class plugin : public plugin_base {
public:
    explicit plugin(web::service& s) : plugin_base(s) {
        attach(new leaf(s, "order"), "order", "/order{1}", "/order(/(.*))?", 1);
        // Member-function routes, also members declared in a base class.
        dispatcher().assign("", &plugin::api_call, this);
        dispatcher().assign("/item/(.+)", &plugin_base::item, this, 1);
    }
    void api_call() override { response().out() << "plugin"; }
};

class tree_app : public web::application {
public:
    explicit tree_app(web::service& s) : web::application(s), plugin_(s) {
        attach(new leaf(s, "ping"), "ping", "/ping{1}", "/ping(/(.*))?", 1);
        add(plugin_, "proil", "/api/_proil{1}", "/api/_proil(/(.*))?", 1);
        dispatcher().assign("/item/(\\d+)", [this](std::string id) { response().out() << "item:" << id; }, 1);
        dispatcher().assign("/two/(\\w+)/(\\w+)",
                            [this](std::string a, std::string b) { response().out() << "two:" << a << "," << b; }, 2,
                            1);
        dispatcher().assign("/dup", [this] { response().out() << "first"; });
        dispatcher().assign("/dup", [this] { response().out() << "second"; });
        dispatcher().assign("", [this] { response().out() << "root"; });
    }

private:
    plugin plugin_;
};

TEST(WebService, DispatchAndAttach) {
    running_service srv(nlohmann::json{{"service", {{"worker_threads", 2}}}}, web::applications_factory<tree_app>());
    struct {
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"/", 200, "root"},
        {"/?apikey=x", 200, "root"},
        {"/ping", 200, "ping"},
        {"/ping/l3", 200, "ping/l3"},
        {"/ping%2Fl3", 200, "ping/l3"},  // dispatch sees the decoded path
        {"/ping/", 404, nullptr},        // a lone slash is no route of the child
        {"/ping/l3/x", 404, nullptr},
        {"/pingx", 404, nullptr},
        {"/api/_proil", 200, "plugin"},
        {"/api/_proil/order", 200, "order"},
        {"/api/_proil/order/fueling?apikey=a,b", 200, "order/fueling"},
        {"/api/_proil/order/fuelingX", 404, nullptr},
        {"/api/_proil/orderx", 404, nullptr},
        {"/api/_proil/item/a%20b", 200, "plugin item a b"},
        {"/item/42", 200, "item:42"},
        {"/item/42a", 404, nullptr},  // the whole path must match
        {"/x/item/42", 404, nullptr},
        {"/two/a/b", 200, "two:b,a"},  // groups in the route's order
        {"/dup", 200, "first"},        // first match wins
        {"/nothing", 404, nullptr},
    };
    client c(srv.port());
    for (const auto& t : cases) {
        for (const char* method : {"GET", "POST"}) {  // routes answer every method
            reply r = c.request(method, t.target);
            ASSERT_TRUE(r.ok) << method << " " << t.target;
            EXPECT_EQ(r.status, t.status) << method << " " << t.target;
            if (t.body)
                EXPECT_EQ(r.body, t.body) << t.target;
            else
                EXPECT_NE(r.body.find("404"), std::string::npos) << t.target;
        }
    }
}

// ----------------------------------------------------------------------------------------------------------
// An application for the behaviour tests.

struct state {
    gate release;             // opened by the test to let held handlers end
    gate entered;             // opened by a held handler when it runs
    std::atomic<bool> handler_finished{false};
    std::atomic<int> made{0};
    std::atomic<int> factory_failures{0};
    std::thread completer;  // completes a taken-over context after its handler returned
    ~state() {
        if (completer.joinable()) completer.join();
    }
};

class test_app : public web::application {
public:
    test_app(web::service& s, state* st) : web::application(s), st_(st) {
        if (st_->factory_failures.load() > 0) {
            --st_->factory_failures;
            throw std::runtime_error("database not ready");
        }
        ++st_->made;
        dispatcher().assign("/echo", [this] {
            auto& q = request();
            auto raw = q.raw_post_data();
            response().content_type("text/plain");
            response().out() << q.request_method() << "|" << q.get("q") << "|" << q.post("f") << "|"
                             << std::string(static_cast<const char*>(raw.first ? raw.first : ""), raw.second);
        });
        dispatcher().assign("/boom/(\\w+)", [](std::string kind) { throw_kind(kind); }, 1);
        dispatcher().assign("/hold", [this] {
            std::shared_ptr<web::http::context> ctx = release_context();
            ctx->response().set_header("Content-Encoding", "utf-8");
            ctx->response().content_type("application/json");
            ctx->response().out() << "{\"HTTP\":200}";
            ctx->complete_response();
            st_->entered.open();
            st_->release.wait();
            st_->handler_finished = true;
        });
        dispatcher().assign("/release-only", [this] {
            auto ctx = release_context();
            ctx->response().status(202);
            ctx->response().out() << "kept";
        });  // never completed by the handler
        dispatcher().assign("/later", [this] {
            std::shared_ptr<web::http::context> ctx = release_context();
            st_->completer = std::thread([ctx, st = st_] {
                st->release.wait();
                ctx->response().out() << "completed later";
                ctx->complete_response();
            });
        });  // completed on another thread after the handler returned
        dispatcher().assign("/wait", [this] {
            st_->entered.open();
            st_->release.wait();
            response().out() << "late";
            st_->handler_finished = true;
        });
        dispatcher().assign("/id", [this] { response().out() << request().get("id"); });
    }

    static void throw_kind(const std::string& kind) {
        struct foreign {};
        if (kind == "int") throw 42;
        if (kind == "std") throw std::runtime_error("std failure");
        if (kind == "zexc") throw common::except::Exception("zarnik failure");
        if (kind == "zhttp") throw common::except::ExceptionHTTP("refusal", 407);
        if (kind == "late") throw foreign();
        throw foreign();
    }

private:
    state* st_;
};

TEST(WebService, KeepAliveEchoAndFormFields) {
    state st;
    running_service srv(nlohmann::json{{"service", {{"worker_threads", 1}}}},
                        web::applications_factory<test_app>(&st));
    client c(srv.port());
    reply a = c.request("POST", "/echo?q=%D0%90+b", "f=x%26y&g=1",
                        "Content-Type: application/x-www-form-urlencoded\r\n");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "POST|А b|x&y|f=x%26y&g=1");
    EXPECT_EQ(a.header("connection"), "keep-alive");
    reply b = c.request("PUT", "/echo", "{\"a\":1}", "Content-Type: application/json\r\n");
    ASSERT_TRUE(b.ok) << "second request on the same connection";
    EXPECT_EQ(b.body, "PUT|||{\"a\":1}");
    // Two requests sent at once are answered in order.
    ASSERT_TRUE(c.send("GET /id?id=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /id?id=2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.read_reply().body, "1");
    EXPECT_EQ(c.read_reply().body, "2");
    // One application object served them all, one at a time.
    EXPECT_EQ(st.made.load(), 1);
    reply last = c.request("GET", "/echo", "", "Connection: close\r\n");
    EXPECT_EQ(last.header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(WebService, CompleteThenContinue) {
    state st;
    running_service srv(nlohmann::json{{"service", {{"worker_threads", 1}}}},
                        web::applications_factory<test_app>(&st));
    client c(srv.port());
    reply r = c.request("POST", "/hold", "{}");
    // The whole answer is here, and the connection closed, while the handler still waits on its thread.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"HTTP\":200}");
    EXPECT_EQ(r.header("content-length"), "12");
    EXPECT_EQ(r.header("content-encoding"), "utf-8");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_FALSE(st.handler_finished.load());
    st.release.open();

    // A context taken over and dropped without completion is completed when its last share goes.
    client d(srv.port());
    reply k = d.request("GET", "/release-only");
    ASSERT_TRUE(k.ok);
    EXPECT_EQ(k.status, 202);
    EXPECT_EQ(k.body, "kept");
    EXPECT_EQ(k.header("connection"), "close");
}

TEST(WebService, TakenOverContextCompletesAfterItsHandlerReturned) {
    state st;
    running_service srv(nlohmann::json{{"service", {{"worker_threads", 1}}}},
                        web::applications_factory<test_app>(&st));
    client c(srv.port());
    ASSERT_TRUE(c.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The worker is free again while the answer is still owed: another client is served meanwhile.
    client d(srv.port());
    reply other = d.request("GET", "/id?id=7");
    ASSERT_TRUE(other.ok);
    EXPECT_EQ(other.body, "7");
    st.release.open();
    reply r = c.read_reply();
    ASSERT_TRUE(r.ok) << "the connection was closed before the taken-over context completed";
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "completed later");
    EXPECT_EQ(r.header("connection"), "close");
}

TEST(WebService, OversizeRequestsAreRefused) {
    state st;
    running_service srv(nlohmann::json{{"service", {{"worker_threads", 1}}}, {"security", {{"content_length_limit", 1}}}},
                        web::applications_factory<test_app>(&st));
    {  // announced by Content-Length: refused before the body is read
        client c(srv.port());
        reply r = c.request("POST", "/echo", std::string(4096, 'x'));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 413);
    }
    {  // chunked: refused when the body grows past the limit
        client c(srv.port());
        std::string chunk(2000, 'y');
        char size[16];
        snprintf(size, sizeof size, "%zx", chunk.size());
        ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           std::string(size) + "\r\n" + chunk + "\r\n0\r\n\r\n"));
        reply r = c.read_reply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 413);
    }
    {
        client c(srv.port());
        EXPECT_EQ(c.request("GET", "/echo/" + std::string(9000, 'p')).status, 414);
    }
    {
        client c(srv.port());
        EXPECT_EQ(c.request("GET", "/echo", "", "X-Big: " + std::string(70000, 'h') + "\r\n").status, 431);
    }
    client ok(srv.port());
    EXPECT_EQ(ok.request("POST", "/echo", std::string(1024, 'z')).status, 200);  // exactly the limit
}

TEST(WebService, StalledClientsDoNotBlockOthersAndAreClosed) {
    state st;
    // Two workers, a short time-out: the one test of the time-out path.
    running_service srv(nlohmann::json{{"service", {{"worker_threads", 2}}}, {"http", {{"timeout", 1}}}},
                        web::applications_factory<test_app>(&st));
    client mid_header(srv.port());
    ASSERT_TRUE(mid_header.send("GET /echo HTTP/1.1\r\nHost: x\r\n"));
    client mid_body(srv.port());
    ASSERT_TRUE(mid_body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
    client silent(srv.port());
    client idle(srv.port());
    ASSERT_TRUE(idle.request("GET", "/id?id=idle").ok);

    // Both workers may be held by the stalled requests; the silent and idle clients hold none, and no one
    // holds one past the time-out, so a new client is answered.
    client fresh(srv.port());
    reply r = fresh.request("GET", "/id?id=fresh");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "fresh");

    EXPECT_TRUE(mid_header.closed_by_peer());
    EXPECT_TRUE(mid_body.closed_by_peer());
    EXPECT_TRUE(silent.closed_by_peer());
    EXPECT_TRUE(idle.closed_by_peer());
}

TEST(WebService, HundredConcurrentClientsOnEightWorkers) {
    state st;
    running_service srv(nlohmann::json{{"service", {{"worker_threads", 8}}}},
                        web::applications_factory<test_app>(&st));
    constexpr int kClients = 100;
    std::atomic<int> answered{0};
    std::atomic<int> arrived{0};
    gate all_answered;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            client c(srv.port());
            reply r = c.request("GET", "/id?id=" + std::to_string(i));
            if (r.ok && r.status == 200 && r.body == std::to_string(i)) ++answered;
            // Keep the connection open (keep-alive) until everyone is through: idle connections must not
            // hold workers.
            if (++arrived == kClients) all_answered.open();
            all_answered.wait(std::chrono::seconds(20));
            reply again = c.request("GET", "/id?id=again");
            if (!again.ok || again.body != "again") --answered;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), kClients);
    EXPECT_LE(st.made.load(), 8);  // application objects are reused, at most one per worker
}

TEST(WebService, ExceptionsOfAnyTypeGive500) {
    log_capture logs;
    state st;
    running_service srv(nlohmann::json{{"service", {{"worker_threads", 1}}}},
                        web::applications_factory<test_app>(&st));
    struct {
        const char* kind;
        const char* logged;
    } cases[] = {
        {"int", "exception of unknown type"}, {"std", "std failure"}, {"zexc", "zarnik failure"},
        {"zhttp", "refusal"},                 {"foreign", "exception of unknown type"},
    };
    std::size_t errors_before = 0;
    for (const auto& k : cases) {
        client c(srv.port());
        reply r = c.request("GET", std::string("/boom/") + k.kind + "?apikey=secret-key");
        ASSERT_TRUE(r.ok) << k.kind;
        EXPECT_EQ(r.status, 500) << k.kind;
        // The single worker goes on serving.
        client next(srv.port());
        EXPECT_EQ(next.request("GET", "/id?id=7").body, "7") << k.kind;

        auto errors = logs.lines(web::log::level::error);
        ASSERT_EQ(errors.size(), errors_before + 1) << k.kind;
        const std::string& line = errors.back();
        EXPECT_NE(line.find(k.logged), std::string::npos) << line;
        EXPECT_NE(line.find(std::string("/boom/") + k.kind), std::string::npos) << line;
        errors_before = errors.size();
    }
    for (const auto& line : logs.all()) EXPECT_EQ(line.find("secret-key"), std::string::npos) << line;
}

TEST(WebService, FactoryFailureGives500AndNextRequestRetries) {
    log_capture logs;
    state st;
    st.factory_failures = 1;
    running_service srv(nlohmann::json{{"service", {{"worker_threads", 1}}}},
                        web::applications_factory<test_app>(&st));
    client a(srv.port());
    EXPECT_EQ(a.request("GET", "/id?id=1").status, 500);
    client b(srv.port());
    reply r = b.request("GET", "/id?id=2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "2");
    auto errors = logs.lines(web::log::level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("database not ready"), std::string::npos);
}

// ----------------------------------------------------------------------------------------------------------
// Shutdown from a signal while a handler runs.

web::service* g_signalled = nullptr;
extern "C" void on_test_signal(int) {
    if (g_signalled) g_signalled->shutdown();
}

TEST(WebService, SignalShutdownWhileHandlerRunsThenNewServiceOnSamePort) {
    state st;
    running_service first(nlohmann::json{{"service", {{"worker_threads", 2}}}},
                          web::applications_factory<test_app>(&st));
    const int port = first.port();

    client idle(port);
    ASSERT_TRUE(idle.request("GET", "/id?id=0").ok);
    client busy(port);
    ASSERT_TRUE(busy.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(st.entered.wait());

    g_signalled = &first.service();
    struct sigaction sa {};
    sa.sa_handler = on_test_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    std::unique_ptr<web::service> stopped = first.take();  // run() has returned
    sigaction(SIGUSR1, &old, nullptr);
    g_signalled = nullptr;

    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_FALSE(st.handler_finished.load());

    // The port is free at once: a new service serves on it while the old handler still runs.
    state st2;
    running_service second(nlohmann::json{{"service", {{"worker_threads", 1}, {"port", port}}}},
                           web::applications_factory<test_app>(&st2));
    client fresh(port);
    reply r = fresh.request("GET", "/id?id=new");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "new");
    EXPECT_FALSE(st.handler_finished.load());

    // The old handler goes on to its end and its client gets the answer, with the connection closed.
    st.release.open();
    reply late = busy.read_reply();
    ASSERT_TRUE(late.ok);
    EXPECT_EQ(late.body, "late");
    EXPECT_EQ(late.header("connection"), "close");
    stopped.reset();  // waits for the old workers
    EXPECT_TRUE(st.handler_finished.load());
}

}  // namespace
