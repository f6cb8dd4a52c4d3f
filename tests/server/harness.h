// Test helpers for running flox-azs-server as a process: a scratch folder, free loopback ports, a small HTTP
// client, the server process itself (started with a configuration, stopped by signal, killed on failure) and
// the dispenser-state segment's heartbeat. Each object is used by one test thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/shm_key.h"

namespace ztest {

// A fresh folder under $ZTEST_TMP (or /tmp), removed with its contents when the object goes.
class scratch_dir {
public:
    scratch_dir();
    // Also removes the dispenser-state segment of key_folder() once nothing has it attached: the server
    // keeps its segment as the station's programs do, so the folder that owns the key file must take it.
    // Programs run on the folder must be gone first (declare them after the scratch_dir).
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const;
    // A sub-folder whose "trkagent.mem" had a key no segment had when first asked for (picked then, the same
    // ever after): the tmp_path of the programs run on this folder. Throws when no sub-folder gave a free key.
    const std::string& key_folder() const;
    // The key of key_folder()'s key file; -1 until key_folder() was asked for.
    key_t key() const { return key_.key; }

private:
    std::string path_;
    mutable segment_folder key_;
};

// A port of 127.0.0.1 that was free a moment ago.
int free_port();

// A TCP listener on 127.0.0.1 that accepts connections and keeps them open (stands in for a Zarnik server
// that only has to be reachable). Stopped when destroyed.
class listener {
public:
    listener();
    ~listener();
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct http_reply {
    int status = 0;  // 0 when no answer came
    std::string headers;
    std::string body;
};
// Sends the whole request text `req` to 127.0.0.1:port and reads the answer until the server closes, each
// read and write waiting at most `timeout_s` seconds.
http_reply http_exchange(int port, const std::string& req, int timeout_s = 60);
// GET `target` from 127.0.0.1:port (Connection: close), waiting at most `timeout_s` seconds.
http_reply http_get(int port, const std::string& target, int timeout_s = 60);
// POST the compact text of `body` to `target` as application/json (Connection: close).
http_reply http_post_json(int port, const std::string& target, const nlohmann::json& body, int timeout_s = 60);

// flox-azs-server running with a configuration file; killed (and waited for) when destroyed.
class server_process {
public:
    // Writes `config` to dir/<name>.json. `extra_env` entries ("NAME=value") are set in the child.
    server_process(const scratch_dir& dir, const nlohmann::json& config, std::vector<std::string> extra_env = {});
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    // Starts the program with "-c <config file>" (or `args` instead when given). Output goes to log().
    void start(const std::vector<std::string>& args = {});
    // Waits until the port accepts connections; false when the process ended or 30 s passed. When the port
    // was taken meanwhile, starts again on another one (see port()).
    bool wait_ready();
    // Sends `sig` and waits up to `timeout_s` for the exit; returns the exit code, or -1 (killed, timed out).
    int stop(int sig, int timeout_s = 60);
    // Waits for the process to end by itself; exit code or -1.
    int wait_exit(int timeout_s = 60);
    void signal(int sig);
    bool running();
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::string& config_path() const { return config_path_; }
    // Replaces the configuration file (read again at the next restart).
    void rewrite_config(const nlohmann::json& config);
    // Everything the process wrote to stdout and stderr so far.
    std::string log() const;
    // Waits until log() contains `text` `count` times; false after `timeout_s`.
    bool wait_log(const std::string& text, int count = 1, int timeout_s = 30);

private:
    bool wait_listening();

    nlohmann::json config_;
    std::vector<std::string> args_;
    bool started_ = false;
    std::string config_path_;
    std::string log_path_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Occurrences of `needle` in `hay`.
int count_of(const std::string& hay, const std::string& needle);

// A fresh dispenser-state segment keyed on "trkagent.mem" of a sub-folder of `parent` whose key no segment
// had (removed when the object goes), for setting the agent's heartbeat as the agent would. The server's
// tmp_path must be folder().
class segment {
public:
    explicit segment(const std::string& parent);
    ~segment();
    segment(const segment&) = delete;
    segment& operator=(const segment&) = delete;
    bool ok() const { return ptr_ != nullptr; }
    const std::string& folder() const { return folder_; }
    void set_agent_time(long long t);

private:
    std::string folder_;
    int id_ = -1;
    void* ptr_ = nullptr;
};

// A base configuration: service on a free port, logging at debug to stderr, flox with node key "NODE-1",
// the Zarnik server at zarnik_port, dir.key_folder() as tmp_path, the folder `dir` as profiles folder, the
// plugin folder of the test build, a database profile pointing at a closed port, no plugin list.
nlohmann::json base_config(const scratch_dir& dir, int zarnik_port);

// The plugin folder of the test build.
std::string plugin_dir();

}  // namespace ztest
