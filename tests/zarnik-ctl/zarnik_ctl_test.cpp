// The controller client against the emulated Zarnik server on an ephemeral port of 127.0.0.1: request
// lines, registration, reply reading with injected faults, configuration and price blocks, payment lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/except/Exception.h"
#include "common/web/log.h"
#include "common/zarnik/zarnikCtl.h"
#include "emulator.h"
#include "support/loopback.h"
#include "support/shm_key.h"

using zarnik::ctl::zarnikCtl;
using zarnik::data::acfg_data;
using zarnik::data::cntlMsgResult;
using zarnik::emu::emulator;
using zarnik::emu::fault;
using namespace std::chrono_literals;

namespace {

// Collects the client's log lines for assertions.
class log_capture {
 public:
  // The log's level, stderr switch and sinks are set through free functions, so they outlive this
  // object. The destructor takes the sink away and turns stderr on again but leaves the level at
  // debug.
  log_capture() {
    web::log::set_level(web::log::level::debug);
    web::log::set_stderr(false);
    // The sink holds a bare `this`: the object must not move, and the sink has to go before the
    // object does. The lock is there because a line may be logged on another thread while a test
    // searches the list.
    id_ = web::log::add_sink([this](web::log::level, const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(line);
    });
  }
  ~log_capture() {
    web::log::remove_sink(id_);
    web::log::set_stderr(true);
  }
  bool has(const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one. Lines pile up for
  // the object's whole life, so a loop has to compare against an earlier count.
  int count(const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  int id_;
  // Mutable so that the const searches can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A port on 127.0.0.1 that nobody listens on. The socket stays bound, not listening, while the object
// lives: connections are refused, and neither a server of a test running beside this one nor an outgoing
// connection (a self-connect) can take the port meanwhile.
struct dead_port {
  // Binds with port 0, so the kernel picks a free port, and getsockname() then reads the choice
  // back. Without that second call `port` would stay 0.
  dead_port() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~dead_port() { ::close(fd); }
  dead_port(const dead_port&) = delete;
  dead_port& operator=(const dead_port&) = delete;
  int fd;
  unsigned short port;
};

// A dispenser record with the three fields the payment lock reads.
struct work_rec {
  // The field order matters, because tests fill the record by position: {1, 1, 5} is dispenser 1,
  // busy, held by workplace 5. The defaults describe dispenser 1 while it is free.
  int trkNum = 1;
  int workBusy = 0;
  int workWplace = 0;
};

class Ctl : public ::testing::Test {
 protected:
  // Gives each test its own emulator and one connected client that has not registered yet. Tests
  // that inspect REGM rely on that; the others call registered() first.
  void SetUp() override {
    ASSERT_GE(zarnikPort.fd, 0);
    emulator::options o;
    o.command_port = static_cast<unsigned short>(zarnikPort.port);
    emu = std::make_unique<emulator>(o);
    ctl = connect();
  }
  // Opens a further connection to the same emulator. In `ctl = connect()` the new client is
  // connected before the old one is destroyed, and last_lines() then refers to the new link. The
  // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<zarnikCtl> connect() {
    auto c = std::make_unique<zarnikCtl>("127.0.0.1", emu->command_port());
    EXPECT_TRUE(c->sock().connected);
    return c;
  }
  // The lines the emulator received on its newest connection.
  std::vector<std::string> last_lines() const {
    // The early return for zero connections keeps `n - 1` from wrapping round to a huge unsigned
    // index.
    const size_t n = emu->connection_count();
    return n == 0 ? std::vector<std::string>{} : emu->received(n - 1);
  }
  // Uses its own result and error variables, which hide the fixture's, so registering leaves a
  // test's `res` and `err` untouched. A failed ASSERT here ends only this helper; the calling test
  // goes on.
  void registered() {
    cntlMsgResult res;
    int err = -1;
    ASSERT_EQ(ctl->register_wrkplace(res, err), 1);
  }

  // Members are destroyed in reverse order: first the client, then the emulator, then the held
  // port, and the log capture last. Lines logged during teardown therefore still reach the capture
  // and stay off stderr.
  log_capture logs;
  // Kept while the emulator refuses connections, so that the refused attempts meet no other test's server.
  ztest::held_port zarnikPort;
  std::unique_ptr<emulator> emu;
  std::unique_ptr<zarnikCtl> ctl;
  cntlMsgResult res;
  // Starts at -1 so that a test expecting 0 proves the client wrote it. Later calls in a test
  // reuse the variable, hence the resets before many of them.
  int err = -1;
};

}  // namespace

// Every command on a new connection: REGM first (not for ACFG and APRS), then exactly its own line.
TEST_F(Ctl, RequestLineOfEveryCommand) {
  struct row {
    std::string name;
    std::function<int(zarnikCtl&, cntlMsgResult&, int&)> call;
    std::vector<std::string> lines;
  };
  // The workplace number and type a client sends when neither set_wplace() nor set_wplace_typ()
  // was called.
  const std::string regm = "@!REGM;NUM=20;TYP=14;";
  // The lines are compared exactly, including the missing final semicolon in TSTBD, ACFG and APRS.
  // The lambdas take the client as a parameter because every row runs on a fresh one.
  const std::vector<row> rows = {
      {"register", [](zarnikCtl& c, cntlMsgResult& r, int& e) { return c.register_wrkplace(r, e); }, {regm}},
      {"price", [](zarnikCtl& c, cntlMsgResult& r, int& e) { return c.get_price(r, e, 95, 11); },
       {regm, "@!GETPRS;PRD=95;PMT=11;"}},
      {"check", [](zarnikCtl& c, cntlMsgResult& r, int& e) { return c.check_trk(2, r, e); },
       {regm, "@!PWORK;NUM=2;TYP=0;"}},
      {"test lock", [](zarnikCtl& c, cntlMsgResult& r, int& e) { return c.test_lock_trk(5, "o", r, e); },
       {regm, "@!TSTBD;NUM=5"}},
      {"payment kind", [](zarnikCtl& c, cntlMsgResult& r, int& e) { return c.change_pmt(3, "o", r, e, 2); },
       {regm, "@!CHPMT;NUM=3;PMT=2;"}},
      {"reserve", [](zarnikCtl& c, cntlMsgResult& r, int& e) { return c.reserve_trk(1, r, e, 92, 1); },
       {regm, "@!PWORK;NUM=1;TYP=1;PRD=92;PMT=1;"}},
      {"receipt", [](zarnikCtl& c, cntlMsgResult& r, int& e) { return c.print_virt(4, "o", r, e); },
       {regm, "@!PRNQ;NUM=4;TYP=5;"}},
      {"release", [](zarnikCtl& c, cntlMsgResult& r, int& e) { return c.release_trk(4, "o", r, e); },
       {regm, "@!PWORK;NUM=4;TYP=2;"}},
      {"start",
       [](zarnikCtl& c, cntlMsgResult& r, int& e) {
         // The last four arguments are volume, money, price and type. Volume goes out times 1000
         // and the other two times 100, rounded: 2.5 gives 2500 and 0.125 gives 12.5, so 13. The
         // price 1.005 gives 100, since the nearest double lies just below 1.005 and the product
         // stays under 100.5.
         return c.start_order_trk(1, "o", r, e, 92, 1, 2.5, 0.125, 1.005, 2);
       },
       {regm, "@!PSET;NUM=1;PRD=92;PMT=1;TYP=2;VOL=2500;PRS=100;MNY=13;"}},
      {"start negative",
       [](zarnikCtl& c, cntlMsgResult& r, int& e) {
         // Halves round away from zero on the negative side too: -0.005 times 100 is -0.5 and goes
         // out as -1. Negative amounts are not refused by the client.
         return c.start_order_trk(2, "o", r, e, 92, 0, -1.5, -0.005, 0, 2);
       },
       {regm, "@!PSET;NUM=2;PRD=92;PMT=0;TYP=2;VOL=-1500;PRS=0;MNY=-1;"}},
      {"stop", [](zarnikCtl& c, cntlMsgResult& r, int& e) { return c.stop_trk(32, "o", r, e); },
       {regm, "@!STOP;NUM=32;"}},
      {"lock", [](zarnikCtl& c, cntlMsgResult& r, int& e) { return c.LockPayment(7, "id", "ext", r, e, 2); },
       {regm, "@!WPWRK;TYP=2;TRK=7;"}},
      {"config",
       [](zarnikCtl& c, cntlMsgResult&, int& e) {
         acfg_data cfg;
         return c.getAzsCfg(cfg, e);
       },
       {"@!ACFG"}},
      {"prices",
       [](zarnikCtl& c, cntlMsgResult&, int& e) {
         acfg_data cfg;
         return c.getAzsPrs(cfg, e);
       },
       {"@!APRS"}},
  };
  for (const auto& r : rows) {
    // A fresh connection per row makes the client register again, so REGM appears in the row's
    // expected lines whatever ran before.
    auto c = connect();
    cntlMsgResult res;
    int e = -1;
    const int rc = r.call(*c, res, e);
    // Accepts a refusal (0) as well as success (1), as this test is about what was sent and not
    // about the outcome.
    EXPECT_NE(rc, -1) << r.name;  // every row got an answer
    EXPECT_EQ(e, 0) << r.name;
    EXPECT_EQ(last_lines(), r.lines) << r.name;
  }
}

// The first command registers by itself and the second one on the same link does not. Closing
// drops the registration, and a command on a closed link returns -1 with err 107 without
// reconnecting; only __try_Ctl_Available() brings the link back.
TEST_F(Ctl, RegistersOncePerConnectionAndAgainAfterReconnect) {
  EXPECT_FALSE(ctl->is_registered());
  EXPECT_EQ(ctl->get_price(res, err, 92, 1), 1);
  EXPECT_TRUE(ctl->is_registered());
  EXPECT_EQ(ctl->check_trk(1, res, err), 1);
  EXPECT_EQ(last_lines(),
            (std::vector<std::string>{"@!REGM;NUM=20;TYP=14;", "@!GETPRS;PRD=92;PMT=1;", "@!PWORK;NUM=1;TYP=0;"}));

  ctl->close();
  EXPECT_FALSE(ctl->is_registered());
  EXPECT_EQ(ctl->get_price(res, err, 92, 1), -1);
  EXPECT_EQ(err, 107);

  ctl->__try_Ctl_Available(3);
  ASSERT_TRUE(ctl->sock().connected);
  // The workplace is changed after the reconnect but before the next command, because that command
  // sends REGM with the values held at that moment, here NUM=7 and TYP=3.
  ctl->set_wplace(7);
  ctl->set_wplace_typ(3);
  EXPECT_EQ(ctl->get_price(res, err, 95, 1), 1);
  EXPECT_EQ(res.vlist.size(), 5u);
  EXPECT_EQ(last_lines(), (std::vector<std::string>{"@!REGM;NUM=7;TYP=3;", "@!GETPRS;PRD=95;PMT=1;"}));
}

// Dispensers 1 to 32 are valid for these six calls, so 0, 33 and -1 sit just outside the range or
// below it. The check comes before registration, which is why even REGM is absent from the
// emulator's list afterwards.
TEST_F(Ctl, DispenserNumberRefusalSendsNothing) {
  struct row {
    std::string name;
    std::function<int(int)> call;
  };
  const std::vector<row> rows = {
      {"test lock", [&](int n) { return ctl->test_lock_trk(n, "o", res, err); }},
      {"reserve", [&](int n) { return ctl->reserve_trk(n, res, err, 92, 1); }},
      {"receipt", [&](int n) { return ctl->print_virt(n, "o", res, err); }},
      {"release", [&](int n) { return ctl->release_trk(n, "o", res, err); }},
      {"start", [&](int n) { return ctl->start_order_trk(n, "o", res, err, 92, 1, 1, 1, 1, 2); }},
      {"stop", [&](int n) { return ctl->stop_trk(n, "o", res, err); }},
  };
  for (const auto& r : rows) {
    for (int n : {0, 33, -1}) {
      // Cleared for each call so that the 22 checked below cannot be left over from the one
      // before.
      err = 0;
      EXPECT_EQ(r.call(n), -1) << r.name << " " << n;
      EXPECT_EQ(err, 22) << r.name << " " << n;
    }
  }
  EXPECT_TRUE(logs.has("ТРК за пределом допустимых значений"));
  EXPECT_FALSE(ctl->is_registered());
  EXPECT_TRUE(emu->received_all().empty());

  // check_trk and change_pmt leave the judgement to the server.
  EXPECT_EQ(ctl->check_trk(0, res, err), 0);
  // A result of 0 means the server answered and refused, while -1 would mean the client got no
  // usable answer or never asked. Here 40 reaches the wire and the refusal comes back with its
  // TCOD.
  EXPECT_EQ(ctl->change_pmt(40, "o", res, err, 1), 0);
  EXPECT_EQ(res.TCOD, "2");
  EXPECT_EQ(emu->received_all(),
            (std::vector<std::string>{"@!REGM;NUM=20;TYP=14;", "@!PWORK;NUM=0;TYP=0;", "@!CHPMT;NUM=40;PMT=1;"}));
}

TEST_F(Ctl, StartRefusesValuesThatDoNotFitTheWire) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct row {
    // In the order of start_order_trk(), with money before price; `pmt` stands last here although
    // the call takes it before them.
    double vol, mny, prs;
    int pmt;
  };
  // The scaled values must fit a signed 32-bit integer, up to 2147483647. 3e6 times 1000 and 3e7
  // times 100 both give 3000000000, and -2.2e7 times 100 gives -2200000000, below the lower bound.
  // NaN and the infinities are refused as well, and the last row has valid amounts but a negative
  // payment kind.
  const std::vector<row> rows = {
      {nan, 1, 1, 1}, {1, inf, 1, 1},      {1, 1, -inf, 1},   {3e6, 1, 1, 1},
      {1, 3e7, 1, 1}, {1, 1, -2.2e7, 1},   {1, 1, 1, -1},
  };
  for (const auto& r : rows) {
    err = 0;
    EXPECT_EQ(ctl->start_order_trk(1, "o", res, err, 92, r.pmt, r.vol, r.mny, r.prs, 2), -1) << r.vol << r.mny << r.prs;
    EXPECT_EQ(err, 22);
  }
  // The two refusals log different texts, so both have to be found: the amounts in the first six
  // rows, the payment kind in the last.
  EXPECT_TRUE(logs.has("Недопустимые объем, цена или сумма заказа"));
  EXPECT_TRUE(logs.has("Не указан вид оплаты"));
  EXPECT_TRUE(emu->received_all().empty());
  // The largest volume that still fits goes out.
  EXPECT_EQ(ctl->start_order_trk(1, "o", res, err, 92, 1, 2147483.647, 0, 52.1, 2), 1);
  // 2147483.647 times 1000 is exactly the upper bound, 2147483647, so the limit itself is still
  // accepted. The price 52.1 becomes 5210.
  EXPECT_EQ(last_lines().back(), "@!PSET;NUM=1;PRD=92;PMT=1;TYP=2;VOL=2147483647;PRS=5210;MNY=0;");
}

// A refused registration gives the command -1, not the 0 that its own refusal would give. With err
// at 0, the caller learns the reason only from `res`, which holds the REGM reply.
TEST_F(Ctl, RefusedRegistrationStopsTheCommand) {
  emu->fault_on("REGM", fault::refusal(0, "9", "Нет такого р.м."));
  EXPECT_EQ(ctl->reserve_trk(1, res, err, 92, 1), -1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(res.TXT, "Нет такого р.м.");
  EXPECT_FALSE(ctl->is_registered());
  EXPECT_TRUE(logs.has("Ошибка регистрации рабочего места"));
  EXPECT_EQ(last_lines(), std::vector<std::string>{"@!REGM;NUM=20;TYP=14;"});
}

// A RES 1 left in res by an earlier command must not count as the REGM answer.
TEST_F(Ctl, RegistrationIsJudgedOnItsOwnReply) {
  // This first connection exists to leave a genuine RES 1 in `res`; the rows below each work on a
  // connection of their own.
  registered();
  ASSERT_EQ(ctl->get_price(res, err, 92, 1), 1);
  ASSERT_EQ(res.RES, 1);
  struct row {
    std::string name;
    std::function<int()> call;
  };
  // The lambdas reach `ctl` through the fixture at call time, so they use the client that the loop
  // has just put there.
  const std::vector<row> rows = {
      {"register", [&] { return ctl->register_wrkplace(res, err); }},
      {"command", [&] { return ctl->stop_trk(1, "o", res, err); }},
      {"lock", [&] { return ctl->LockPayment(1, "id", "ext", res, err, 1); }},
  };
  for (const auto& r : rows) {
    ctl = connect();
    // Planted again for every row, because the row before may have overwritten it.
    res.RES = 1;  // what the previous command left
    emu->fault_on("REGM", fault::close_connection());
    EXPECT_EQ(r.call(), -1) << r.name;
    EXPECT_FALSE(ctl->is_registered()) << r.name;
    // Only REGM went out: with the registration unanswered, the command's own line must be held
    // back.
    EXPECT_EQ(last_lines(), std::vector<std::string>{"@!REGM;NUM=20;TYP=14;"}) << r.name;
  }
}

// Each injected fault on a price request: the documented result and err, never a crash.
TEST_F(Ctl, FaultsGiveTheDocumentedResult) {
  struct row {
    std::string name;
    fault f;
    int rc;
    int err;
    int RES;
  };
  // RES 2 and 3 are interim replies, after which the client reads on for the final one. 4294967297
  // is 2^32 + 1 and would turn into 1, a success, if cut to 32 bits, so it must be rejected as
  // unparsable. Error 75 is EOVERFLOW on Linux, whose text the log check below expects. A closed
  // link gives err 0, so err alone does not reveal a failure.
  const std::vector<row> rows = {
      {"refusal", fault::refusal(0, "12", "x"), 0, 0, 0},
      {"continuation RES 2 then the answer", fault::continuation(2, 2), 1, 0, 1},
      {"continuation RES 3 then the answer", fault::continuation(1, 3), 1, 0, 1},
      {"delayed", fault::delayed(300ms), 1, 0, 1},
      {"split across writes", fault::split(4, 40ms), 1, 0, 1},
      {"over-long line", fault::overlong(6000), -1, 75, -1},
      {"RES not a number", fault::raw({"@0030GETPRS;RES=abc;TCOD=0;"}), -1, 5, -1},
      {"RES too large", fault::raw({"@0030GETPRS;RES=4294967297;"}), -1, 5, -1},
      {"short header", fault::raw({"@12;RES=1;"}), -1, 5, -1},
      {"closed connection", fault::close_connection(), -1, 0, -1},
  };
  for (const auto& r : rows) {
    // A new link per row, since the previous fault may have closed the old one or left unread data
    // on it.
    ctl = connect();
    // Registering before the fault is armed leaves GETPRS as the only exchange in the measured
    // call.
    registered();
    emu->fault_on("GETPRS", r.f);
    err = -1;
    EXPECT_EQ(ctl->get_price(res, err, 92, 1), r.rc) << r.name;
    EXPECT_EQ(err, r.err) << r.name;
    EXPECT_EQ(res.RES, r.RES) << r.name;
  }
  // The error's text and nothing after it (the source place follows every log line).
  EXPECT_TRUE(logs.has(std::string("zarnik/ctl, error: Ошибка чтения данных из сокета (Length error): ") +
                       std::strerror(EOVERFLOW) + " (zarnikCtl.cpp:"));
}

// A receipt that got no answer may have settled a fill only when its own line went out; the command before
// it always went, so a flag left over from it would show.
TEST_F(Ctl, LineSentTellsACommandThatWentOutFromOneThatNeverDid) {
  struct row {
    std::string name;
    std::function<void()> arrange;  // after an answered GETPRS on a registered connection
    int trk;
    int rc;
    bool sent;
  };
  // line_sent() tells whether the command's line was written, not whether the server acted on it:
  // the row closed before the command ran expects true just like the one that was carried out.
  const std::vector<row> rows = {
      {"answered with a refusal", [this] { emu->fault_on("PRNQ", fault::refusal(0, "3", "x")); }, 1, 0, true},
      {"carried out, answer lost", [this] { emu->fault_on("PRNQ", fault::execute_then_close()); }, 1, -1, true},
      {"link closed before it ran", [this] { emu->fault_on("PRNQ", fault::close_connection()); }, 1, -1, true},
      {"not connected", [this] { ctl->close(); }, 1, -1, false},
      {"bad dispenser number", [] {}, 0, -1, false},
      {"its registration lost", [this] {
         ctl = connect();
         // A fault is used up by one command: the next row's registered() needs a normal REGM
         // answer and gets it.
         emu->fault_on("REGM", fault::close_connection());
       }, 1, -1, false},
      {"write failed after the link was reset", [this] {
         // The reset is provoked by a price request that fails, so the link is already broken when
         // the receipt is written and that write itself fails.
         emu->fault_on("GETPRS", fault::reset_connection());
         int e = 0;
         EXPECT_EQ(ctl->get_price(res, e, 92, 1), -1);
       }, 1, -1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ctl = connect();
    registered();
    // Leaves the flag true before each row, so a `false` in the table can only come from
    // print_virt() clearing it.
    ASSERT_EQ(ctl->get_price(res, err, 92, 1), 1);
    ASSERT_TRUE(ctl->line_sent());
    r.arrange();
    EXPECT_EQ(ctl->print_virt(r.trk, "o", res, err), r.rc);
    EXPECT_EQ(ctl->line_sent(), r.sent);
  }
  // The registration answered and the link then reset: whether the receipt's write fails or its reply does,
  // a write that failed never counts as sent, the registration's line before it notwithstanding.
  ctl = connect();
  // The emulator answers REGM and then resets the link. The receipt's write races with the reset,
  // so neither the flag nor err has one fixed value; the check below forbids only a sent flag
  // together with err 5.
  emu->fault_on("REGM", fault::reset_connection({emulator::reply_line("REGM", "RES=1;TCOD=0;TXT=;")}));
  err = -1;
  EXPECT_EQ(ctl->print_virt(1, "o", res, err), -1);
  EXPECT_FALSE(ctl->line_sent() && err == 5) << "err " << err;
}

TEST_F(Ctl, SilenceAfterContinuationReturnsMinusOneWithErrZero) {
  registered();
  // The third argument withholds the final answer, so the client sees one RES 3 line and then
  // silence.
  emu->fault_on("GETPRS", fault::continuation(1, 3, true));
  EXPECT_EQ(ctl->get_price(res, err, 92, 1), -1);
  EXPECT_EQ(err, 0);
  // RES is above zero although the call failed, so callers must judge by the return value.
  EXPECT_EQ(res.RES, 3);  // the last line parsed stays in res
}

TEST_F(Ctl, NoReplyReturnsMinusOneWithErrZero) {
  registered();
  emu->fault_on("PRNQ", fault::no_reply());
  EXPECT_EQ(ctl->print_virt(1, "o", res, err), -1);
  EXPECT_EQ(err, 0);
  // No line was parsed this time, so RES is -1, unlike the interim 3 that stays when a
  // continuation goes silent.
  EXPECT_EQ(res.RES, -1);
}

TEST_F(Ctl, TransportWithoutConnectionOrLine) {
  registered();
  EXPECT_EQ(ctl->_sendCommand(""), -1);
  EXPECT_TRUE(logs.has("Не задана команда для записи в сокет"));
  ctl->close();
  // _sendCommand() takes the complete line with its newline, while the emulator lists lines
  // without one.
  EXPECT_EQ(ctl->_sendCommand("@!STOP;NUM=1;\n"), -1);
  err = 0;
  EXPECT_EQ(ctl->_readResult(res, err), -1);
  EXPECT_EQ(err, 107);
  EXPECT_FALSE(ctl->is_registered());
  EXPECT_TRUE(logs.has("Отсутсвует соединение с сокетом"));
  // Neither the empty command nor the one written after close() reached the server, and neither
  // call tried to reconnect or register.
  EXPECT_EQ(emu->received_all(), std::vector<std::string>{"@!REGM;NUM=20;TYP=14;"});
}

// ---- Configuration and price blocks ----------------------------------------------------------------------

TEST_F(Ctl, FullConfigurationMatchesTheStation) {
  acfg_data cfg;
  // The block readers return 0 for success, whereas the commands return 1.
  ASSERT_EQ(ctl->getAzsCfg(cfg, err), 0);
  EXPECT_EQ(err, 0);
  // A copy, taken before set_price() below, so it stays the reference for the first read. Sizes
  // are compared with ASSERT ahead of each loop, because a short list would be indexed past its
  // end.
  const auto st = emu->model().config();
  ASSERT_EQ(cfg.products.size(), st.products.size());
  for (size_t i = 0; i < st.products.size(); ++i) {
    EXPECT_EQ(cfg.products[i].NUM, st.products[i].num);
    EXPECT_EQ(cfg.products[i].NAME, st.products[i].name);
    EXPECT_EQ(cfg.products[i].COD, st.products[i].code);
    EXPECT_EQ(cfg.products[i].PRICE, st.products[i].price);
    EXPECT_EQ(cfg.products[i].COLOR, st.products[i].color);
  }
  ASSERT_EQ(cfg.payments.size(), st.payments.size());
  EXPECT_EQ(cfg.payments[2].COD, st.payments[2].code);
  EXPECT_EQ(cfg.payments[2].NAME, st.payments[2].name);
  ASSERT_EQ(cfg.tanks.size(), st.tanks.size());
  EXPECT_EQ(cfg.tanks[0].VOL, st.tanks[0].volume);
  ASSERT_EQ(cfg.pumps.size(), st.dispensers.size());
  for (size_t i = 0; i < st.dispensers.size(); ++i) {
    EXPECT_EQ(cfg.pumps[i].NUM, st.dispensers[i].num);
    ASSERT_EQ(cfg.pumps[i].hoses.size(), st.dispensers[i].hoses.size());
    for (size_t h = 0; h < st.dispensers[i].hoses.size(); ++h) {
      EXPECT_EQ(cfg.pumps[i].hoses[h].num, st.dispensers[i].hoses[h].num);
      EXPECT_EQ(cfg.pumps[i].hoses[h].tank, st.dispensers[i].hoses[h].tank);
      // PROD is the position in the product list.
      EXPECT_EQ(cfg.products[cfg.pumps[i].hoses[h].prod].COD, st.products[st.dispensers[i].hoses[h].product].code);
    }
  }

  // A changed price shows in the next price block, appended after what the caller already holds.
  emu->model().set_price(95, 6000);
  ASSERT_EQ(ctl->getAzsPrs(cfg, err), 0);
  // The price read appends to `products`, so the list doubles and index size + 1 is the second
  // product of the new block. A caller who wants only fresh prices has to pass an empty structure.
  ASSERT_EQ(cfg.products.size(), 2 * st.products.size());
  EXPECT_EQ(cfg.products[st.products.size() + 1].COD, 95);
  EXPECT_EQ(cfg.products[st.products.size() + 1].PRICE, 6000);
  EXPECT_TRUE(cfg.payments.size() == st.payments.size());
}

TEST_F(Ctl, BlocksAsTable) {
  // Complete first lines for raw faults; a block is accepted only when this line names the command
  // that was asked for.
  const std::string acfg_ok = emulator::reply_line("ACFG", "RES=1;TCOD=0;TXT=;");
  const std::string acfg_res0 = emulator::reply_line("ACFG", "RES=0;TCOD=0;TXT=;");
  struct row {
    std::string name;
    bool prices;
    fault f;
    int rc, err;
    size_t products, pumps;
  };
  std::vector<std::string> tail_after_end = emu->block_lines("ACFG");
  tail_after_end.push_back("{PROD}");
  tail_after_end.push_back("NUM=9;COD=1");
  std::vector<std::string> no_end = emu->block_lines("ACFG");
  // Drops the closing {END}, leaving a block that is complete except for its end mark.
  no_end.pop_back();
  std::vector<std::string> overlong = emu->block_lines("ACFG");
  // Goes in ahead of the first product record, so reading stops there and the row expects no
  // products at all.
  overlong.insert(overlong.begin() + 2, "NUM=9;NAME=" + std::string(6000, 'X'));

  // A failed read may still leave records behind: without {END} the result is -1, yet four
  // products and four pumps are in the structure. Callers must not take a filled list for success.
  // The price reader skips {PROD} and takes only what follows {PRICES}, so its row expects one
  // product out of two.
  const std::vector<row> rows = {
      {"empty block", false, fault::raw({acfg_ok, "{END}"}), 0, 0, 0, 0},
      {"reply with RES 0 is read like any other", false, fault::raw({acfg_res0, "{PROD}", "NUM=1;COD=92", "{END}"}),
       0, 0, 1, 0},
      {"malformed and foreign lines are skipped",
       false,
       fault::raw({acfg_ok, "NUM=7;COD=7", "{PROD}", "garbage", "COD=5;NUM=1", "NUM=1;COD=92;PRICE=abc", "{XYZ}",
                   "NUM=2;COD=95", "{PUMP}", "NUM=1:S=1:TANK=1:PROD=99", "NUM=x:S=", "{END}"}),
       0, 0, 1, 2},
      {"reply of another command with RES 0", false,
       fault::raw({emulator::reply_line("STOP", "RES=0;TCOD=0;TXT=;"), "{END}"}), -1, 5, 0, 0},
      {"reply of another command with RES 1", false,
       fault::raw({emulator::reply_line("APRS", "RES=1;TCOD=0;TXT=;"), "{PRICES}", "NUM=1;COD=92", "{END}"}), -1, 5,
       0, 0},
      {"unparsable first line", false, fault::raw({"@12;RES=1", "{END}"}), -1, 5, 0, 0},
      {"no {END} before the link closes", false, fault::raw(no_end, true), -1, 5, 4, 4},
      {"closed before any line", false, fault::close_connection(), -1, 0, 0, 0},
      {"over-long line inside the block", false, fault::raw(overlong, true), -1, 75, 0, 0},
      {"lines after {END} are not read", false, fault::raw(tail_after_end), 0, 0, 4, 4},
      {"price block", true,
       fault::raw({emulator::reply_line("APRS", "RES=1;TCOD=0;TXT=;"), "{PROD}", "NUM=5;COD=5", "{PRICES}",
                   "NUM=1;COD=92;PRICE=5210", "{END}"}),
       0, 0, 1, 0},
      {"price block answered by ACFG", true, fault::raw({acfg_ok, "{PRICES}", "NUM=1;COD=92", "{END}"}), -1, 5, 0,
       0},
  };
  for (const auto& r : rows) {
    ctl = connect();
    emu->fault_on(r.prices ? "APRS" : "ACFG", r.f);
    // New for each row, because the readers append and the expected counts are for one block.
    acfg_data cfg;
    err = -1;
    EXPECT_EQ(r.prices ? ctl->getAzsPrs(cfg, err) : ctl->getAzsCfg(cfg, err), r.rc) << r.name;
    EXPECT_EQ(err, r.err) << r.name;
    EXPECT_EQ(cfg.products.size(), r.products) << r.name;
    EXPECT_EQ(cfg.pumps.size(), r.pumps) << r.name;
    // One product survives: the line before any section, "garbage", the line that starts with COD
    // and the one under the unknown {XYZ} are dropped. The line with PRICE=abc is kept with price
    // 0. Both pump lines count, the second with number -1 for its unreadable NUM.
    if (r.name == "malformed and foreign lines are skipped") {
      EXPECT_EQ(cfg.products[0].PRICE, 0);
      // A hose product outside the product list is kept as sent: readers check it against the list.
      ASSERT_EQ(cfg.pumps[0].hoses.size(), 1u);
      EXPECT_EQ(cfg.pumps[0].hoses[0].prod, 99);
      EXPECT_EQ(cfg.pumps[1].NUM, -1);
    }
  }
  EXPECT_TRUE(logs.has("Ошибка получения конфигурации : "));
}

TEST_F(Ctl, BlocksWithoutConnection) {
  ctl->close();
  acfg_data cfg;
  EXPECT_EQ(ctl->getAzsCfg(cfg, err), -1);
  EXPECT_EQ(err, 107);
  err = 0;
  // Called directly, the block reader makes its own connection check; err was cleared so that 107
  // must come from it.
  EXPECT_EQ(ctl->_readPriceBlock(cfg, err), -1);
  EXPECT_EQ(err, 107);
}

// ---- Payment lock ----------------------------------------------------------------------------------------

TEST_F(Ctl, PaymentLockVariants) {
  struct row {
    std::string name;
    // The record is what the client knows locally about the dispenser; it can settle the call
    // before the server is asked.
    work_rec rec;
    int set;
    int drvVer;
    int rc;
    std::vector<std::string> sent;  // after REGM
    std::string log;
  };
  // The client's own workplace is 20. With driver version 1 the call succeeds and sends nothing.
  // From version 2 a dispenser held by workplace 5 is refused locally with 0, but one held by 20
  // may be locked again. A reset (set 0) skips that check, and set 2 asks for a preliminary lock;
  // the value goes out as TYP.
  const std::vector<row> rows = {
      {"driver 1: no lock needed", {1, 1, 5}, 1, 1, 1, {}, ""},
      {"another workplace busy", {1, 1, 5}, 1, 2, 0, {}, "Заказ 'ext' ('id'):Уже идет работа с кассой на р.м. N5"},
      {"reset ignores the busy workplace", {1, 1, 5}, 0, 2, 1, {"@!WPWRK;TYP=0;TRK=1;"},
       "Заказ 'ext' ('id'):Сброс блокировки ТРК для оплаты"},
      {"own workplace busy", {2, 1, 20}, 1, 2, 1, {"@!WPWRK;TYP=1;TRK=2;"},
       "Заказ 'ext' ('id'):Установлена блокировка ТРК для оплаты (заказ 'ext')"},
      {"preliminary", {3, 0, 0}, 2, 3, 1, {"@!WPWRK;TYP=2;TRK=3;"},
       "Заказ 'ext' ('id'): Установка предварительной блокировки для оплаты"},
  };
  for (const auto& r : rows) {
    ctl = connect();
    registered();
    EXPECT_EQ(ctl->_pmt_lock(&r.rec, "id", "ext", r.set, res, r.drvVer), r.rc) << r.name;
    // The row lists only what follows REGM, so an empty `sent` means that the lock wrote nothing.
    std::vector<std::string> expect{"@!REGM;NUM=20;TYP=14;"};
    expect.insert(expect.end(), r.sent.begin(), r.sent.end());
    EXPECT_EQ(last_lines(), expect) << r.name;
    if (!r.log.empty()) {
      EXPECT_TRUE(logs.has(r.log)) << r.name;
    }
  }
  // Retyping this text with a Cyrillic first letter would break the match, as has() compares
  // bytes.
  EXPECT_TRUE(logs.has("Заказ 'ext' ('id'): Cброс блокировки для оплаты"));  // Latin C
  EXPECT_EQ(ctl->_pmt_lock(nullptr, "id", "ext", 1, res, 2), -1);
}

// One link serves the first three failures, so each has to leave the client registered for the
// next WPWRK. The result is 0 only when the server answered with a refusal; the other cases give
// -1.
TEST_F(Ctl, PaymentLockFailures) {
  const work_rec rec{1, 0, 0};
  registered();
  emu->fault_on("WPWRK", fault::refusal(0, "12", "x"));
  EXPECT_EQ(ctl->_pmt_lock(&rec, "id", "ext", 1, res, 2), 0);
  EXPECT_TRUE(logs.has("Заказ 'ext' ('id'):Уже идет работа с этой ТРК [err=0 tcod=12 descr=x]"));

  // An unparsable reply is logged as a connection error with err 5, while the closed link further
  // down is logged with the refusal's text and err=-1.
  emu->fault_on("WPWRK", fault::raw({"@12;RES=1"}));
  EXPECT_EQ(ctl->_pmt_lock(&rec, "id", "ext", 1, res, 2), -1);
  EXPECT_TRUE(logs.has("Заказ 'ext' ('id'):Ошибка соединения с сервером Zarnik [ err=5, descr=]"));

  emu->fault_on("WPWRK", fault::close_connection());
  EXPECT_EQ(ctl->_pmt_lock(&rec, "id", "ext", 1, res, 2), -1);
  EXPECT_TRUE(logs.has("Уже идет работа с этой ТРК [err=-1"));

  ctl->close();
  EXPECT_EQ(ctl->_pmt_lock(&rec, "id", "ext", 1, res, 2), -1);
  EXPECT_TRUE(logs.has("Заказ 'ext' ('id'):Нет связи с сервером Zarnik"));
  err = 0;
  // LockPayment() reports the missing link in its err argument; _pmt_lock() has no such argument
  // and only logs it.
  EXPECT_EQ(ctl->LockPayment(1, "id", "ext", res, err, 1), -1);
  EXPECT_EQ(err, 107);
}

// An over-long reply is no connection error for the lock: it is logged and returned as a refusal without
// an answer (RES -1).
TEST_F(Ctl, PaymentLockOverlongReplyIsARefusalWithoutAnswer) {
  const work_rec rec{1, 0, 0};
  registered();
  emu->fault_on("WPWRK", fault::overlong(6000));
  EXPECT_EQ(ctl->_pmt_lock(&rec, "id", "ext", 1, res, 2), -1);
  // The text includes the severity and the bracket that opens the source place, so it also proves
  // that tcod and descr are empty and nothing follows them.
  EXPECT_TRUE(logs.has("zarnik/ctl, warning: Заказ 'ext' ('id'):Уже идет работа с этой ТРК [err=-1 tcod= descr=] ("));
  EXPECT_FALSE(logs.has("Ошибка соединения с сервером Zarnik"));
}

// The registration's RES 1 must not pass for the lock's answer when the lock itself gets none.
TEST_F(Ctl, PaymentLockWithoutAnswerAfterRegistrationIsNotSet) {
  const work_rec rec{1, 0, 0};
  // registered() is deliberately not called here: REGM has to be answered inside the same call, so
  // that its RES 1 is in play when the lock's reply fails to come.
  emu->fault_on("WPWRK", fault::close_connection());
  EXPECT_NE(ctl->_pmt_lock(&rec, "id", "ext", 1, res, 2), 1);
  EXPECT_EQ(last_lines(), (std::vector<std::string>{"@!REGM;NUM=20;TYP=14;", "@!WPWRK;TYP=1;TRK=1;"}));
  EXPECT_FALSE(logs.has("Установлена блокировка ТРК для оплаты"));
  EXPECT_TRUE(logs.has("Уже идет работа с этой ТРК [err=-1"));
}

// The emulator's model sees the lock: a second workplace is refused while the first holds it.
TEST_F(Ctl, PaymentLockHeldByAnotherWorkplaceOnTheServer) {
  // The record says the dispenser is free, so the local check lets both workplaces through and the
  // decision falls to the emulator.
  const work_rec rec{1, 0, 0};
  ASSERT_EQ(ctl->LockPayment(1, "id", "ext", res, err, 1), 1);
  EXPECT_EQ(emu->model().dispenser(1).work_wplace, 20);
  EXPECT_EQ(emu->model().dispenser(1).work_busy, 1);

  auto other = connect();
  // Set before the first command, so the second client registers as 21 and the server can tell the
  // two apart.
  other->set_wplace(21);
  EXPECT_EQ(other->_pmt_lock(&rec, "id2", "ext2", 1, res, 2), 0);
  EXPECT_EQ(res.TCOD, "12");
  // The holder releases its own lock with set 0, and the model then shows the dispenser free.
  ASSERT_EQ(ctl->_pmt_lock(&rec, "id", "ext", 0, res, 2), 1);
  EXPECT_EQ(emu->model().dispenser(1).work_busy, 0);
}

// ---- Connection --------------------------------------------------------------------------------------------

TEST_F(Ctl, RefusedConnectionsAndReconnect) {
  emu->refuse_connections(true);
  // A client built without arguments does not connect; it only carries the default host and port
  // that a later open() or __try_Ctl_Available() starts from.
  zarnikCtl c;
  EXPECT_EQ(c.sock().host, "127.0.0.1");
  EXPECT_EQ(c.sock().port, 65520u);
  EXPECT_FALSE(c.open("127.0.0.1", emu->command_port()));
  emu->refuse_connections(false);
  // A failed open() leaves the object usable: the same client connects as soon as the server
  // accepts.
  EXPECT_TRUE(c.open("127.0.0.1", emu->command_port()));
  EXPECT_EQ(c.register_wrkplace(res, err), 1);
  EXPECT_TRUE(c.is_registered());
}

// A connection the server has closed shows no socket error; the check must still see it gone and connect
// anew, or the commands that follow would go nowhere. A live connection, even with a reply not yet read,
// is kept.
TEST_F(Ctl, TryAvailableReconnectsWhenTheServerClosedTheLink) {
  struct row {
    std::string name;
    std::function<void()> act;
    bool closed;
  };
  const std::vector<row> rows = {
      {"closed instead of a reply",
       [this] {
         emu->fault_on("PSET", fault::close_connection());
         EXPECT_EQ(ctl->start_order_trk(1, "o", res, err, 92, 1, 2, 104.2, 52.1, 2), -1);
       },
       true},
      {"closed while idle", [this] { emu->drop_connections(); }, true},
      {"open and idle", [] {}, false},
      {"open with a reply not yet read",
       [this] {
         ASSERT_EQ(ctl->_sendCommand("@!PWORK;NUM=1;TYP=0;\n"), 0);
         // Waits for two lines, REGM and PWORK, counted since clear_received() in the loop. The
         // pause after it gives the reply time to arrive and lie unread in the socket.
         ASSERT_TRUE(emu->wait_received(2, 2s));
         std::this_thread::sleep_for(50ms);
       },
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    emu->clear_received();
    ctl = connect();
    registered();
    const size_t before = emu->connection_count();
    // Earlier rows have logged the same warning, so only the increase since here counts.
    const int warnings = logs.count("Сервер Zarnik закрыл соединение, подключение заново");
    r.act();
    // The server's close reaches the client a moment later.
    for (int i = 0; r.closed && i < 200 && !ctl->sock().peerClosed(); ++i) std::this_thread::sleep_for(10ms);

    // The loop above waits at most 200 times 10 ms, about 2 s, for the close to show. Calling this
    // before the close has arrived would find the link alive and keep it.
    ctl->__try_Ctl_Available(3);
    ASSERT_TRUE(ctl->sock().connected);
    EXPECT_EQ(logs.count("Сервер Zarnik закрыл соединение, подключение заново"), warnings + (r.closed ? 1 : 0));
    // The registration lives and dies with the link: kept when the link is kept, gone after a
    // reconnect. That is why stop_trk() below sends REGM first on the new connection.
    EXPECT_EQ(ctl->is_registered(), !r.closed);
    if (r.closed) {
      EXPECT_EQ(ctl->stop_trk(1, "o", res, err), 1);
      EXPECT_EQ(emu->connection_count(), before + 1);
      EXPECT_EQ(last_lines(), (std::vector<std::string>{"@!REGM;NUM=20;TYP=14;", "@!STOP;NUM=1;"}));
    } else {
      // An unchanged count proves that the link was kept, not silently replaced by another.
      EXPECT_EQ(emu->connection_count(), before);
    }
  }
}

TEST(CtlDeadServer, TryAvailableThrowsAfterThreeAttempts) {
  log_capture logs;
  zarnikCtl c;
  dead_port dead;
  // Changes only the port; the host stays at the client's default, 127.0.0.1. `dead` holds the
  // port until the test ends, so each of the attempts is refused.
  c.sock().port = dead.port;
  try {
    c.__try_Ctl_Available(3);
    FAIL() << "no exception";
  } catch (const common::except::ExceptionHTTP& e) {
    EXPECT_EQ(e.what(), "Ошибка подключения к серверу Zarnik");
    EXPECT_EQ(e.response_code(), 500);
  }
  EXPECT_FALSE(c.sock().connected);
  EXPECT_FALSE(c.is_registered());
  // The opening bracket belongs to the text, as the attempt counter follows it: 2/3 is the second
  // of three.
  EXPECT_EQ(logs.count("Подключение к серверу Zarnik ("), 3);
  EXPECT_EQ(logs.count("Не удалось подключиться к серверу Zarnik ("), 3);
  EXPECT_TRUE(logs.has("Не удалось подключиться к серверу Zarnik (2/3)"));
}

// lastErr holds the code of the last failed segment operation; one that succeeds leaves it as it was.
TEST(CtlSegment, LastErrIsTheLastFailure) {
  zarnikCtl ctl;
  EXPECT_EQ(ctl.getLastErr(), 0);
  EXPECT_EQ(ctl.getZarDrvVer(), -1);
  // Asking for the driver version with no segment attached is itself a failure and sets the code,
  // here 14.
  EXPECT_EQ(ctl.getLastErr(), 14);
  char tmpl[] = "/tmp/zctl-shm.XXXXXX";
  // mkdtemp() replaces the X's in the array itself, so from here on `tmpl` is the real folder
  // name, also for the removal at the end.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const ztest::segment_folder f = ztest::free_segment_folder(tmpl);
  ASSERT_TRUE(f.ok());
  const ztest::segment_remover remover{f.key};
  ctl.setIpcPath(f.folder + "/trkagent.mem");
  ASSERT_EQ(ctl.shmInit(), 0);
  EXPECT_EQ(ctl.getTrkState(33), nullptr);
  EXPECT_EQ(ctl.getLastErr(), 22);
  EXPECT_NE(ctl.getTrkState(1), nullptr);
  // Still 22 from dispenser 33, although the lookup of dispenser 1 has just succeeded. The code
  // means something only right after a call that failed.
  EXPECT_EQ(ctl.getLastErr(), 22);
  ctl.shmStop();
  std::filesystem::remove_all(tmpl);
}

// The server's client is shared by every worker thread, and the first requests after a start attach it at
// the same moment: one mapping must serve them all, and none may unmap what another already reads through.
TEST(CtlSegment, ConcurrentFirstAttachmentsShareOneMapping) {
  char tmpl[] = "/tmp/zctl-shm.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const ztest::segment_folder f = ztest::free_segment_folder(tmpl);
  ASSERT_TRUE(f.ok());
  {
    // The inner block ends before the folder is deleted. The client is declared after the remover
    // and so is destroyed ahead of it.
    const ztest::segment_remover remover{f.key};
    zarnikCtl ctl;
    ctl.setIpcPath(f.folder + "/trkagent.mem");
    constexpr int kThreads = 16;
    // Holds the threads back until all have been created, so that their first attachments overlap
    // as closely as possible.
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    // Sized in advance, with one slot per thread: no thread writes another's slot and the vector
    // never grows, so no lock is needed. The slots are read only after the joins.
    std::vector<const zarnik::data::trkState_t*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        try {
          ctl.__try_Shm_Available();
        } catch (const common::except::ExceptionHTTP&) {
          // An exception leaving a thread's function would end the whole process, so it is counted
          // and checked on the main thread.
          ++failures;
          return;
        }
        // Numbers stay within 1 to 32; sixteen threads use records 1 to 16.
        const zarnik::data::trkState_t* rec = ctl.getTrkState(i % 32 + 1);
        long sum = 0;
        // The volatile read keeps the compiler from dropping the loop. Its many passes stretch the
        // time in which another thread's unmapping would make this one crash.
        for (int k = 0; k < 10000; ++k) sum += static_cast<const volatile int&>(rec->status);
        (void)sum;
        // Everyone asks for record 1 here, so the addresses can be compared: equal pointers mean
        // one mapping.
        seen[i] = ctl.getTrkState(1);
      });
    }
    go = true;
    // The joins come before any ASSERT below, because returning with a joinable std::thread would
    // end the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]) << i;

    // Size 0 and no IPC_CREAT only look up the existing segment and never make one.
    const int id = shmget(f.key, 0, 0);
    ASSERT_NE(id, -1);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    // The kernel counts attachments, so this also finds a second mapping that was made and then
    // forgotten, which the pointer comparison could miss.
    EXPECT_EQ(ds.shm_nattch, 1u);
    // Attaching again keeps the live mapping.
    EXPECT_EQ(ctl.shmInit(), 0);
    EXPECT_EQ(ctl.getTrkState(1), seen[0]);
    ctl.shmStop();
    EXPECT_FALSE(ctl.is_shm());
  }
  std::filesystem::remove_all(tmpl);
}
