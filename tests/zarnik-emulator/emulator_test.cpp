// The emulator on its own: the station model driven through a plain line client (not the controller client
// it stands in for), per-connection registration and recording, the station file, and the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "emulator.h"

using zarnik::emu::emulator;
using zarnik::emu::station_config;
using namespace std::chrono_literals;

namespace {

// A blocking line client with a 5 s read limit.
class line_client {
 public:
  // Connects over loopback and notes a failure in ok_ instead of throwing. The kernel can complete
  // the handshake before the emulator accepts, so ok() proves only that the port was listening,
  // not that the connection is being served.
  explicit line_client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~line_client() { ::close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // Closes with a reset rather than a FIN, so the client's port is not held in TIME_WAIT: a loop of tens of
  // thousands of connections would otherwise run out of ephemeral ports before it ran out of anything else.
  void reset() {
    // Linger switched on with a zero timeout makes close() drop unsent data and send the reset.
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // The emulator runs in this same process and may get the freed descriptor number for a new
    // connection; with -1 here the destructor cannot close that one by mistake.
    fd_ = -1;
  }
  // Returns one line without its line feed. Bytes past it stay in buf_ for the next call, so a
  // reply of several lines is read by calling this repeatedly. A timeout or an ended connection
  // comes back as marker text that a comparison will show.
  std::string line() {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      // The 5 s apply to each wait for data, not to the whole line: every chunk that arrives
      // starts them again.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return "<timeout>";
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      // Covers both an orderly end (0) and an error such as a reset (-1); a test that must tell
      // them apart has to call recv itself.
      if (n <= 0) return "<closed>";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Sends one request and returns the reply line's items between the header and the checksum.
  std::string ask(const std::string& request) {
    // The request is given without its line feed. MSG_NOSIGNAL on the send turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the whole test program.
    const std::string text = request + "\n";
    ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    const std::string l = line();
    // For "@0023REGM;RES=1;TCOD=0;$1A2B" the cut runs from after the first ";" to before the last
    // "$", giving "RES=1;TCOD=0;". Searching for "$" from the end keeps one inside TXT from
    // shortening the reply. A line without this frame is returned whole, markers included.
    const size_t semi = l.find(';');
    const size_t dollar = l.rfind('$');
    if (l.empty() || l[0] != '@' || semi == std::string::npos || dollar == std::string::npos) return l;
    return l.substr(semi + 1, dollar - semi - 1);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// The condition runs every 5 ms, so it must be repeatable without side effects. The last call
// after the deadline catches a change that came during the final sleep.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Registers workplace 20. Registration belongs to the connection, so each new client sends this
// before commands such as GETPRS, which are refused without it.
const char* const kRegm = "@!REGM;NUM=20;TYP=14;";

}  // namespace

// Follows the status through a full order: 10 once reserved, 6 once preset, 11 when the fuel is
// delivered but unsettled, and 3 after settlement.
TEST(Emulator, PrepaidOrderWalksThroughTheStates) {
  emulator emu;
  // A high rate and a short nozzle delay let the delivery finish well inside the 5 s of wait_for.
  emu.model().set_fuel_rate(20000);
  emu.model().set_nozzle_delay(50ms);
  line_client c(emu.command_port());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.ask(kRegm), "RES=1;TCOD=0;TXT=;");
  const std::string reserved = c.ask("@!PWORK;NUM=2;TYP=1;PRD=50;PMT=11;");
  ASSERT_EQ(reserved.rfind("RES=1;TCOD=0;TXT=;VAL=", 0), 0u) << reserved;
  // VAL is the last item, so the last "=" stands right before the number; stoi stops at the first
  // character that is not a digit.
  const int tran = std::stoi(reserved.substr(reserved.rfind('=') + 1));
  auto d = emu.model().dispenser(2);
  EXPECT_EQ(d.status, 10);
  EXPECT_EQ(d.trannum, tran);
  EXPECT_EQ(d.assigned_wplace, 20);
  EXPECT_EQ(d.prod_code, 50);
  EXPECT_EQ(d.prod_text, "ДТ");

  EXPECT_EQ(c.ask("@!PSET;NUM=2;PRD=50;PMT=11;TYP=2;VOL=1500;PRS=6890;MNY=10335;"), "RES=1;TCOD=0;TXT=;");
  // Read within the 50 ms nozzle delay, before the order moves on by itself.
  EXPECT_EQ(emu.model().dispenser(2).status, 6);
  EXPECT_TRUE(wait_for([&] { return emu.model().dispenser(2).status == 11; }));
  // d is a copy taken at the time of the call, so it has to be read again after each step.
  d = emu.model().dispenser(2);
  EXPECT_EQ(d.volume, 1500);
  // Volume counts thousandths of the unit the price is for: 1500 * 6890 / 1000 = 10335.
  EXPECT_EQ(d.amount, 10335);
  EXPECT_EQ(d.nozzle, 3);  // the hose of product 50
  EXPECT_EQ(d.trannum, tran);
  EXPECT_EQ(d.state_flags & 1, 1);

  EXPECT_EQ(c.ask("@!WPWRK;TYP=1;TRK=2;"), "RES=1;TCOD=0;TXT=;");
  EXPECT_EQ(emu.model().dispenser(2).work_busy, 1);
  // Settling the fill also clears the busy mark that WPWRK set, with no separate release command.
  EXPECT_EQ(c.ask("@!PRNQ;NUM=2;TYP=5;"), "RES=1;TCOD=0;TXT=;");
  d = emu.model().dispenser(2);
  EXPECT_EQ(d.status, 3);
  EXPECT_EQ(d.work_busy, 0);
  EXPECT_EQ(d.volume, 1500);  // the last fill stays readable
}

// STOP has two outcomes: with fuel flowing the status goes through 14 to 11 and the fill must be
// settled; with none delivered the order falls back to reserved.
TEST(Emulator, StopDuringDeliveryLeavesTheFillToSettle) {
  emulator emu;
  // Much slower than in the test above, so that the 10000 ordered is still flowing when STOP
  // arrives.
  emu.model().set_fuel_rate(200);
  emu.model().set_nozzle_delay(20ms);
  line_client c(emu.command_port());
  c.ask(kRegm);
  // VOL=0 makes this an order by money, and the volume is worked out from the price: 52100 * 1000
  // / 5210 = 10000.
  ASSERT_EQ(c.ask("@!PSET;NUM=1;PRD=92;PMT=1;TYP=2;VOL=0;PRS=5210;MNY=52100;"), "RES=1;TCOD=0;TXT=;");
  EXPECT_EQ(emu.model().dispenser(1).preset_volume, 10000);  // by money
  // Waiting for the first fuel ensures that STOP meets a running delivery; sent earlier, it would
  // take the other path.
  ASSERT_TRUE(wait_for([&] { return emu.model().dispenser(1).volume > 0; }));
  EXPECT_EQ(emu.model().dispenser(1).status, 7);
  EXPECT_EQ(c.ask("@!STOP;NUM=1;"), "RES=1;TCOD=0;TXT=;");
  EXPECT_EQ(emu.model().dispenser(1).status, 14);
  ASSERT_TRUE(wait_for([&] { return emu.model().dispenser(1).status == 11; }));
  // Until the fill is settled, the dispenser refuses PWORK with code 3.
  EXPECT_EQ(c.ask("@!PWORK;NUM=1;TYP=2;"), "RES=0;TCOD=3;TXT=Требуется расчет с клиентом;");
  EXPECT_EQ(c.ask("@!PRNQ;NUM=1;TYP=5;"), "RES=1;TCOD=0;TXT=;");

  // Stopped before the nozzle was lifted: back to reserved, then TSTBD frees it.
  emu.model().set_nozzle_delay(-1ms);
  c.ask("@!PWORK;NUM=1;TYP=1;PRD=95;PMT=1;");
  c.ask("@!PSET;NUM=1;PRD=95;PMT=1;TYP=2;VOL=1000;PRS=5690;MNY=5690;");
  EXPECT_EQ(emu.model().dispenser(1).status, 6);
  c.ask("@!STOP;NUM=1;");
  // Nothing was delivered, so there is no fill to settle: the status returns to 10 instead of
  // passing through 14 to 11.
  EXPECT_EQ(emu.model().dispenser(1).status, 10);
  // Sent without the closing ";" the other requests have, and still understood.
  c.ask("@!TSTBD;NUM=1");
  EXPECT_EQ(emu.model().dispenser(1).status, 3);
}

TEST(Emulator, RefusalsAsTable) {
  emulator emu;
  // This client connects and gets its reply before the second one exists, which fixes the record
  // indexes used at the end: 0 here, 1 for c.
  line_client other(emu.command_port());
  other.ask("@!REGM;NUM=21;TYP=14;");
  line_client c(emu.command_port());
  struct row {
    std::string request, reply;
  };
  // The rows share one connection and one station, so their order matters: the first GETPRS is
  // refused only because it comes before the registration. A missing MNY is a parameter error
  // naming the field, while MNY=0 together with VOL=0 is an order without a size.
  const std::vector<row> rows = {
      {"@!GETPRS;PRD=92;PMT=1;", "RES=0;TCOD=6;TXT=Рабочее место не зарегистрировано;"},
      {"@!REGM;NUM=x;TYP=14;", "RES=0;TCOD=1;TXT=Неверные параметры команды (NUM);"},
      {kRegm, "RES=1;TCOD=0;TXT=;"},
      {"@!GETPRS;PRD=92;PMT=1;", "RES=1;TCOD=0;TXT=;PRD=92;PRS=5210;"},
      {"@!GETPRS;PRD=93;PMT=1;", "RES=0;TCOD=4;TXT=Неизвестный продукт;"},
      {"@!GETPRS;PRD=92;PMT=9;", "RES=0;TCOD=5;TXT=Неизвестный вид оплаты;"},
      {"@!PWORK;NUM=9;TYP=0;", "RES=0;TCOD=2;TXT=Нет такой ТРК;"},
      {"@!PWORK;NUM=4;TYP=1;PRD=92;PMT=1;", "RES=0;TCOD=4;TXT=Продукт не отпускается на этой ТРК;"},
      {"@!PWORK;NUM=4;TYP=0;", "RES=1;TCOD=0;TXT=;"},
      {"@!PRNQ;NUM=4;TYP=5;", "RES=0;TCOD=3;TXT=Нет неоплаченного отпуска на ТРК;"},
      {"@!PSET;NUM=4;PRD=50;PMT=1;TYP=2;VOL=0;PRS=0;MNY=0;", "RES=0;TCOD=1;TXT=Не задан объем или сумма заказа;"},
      {"@!PSET;NUM=4;PRD=50;PMT=1;TYP=2;VOL=1000;PRS=6890;", "RES=0;TCOD=1;TXT=Неверные параметры команды (MNY);"},
      {"@!WPWRK;TYP=7;TRK=4;", "RES=0;TCOD=1;TXT=Неизвестный вид блокировки;"},
      {"@!HELLO;", "RES=0;TCOD=1;TXT=Неизвестная команда;"},
      {"garbage", "RES=0;TCOD=1;TXT=Неверный формат команды;"},
  };
  for (const auto& r : rows) EXPECT_EQ(c.ask(r.request), r.reply) << r.request;

  // Dispenser 3 reserved by workplace 21: not startable by 20, and busy for a second reservation.
  ASSERT_EQ(other.ask("@!PWORK;NUM=3;TYP=1;PRD=95;PMT=1;").rfind("RES=1;", 0), 0u);
  EXPECT_EQ(c.ask("@!PSET;NUM=3;PRD=95;PMT=1;TYP=2;VOL=1000;PRS=5690;MNY=5690;"),
            "RES=0;TCOD=12;TXT=ТРК зарезервирована р.м. N21;");
  // Starting an order names the workplace holding the dispenser (code 12), while a second
  // reservation is refused for the dispenser's status, the 10 in the text (code 3).
  EXPECT_EQ(c.ask("@!PWORK;NUM=3;TYP=1;PRD=95;PMT=1;"), "RES=0;TCOD=3;TXT=Состояние ТРК не позволяет (10);");
  EXPECT_EQ(other.ask("@!WPWRK;TYP=2;TRK=3;"), "RES=1;TCOD=0;TXT=;");
  EXPECT_EQ(c.ask("@!WPWRK;TYP=1;TRK=3;"), "RES=0;TCOD=12;TXT=Уже идет работа с кассой на р.м. N21;");

  // Every line is recorded on its own connection, without its line feed.
  ASSERT_EQ(emu.connection_count(), 2u);
  EXPECT_EQ(emu.received(0).front(), "@!REGM;NUM=21;TYP=14;");
  // 15 rows plus the three requests c sent after the loop make 18; refused and malformed lines are
  // recorded too. Another c.ask above changes this count.
  EXPECT_EQ(emu.received(1).size(), rows.size() + 3);
  EXPECT_EQ(emu.received(1).back(), "@!WPWRK;TYP=1;TRK=3;");
}

TEST(Emulator, ScriptedFaultsAndUnpaidFill) {
  emulator emu;
  line_client c(emu.command_port());
  c.ask(kRegm);
  // The count of 2 is not used up by the request that fault_next answers: of the four GETPRS
  // below, the first gets the raw lines, the next two the refusal and the last the normal reply.
  emu.fault_on("GETPRS", zarnik::emu::fault::refusal(0, "77", "нет"), 2);
  emu.fault_next(zarnik::emu::fault::raw({"first", "second"}));
  EXPECT_EQ(c.ask("@!GETPRS;PRD=92;PMT=1;"), "first");  // the next-reply fault wins
  // Reads on without a new request. Left unread, this line would be taken for the reply to the
  // next one.
  EXPECT_EQ(c.line(), "second");
  EXPECT_EQ(c.ask("@!GETPRS;PRD=92;PMT=1;"), "RES=0;TCOD=77;TXT=нет;");
  EXPECT_EQ(c.ask("@!GETPRS;PRD=92;PMT=1;"), "RES=0;TCOD=77;TXT=нет;");
  EXPECT_EQ(c.ask("@!GETPRS;PRD=92;PMT=1;"), "RES=1;TCOD=0;TXT=;PRD=92;PRS=5210;");

  // Two lines with RES=3 come before the final RES=1, all for one request: ask() takes the first
  // and line() the other two.
  emu.fault_on("STOP", zarnik::emu::fault::continuation(2, 3));
  EXPECT_EQ(c.ask("@!STOP;NUM=1;"), "RES=3;TCOD=0;TXT=Выполняется;");
  // Index 5 follows the "@" and four length characters, as in "@0023REGM".
  EXPECT_EQ(c.line().find("STOP;RES=3;"), 5u);
  EXPECT_EQ(c.line().find("STOP;RES=1;"), 5u);

  emu.fault_on("STOP", zarnik::emu::fault::overlong(5000));
  // The call still matters for reading the long line, which would otherwise sit ahead of the next
  // reply.
  c.ask("@!STOP;NUM=1;");  // not asserted: one line of 5000 characters
  emu.fault_on("STOP", zarnik::emu::fault::close_connection());
  EXPECT_EQ(c.ask("@!STOP;NUM=1;"), "<closed>");

  // The fault above ended the first connection, so a new client is needed, with its own
  // registration.
  line_client d(emu.command_port());
  d.ask(kRegm);
  const int tran = emu.model().fill_unpaid(4, 50, 12500);
  ASSERT_GT(tran, 0);
  EXPECT_EQ(emu.model().dispenser(4).status, 11);
  // 12500 * 6890 / 1000 = 86125, the same reckoning as for a delivered order.
  EXPECT_EQ(emu.model().dispenser(4).amount, 86125);
  // A refusal is -1, which cannot be mistaken for a transaction number, as those are above 0.
  EXPECT_EQ(emu.model().fill_unpaid(4, 1, 1), -1);
  emu.model().set_driver_version(1);
  EXPECT_EQ(emu.model().status().driver_version, 1);
  EXPECT_EQ(d.ask("@!PRNQ;NUM=4;TYP=5;"), "RES=1;TCOD=0;TXT=;");
}

// A reply the connection's end follows arrives with that end: once the client has the line, the link shows
// closed without waiting, so a client that checks its link next never finds it open (many connections,
// since the two otherwise part only now and then). A reset link fails the client's next write.
TEST(Emulator, FaultsThatEndTheConnection) {
  using zarnik::emu::fault;
  emulator emu;
  // Built as a complete framed line, so that a raw fault's text passes through ask() like a normal
  // reply.
  const std::string greeting = emulator::reply_line("REGM", "RES=1;TCOD=0;TXT=Привет;");
  struct row {
    const char* what;
    fault f;
    std::string reply;
  };
  const std::vector<row> rows = {
      {"reply, then close", fault::reply_then_close(), "RES=1;TCOD=0;TXT=;"},
      {"raw lines, then close", fault::raw({greeting}, true), "RES=1;TCOD=0;TXT=Привет;"},
      {"reply, then the port goes down", fault::then_port_down(fault::raw({greeting})), "RES=1;TCOD=0;TXT=Привет;"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Counted instead of asserted at once, so that a failure tells how many of the 100 connections
    // were still open.
    int open_after_reply = 0;
    for (int i = 0; i < 100; ++i) {
      line_client c(emu.command_port());
      ASSERT_TRUE(c.ok());
      // A fault set without a count serves one reply, so it is scripted anew for each connection.
      emu.fault_on("REGM", r.f);
      ASSERT_EQ(c.ask(kRegm), r.reply);
      // POLLRDHUP reports that the other side has shut its sending direction. The timeout of 0
      // asks about this very moment; any wait would hide the gap the test looks for.
      pollfd p{c.fd(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) != 1 || (p.revents & POLLRDHUP) == 0) ++open_after_reply;
      // The third row leaves the port down; without this the next connection would fail its ok()
      // check.
      emu.refuse_connections(false);
    }
    EXPECT_EQ(open_after_reply, 0);
  }

  line_client c(emu.command_port());
  c.ask(kRegm);
  emu.fault_on("STOP", fault::reset_connection());
  // Sent by hand because ask() would turn both a reset and an orderly close into "<closed>".
  const std::string stop = "@!STOP;NUM=1;\n";
  ::send(c.fd(), stop.data(), stop.size(), MSG_NOSIGNAL);
  char b[64];
  // An orderly close would return 0 here. errno is checked straight after, before another call can
  // overwrite it.
  EXPECT_EQ(::recv(c.fd(), b, sizeof b, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(::send(c.fd(), stop.data(), stop.size(), MSG_NOSIGNAL), -1);

  line_client d(emu.command_port());
  d.ask(kRegm);
  emu.fault_on("STOP", fault::after(300ms, fault::refusal(0, "5", "Занято")));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(d.ask("@!STOP;NUM=1;"), "RES=0;TCOD=5;TXT=Занято;");
  // Only the lower bound is checked here; the upper one is the client's 5 s read limit, after
  // which ask() would have returned "<timeout>".
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
}

// As the program runs for days: every connection's thread and record go when the connection does, so
// neither pile up and the emulator still answers after more connections than the system has threads to give.
TEST(EmulatorConnections, ManyInARowAreEachServedAndReaped) {
  emulator::options opts;
  // Lets a connection's record go with the connection; the count of 1 at the end depends on it.
  opts.keep_records = false;
  emulator emu(opts);
  const std::size_t kConnections = 50000;
  // Checked on every pass, so a slowdown fails with the number reached instead of running on.
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  std::size_t most_threads = 0;
  for (std::size_t i = 0; i < kConnections; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "only " << i << " connections in 90 s";
    line_client c(emu.command_port());
    ASSERT_TRUE(c.ok()) << "connection " << i;
    ASSERT_EQ(c.ask(kRegm), "RES=1;TCOD=0;TXT=;") << "connection " << i;
    c.reset();
    // Samples the thread count 50 times over the run. The bound of 100 leaves room for threads
    // still ending, yet is far below one thread per connection.
    if (i % 1000 == 0) most_threads = std::max(most_threads, emu.worker_threads());
  }
  EXPECT_LT(most_threads, 100u);
  line_client last(emu.command_port());
  last.ask(kRegm);
  EXPECT_EQ(last.ask("@!GETPRS;PRD=92;PMT=1;"), "RES=1;TCOD=0;TXT=;PRD=92;PRS=5210;");
  // Workers notice the resets in their own time, so the count has to be waited for before the
  // records are checked.
  EXPECT_TRUE(wait_for([&] { return emu.live_workers() == 1; })) << emu.live_workers();
  EXPECT_EQ(emu.connection_count(), 1u);  // only the open one
}

TEST(EmulatorConnections, ManyAtOnceAreAllServed) {
  emulator emu;
  std::vector<std::unique_ptr<line_client>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<line_client>(emu.command_port()));
    ASSERT_TRUE(clients.back()->ok()) << "client " << i;
  }
  // All 64 connections are open before the first request goes out, so no worker can be freed by
  // one client to serve another.
  for (auto& c : clients) EXPECT_EQ(c->ask(kRegm), "RES=1;TCOD=0;TXT=;");
  for (auto& c : clients) EXPECT_EQ(c->ask("@!GETPRS;PRD=92;PMT=1;"), "RES=1;TCOD=0;TXT=;PRD=92;PRS=5210;");
  EXPECT_EQ(emu.connection_count(), 64u);
  // Exact without waiting: each client has had replies, so its worker exists, and none has closed
  // yet.
  EXPECT_EQ(emu.live_workers(), 64u);
  clients.clear();
  EXPECT_TRUE(wait_for([&] { return emu.live_workers() == 0; })) << emu.live_workers();
  // Waited for separately because a thread may stay idle for a while after its connection's work
  // is done.
  EXPECT_TRUE(wait_for([&] { return emu.worker_threads() == 0; })) << emu.worker_threads();  // idle ones end
}

// Stopping while connections are open (one of them in a delayed reply) joins every thread.
TEST(EmulatorConnections, StopJoinsOpenConnections) {
  // Held by pointer so that the emulator can be destroyed at the end of the test while the clients
  // still exist.
  auto emu = std::make_unique<emulator>();
  std::vector<std::unique_ptr<line_client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<line_client>(emu->command_port()));
    clients.back()->ask(kRegm);
  }
  // Set after the eight registrations, so that the delay falls on the next request, the slow one.
  emu->fault_next(zarnik::emu::fault::delayed(200ms));
  const std::string text = "@!GETPRS;PRD=92;PMT=1;\n";
  line_client slow(emu->command_port());
  ::send(slow.fd(), text.data(), text.size(), MSG_NOSIGNAL);
  // Nine lines are the eight registrations and the slow GETPRS. Once it is received, its 200 ms
  // reply delay is still running when stop() is called.
  ASSERT_TRUE(emu->wait_received(9, 5000ms));
  emu->stop();
  // No wait_for here: stop() must not return before the workers and their threads are gone.
  EXPECT_EQ(emu->live_workers(), 0u);
  EXPECT_EQ(emu->worker_threads(), 0u);
  for (auto& c : clients) EXPECT_EQ(c->line(), "<closed>");
  emu.reset();
}

// When the system has no thread to give, that one connection is closed unserved and the next is served.
TEST(EmulatorConnections, NoThreadClosesOnlyThatConnection) {
  // Counts the thread starts still to be refused. The emulator stores a copy of the callback and
  // may call it from a thread of its own, hence shared and atomic.
  auto refuse = std::make_shared<std::atomic<int>>(1);
  emulator::options opts;
  opts.start_thread = [refuse](std::function<void()> body) {
    // fetch_sub returns the value before the subtraction: the first call sees 1 and throws, the
    // second sees 0 and starts the thread, and later ones see negative numbers.
    if (refuse->fetch_sub(1) > 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  emulator emu(opts);
  // Capturing starts before the connection that is refused and ends after the client sees it
  // closed, so the message has to be written before the close.
  testing::internal::CaptureStderr();
  line_client refused(emu.command_port());
  const std::string first = refused.ask(kRegm);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "<closed>");
  EXPECT_NE(log.find("zarnik-emulator: no thread for a new command connection ("), std::string::npos) << log;
  EXPECT_NE(log.find("); the connection is closed\n"), std::string::npos) << log;
  line_client served(emu.command_port());
  EXPECT_EQ(served.ask(kRegm), "RES=1;TCOD=0;TXT=;");
  // The refused connection leaves no record, so the served one has index 0.
  EXPECT_EQ(emu.connection_count(), 1u);
  EXPECT_EQ(emu.received(0).front(), kRegm);
}

TEST(Emulator, StationFile) {
  const station_config def = station_config::defaults();
  // Compared through their JSON text, which covers whatever to_json writes without listing the
  // fields here.
  const station_config back = station_config::from_json(def.to_json());
  EXPECT_EQ(back.to_json(), def.to_json());

  struct row {
    std::string json;
    std::string error_part;  // empty: accepted
  };
  // The limits are tried from both sides: dispenser 32 is accepted and 33 refused. A hose's
  // "product" is an index into the product list, not a code, so with one product 0 is valid and 1
  // is outside, even though that product's code is 1.
  const std::vector<row> rows = {
      {R"({})", ""},
      {R"({"products":[{"code":1,"name":"A","price":100}],"dispensers":[{"num":32,"hoses":[{"num":1,"product":0}]}]})",
       ""},
      {R"([])", "not a JSON object"},
      {R"({"products":{}})", "\"products\" is not an array"},
      {R"({"products":[{"code":"x"}]})", "\"code\""},
      {R"({"products":[{"code":1},{"code":1}]})", "given twice"},
      {R"({"dispensers":[{"num":33}]})", "outside 1 to 32"},
      {R"({"dispensers":[{"num":1},{"num":1}]})", "given twice"},
      {R"({"products":[{"code":1}],"dispensers":[{"num":1,"hoses":[{"num":1,"product":1}]}]})",
       "outside the product list"},
      {R"({"fuel_rate":0})", "fuel_rate"},
  };
  for (const auto& r : rows) {
    try {
      station_config::from_json(nlohmann::json::parse(r.json));
      EXPECT_TRUE(r.error_part.empty()) << r.json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.error_part), std::string::npos) << r.json << ": " << e.what();
      // Needed beside the search above: an empty error_part is found in any text, so an accepted
      // row that throws is caught only here.
      EXPECT_FALSE(r.error_part.empty()) << r.json << ": " << e.what();
    }
  }
}

// The program: a station file, a free port, one exchange, SIGTERM; and a bad station file.
TEST(EmulatorProgram, ServesAStationFileAndStopsOnSigterm) {
  const char* base = getenv("ZTEST_TMP");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zemu-test-XXXXXX";
  // mkdtemp writes the final name into its argument, so it needs a writable, NUL-terminated copy.
  // dir points into buf, which must outlive it.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const char* dir = mkdtemp(buf.data());
  ASSERT_NE(dir, nullptr) << tmpl;
  const std::string good = std::string(dir) + "/station.json";
  const std::string bad = std::string(dir) + "/bad.json";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the program reads it.
  std::ofstream(good) << R"({"products":[{"num":1,"code":80,"name":"Газ","price":2500}],
                             "payments":[{"num":1,"code":1,"name":"Наличные"}],
                             "dispensers":[{"num":7,"hoses":[{"num":1,"tank":1,"product":0}]}]})";
  std::ofstream(bad) << R"({"dispensers":[{"num":40}]})";

  // Bad file: exit status 1 with the reason on stderr.
  const std::string cmd = std::string(ZEMU_PROGRAM) + " -p 0 -m 0 -s " + bad + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  std::string out;
  while (fgets(line, sizeof line, p)) out += line;
  const int st = pclose(p);
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(out.find("outside 1 to 32"), std::string::npos) << out;

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The program's standard output becomes the pipe, through which the parent learns the port
    // that "-p 0" leaves to the system.
    dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    execl(ZEMU_PROGRAM, ZEMU_PROGRAM, "-a", "127.0.0.1", "-p", "0", "-m", "0", "-s", good.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the exit handlers or
    // flushing the output buffers it inherited from the test program.
    _exit(127);
  }
  ::close(pipefd[1]);
  // With the parent's copy of the write end closed above, a program that dies early gives an end
  // of file here instead of a read that never returns.
  FILE* from = fdopen(pipefd[0], "r");
  unsigned port = 0;
  if (fgets(line, sizeof line, from)) sscanf(line, "zarnik-emulator: command port 127.0.0.1:%u", &port);
  // Not an ASSERT: leaving the test here would skip the kill and waitpid below and leave the child
  // running. With port 0 only the exchange is skipped.
  EXPECT_GT(port, 0u) << line;
  if (port > 0) {
    line_client c(static_cast<unsigned short>(port));
    c.ask(kRegm);
    EXPECT_EQ(c.ask("@!GETPRS;PRD=80;PMT=1;"), "RES=1;TCOD=0;TXT=;PRD=80;PRS=2500;");
    EXPECT_EQ(c.ask("@!PWORK;NUM=7;TYP=0;"), "RES=1;TCOD=0;TXT=;");
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // Closed only after the child is gone, so that output written while it stops does not meet a
  // broken pipe.
  fclose(from);
  // True only if the program ended by itself; death by an unhandled SIGTERM would fail here.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // rmdir removes only an empty directory, so both files go first.
  unlink(good.c_str());
  unlink(bad.c_str());
  rmdir(dir);
}
