/*
 * Checks the path from the command line to a configured service. Arguments name a JSON file,
 * loading yields one object, and a service built from such an object exposes its effective options
 * and sets up logging. Every test runs on a fixture that supplies a private temporary directory
 * and resets the process-wide log state afterwards, so tests don't see each other's files or
 * levels.
 */
#include "common/web/log.h"
#include "common/web/service.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class WebConfig : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = getenv("ZTEST_TMP");
        std::string tpl = std::string(base && *base ? base : "/tmp") + "/web-config-XXXXXX";
        std::vector<char> buf(tpl.begin(), tpl.end());
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // copying the string's range leaves out the terminating zero.
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }
    void TearDown() override {
        web::log::reset();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test loads it.
        std::ofstream(path) << text;
        return path;
    }
    std::string dir_;
};

// Takes the arguments by value because argv needs pointers to modifiable characters; the copies
// live until the call returns. The program name fills index 0, so {"-c", good} arrives as argc 3.
nlohmann::json load(std::vector<std::string> args) {
    std::vector<char*> argv;
    static std::string prog = "prog";
    argv.push_back(&prog[0]);
    for (auto& a : args) argv.push_back(&a[0]);
    return web::load_configuration(static_cast<int>(argv.size()), argv.data());
}

TEST_F(WebConfig, CommandLineAndFile) {
    std::string good = write("good.json", "// station settings\n{\"service\": {\"port\": 8099}, /* x */ \"a\": 1}\n");
    std::string bad = write("bad.json", "{\"a\": 1} trailing");
    std::string array = write("array.json", "[1, 2]");
    std::string empty = write("empty.json", "");

    EXPECT_EQ(load({"-c", good})["service"]["port"], 8099);
    EXPECT_EQ(load({"--config", good})["a"], 1);
    EXPECT_EQ(load({"--config=" + good})["a"], 1);

    // Each case pins only a fragment of the message, leaving the rest free to change. The first
    // case passes the program name alone.
    struct {
        std::vector<std::string> args;
        const char* message_part;
    } failures[] = {
        {{}, "no configuration file"},
        {{"-c"}, "needs the name"},
        {{"-x", good}, "unknown argument"},
        {{"-c", dir_ + "/missing.json"}, "cannot open"},
        {{"-c", bad}, "not valid JSON"},
        {{"-c", empty}, "not valid JSON"},
        {{"-c", array}, "one JSON object"},
    };
    for (const auto& f : failures) {
        try {
            load(f.args);
            ADD_FAILURE() << "no exception for " << f.message_part;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(f.message_part), std::string::npos) << e.what();
        }
    }
}

TEST_F(WebConfig, SettingsDefaultsAndBadValues) {
    // nlohmann::json reads a braced list as an object only when each element is a pair starting
    // with a string, hence the doubled braces around even a single setting.
    web::service plain(nlohmann::json{{"logging", {{"stderr", false}}}});
    const auto& o = plain.effective_options();
    EXPECT_EQ(o.ip, "0.0.0.0");
    EXPECT_EQ(o.port, 8080);
    EXPECT_GE(o.worker_threads, 5);
    EXPECT_EQ(o.timeout_seconds, 30);
    EXPECT_EQ(o.content_length_limit, 1024u * 1024u);

    // The port may be given as text, a fractional time-out is kept, and the length limit counts
    // units of 1024 bytes: 16 becomes 16384.
    web::service set(nlohmann::json{{"service", {{"port", "8081"}, {"worker_threads", 3}}},
                                    {"http", {{"timeout", 2.5}}},
                                    {"security", {{"content_length_limit", 16}}},
                                    {"logging", {{"stderr", false}}}});
    EXPECT_EQ(set.effective_options().port, 8081);
    EXPECT_EQ(set.effective_options().worker_threads, 3);
    EXPECT_EQ(set.effective_options().timeout_seconds, 2.5);
    EXPECT_EQ(set.effective_options().content_length_limit, 16u * 1024u);

    // One bad value per entry, so a throw can be traced to it: out of range, wrong type, unknown
    // level name or a log file whose directory doesn't exist. The constructor itself must reject
    // them.
    const nlohmann::json bad[] = {
        {{"service", {{"port", 70000}}}},          {{"service", {{"port", "eighty"}}}},
        {{"service", {{"worker_threads", 0}}}},    {{"http", {{"timeout", -1}}}},
        {{"service", {{"ip", 5}}}},                {{"logging", {{"level", "loud"}}}},
        {{"logging", {{"stderr", "yes"}}}},        {{"logging", {{"file", {{"name", dir_ + "/no/such/dir/x.log"}}}}}},
    };
    for (const auto& b : bad) EXPECT_THROW(web::service s(b), std::exception) << b.dump();
}

TEST_F(WebConfig, LoggingSettingsOpenTheFile) {
    std::string path = dir_ + "/web.log";
    {
        web::service s(nlohmann::json{
            {"logging", {{"level", "warning"}, {"stderr", false}, {"file", {{"name", path}, {"append", false}}}}}});
        EXPECT_EQ(web::log::get_level(), web::log::level::warning);
        WEB_LOG_INFO("flox") << "not written";
        WEB_LOG_WARNING("flox") << "written";
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The parenthesis directly before the file name shows that the source directory is left out;
    // the match stops at the colon so the line number may shift.
    EXPECT_NE(text.str().find("flox, warning: written (config_test.cpp:"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("not written"), std::string::npos);
}

}  // namespace
