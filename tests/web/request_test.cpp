/*
 * Exercises request parsing, response headers, the completion of a context and link building, all
 * in memory without a socket. Requests are built directly from method, target, headers, body and
 * peer address. A context passes its response to a callback, which stands where a connection would
 * send it, so the tests can count sends and inspect the result.
 */
#include "common/web/application.h"
#include "common/web/http.h"
#include "common/web/service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(WebRequest, PercentDecoding) {
    // Malformed escapes stay as they are: in "%zz%4" the first has no hex digits and the second
    // lacks one. The flag turns a literal plus into a space, but a plus that comes from "%2B"
    // survives, so decoding must not run over its own output.
    struct {
        const char* in;
        bool plus;
        const char* out;
    } cases[] = {
        {"%41%62c", false, "Abc"},      {"a+b", false, "a+b"},          {"a+b", true, "a b"},
        {"%D0%90%d0%91", true, "АБ"},   {"100%", true, "100%"},         {"%zz%4", true, "%zz%4"},
        {"%2Fx", false, "/x"},          {"", true, ""},                 {"%2B", true, "+"},
    };
    for (const auto& c : cases) EXPECT_EQ(web::http::percent_decode(c.in, c.plus), c.out) << c.in;
}

TEST(WebRequest, TargetQueryFormAndBody) {
    // The query is split at its separators before values are decoded, an absolute URL loses its
    // scheme and host, and an empty target counts as "/". A missing parameter and one without a
    // value both read as an empty string.
    struct {
        const char* target;
        const char* path;
        const char* name;
        const char* value;
    } cases[] = {
        {"/api/_proil/ping?apikey=a%2Cb%2Cc,d&x=1", "/api/_proil/ping", "apikey", "a,b,c,d"},
        {"/p%20q?columnId=_ALL_", "/p q", "columnId", "_ALL_"},
        {"/?a=1&a=2", "/", "a", "1"},  // the first of repeated parameters
        {"", "/", "a", ""},
        {"/x?flag&b=", "/x", "flag", ""},
        {"http://host:8080/abs/path?q=%3D", "/abs/path", "q", "="},
        {"/x?k=a+b", "/x", "k", "a b"},
    };
    for (const auto& c : cases) {
        web::http::request r("GET", c.target, {}, "", "127.0.0.1");
        EXPECT_EQ(r.path_info(), c.path) << c.target;
        EXPECT_EQ(r.get(c.name), c.value) << c.target;
    }

    // The same name appears in the query and in the body with different values, to show that get
    // and post never mix. The form type is recognised despite its letter case and the charset
    // parameter.
    web::http::request form("POST", "/f?columnId=3",
                            {{"content-type", "Application/X-WWW-Form-Urlencoded; charset=utf-8"}},
                            "columnId=2&apikey=k%2C1&empty=", "10.0.0.1");
    EXPECT_EQ(form.post("columnId"), "2");
    EXPECT_EQ(form.get("columnId"), "3");
    EXPECT_EQ(form.post("apikey"), "k,1");
    // post returns an empty string for an empty field and for an absent one, so only has_post
    // tells them apart.
    EXPECT_TRUE(form.has_post("empty"));
    EXPECT_EQ(form.post("missing"), "");
    EXPECT_EQ(form.header("CONTENT-TYPE"), "Application/X-WWW-Form-Urlencoded; charset=utf-8");
    EXPECT_EQ(form.remote_addr(), "10.0.0.1");

    // Another content type: the body is only raw bytes, never form fields.
    web::http::request json("POST", "/o", {{"Content-Type", "application/json"}}, "{\"a\":1}", "");
    EXPECT_EQ(json.post("a"), "");
    auto raw = json.raw_post_data();
    ASSERT_EQ(raw.second, 7u);
    EXPECT_EQ(std::string(static_cast<const char*>(raw.first), raw.second), "{\"a\":1}");
    web::http::request empty("GET", "/o", {}, "", "");
    EXPECT_EQ(empty.raw_post_data().second, 0u);
}

TEST(WebResponse, HeadersCannotBeSplit) {
    web::http::response r;
    // Carriage return and line feed are removed and the rest is kept, so the text stays inside one
    // header value.
    r.set_header("X-A", "1\r\nSet-Cookie: evil");
    r.set_header("content-encoding", "utf-8");
    r.set_header("Content-Encoding", "utf-8");  // replaces, letter case ignored
    EXPECT_EQ(r.get_header("X-A"), "1Set-Cookie: evil");
    EXPECT_EQ(r.headers().size(), 2u);
    // Setting an empty value removes the header, which takes the count from 2 to 1.
    r.set_header("X-A", "");
    EXPECT_EQ(r.headers().size(), 1u);
}

TEST(WebContext, CompletedOnceAndOnDestruction) {
    int sends = 0;
    // Starts as true so that the later check for false proves the callback was given that value.
    bool last_keep = true;
    std::string body;
    {
        auto ctx = std::make_shared<web::http::context>(web::http::request("GET", "/", {}, "", ""),
                                                        [&](const web::http::response& r, bool keep) {
                                                            ++sends;
                                                            last_keep = keep;
                                                            body = r.body();
                                                        });
        ctx->response().out() << "done";
        ctx->complete_response();
        ctx->complete_response();
        EXPECT_TRUE(ctx->completed());
    }
    EXPECT_EQ(sends, 1);
    EXPECT_FALSE(last_keep);
    EXPECT_EQ(body, "done");

    sends = 0;
    { web::http::context never(web::http::request("GET", "/", {}, "", ""), [&](const web::http::response&, bool) { ++sends; }); }
    EXPECT_EQ(sends, 1);  // a client is never left without an answer
}

// The child's link replaces {1} in the parent's template, and the root prefix goes in front: "/l3"
// gives "/ping/l3", then "/flox/ping/l3". The name "ping/" selects the child's unnamed, empty
// link, so nothing follows "/ping". An unknown name throws rather than yielding a broken link.
TEST(WebMapper, LinksFromTemplates) {
    web::service srv(nlohmann::json{{"logging", {{"stderr", false}}}});
    web::application root(srv), ping(srv);
    ping.mapper().assign("");
    ping.mapper().assign("l3", "/l3");
    root.mapper().root("/flox");
    root.add(ping, "ping", "/ping{1}", "/ping(/(.*))?", 1);
    root.mapper().assign("item", "/item/{1}");
    EXPECT_EQ(root.mapper().url("ping/l3"), "/flox/ping/l3");
    EXPECT_EQ(root.mapper().url("ping/"), "/flox/ping");
    EXPECT_EQ(root.mapper().url("item", {"7"}), "/flox/item/7");
    EXPECT_THROW(root.mapper().url("nope"), std::out_of_range);
}

}  // namespace
