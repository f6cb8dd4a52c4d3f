// zarnik-trkagent: the dispenser-state agent daemon.
//
// Start-up runs in the starting process: command line, configuration file, a check for a running
// instance through the pid file, then a fork. The starting process waits (at most 2 s) for the daemon to say
// it is ready and writes the daemon's pid into the pid file; its exit status tells the caller whether the
// daemon is up. The daemon waits for that outcome on a pipe and goes on only when its pid is on record, so
// a status of 1 never leaves an agent behind that a retry would double. The daemon leaves the terminal,
// appends its standard output and standard error to the log and error files, attaches the dispenser-state
// segment and runs the monitor until SIGTERM or SIGINT.
// Signal handlers only record the signal; the main flow does the work.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/util/ftools.h"
#include "zarnik-trkagent/zarnikMon.h"

static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");

namespace {

std::string pidFile;
std::string zarAddr;
unsigned short monPort = 0;
bool p_opt_config = false;
std::string config_file;
const char* const szConfFileName = "zarnik-trkagent.cf";
const char* const szGetopt = "c:H:P:h";
const option longopts[] = {
    {"config", required_argument, nullptr, 'c'},
    {"pid", required_argument, nullptr, 'p'},
    {"host", required_argument, nullptr, 'H'},
    {"port", required_argument, nullptr, 'P'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
std::string progname;
std::string execfile;
std::string lock_path;
char lock_path_c[4096] = {};  // the same path for the signal handler, which must not allocate
pid_t pid_daemon = 0;
pid_t pid_starter = 0;
zarnik::monitor::zarnikMon* ptrMon = nullptr;
const common::log::whereLog ioLog = common::log::LOG_STDOUT;
std::stringstream sMsg;

// Written by the starting process once the daemon's pid is on record; its end of file tells the daemon to end.
int verdictPipe[2] = {-1, -1};

std::atomic<int> stopSignal{0};      // SIGTERM / SIGINT recorded in the daemon
std::atomic<int> starterSignal{0};   // SIGUSR1 / SIGCHLD / SIGALRM recorded in the starting process

constexpr const char* kDefTmpPath = "/tmp";
constexpr const char* kDefRunPath = "/var/opt/zarnik-floxen/run";
constexpr const char* kDefLogPath = "/var/opt/zarnik-floxen/log";
constexpr const char* kDefHost = "127.0.0.1";
constexpr unsigned kDefPort = 65521;

std::string err_text(int code) {
  return std::to_string(code) + " (" + std::strerror(code) + ")";
}

// The string member `key` of the object "zarnik-trkagent"; def when absent or not a string.
std::string agent_setting(const nlohmann::json& cfg, const char* key, const char* def) {
  if (!cfg.is_object()) return def;
  auto sect = cfg.find("zarnik-trkagent");
  if (sect == cfg.end() || !sect->is_object()) return def;
  auto v = sect->find(key);
  if (v == sect->end() || !v->is_string()) return def;
  return v->get<std::string>();
}

// Reads the pid at the start of the pid file; 0 when there is none.
long read_pid(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  char buf[11] = {};
  ssize_t n = ::read(fd, buf, 10);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* end = nullptr;
  long v = std::strtol(buf, &end, 10);
  return end == buf ? 0 : v;
}

// Writes the daemon's pid into the pid file; false (with the error line) when it is not on record.
bool record_daemon_pid() {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0640);
  if (fd < 0) {
    int e = errno;
    std::cerr << "unable to create lock file " << lock_path << ", code= " << err_text(e) << std::endl;
    return false;
  }
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(pid_daemon));
  ssize_t w = ::write(fd, buf, static_cast<size_t>(len));
  int e = errno;
  ::close(fd);
  if (w != len) {
    std::cerr << "unable to write pid to lock file " << lock_path << ", code=" << err_text(w < 0 ? e : EIO)
              << std::endl;
    return false;
  }
  return true;
}

// Lets the daemon go on; false when it has ended meanwhile, and then its pid is taken off record again.
bool release_daemon() {
  signal(SIGPIPE, SIG_IGN);
  if (::write(verdictPipe[1], "1", 1) == 1) return true;
  ::unlink(lock_path.c_str());
  std::cerr << "SIGCHLD with child (" << SIGCHLD << ")" << std::endl;
  return false;
}

// Ends the daemon and reaps it, so that none is left once the starting process reports failure. A daemon
// that answered reads end of file on its pipe and ends on its own; one that did not is killed, it has not
// touched the segment yet.
void end_daemon(bool answered) {
  ::close(verdictPipe[1]);
  if (!answered) ::kill(pid_daemon, SIGKILL);
  while (::waitpid(pid_daemon, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Finishes the starting process once the daemon has answered (or not).
[[noreturn]] void starter_finish(int sig) {
  const bool answered = sig == SIGUSR1;
  if (answered) {
    if (record_daemon_pid() && release_daemon()) std::exit(0);
  } else if (sig == SIGCHLD) {
    std::cerr << "SIGCHLD with child (" << sig << ")" << std::endl;
  } else {
    std::cerr << "SIGALRM with child (" << sig << ")" << std::endl;
  }
  end_daemon(answered);
  std::exit(1);
}

// In the daemon: true once the starting process has put its pid on record; false when it gave up or ended.
bool pid_on_record() {
  char verdict = 0;
  ssize_t n;
  while ((n = ::read(verdictPipe[0], &verdict, 1)) < 0 && errno == EINTR) {
  }
  ::close(verdictPipe[0]);
  return n == 1;
}

// Points the standard stream `fd` (with its stdio `stream`) at `path` for appending. On failure the stream
// keeps what it was, so the error can still be told there; returns the errno, 0 on success.
int append_stream_to(FILE* stream, int fd, const char* path) {
  std::fflush(stream);
  FILE* f = std::fopen(path, "a+");
  if (f == nullptr) return errno;
  int e = ::dup2(::fileno(f), fd) < 0 ? errno : 0;
  std::fclose(f);
  return e;
}

// Removes the pid file when it names this process (a clean stop), so the next start finds none.
void remove_own_pid_file() {
  if (lock_path.empty()) return;
  if (read_pid(lock_path) == static_cast<long>(getpid())) ::unlink(lock_path.c_str());
}

}  // namespace

void usage(const char* name);
int detach(const char* pidPath, const char* outPath, const char* errPath);
void child_handler(int sig);
void daemon_close(int);
void sighandler(int sig);
void sigpipe_handle(int);
long endRunner(zarnik::monitor::zarnikMon* mon);

void usage(const char* name) {
  std::cout << name << " [OPTIONS]" << '\n'
            << "Опции программы : " << '\n'
            << " -c,--config <filename>  Использовать файл конфигурации filename" << '\n'
            << "                         если не указан то используется файл " << szConfFileName << '\n'
            << "                         из текущего каталога" << '\n'
            << '\n'
            << " -p,--pid  <filename>    pid файл (полный путь до файла)" << '\n'
            << " -H,--host <host>        Подключаться к указанному серверу (по умолчанию localhost)" << '\n'
            << " -P,--port <portnum>     Использовать номер порта для сервера (по умолчанию 65521)" << '\n'
            << " -h,--help               Показать эту справочную информацию и выйти" << '\n'
            << std::endl;
}

void child_handler(int sig) {
  if (sig == SIGUSR1 || sig == SIGCHLD || sig == SIGALRM) starterSignal.store(sig);
}

void daemon_close(int) {
  if (getpid() == pid_daemon && lock_path_c[0] != '\0') {
    ::unlink(lock_path_c);
    lock_path_c[0] = '\0';
  }
  ::kill(getpid(), SIGKILL);
}

void sighandler(int sig) { stopSignal.store(sig); }

void sigpipe_handle(int) {}

long endRunner(zarnik::monitor::zarnikMon* mon) {
  if (mon != nullptr) {
    mon->stop();
    mon->shmStop();
  }
  return 0;
}

int detach(const char* pidPath, const char* outPath, const char* errPath) {
  if (getppid() == 1) return 1;

  long running = read_pid(pidPath);
  if (running > 0 && running <= 0x7fffffffL) {
    // EPERM: the process exists but belongs to another user; it is still a running instance.
    if (::kill(static_cast<pid_t>(running), 0) == 0 || errno == EPERM) {
      std::cerr << "Уже существует запущенный экземпляр демона с процессом " << running << std::endl;
      std::exit(1);
    }
  }
  if (common::ftools::FileExists(pidPath)) ::unlink(pidPath);

  lock_path = pidPath;
  if (!lock_path.empty() && lock_path[0] != '/') {
    // The daemon works in "/": keep the path it removes at a clean stop absolute.
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) lock_path = std::string(cwd) + "/" + lock_path;
  }
  std::snprintf(lock_path_c, sizeof lock_path_c, "%s", lock_path.c_str());

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = child_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);
  sigaction(SIGUSR1, &sa, nullptr);
  sigaction(SIGALRM, &sa, nullptr);

  // Blocked until the starting process waits for them, so an early answer is never missed.
  sigset_t wait_set, old_set;
  sigemptyset(&wait_set);
  sigaddset(&wait_set, SIGCHLD);
  sigaddset(&wait_set, SIGUSR1);
  sigaddset(&wait_set, SIGALRM);
  sigprocmask(SIG_BLOCK, &wait_set, &old_set);

  pid_starter = getpid();
  if (::pipe(verdictPipe) != 0) {
    int e = errno;
    std::cerr << "Ошибка запуска дочернего процесса, завершение работы, code=" << err_text(e) << std::endl;
    std::exit(1);
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    std::cerr << "Ошибка запуска дочернего процесса, завершение работы, code=" << err_text(e) << std::endl;
    std::exit(1);
  }
  if (pid > 0) {
    ::close(verdictPipe[0]);
    pid_daemon = pid;
    alarm(2);
    sigset_t none;
    sigemptyset(&none);
    while (starterSignal.load() == 0) sigsuspend(&none);
    starter_finish(starterSignal.load());
  }

  ::close(verdictPipe[1]);
  pid_daemon = getpid();
  sigprocmask(SIG_SETMASK, &old_set, nullptr);
  signal(SIGCHLD, SIG_DFL);
  signal(SIGTSTP, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  umask(0);
  if (setsid() < 0) {
    int e = errno;
    std::cerr << "Невозможно создать новую сессию, завершение работы, code=" << err_text(e) << std::endl;
    std::exit(1);
  }
  if (chdir("/") < 0) {
    int e = errno;
    std::cerr << "Невозможно сменить директорию на /, завершение работы, code=" << err_text(e) << std::endl;
    std::exit(1);
  }
  if (std::freopen("/dev/null", "r", stdin) == nullptr) {
    int e = errno;
    std::cerr << "Ошибка перенаправления стандартного ввода, code=" << err_text(e) << std::endl;
  }
  if (int e = append_stream_to(stdout, STDOUT_FILENO, outPath)) {
    std::cerr << "Ошибка перенаправления стандартного вывода, code=" << err_text(e) << std::endl;
  }
  if (int e = append_stream_to(stderr, STDERR_FILENO, errPath)) {
    std::cerr << "Ошибка перенаправления потока ошибок, code=" << err_text(e) << std::endl;
  }
  common::log::log("Демон инициализирован с PID=" + std::to_string(pid_daemon), common::log::LOG_STDOUT, false);
  ::kill(pid_starter, SIGUSR1);
  if (!pid_on_record()) {
    std::cerr << "Запускающий процесс не записал pid файл, завершение работы" << std::endl;
    std::exit(1);
  }

  struct sigaction term;
  std::memset(&term, 0, sizeof term);
  term.sa_handler = daemon_close;
  sigemptyset(&term.sa_mask);
  term.sa_flags = 0;
  sigaction(SIGTERM, &term, nullptr);
  return 0;
}

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  std::setlocale(LC_CTYPE, "ru_RU.UTF-8");
  std::setlocale(LC_MESSAGES, "ru_RU.UTF-8");

  execfile = argc > 0 && argv[0] != nullptr ? argv[0] : "zarnik-trkagent";
  std::size_t slash = execfile.rfind('/');
  progname = slash == std::string::npos ? execfile : execfile.substr(slash + 1);

  {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      int e = errno;
      std::cerr << progname << " : Ошибка выполнения программы : error = " << e << " : " << std::strerror(e)
                << std::endl;
      return e;
    }
  }

  int opt;
  while ((opt = getopt_long(argc, argv, szGetopt, longopts, nullptr)) != -1) {
    switch (opt) {
      case 'c':
        p_opt_config = true;
        config_file = optarg;
        break;
      case 'p':
        pidFile = optarg;
        break;
      case 'H':
        zarAddr = optarg;
        break;
      case 'P': {
        long v = std::atol(optarg);
        if (v < 0 || v > 65535) {
          // Would wrap around to some other port; use the configured one instead.
          std::cerr << "Неверный номер порта : " << optarg << ", используется порт из конфигурации" << std::endl;
          v = 0;
        }
        monPort = static_cast<unsigned short>(v);
        break;
      }
      case 'h':
        usage(progname.c_str());
        return 0;
      default:
        return 1;
    }
  }

  if (!p_opt_config) {
    config_file = szConfFileName;
    if (!common::ftools::FileExists(config_file)) {
      std::cerr << "Файл конфигурации не найден" << std::endl;
      return 2;
    }
  } else if (!common::ftools::FileExists(config_file)) {
    std::cerr << "Файл конфигурации не задан" << std::endl;
    return 22;
  }

  nlohmann::json cfg;
  {
    std::ifstream in(config_file);
    if (!in.is_open()) {
      std::cerr << "Не возможно открыть файл конфигурации" << std::endl;
    } else {
      try {
        cfg = nlohmann::json::parse(in);
      } catch (const nlohmann::json::exception&) {
        std::cerr << "Ошибка загрузки файла конфигурации" << std::endl;
        return 5;
      }
    }
  }

  const std::string tmp_path = agent_setting(cfg, "tmp_path", kDefTmpPath);
  const std::string run_path = agent_setting(cfg, "run_path", kDefRunPath);
  const std::string log_path = agent_setting(cfg, "log_path", kDefLogPath);
  const std::string host = zarAddr.empty() ? agent_setting(cfg, "host", kDefHost) : zarAddr;
  unsigned port = kDefPort;
  if (monPort != 0 && monPort != 65535) {
    port = monPort;
  } else if (cfg.is_object() && cfg.contains("port") && cfg["port"].is_number_unsigned()) {
    auto v = cfg["port"].get<std::uint64_t>();
    if (v >= 1 && v <= 65535) {
      port = static_cast<unsigned>(v);
    } else {
      std::cerr << "Неверный номер порта в конфигурации : " << v << ", используется " << kDefPort << std::endl;
    }
  }
  if (pidFile.empty()) pidFile = run_path + "/" + progname + ".pid";
  const std::string keyFile = tmp_path + "/" + zarnik::data::kShmKeyFileName;
  const std::string logFile = log_path + "/" + progname + ".log";
  const std::string errFile = log_path + "/" + progname + ".err";

  detach(pidFile.c_str(), logFile.c_str(), errFile.c_str());

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = sighandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  struct sigaction sp;
  std::memset(&sp, 0, sizeof sp);
  sp.sa_handler = sigpipe_handle;
  sigemptyset(&sp.sa_mask);
  sigaction(SIGPIPE, &sp, nullptr);

  zarnik::monitor::zarnikMon mon;
  mon.setIpcPath(keyFile);
  ptrMon = &mon;
  mon.sock().host = host;
  mon.sock().port = port;
  mon.setStopFlag(&stopSignal);

  if (mon.shmInit() != 0) {
    std::cerr << "Ошибка подключения к SharedMemory" << std::endl;
    endRunner(ptrMon);
    return 14;
  }

  mon.run();

  sMsg.str(std::string());
  sMsg << "Остановка демона по сигналу : " << stopSignal.load();
  common::log::log(sMsg.str(), ioLog, false);
  endRunner(ptrMon);
  remove_own_pid_file();
  return 0;
}
