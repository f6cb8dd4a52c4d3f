// The agent's monitor loop and line parsers.
//
// The loop owns one connection to the monitoring port. A real controller repeats every dispenser's state
// line over and over, so the monitor remembers, per dispenser, the last line it actually wrote into the
// segment and skips exact repeats; a line whose record lock could not be taken is not remembered, so the
// controller's next repeat repairs the record. The heartbeat (header agentTime) is stamped after every good
// read, including the empty read of a quiet link after 10 s, and is 0 whenever the link is down. The end of
// the stream (the server closed the link) looks like a quiet read to the socket; it is told apart here and
// treated as a read error, so a closed link is never mistaken for a live one.
#include "zarnik-trkagent/zarnikMon.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/util/_str.h"
#include "common/util/ftools.h"

namespace zarnik {
namespace monitor {

using zarnik::data::trkState_t;
using zarnik::data::zarStatus_t;

namespace {

volatile std::sig_atomic_t _Timeout = 0;

constexpr const char* kDefaultHost = "127.0.0.1";
constexpr unsigned kDefaultPort = 65521;
constexpr int kPauseMs = 100;
constexpr time_t kNoConnRepeat = 15;  // seconds between two no-connection messages

bool num(const std::string& item, int& out) {
  if (item.empty()) return false;
  int v = 0;
  if (common::_str::_stoi(item, &v) != 0) return false;
  out = v;
  return true;
}

bool num64(const std::string& item, long& out) {
  if (item.empty()) return false;
  long v = 0;
  if (common::_str::_stol(item, &v) != 0) return false;
  out = v;
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  common::_str::split2v(s, sep, &out);
  return out;
}

// Items of the first ";" field after its kind letter; empty when the line has none.
std::vector<std::string> first_items(const std::string& line) {
  std::vector<std::string> fields = split(line, ';');
  if (fields.empty() || fields[0].size() < 2) return {};
  return split(fields[0].substr(1), ',');
}

void code_and_text(const std::string& item, std::int32_t& code, char (&text)[zarnik::data::kTextField]) {
  std::vector<std::string> parts = split(item, '{');
  if (parts.empty()) return;
  int v = 0;
  if (num(parts[0], v)) code = v;
  if (parts.size() < 2) return;
  std::vector<std::string> inner = split(parts[1], '}');
  if (!inner.empty() && !inner[0].empty()) zarnik::data::copy_text_field(text, inner[0]);
}

std::string sys_text(int code) { return std::strerror(code); }

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

void log_out(const std::string& msg) { common::log::log(msg, common::log::LOG_STDOUT, false); }
void log_err(const std::string& msg) { common::log::log(msg, common::log::LOG_STDERR, false); }

}  // namespace

void alarm_handler(int) { _Timeout = 1; }

// ---- Line grammar ----------------------------------------------------------------------------------------

int apply_zar_status(const std::string& line, zarStatus_t& hdr) {
  if (line.empty() || line[0] != 'D') return -1;
  const std::vector<std::string> it = first_items(line);
  if (it.empty()) return -1;
  for (std::size_t i = 0; i < it.size() && i < 8; ++i) {
    int v = 0;
    switch (i) {
      case 1:
      case 2:
        if (!it[i].empty()) zarnik::data::copy_text_field(i == 1 ? hdr.dText1 : hdr.dText2, it[i]);
        break;
      case 0: if (num(it[i], v)) hdr.dValue0 = v; break;
      case 3: if (num(it[i], v)) hdr.dValue3 = v; break;
      case 4: if (num(it[i], v)) hdr.dValue4 = v; break;
      case 5: if (num(it[i], v)) hdr.dValue5 = v; break;
      case 6: if (num(it[i], v)) hdr.dValue6 = v; break;
      case 7: if (num(it[i], v)) hdr.drvVer = v; break;
      default: break;
    }
  }
  return 0;
}

int read_flag_line(const std::string& line, flag_field& field, bool& has_mask, std::uint32_t& mask) {
  field = flag_field::none;
  has_mask = false;
  mask = 0;
  if (line.empty() || (line[0] != 'E' && line[0] != 'Y')) return -1;
  const std::vector<std::string> it = first_items(line);
  if (it.empty()) return -1;
  const bool is_e = line[0] == 'E';
  int kind = 0;
  int v = 0;
  if (num(it[0], v)) kind = v;
  const std::size_t mask_at = is_e ? 1 : 3;
  if (it.size() > mask_at && num(it[mask_at], v)) {
    has_mask = true;
    mask = static_cast<std::uint32_t>(v);
  }
  if (!is_e) {
    field = flag_field::autocafe;
  } else if (kind == 0) {
    field = flag_field::autostart;
  } else if (kind == 2) {
    field = flag_field::e2;
  }
  return 0;
}

int read_trk_items(const std::string& line, std::vector<std::string>& fields, trk_items& t) {
  t = trk_items{};
  fields.clear();
  if (line.empty() || line[0] != 'T') return -1;
  fields = split(line, ';');
  const std::vector<std::string> it = first_items(line);
  if (it.empty()) return -1;
  if (it.size() > 0) t.has_num = num(it[0], t.num);
  if (it.size() > 1) t.has_t1 = num(it[1], t.t1);
  if (it.size() > 2) t.has_t2 = num(it[2], t.t2);
  if (it.size() > 3) t.has_t3 = num(it[3], t.t3);
  return 0;
}

void merge_from_segment(trkState_t& rec, const trkState_t& seg, const trk_items& t) {
  const std::int32_t lock = rec.lockWord;
  std::memcpy(reinterpret_cast<char*>(&rec) + sizeof rec.lockWord,
              reinterpret_cast<const char*>(&seg) + sizeof seg.lockWord, sizeof rec - sizeof rec.lockWord);
  rec.lockWord = lock;
  rec.trkNum = t.has_num ? t.num : 0;
  rec.trkT1 = (t.has_t1 && t.t1 != 0) ? t.t1 : seg.trkT1;
  rec.trkT2 = (t.has_t2 && t.t2 >= 0) ? t.t2 : seg.trkT2;
  rec.trkT3 = (t.has_t3 && t.t3 >= 0) ? t.t3 : seg.trkT3;
  rec.auxCode = 0;
  std::memset(rec.auxText, 0, sizeof rec.auxText);
}

void apply_trk_fields(const std::vector<std::string>& fields, trkState_t& rec) {
  for (std::size_t f = 1; f < fields.size(); ++f) {
    const std::string& field = fields[f];
    if (field.empty()) continue;
    const std::vector<std::string> it = split(field.substr(1), ',');
    int v = 0;
    long l = 0;
    switch (field[0]) {
      case 'S': {
        if (!it.empty() && num(it[0], v)) {
          rec.prevStatus = rec.status;
          rec.status = v;
        }
        std::int32_t* dst[] = {&rec.nozzle, &rec.stateFlags, &rec.assignedWplace, &rec.workWplace,
                               &rec.workBusy};
        for (std::size_t i = 1; i < it.size() && i < 6; ++i)
          if (num(it[i], v)) *dst[i - 1] = v;
        break;
      }
      case 'P': {
        std::int64_t* wide[] = {&rec.pValue0, &rec.pValue1, &rec.pValue2, &rec.pValue3};
        for (std::size_t i = 0; i < it.size() && i < 4; ++i)
          if (num(it[i], v)) *wide[i] = v;
        if (it.size() > 4 && num(it[4], v)) rec.pValue4 = v;
        if (it.size() > 5 && num(it[5], v)) rec.pValue5 = v;
        break;
      }
      case 'I':
        if (!it.empty() && num(it[0], v)) rec.trannum = v;
        break;
      case 'A':
        if (!it.empty() && num64(it[0], l)) rec.volume = l;
        if (it.size() > 1 && num64(it[1], l)) rec.amount = l;
        break;
      case 'N':
        if (!it.empty()) code_and_text(it[0], rec.prodCode, rec.prodText);
        break;
      case 'W':
        if (!it.empty()) code_and_text(it[0], rec.wCode, rec.wText);
        break;
      default:
        break;
    }
  }
}

std::vector<std::string> watch_lines(const trkState_t& rec) {
  std::vector<std::string> out;
  if (rec.status < 0 || rec.orderTagged != 1) return out;
  using zarnik::data::field_text;
  const std::string body = std::string(" [") + field_text(rec.orderTagPaySys) + "]" + " Заказ: '" +
                           field_text(rec.orderTagExtId) + "'" + " ('" + field_text(rec.orderTagId) + "')" +
                           " транзакция '" + std::to_string(rec.trannum) + "'" +
                           " [ ТРК=" + std::to_string(rec.trkNum) + ", Статус=" + std::to_string(rec.status) +
                           ", Объем=" + fixed6(static_cast<double>(rec.volume) / 1000) +
                           ", Сумма=" + fixed6(static_cast<double>(rec.amount) / 100) + " ]";
  out.push_back("Наблюдение за состоянием ТРК:" + body);
  if (rec.status > 3 && rec.status <= 9 && rec.orderTagTime2 != 0 && rec.trkNum >= 1 && rec.trkNum <= 32)
    out.push_back("Cчетик налива:" + body);
  return out;
}

// ---- Socket ----------------------------------------------------------------------------------------------

bool monSock::peer_closed() const {
  if (sockfd < 0) return true;
  pollfd p{sockfd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0) return true;
  char c;
  ssize_t n = ::recv(sockfd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0;
}

// ---- Monitor ---------------------------------------------------------------------------------------------

zarnikMon::zarnikMon() : zarnikMon(kDefaultHost, kDefaultPort) {}

zarnikMon::zarnikMon(std::string host, unsigned int port)
    : ipcPath(std::string("/tmp/") + zarnik::data::kShmKeyFileName) {
  socket_.host = std::move(host);
  socket_.port = port;
}

zarnikMon::~zarnikMon() {
  shmStop();
  if (socket_.connected) socket_.disconnect();
}

std::string zarnikMon::getLastLine(int n) const {
  if (n < 1 || n > zarnik::data::kTrkCount) return std::string();
  return std::string(lastLine[n - 1]);
}

int zarnikMon::shmInit() { return zarnik::data::shmInit(ipcPath, shmKey, shmid, shmPtr, lastErr); }

void zarnikMon::shmStop() {
  if (shmPtr == nullptr) return;
  shmPtr->zarStatus.agentTime = 0;
  zarnik::data::shmStop(shmPtr);
}

int zarnikMon::stop() {
  if (shmPtr != nullptr) shmPtr->zarStatus.agentTime = 0;
  return socket_.disconnect();
}

bool zarnikMon::open(const std::string& host, unsigned int port) {
  socket_.connect(host, port);
  return socket_.connected;
}

void zarnikMon::close() { socket_.disconnect(); }

zarStatus_t* zarnikMon::getZarStatus() { return zarnik::data::getZarStatus(shmPtr, lastErr); }

trkState_t* zarnikMon::getTrkState(int n) { return zarnik::data::getTrkState(shmPtr, n, lastErr); }

bool zarnikMon::lockTrkPtr(trkState_t* rec) { return zarnik::data::lockTrkPtr(rec, lockSleeps, 0, lastErr); }

void zarnikMon::unlockTrkPtr(trkState_t* rec) { zarnik::data::unlockTrkPtr(rec); }

trkState_t* zarnikMon::lockTrk(int n) {
  trkState_t* rec = getTrkState(n);
  if (rec == nullptr) return nullptr;
  for (int sleeps = 0;; ++sleeps) {
    std::int32_t expected = 0;
    if (__atomic_compare_exchange_n(&rec->lockWord, &expected, zarnik::data::kLockHeld, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      break;
    if (sleeps >= 5000) {
      lastErr = EBUSY;
      return nullptr;
    }
    usleep(100);
  }
  lastErr = 0;
  return rec;
}

void zarnikMon::unlockTrk(int n) { zarnik::data::unlockTrkPtr(getTrkState(n)); }

int zarnikMon::setTrkState(trkState_t& rec) {
  if (shmPtr == nullptr) {
    lastErr = EFAULT;
    return -1;
  }
  if (rec.trkNum < 1 || rec.trkNum > zarnik::data::kTrkCount || rec.status <= 0) {
    lastErr = EINVAL;
    return -1;
  }
  trkState_t* seg = getTrkState(rec.trkNum);
  if (!lockTrkPtr(seg)) return -1;
  rec.orderTagged = seg->orderTagged;
  std::memcpy(rec.orderTagId, seg->orderTagId, sizeof rec.orderTagId);
  std::memcpy(rec.orderTagExtId, seg->orderTagExtId, sizeof rec.orderTagExtId);
  std::memcpy(rec.orderTagApiKey, seg->orderTagApiKey, sizeof rec.orderTagApiKey);
  std::memcpy(rec.orderTagPaySys, seg->orderTagPaySys, sizeof rec.orderTagPaySys);
  std::memcpy(rec.orderTagToken, seg->orderTagToken, sizeof rec.orderTagToken);
  rec.orderTagState = seg->orderTagState;
  rec.orderTagTime = seg->orderTagTime;
  rec.orderTagTime2 = seg->orderTagTime2;
  rec.orderTagTime3 = seg->orderTagTime3;
  auto put32 = [](std::int32_t& dst, std::int32_t v) { if (v != -1) dst = v; };
  auto put64 = [](std::int64_t& dst, std::int64_t v) { if (v != -1) dst = v; };
  auto text = [](char (&dst)[zarnik::data::kTextField], const char (&src)[zarnik::data::kTextField]) {
    std::string s = zarnik::data::field_text(src);
    if (!s.empty()) zarnik::data::copy_text_field(dst, s);
  };
  seg->prevStatus = seg->status;
  seg->trkNum = rec.trkNum;
  put32(seg->trkT1, rec.trkT1);
  put32(seg->trkT2, rec.trkT2);
  put32(seg->trkT3, rec.trkT3);
  put32(seg->prodCode, rec.prodCode);
  text(seg->prodText, rec.prodText);
  put32(seg->status, rec.status);
  put32(seg->nozzle, rec.nozzle);
  put32(seg->stateFlags, rec.stateFlags);
  put32(seg->assignedWplace, rec.assignedWplace);
  put32(seg->workWplace, rec.workWplace);
  put32(seg->workBusy, rec.workBusy);
  put64(seg->pValue0, rec.pValue0);
  put64(seg->pValue1, rec.pValue1);
  put64(seg->pValue2, rec.pValue2);
  put64(seg->pValue3, rec.pValue3);
  put32(seg->pValue4, rec.pValue4);
  put32(seg->pValue5, rec.pValue5);
  put32(seg->trannum, rec.trannum);
  put32(seg->wCode, rec.wCode);
  text(seg->wText, rec.wText);
  put64(seg->volume, rec.volume);
  put64(seg->amount, rec.amount);
  unlockTrkPtr(seg);
  if (rec.orderTagged == 1) {
    log_err("MONITOR: READY TRK=" + std::to_string(rec.trkNum) + " TRANNUM=" + std::to_string(rec.trannum) +
            " OrderID=" + zarnik::data::field_text(rec.orderTagExtId));
  }
  return 0;
}

int zarnikMon::parseZarStatus(const std::string& line) {
  zarStatus_t* hdr = getZarStatus();
  if (hdr == nullptr) return -1;
  return apply_zar_status(line, *hdr);
}

int zarnikMon::parseTrkBitFlags(const std::string& line) {
  if (shmPtr == nullptr) {
    lastErr = EFAULT;
    return -1;
  }
  flag_field field;
  bool has_mask = false;
  std::uint32_t mask = 0;
  if (read_flag_line(line, field, has_mask, mask) != 0) return -1;
  if (!has_mask) return 0;
  for (int n = 1; n <= zarnik::data::kTrkCount; ++n) {
    trkState_t* rec = &shmPtr->trkState[n - 1];
    if (!lockTrkPtr(rec)) continue;  // that dispenser is skipped; the next flag line sets it
    const std::int32_t bit = static_cast<std::int32_t>((mask >> (n - 1)) & 1u);
    switch (field) {
      case flag_field::autostart: rec->autostartFlag = bit; break;
      case flag_field::e2: rec->e2Flag = bit; break;
      case flag_field::autocafe: rec->autocafeFlag = bit; break;
      case flag_field::none: break;
    }
    unlockTrkPtr(rec);
  }
  return 0;
}

int zarnikMon::parseTrkState(const std::string& line, trkState_t& rec) {
  if (shmPtr == nullptr) {
    lastErr = EFAULT;
    return -1;
  }
  std::vector<std::string> fields;
  trk_items t;
  if (read_trk_items(line, fields, t) != 0) return -1;
  if (!t.has_num || t.num < 1 || t.num > zarnik::data::kTrkCount) {
    lastErr = EINVAL;
    return -1;
  }
  trkState_t* seg = &shmPtr->trkState[t.num - 1];
  char* last = lastLine[t.num - 1];
  std::size_t& lastSize = lastLen[t.num - 1];
  constexpr std::size_t kLastMax = sizeof lastLine[0] - 1;

  if (line.size() <= kLastMax && line.size() == lastSize && std::memcmp(line.data(), last, lastSize) == 0) {
    merge_from_segment(rec, *seg, t);  // a repeat: only read, for the watch lines
    return 0;
  }
  if (!lockTrkPtr(seg)) {
    merge_from_segment(rec, *seg, t);
    apply_trk_fields(fields, rec);
    return 0;
  }
  merge_from_segment(rec, *seg, t);
  apply_trk_fields(fields, rec);
  std::memcpy(reinterpret_cast<char*>(seg) + sizeof seg->lockWord,
              reinterpret_cast<const char*>(&rec) + sizeof rec.lockWord, sizeof rec - sizeof rec.lockWord);
  unlockTrkPtr(seg);
  // Remembered only once written: a line that could not be written is applied again when it repeats.
  const std::size_t n = line.size() < kLastMax ? line.size() : kLastMax;
  std::memcpy(last, line.data(), n);
  last[n] = '\0';
  lastSize = line.size();
  return 0;
}

void zarnikMon::pause_ms(int ms) {
  for (int waited = 0; waited < ms && !stop_requested(); waited += 10) usleep(10 * 1000);
}

void zarnikMon::run() {
  bool established = false;
  time_t lastNoConn = 0;
  trkState_t work;
  auto heartbeat = [this](std::int64_t v) {
    if (shmPtr != nullptr) shmPtr->zarStatus.agentTime = v;
  };
  for (;;) {
    if (stop_requested()) return;
    lastErr = 0;
    if (!socket_.connected) {
      heartbeat(0);
      if (established) {
        established = false;
        const char* msg = "Потеря соединения с сокетом мониторинга ТРК. Восстановление подключения";
        log_err(msg);
        log_out(msg);
      }
      socket_.connect(socket_.host, socket_.port);
      if (stop_requested()) return;
      if (!socket_.connected) {
        time_t now = time(nullptr);
        if (lastNoConn == 0 || now - lastNoConn > kNoConnRepeat) {
          log_err("Нет подключения к сокету мониторинга ТРК. Переподключаемcя");
          lastNoConn = now;
        }
        heartbeat(0);
        socket_.disconnect();
        pause_ms(kPauseMs);
        continue;
      }
      log_out("Подключение к сокету мониторинга ТРК установлено");
      established = true;
    }
    if (socket_.hasError()) {
      const int code = socket_.errCode();
      log_err("Сокет работает с ошибками ( err : " + std::to_string(code) + " '" + sys_text(code) + "' )");
      heartbeat(0);
      socket_.disconnect();
      pause_ms(kPauseMs);
      continue;
    }
    socket_.errClear();
    zarnik::data::trkState_clear(work);
    const std::string line = socket_.readln();
    if (stop_requested()) return;
    int code = socket_.errCode();
    if (code == 0 && line.empty() && socket_.peer_closed()) code = ECONNRESET;
    if (code != 0) {
      const std::string msg =
          "Ошибка чтения данных состояния ТРК ( err : " + std::to_string(code) + " '" + sys_text(code) + "' )";
      log_err(msg);
      log_out(msg);
      heartbeat(0);
      if (socket_.connected) {
        log_out("Разрываем соединение с сокетом");
        socket_.disconnect();
        established = false;
        pause_ms(kPauseMs);
      }
      socket_.errClear();
      continue;
    }
    heartbeat(static_cast<std::int64_t>(time(nullptr)));
    if (line.empty()) continue;
    switch (line[0]) {
      case 'D':
        parseZarStatus(line);
        break;
      case 'E':
      case 'Y':
        parseTrkBitFlags(line);
        break;
      case 'T':
        if (parseTrkState(line, work) == 0) {
          for (const std::string& w : watch_lines(work)) log_out(w);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace monitor
}  // namespace zarnik
