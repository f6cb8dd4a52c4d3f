// zarnik-emulator: a stand-in for the Zarnik station control server, for the demo and manual tests.
//
//   zarnik-emulator [-a ADDRESS] [-p COMMAND_PORT] [-m MONITOR_PORT] [-s STATION_FILE]
//
// Defaults: 127.0.0.1, command port 65520, monitoring port 65521, the built-in station (four dispensers).
// Port 0 takes a free port; the ports in use are printed on standard output. SIGINT or SIGTERM stop it.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "emulator.h"

namespace {

// Turns the command line into emulator options, optionally loads a station from a JSON file, and
// then lets the emulator serve on its own threads while the main thread sleeps until SIGINT or
// SIGTERM. Those signals are blocked before the emulator is built, because each thread copies the
// signal mask of its creator. The exit status is 2 for a bad command line, 1 when loading or
// starting fails, and 0 for help or a normal stop.
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: zarnik-emulator [-a ADDRESS] [-p COMMAND_PORT] [-m MONITOR_PORT] [-s STATION_FILE]\n"
               "  -a, --address ADDRESS       IPv4 address to listen on (default 127.0.0.1)\n"
               "  -p, --command-port PORT     command port (default 65520; 0: any free port)\n"
               "  -m, --monitor-port PORT     monitoring port (default 65521; 0: any free port)\n"
               "  -s, --station FILE          JSON station file (default: the built-in station)\n"
               "  -h, --help                  this text\n");
}

// Accepts a whole decimal number from 0 to 65535 and leaves `out` untouched on failure. The end
// pointer catches text without digits and trailing characters, so "80x" is refused; a number too
// large for long comes back as LONG_MAX and fails the range check.
bool parse_port(const char* text, unsigned short& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
  out = static_cast<unsigned short>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zarnik::emu::emulator::options opts;
  opts.command_port = 65520;
  opts.monitor_port = 65521;
  opts.keep_records = false;
  std::string station_file;

  // Each long option yields its short letter, so one switch serves both forms; the zero row ends
  // the table.
  static const option longopts[] = {{"address", required_argument, nullptr, 'a'},
                                    {"command-port", required_argument, nullptr, 'p'},
                                    {"monitor-port", required_argument, nullptr, 'm'},
                                    {"station", required_argument, nullptr, 's'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int ch;
  while ((ch = getopt_long(argc, argv, "a:p:m:s:h", longopts, nullptr)) != -1) {
    switch (ch) {
      case 'a':
        opts.address = optarg;
        break;
      case 'p':
        if (!parse_port(optarg, opts.command_port)) {
          std::fprintf(stderr, "zarnik-emulator: bad command port: %s\n", optarg);
          return 2;
        }
        break;
      case 'm':
        if (!parse_port(optarg, opts.monitor_port)) {
          std::fprintf(stderr, "zarnik-emulator: bad monitoring port: %s\n", optarg);
          return 2;
        }
        break;
      case 's':
        station_file = optarg;
        break;
      case 'h':
        usage(stdout);
        return 0;
      // getopt_long has already printed what was wrong, so only the usage text is added.
      default:
        usage(stderr);
        return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "zarnik-emulator: unexpected argument: %s\n", argv[optind]);
    usage(stderr);
    return 2;
  }

  try {
    if (!station_file.empty()) {
      std::ifstream in(station_file);
      if (!in) {
        std::fprintf(stderr, "zarnik-emulator: cannot read the station file %s\n", station_file.c_str());
        return 1;
      }
      const nlohmann::json j = nlohmann::json::parse(in);
      opts.config = zarnik::emu::station_config::from_json(j);
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts, so that all of them inherit it
    // Writing to a socket whose peer has gone then returns an error; the default action would end
    // the process.
    signal(SIGPIPE, SIG_IGN);

    zarnik::emu::emulator emu(opts);
    std::printf("zarnik-emulator: command port %s:%u\n", emu.address().c_str(), emu.command_port());
    std::printf("zarnik-emulator: monitoring port %s:%u\n", emu.address().c_str(),
                emu.monitor_port());
    // Output to a pipe or file is fully buffered, so without the flush a script waiting for the
    // port numbers would not see them.
    std::fflush(stdout);

    int sig = 0;
    // Takes the blocked signal synchronously, so the shutdown below runs as ordinary code, free of
    // the limits of a signal handler.
    sigwait(&set, &sig);
    std::printf("zarnik-emulator: stopping (signal %d)\n", sig);
    std::fflush(stdout);
    emu.stop();
  } catch (const nlohmann::json::exception& e) {
    // The JSON exceptions derive from std::exception, so this handler must stay ahead of the
    // general one.
    std::fprintf(stderr, "zarnik-emulator: the station file %s is not valid JSON: %s\n", station_file.c_str(),
                 e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarnik-emulator: %s\n", e.what());
    return 1;
  }
  return 0;
}
