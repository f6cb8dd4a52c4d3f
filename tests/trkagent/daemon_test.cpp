// zarnik-trkagent as a program: command line and configuration, the pid-file handshake, the log files, a
// second instance, the stop by SIGTERM, reconnection after the monitoring port comes back, and the heartbeat
// of a quiet link. Every daemon a test starts is killed at the end, also when the test fails.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "trkagent/line_server.h"
#include "zarnik-shm/shm_fixture.h"

using namespace zarnik::data;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Counts sleeps rather than reading a clock: 20000 ms makes 1000 rounds of 20 ms, so a slow
// condition stretches the wait. The check after the loop gives the condition a last chance.
bool wait_for(const std::function<bool()>& cond, int ms = 20000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Processes whose command line holds `arg`.
std::vector<pid_t> pids_with_arg(const std::string& arg) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    // Names that are not numbers, such as "self", turn into 0 and are skipped.
    pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::string cmd = slurp(std::string("/proc/") + e->d_name + "/cmdline");
    // The arguments in cmdline are separated by NUL bytes, so a match has to lie within one
    // argument.
    if (cmd.find(arg) != std::string::npos && alive(pid)) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// A status of -1 means that the program did not end in time; a program killed by a signal gives
// 128 plus the signal number, so SIGKILL (9) reads as 137.
struct run_result {
  int status = -1;
  std::string out, err;
};

// Gives each test its own scratch folder, key file and configuration path. The path of the
// configuration doubles as the mark by which a test's daemons are found, so every start must pass
// it with -c. Tests write the configuration first, start the agent through run() or start(), and
// then look at the segment, the logs and the pid file.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(system(("mkdir -p '" + dir.file("run") + "' '" + dir.file("log") + "' '" + dir.file("cwd") + "'").c_str()), 0);
    cfg = dir.file("agent.cf");
  }
  void TearDown() override {
    // Searching by configuration path also finds daemons whose pid the test never learned, for
    // instance after a failed assertion. They are killed before the test lets go of the segment.
    for (pid_t pid : pids_with_arg(cfg)) kill(pid, SIGKILL);
    zarnik::data::shmStop(seg);
  }

  void write_config(unsigned port, const std::string& tmp_path = "") {
    std::ostringstream j;
    j << "{\"zarnik-trkagent\": {\"tmp_path\": \"" << (tmp_path.empty() ? key.folder() : tmp_path)
      << "\", \"run_path\": \"" << dir.file("run") << "\", \"log_path\": \"" << dir.file("log")
      << "\", \"host\": \"127.0.0.2\", \"port\": 1}, \"port\": " << port << "}";
    write_file(cfg, j.str());
  }

  // Runs the agent (its starting process) to its end.
  run_result run(const std::vector<std::string>& args, const std::function<void()>& in_child = {}) {
    const std::string o = dir.file("cwd/out.txt"), e = dir.file("cwd/err.txt");
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.file("cwd").c_str()) != 0) _exit(120);
      int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fo, 1);
      dup2(fe, 2);
      // Runs after the redirection and just before execv. Resource limits and ignored signals set
      // here survive execv and are inherited by the daemon too.
      if (in_child) in_child();
      std::vector<char*> argv;
      std::string bin = ZARNIK_TRKAGENT_BIN;
      argv.push_back(const_cast<char*>(bin.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      // 127 tells a failed execv, and 120 above a failed chdir, from the agent's own exit
      // statuses.
      _exit(127);
    }
    run_result r;
    int st = 0;
    // Polls for about 20 seconds (1000 times 20 ms), so a starter that hangs cannot block the
    // whole test run.
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The hung process is killed and reaped, but the status stays -1 so that the caller's
    // comparison fails.
    if (r.status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    r.out = slurp(o);
    r.err = slurp(e);
    return r;
  }

  // Starts a daemon with the pid file `pid` and returns its pid (0 on failure, with a test failure).
  pid_t start(const std::string& pid) {
    run_result r = run({"-c", cfg, "-H", "127.0.0.1", "-P", "0", "--pid", pid});
    EXPECT_EQ(r.status, 0) << r.err;
    // The process that run() forked has already ended; the daemon is another process, known only
    // from the pid file.
    long p = std::atol(slurp(pid).c_str());
    EXPECT_TRUE(alive(static_cast<pid_t>(p))) << "pid file: " << slurp(pid);
    return static_cast<pid_t>(p);
  }

  void stop(pid_t pid) {
    // The daemon is not a child of the test, so its end is seen by polling /proc instead of
    // waitpid.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(wait_for([&] { return !alive(pid); }, 15000));
  }

  sharedTrk_t* segment() {
    // Attaches on first use and keeps the pointer for later calls and for TearDown. The attempts
    // are repeated for up to 5 seconds, because start() may return before the daemon has set up
    // the segment. The result is still null when none succeeded, so callers assert on it.
    if (seg == nullptr) {
      int k = -1, id = 0, err = 0;
      wait_for([&] { return zarnik::data::shmInit(key.path(), k, id, seg, err) == 0; }, 5000);
    }
    return seg;
  }

  std::string logs() { return slurp(dir.file("log/zarnik-trkagent.log")); }
  std::string errs() { return slurp(dir.file("log/zarnik-trkagent.err")); }

  ztest::scratch_dir dir;
  ztest::segment_key key{dir};
  std::string cfg;
  sharedTrk_t* seg = nullptr;
};

ztest::line_server::script repeating(const std::string& lines) {
  // The text is captured by value because the script runs later, on the server's connection
  // threads. It is sent about every 200 ms until the link breaks or the server stops.
  return [lines](ztest::line_server::peer& p, int) {
    while (p.send(lines) && p.wait(200)) {
    }
  };
}

}  // namespace

TEST_F(AgentTest, CommandLineAndConfigurationErrors) {
  // One file breaks off in the middle of an object, the other has text after a complete one; both
  // have to count as a load error.
  write_file(dir.file("bad.cf"), "{ \"zarnik-trkagent\": ");
  write_file(dir.file("trailing.cf"), "{} x");
  struct tc {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // expected pieces ("" to skip)
  };
  // The bad.cf case with --help expects 0, so help must win over a configuration that cannot be
  // loaded. Giving no -c at all (2) and naming a file that does not exist (22) are separate
  // statuses.
  const std::vector<tc> cases = {
      {{"-h"}, 0, " -P,--port <portnum>     Использовать номер порта для сервера (по умолчанию 65521)", ""},
      {{"-c", dir.file("bad.cf"), "--help"}, 0, "zarnik-trkagent [OPTIONS]\nОпции программы : \n", ""},
      {{"-p", dir.file("x.pid")}, 1, "", "invalid option"},
      {{"--bogus"}, 1, "", "unrecognized option"},
      {{"-c"}, 1, "", "requires an argument"},
      {{}, 2, "", "Файл конфигурации не найден"},
      {{"-c", dir.file("missing.cf")}, 22, "", "Файл конфигурации не задан"},
      {{"-c", dir.file("bad.cf")}, 5, "", "Ошибка загрузки файла конфигурации"},
      {{"-c", dir.file("trailing.cf")}, 5, "", "Ошибка загрузки файла конфигурации"},
  };
  for (const tc& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    run_result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

TEST_F(AgentTest, RunsStopsAndRefusesASecondInstance) {
  // What the agent makes of these lines is checked below: T1 fills trkState[0], S3 becomes status
  // 3 and the text in N95{AI-95} becomes prodText.
  ztest::line_server server(repeating("D1,ZEMU,1.0,0,0,0,0,2\nE0,1\nT1,0,-1,-1;S3,0,1,0,0,0;N95{AI-95}\n"));
  write_config(server.port());  // -P 0 below: the configuration's top-level port counts
  const std::string pidf = dir.file("run/agent.pid");
  pid_t pid = start(pidf);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(slurp(pidf), std::to_string(pid));  // no line end

  sharedTrk_t* s = segment();
  ASSERT_NE(s, nullptr);
  // Waits for the heartbeat as well as the status, so that the zero checked after the stop is a
  // real change.
  ASSERT_TRUE(wait_for([&] { return s->trkState[0].status == 3 && s->zarStatus.agentTime > 0; }));
  EXPECT_EQ(s->zarStatus.drvVer, 2);
  EXPECT_EQ(s->trkState[0].autostartFlag, 1);
  EXPECT_EQ(field_text(s->trkState[0].prodText), "AI-95");

  // The same pid file is what makes this a second instance. It must end with 1, name the running
  // pid and leave the first daemon alive.
  run_result second = run({"-c", cfg, "--pid", pidf});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Уже существует запущенный экземпляр демона с процессом " + std::to_string(pid)),
            std::string::npos)
      << second.err;
  EXPECT_TRUE(alive(pid));

  stop(pid);
  // The test has its own attachment, so the segment can still be read after the daemon has gone. A
  // clean stop zeroes the heartbeat and leaves the slot unlocked.
  EXPECT_EQ(s->zarStatus.agentTime, 0);
  EXPECT_FALSE(zarnik::data::isLockedTrk(&s->trkState[0]));
  EXPECT_NE(access(pidf.c_str(), F_OK), 0) << "a clean stop removes the pid file";
  const std::string log = logs();
  EXPECT_NE(log.find("Демон инициализирован с PID=" + std::to_string(pid)), std::string::npos) << log;
  EXPECT_NE(log.find("Подключение к сокету мониторинга ТРК установлено"), std::string::npos) << log;
  EXPECT_NE(log.find("Остановка демона по сигналу : 15"), std::string::npos) << log;
  EXPECT_EQ(access(dir.file("log/zarnik-trkagent.err").c_str(), F_OK), 0);
}

TEST_F(AgentTest, StalePidFilesAreReplacedAndALivePidIsRefused) {
  ztest::line_server server(repeating("T1;S3\n"));
  write_config(server.port());
  // A child that has ended and been reaped leaves a pid that was real but no longer names a
  // process.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string pidf = dir.file("run/zarnik-trkagent.pid");  // the default name in run_path
  // Covers an empty file, text that is no number, zero and the pid of an ended process. None of
  // them may block a start.
  for (const std::string& stale : {std::string(""), std::string("abc"), std::string("0"), std::to_string(dead)}) {
    SCOPED_TRACE("pid file '" + stale + "'");
    write_file(pidf, stale);
    run_result r = run({"-c", cfg, "-H", "127.0.0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t pid = static_cast<pid_t>(std::atol(slurp(pidf).c_str()));
    EXPECT_TRUE(alive(pid));
    // Each daemon has to be gone before the next round, which overwrites the pid file and starts
    // another on the same segment.
    stop(pid);
  }
  // Process 1 always exists; to an ordinary user kill() answers EPERM, which still means "running".
  write_file(pidf, "1");
  run_result r = run({"-c", cfg});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Уже существует запущенный экземпляр демона с процессом 1"), std::string::npos) << r.err;
  // A refused start must not touch the pid file of the process it names.
  EXPECT_EQ(slurp(pidf), "1");
}

// The starting process's exit status is the caller's only word on the daemon: a status of 1 must leave no
// agent behind, else a retry starts a second agent writing the same segment with nothing on record.
TEST_F(AgentTest, APidFileThatCannotBeWrittenFailsTheStartAndLeavesNoDaemon) {
  ztest::line_server server(repeating("T1;S3\n"));
  write_config(server.port());
  // A plain file used as a folder and a folder used as the pid file make the open fail by their
  // type, whatever the user's rights.
  write_file(dir.file("plain-file"), "");
  ASSERT_EQ(mkdir(dir.file("run/a-folder.pid").c_str(), 0755), 0);
  struct tc {
    std::string pid;
    std::function<void()> in_child;
    std::string err;
  };
  // Every path fails for root too: permission bits would not.
  const std::vector<tc> cases = {
      {dir.file("no-such-folder/a.pid"), {}, "unable to create lock file " + dir.file("no-such-folder/a.pid")},
      {dir.file("plain-file/a.pid"), {}, "unable to create lock file " + dir.file("plain-file/a.pid")},
      {dir.file("run/a-folder.pid"), {}, "unable to create lock file " + dir.file("run/a-folder.pid")},
      {dir.file("run/full.pid"),
       [] {
         // With a size limit of 0 the pid file can be created but takes no bytes. Ignoring SIGXFSZ
         // turns the write into an ordinary error (EFBIG); by default the signal would kill the
         // process.
         signal(SIGXFSZ, SIG_IGN);
         rlimit rl{0, 0};
         setrlimit(RLIMIT_FSIZE, &rl);
       },
       ""},  // the message cannot reach a size-limited error file either
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.pid);
    // The log file is shared by all cases, so only the part added after this point belongs to the
    // current one.
    const std::size_t log_before = logs().size();
    run_result r = run({"-c", cfg, "--pid", c.pid}, c.in_child);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // slurp gives "" for a missing file, a folder and an empty file alike, so this one check fits
    // all four cases.
    EXPECT_EQ(slurp(c.pid), "");
    EXPECT_EQ(pids_with_arg(cfg), std::vector<pid_t>{}) << "an agent is left running";
    const std::string log = logs().substr(log_before);
    const std::string ready = "Демон инициализирован с PID=";
    std::size_t at = log.find(ready);
    // The daemon may have logged that it is ready before it learned that the pid file failed, so
    // the line is allowed but its process must be dead.
    if (at != std::string::npos) {
      pid_t daemon = static_cast<pid_t>(std::atol(log.c_str() + at + ready.size()));
      EXPECT_FALSE(alive(daemon)) << "daemon " << daemon;
    }
    // Clears up after a failed check, so that one leftover agent does not fail the following cases
    // too.
    for (pid_t pid : pids_with_arg(cfg)) kill(pid, SIGKILL);
  }
  EXPECT_NE(errs().find("Запускающий процесс не записал pid файл, завершение работы"), std::string::npos)
      << errs();
}

// An error file that cannot be opened leaves standard error where it was, and the complaint goes there.
TEST_F(AgentTest, AnErrorFileThatCannotBeOpenedIsReportedOnTheInheritedStandardError) {
  ztest::line_server server(repeating("T1;S3\n"));
  write_config(server.port());
  // A folder in place of the error file makes opening it for writing fail with EISDIR, for root as
  // well.
  ASSERT_EQ(mkdir(dir.file("log/zarnik-trkagent.err").c_str(), 0755), 0);
  const std::string pidf = dir.file("run/agent.pid");
  run_result r = run({"-c", cfg, "--pid", pidf});
  ASSERT_EQ(r.status, 0) << r.err;
  pid_t pid = static_cast<pid_t>(std::atol(slurp(pidf).c_str()));
  ASSERT_TRUE(alive(pid));
  stop(pid);
  // r.err was read when the starting process ended, so the complaint must have been written by
  // then, not at the later stop.
  EXPECT_NE(r.err.find("Ошибка перенаправления потока ошибок, code=" + std::to_string(EISDIR) + " ("),
            std::string::npos)
      << r.err;
  EXPECT_EQ(logs().find("Ошибка перенаправления"), std::string::npos) << logs();
}

TEST_F(AgentTest, WithoutTheSegmentTheDaemonEnds) {
  ztest::line_server server(repeating("T1;S3\n"));
  // The key file belongs in tmp_path, and a folder that does not exist keeps it from being made.
  write_config(server.port(), dir.file("no-such-tmp"));
  run_result r = run({"-c", cfg});
  // The start still reports 0, because the daemon meets the missing segment only after the
  // pid-file handshake. Its failure shows in the error file and in the process going away by
  // itself.
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(wait_for([&] { return pids_with_arg(cfg).empty(); }, 10000));
  const std::string e = errs();
  EXPECT_NE(e.find("Не удалось создать файл для выделения разделяемого сегмента"), std::string::npos) << e;
  EXPECT_NE(e.find("Ошибка подключения к SharedMemory"), std::string::npos) << e;
}

TEST_F(AgentTest, QuietLinkKeepsTheHeartbeatAndARestartedPortIsReconnected) {
  // Atomic because the test thread changes it while connection threads read it.
  std::atomic<int> phase{1};
  ztest::line_server server([&](ztest::line_server::peer& p, int) {
    // Sends one line per connection and then stays silent with the link open, so any later
    // heartbeat cannot come from new data.
    p.send(phase == 1 ? "T2;S3\n" : "T2;S5\n");
    while (p.wait(100)) {
    }
  });
  write_config(server.port());
  pid_t pid = start(dir.file("run/q.pid"));
  ASSERT_GT(pid, 0);
  sharedTrk_t* s = segment();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(wait_for([&] { return s->trkState[1].status == 3 && s->zarStatus.agentTime > 0; }));
  const std::int64_t first = s->zarStatus.agentTime;
  // Nothing more arrives: the 10 s read time-out still renews the heartbeat on the same connection.
  ASSERT_TRUE(wait_for([&] { return s->zarStatus.agentTime > first; }, 15000));
  // Still one connection: the heartbeat was renewed on the quiet link and not by dialling again.
  EXPECT_EQ(server.connections(), 1);

  server.shut();
  // Losing the link has to zero the heartbeat, so readers of the segment can tell that the state
  // is no longer kept up.
  ASSERT_TRUE(wait_for([&] { return s->zarStatus.agentTime == 0; }, 15000));
  // Set before the port listens again; otherwise the agent could reconnect at once and be sent S3
  // a second time.
  phase = 2;
  ASSERT_TRUE(server.start_again());
  // Status 5 is sent only in phase 2, so seeing it proves that the data came over the new
  // connection.
  ASSERT_TRUE(wait_for([&] { return s->trkState[1].status == 5 && s->zarStatus.agentTime > 0; }, 20000));
  stop(pid);
  const std::string e = errs();
  EXPECT_NE(e.find("Ошибка чтения данных состояния ТРК"), std::string::npos) << e;
}
