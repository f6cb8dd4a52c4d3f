/*
 * Checks what a log statement hands to a sink (text, level filtering, line breaks) and how level
 * names and JSON text are converted. Log level and sinks are process-wide, so tests that log do so
 * through a capturing object that resets them when it goes out of scope.
 */
#include "common/web/json.h"
#include "common/web/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The sink keeps a pointer to this object, so it must stay at one address while registered. The
// destructor body resets logging before the vector of lines is destroyed.
struct captured {
    std::vector<std::pair<web::log::level, std::string>> lines;
    int id = 0;
    captured() {
        id = web::log::add_sink([this](web::log::level l, const std::string& line) { lines.emplace_back(l, line); });
    }
    ~captured() { web::log::reset(); }
};

int evaluated = 0;
int side_effect() { return ++evaluated; }

TEST(WebLog, LineCarriesModuleLevelFileAndLine) {
    captured c;
    web::log::set_stderr(false);
    WEB_LOG_ERROR("zarnik") << "cannot connect to " << 42;
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].first, web::log::level::error);
    const std::string& line = c.lines[0].second;
    EXPECT_NE(line.find("; zarnik, error: cannot connect to 42 (log_test.cpp:"), std::string::npos) << line;
}

TEST(WebLog, BelowLevelIsDroppedAndNotEvaluated) {
    captured c;
    web::log::set_stderr(false);
    web::log::set_level(web::log::level::warning);
    // Operands of a dropped statement must not run at all: info and debug lie below warning, so
    // just the third call raises the counter from 0 to 1.
    evaluated = 0;
    WEB_LOG_INFO("m") << side_effect();
    WEB_LOG_DEBUG(std::string("m")) << side_effect();
    WEB_LOG_WARNING("m") << side_effect();
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(c.lines.size(), 1u);
}

TEST(WebLog, LineBreaksInTextCannotForgeLines) {
    captured c;
    web::log::set_stderr(false);
    WEB_LOG_NOTICE("m") << "a\nb\r\nc";
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].second.find('\n'), std::string::npos);
}

TEST(WebLog, LevelNames) {
    // The upper-case entry shows that letter case is ignored; an unknown name throws instead of
    // falling back to a default.
    struct {
        const char* name;
        web::log::level l;
    } cases[] = {{"alert", web::log::level::alert},   {"ERROR", web::log::level::error},
                 {"warning", web::log::level::warning}, {"notice", web::log::level::notice},
                 {"info", web::log::level::info},     {"debug", web::log::level::debug},
                 {"emergency", web::log::level::emergency}, {"critical", web::log::level::critical}};
    for (const auto& c : cases) EXPECT_EQ(web::log::level_from_name(c.name), c.l) << c.name;
    EXPECT_THROW(web::log::level_from_name("loud"), std::invalid_argument);
}

TEST(WebJson, InvalidUtf8IsReplacedNotThrown) {
    // The bytes ff and fe can't occur in UTF-8, so each becomes U+FFFD, written EF BF BD. Keys
    // come out sorted because nlohmann::json keeps objects in an ordered map by default.
    nlohmann::json v = {{"b", "ok"}, {"a", std::string("bad\xff\xfe")}};
    std::string text;
    EXPECT_NO_THROW(text = web::json_text(v));
    EXPECT_EQ(text, "{\"a\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\",\"b\":\"ok\"}");
}

}  // namespace
