// The station controller client: one TCP connection to the Zarnik server's command port, the workplace
// registration on it, and one method per controller command (prices, reservation, start, stop and release
// of a dispenser, payment kind, receipt, payment lock, station configuration and prices). The same object
// carries the attachment of the dispenser-state segment, whose operations live with the segment.
// Thread-safety: the commands are used by one thread at a time (no lock); each request handler makes its own
// client for commands, copying host, port and workplace from the server's client. The segment operations are
// the exception: the server's client is shared by every worker thread, so attaching is serialised and done
// once, a live mapping is never replaced while other threads read records through it, and the code of the
// last failed segment operation is kept atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

#include "common/except/Exception.h"
#include "common/sockets/clientSock.h"
#include "common/zarnik/zarnikData.h"
#include "common/zarnik/zarnikShm.h"

namespace zarnik {
namespace ctl {

// Logger module of every message of the client.
inline constexpr char logModule[] = "zarnik/ctl";

// Commands return the RES of the reply (1: carried out; another value: refused, with TCOD and TXT in res),
// or -1 when the command was not sent or no reply line came; err then says why:
//   0 the exchange itself worked (no reply in time, or a refusal), 5 writing failed or a reply line could not
//   be parsed, 22 a bad argument, 75 a reply line longer than the socket's line buffer, 107 not connected.
// Every command but REGM, ACFG and APRS registers the workplace first when this connection is not yet
// registered; a registration not answered with RES 1 makes it return -1 without sending its own line.
// Arguments named `order` only label the call; they are never sent. No command throws.
class zarnikCtl : public common::sockets::clientSock {
 public:
  // Unconnected, host 127.0.0.1, port 65520, workplace 20 of type 14, no segment.
  zarnikCtl();
  // The same defaults, then connects at once (up to four attempts 1.5 s apart); a failure shows only in
  // `connected`.
  zarnikCtl(std::string host, unsigned int port);
  // close(), then shmStop().
  ~zarnikCtl();

  zarnikCtl(const zarnikCtl&) = delete;
  zarnikCtl& operator=(const zarnikCtl&) = delete;

  // Connects to host:port (blocks for the attempts). Returns `connected`.
  bool open(const std::string& host, unsigned int port);
  // Clears the registration and disconnects.
  void close();
  // Makes sure the client is connected: a connection with a pending socket error, or one the server has
  // closed (logged as a warning), is dropped first; then up to n connection attempts to the stored host and port, 1 s apart, each logged. Throws
  // common::except::ExceptionHTTP("Ошибка подключения к серверу Zarnik", 500) when still not connected.
  void __try_Ctl_Available(int n);

  // The socket part: callers read and set host and port through it.
  common::sockets::clientSock& sock() { return *this; }
  const common::sockets::clientSock& sock() const { return *this; }

  int get_wplace() const { return wplace; }
  void set_wplace(int v) { wplace = v; }
  int get_wplace_typ() const { return wplace_typ; }
  void set_wplace_typ(int v) { wplace_typ = v; }
  void setIpcPath(const std::string& path) { ipcPath = path; }
  void set_global_postpay_rule(bool allow) { global_postpay_rule = allow; }
  bool all_postpay_allow() const { return global_postpay_rule; }
  // Whether this connection's workplace registration was answered with RES 1.
  bool is_registered() const { return registered; }
  // Whether the last command's own request line was written in full. A command that returned -1 with this
  // set went out and got no answer: the controller may have carried it out. One that failed before its line
  // went (not connected, a bad argument, its registration not answered with RES 1, a failed write) did not.
  bool line_sent() const { return lineSent; }
  bool is_shm() const { return shmAttached.load(std::memory_order_acquire); }

  // ---- Commands (see the contract above the class) ------------------------------------------------------

  // "@!REGM;NUM=<wplace>;TYP=<wplace_typ>;". RES 1 of this very reply marks the connection registered.
  int register_wrkplace(zarnik::data::cntlMsgResult& res, int& err);
  // "@!GETPRS;PRD=<prd>;PMT=<pmt>;". The reply's vlist holds PRD and PRS (price in hundredths).
  int get_price(zarnik::data::cntlMsgResult& res, int& err, int prd, int pmt);
  // "@!PWORK;NUM=<n>;TYP=0;" (any n is sent).
  int check_trk(int n, zarnik::data::cntlMsgResult& res, int& err);
  // "@!TSTBD;NUM=<n>" + line feed, no closing ";": checks and resets the dispenser's busy state.
  // REQUIRES 1 <= n <= 32 (else err 22, nothing sent); the same for the commands below unless noted.
  int test_lock_trk(int n, const std::string& order, zarnik::data::cntlMsgResult& res, int& err);
  // "@!CHPMT;NUM=<n>;PMT=<pmt>;" (any n is sent).
  int change_pmt(int n, const std::string& order, zarnik::data::cntlMsgResult& res, int& err, int pmt);
  // "@!PWORK;NUM=<n>;TYP=1;PRD=<prd>;PMT=<pmt>;". The reply's vlist may hold VAL, the transaction number.
  int reserve_trk(int n, zarnik::data::cntlMsgResult& res, int& err, int prd, int pmt);
  // "@!PRNQ;NUM=<n>;TYP=5;": settlement and receipt of the fill.
  int print_virt(int n, const std::string& order, zarnik::data::cntlMsgResult& res, int& err);
  // "@!PWORK;NUM=<n>;TYP=2;": releases the dispenser.
  int release_trk(int n, const std::string& order, zarnik::data::cntlMsgResult& res, int& err);
  // "@!PSET;NUM=;PRD=;PMT=;TYP=;VOL=;PRS=;MNY=;" with VOL = vol (litres) x 1000, PRS = prs x 100 and
  // MNY = mny x 100, each rounded half away from zero. err 22 (nothing sent, not even REGM) for pmt < 0 and
  // for a scaled value that is not finite or does not fit a 32-bit int.
  int start_order_trk(int n, const std::string& order, zarnik::data::cntlMsgResult& res, int& err, int prd,
                      int pmt, double vol, double mny, double prs, int typ);
  // "@!STOP;NUM=<n>;".
  int stop_trk(int n, const std::string& order, zarnik::data::cntlMsgResult& res, int& err);

  // "@!WPWRK;TYP=<typ>;TRK=<trk>;" (typ 0 reset, 1 set, 2 preliminary; trk is not range-checked). res is
  // cleared before the reply is read, so it holds this command's answer only (never the registration's).
  // id and extId only label the log lines.
  int LockPayment(int trk, const std::string& id, const std::string& extId, zarnik::data::cntlMsgResult& res,
                  int& err, int typ);

  // The payment lock with the decisions the plugins rely on, for the dispenser record `rec` of the segment
  // (only its trkNum, workBusy and workWplace are read, without the record lock). Returns 1 when the lock
  // was set or reset or none is needed (drvVer <= 1: nothing sent); 0 when another workplace works with the
  // dispenser (set != 0 only; nothing sent); -1 for a null rec, no connection, or a failed exchange (err 5
  // or 107); any other value is the server's RES of a refusal, logged as one: -1 when no reply line came,
  // an over-long one (err 75) included.
  template <class Rec = zarnik::data::trkState_t>
  int _pmt_lock(const Rec* rec, const std::string& id, const std::string& extId, int set,
                zarnik::data::cntlMsgResult& res, int drvVer) {
    if (rec == nullptr) {
      lineSent = false;
      return -1;
    }
    return _pmt_lock_trk(rec->trkNum, rec->workBusy, rec->workWplace, id, extId, set, res, drvVer);
  }
  int _pmt_lock(std::nullptr_t, const std::string&, const std::string&, int, zarnik::data::cntlMsgResult&,
                int) {
    lineSent = false;
    return -1;
  }
  // _pmt_lock on the three record fields it reads.
  int _pmt_lock_trk(int trk, int workBusy, int workWplace, const std::string& id, const std::string& extId,
                    int set, zarnik::data::cntlMsgResult& res, int drvVer);

  // "@!ACFG" / "@!APRS" and the block that answers it, appended to cfg (APRS fills only products). No
  // registration. Returns 0 when the whole block up to "{END}" was read; -1 otherwise with err 107 (not
  // connected), 5 (send failed, a first line that is unparsable or answers another command, or a block
  // that ended without "{END}"), 75 (a line too long), or 0 (no reply line came). Records read before a
  // failure stay in cfg.
  int getAzsCfg(zarnik::data::acfg_data& cfg, int& err);
  int getAzsPrs(zarnik::data::acfg_data& cfg, int& err);
  // The reading halves of getAzsCfg / getAzsPrs: 0 after a whole block, -1 otherwise (err as above).
  int _readCfBlock(zarnik::data::acfg_data& cfg, int& err);
  int _readPriceBlock(zarnik::data::acfg_data& cfg, int& err);

  // ---- Transport ---------------------------------------------------------------------------------------

  // Writes one request line (with its line feed). Returns 0 when all of it was written; non-zero when not
  // connected (registration cleared), the line is empty, the write failed or the socket reports an error.
  // line_sent tells the same of this line: a registration's line that went does not count for the command
  // that follows it.
  int _sendCommand(const std::string& line);
  // Reads reply lines into res until one whose RES is not 2 or 3. Returns that RES, or -1 when no line could
  // be taken (time-out or closed link: err 0; over-long line: err 75; unparsable line: err 5; not connected:
  // err 107, registration cleared).
  int _readResult(zarnik::data::cntlMsgResult& res, int& err);

  // ---- Dispenser-state segment (the operations live with the segment; these keep this client's state) ------

  // Attaches (creating and initialising when absent) the segment of the key file set by setIpcPath, unless
  // this client is attached already. 0 attached; -1 failed with lastErr set and one message on the standard
  // error stream. Safe to call from several threads at once: one attaches, the others find it attached.
  int shmInit() {
    if (is_shm()) return 0;
    std::lock_guard<std::mutex> guard(shmAttachMutex);
    if (is_shm()) return 0;
    const int rc = recording_err([&](int& e) { return zarnik::data::shmInit(ipcPath, shmKey, shmid, shmPtr, e); });
    shmAttached.store(rc == 0, std::memory_order_release);
    return rc;
  }
  // Detaches the segment when one is attached; shmPtr null afterwards. The segment itself stays.
  // REQUIRES: no other thread uses this client's segment (the owner is going away).
  void shmStop() {
    std::lock_guard<std::mutex> guard(shmAttachMutex);
    shmAttached.store(false, std::memory_order_release);
    zarnik::data::shmStop(shmPtr);
  }
  // Returns when a segment is attached or shmInit attaches one; otherwise throws
  // common::except::ExceptionHTTP("Ошибка получения доступа к SharedMem", 500).
  void __try_Shm_Available() {
    if (shmInit() != 0)
      throw common::except::ExceptionHTTP("Ошибка получения доступа к SharedMem", 500);
  }
  // errno-style code of the last failed segment or record-lock operation.
  int getLastErr() const { return lastErr.load(std::memory_order_relaxed); }

  // The header; null with lastErr 14 without segment.
  zarnik::data::zarStatus_t* getZarStatus() {
    return recording_err([&](int& e) { return zarnik::data::getZarStatus(shmPtr, e); });
  }
  // The controller's driver version from the header; -1 with lastErr 14 without segment.
  int getZarDrvVer() {
    return recording_err([&](int& e) { return zarnik::data::getZarDrvVer(shmPtr, e); });
  }
  // The live record of dispenser n (1 to 32); null with lastErr 14 (no segment) or 22 (n out of range).
  zarnik::data::trkState_t* getTrkState(int n) {
    return recording_err([&](int& e) { return zarnik::data::getTrkState(shmPtr, n, e); });
  }
  // The first record whose orderTagExtId equals extId; null for an empty extId, no match or no segment.
  zarnik::data::trkState_t* getTrkByOrderId(const std::string& extId) {
    return recording_err([&](int& e) { return zarnik::data::getTrkByOrderId(shmPtr, extId, e); });
  }

  // The record lock (shared with the agent daemon): see zarnikShm.h. lockTrkPtr false on null or time-out
  // (lastErr 16).
  bool isLockedTrk(zarnik::data::trkState_t* rec) { return zarnik::data::isLockedTrk(rec); }
  bool lockTrkPtr(zarnik::data::trkState_t* rec) {
    return recording_err([&](int& e) {
      return zarnik::data::lockTrkPtr(rec, zarnik::data::kCtlLockSleeps, zarnik::data::kCtlLockSettleUs, e);
    });
  }
  void unlockTrkPtr(zarnik::data::trkState_t* rec) { zarnik::data::unlockTrkPtr(rec); }
  zarnik::data::trkState_t* lockTrkState(int n) {
    return recording_err([&](int& e) { return zarnik::data::lockTrkState(shmPtr, n, e); });
  }
  void unlockTrkState(int n) {
    recording_err([&](int& e) {
      zarnik::data::unlockTrkState(shmPtr, n, e);
      return 0;
    });
  }

  // Order tags, written under the record lock. The writers return true when the tag was written.
  bool set_PayTypeTrkPtr(zarnik::data::trkState_t* rec, const std::string& apiKey, const std::string& paySys,
                         const std::string& id, const std::string& extId, const std::string& token,
                         zarnik::data::order_status_type st, int t) {
    return recording_err([&](int& e) {
      return zarnik::data::set_PayTypeTrkPtr(rec, apiKey, paySys, id, extId, token, st, t, e);
    });
  }
  bool set_PayTypeTrkState(int n, const std::string& apiKey, const std::string& paySys, const std::string& id,
                           const std::string& extId, const std::string& token, zarnik::data::order_status_type st,
                           int t) {
    return recording_err([&](int& e) {
      return zarnik::data::set_PayTypeTrkState(shmPtr, n, apiKey, paySys, id, extId, token, st, t, e);
    });
  }
  bool set_tagTrkPtr(zarnik::data::trkState_t* rec, const std::string& extId, const std::string& apiKey, int t) {
    return recording_err([&](int& e) { return zarnik::data::set_tagTrkPtr(rec, extId, apiKey, t, e); });
  }
  bool set_tagTrkState(int n, const std::string& extId, const std::string& apiKey, int t) {
    return recording_err([&](int& e) { return zarnik::data::set_tagTrkState(shmPtr, n, extId, apiKey, t, e); });
  }
  void clr_tagTrkPtr(zarnik::data::trkState_t* rec, const std::string& id) {
    recording_err([&](int& e) {
      zarnik::data::clr_tagTrkPtr(rec, id, e);
      return 0;
    });
  }
  void clr_tagTrkState(int n, const std::string& id) {
    recording_err([&](int& e) {
      zarnik::data::clr_tagTrkState(shmPtr, n, id, e);
      return 0;
    });
  }

 protected:
  int wplace = 20;       // workplace number, NUM of REGM
  int wplace_typ = 14;   // workplace type, TYP of REGM
  // errno-style code of the last failed segment or record-lock operation. Atomic: the server's client is
  // shared by every worker thread, and any of them may fail an operation at the same moment.
  std::atomic<int> lastErr{0};
  int shmid = -1;        // System V id of the dispenser-state segment
  zarnik::data::sharedTrk_t* shmPtr = nullptr;  // the attached segment, or null
  std::string ipcPath;   // key file of the segment
  int shmKey = -1;       // System V key of the segment
  bool registered = false;          // this connection's REGM was answered with RES 1
  bool lineSent = false;            // see line_sent()
  bool global_postpay_rule = true;  // system-wide permission of post-payment orders
  // A segment is attached. Stored (release) only after shmPtr is set, so a thread that sees it true (acquire)
  // also sees the mapping.
  std::atomic<bool> shmAttached{false};
  std::mutex shmAttachMutex;  // serialises attaching and detaching

 private:
  // True when the open connection can no longer be trusted: a socket error, or the server closed it.
  bool _link_lost();
  // Steps shared by the commands after their own checks: registration when needed, the info line, the
  // write and the read.
  int _command(const std::string& line, const std::string& info, zarnik::data::cntlMsgResult& res, int& err);
  // The refusals before anything is sent. True when the command must return -1: _offline when not
  // connected (err 107, registration cleared), _bad_trk when n is outside 1 to 32 (err 22). A non-null
  // `say` is logged at error level with the refusal. _offline opens every command (the payment lock's
  // decisions clear line_sent themselves), so it also clears line_sent; _not_connected is its check alone,
  // for the reading halves.
  bool _offline(int& err, const char* say = nullptr);
  bool _not_connected(int& err, const char* say = nullptr);
  bool _bad_trk(int n, int& err, const char* say = nullptr);
  // One reply line, logged at debug level. Empty on time-out or a closed link; an over-long line is logged,
  // dropped (empty) and sets err 75.
  std::string _readReplyLine(int& err);
  // Runs f(int& err) on a private copy of lastErr and stores what f set; the segment operations write
  // their code only on failure, so an unchanged copy is not stored. Returns what f returns.
  template <class F>
  auto recording_err(F&& f) -> decltype(f(std::declval<int&>())) {
    int e = lastErr.load(std::memory_order_relaxed);
    const int before = e;
    auto r = f(e);
    if (e != before) lastErr.store(e, std::memory_order_relaxed);
    return r;
  }
  // The configuration and price blocks differ only in command name and section.
  int _readBlock(bool prices, zarnik::data::acfg_data& cfg, int& err);
};

}  // namespace ctl
}  // namespace zarnik
