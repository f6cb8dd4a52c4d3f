// The agent's monitor: reads the Zarnik server's monitoring stream line by line and keeps the
// dispenser-state segment current from it (station status into the header, flags and dispenser states into
// the records, a heartbeat after every good read). The line grammar lives in pure functions below so it
// can be checked without a segment; the monitor adds the record lock and the segment around them.
// Thread-safety: a monitor is used by one thread. The segment it writes is shared with other processes:
// every record write happens under that record's lock, the header is written with plain stores.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/sockets/clientSock.h"
#include "common/zarnik/zarnikShm.h"

namespace zarnik {
namespace monitor {

// ---- Line grammar (pure) ---------------------------------------------------------------------------------
// Items are read with common::_str::_stoi / _stol: an empty, non-numeric or out-of-range item is skipped and
// its field keeps the value it had.

// Applies a station status line "D d0,text1,text2,d3,d4,d5,d6,drvVer" to hdr (texts cut to 9 bytes at a
// character boundary; an empty text item leaves its field). Returns 0, or -1 (hdr untouched) for an empty
// line, one not starting with "D", or a first field without items.
int apply_zar_status(const std::string& line, zarnik::data::zarStatus_t& hdr);

// Which record flag a flag line sets.
enum class flag_field { none, autostart, e2, autocafe };

// Reads a flag line "E kind,mask" or "Y a,b,c,mask". On 0, field is the flag to set (none for an E line of
// another kind than 0 or 2; a missing or non-numeric kind counts as 0) and has_mask whether the mask item
// was numeric; mask is that item's 32 bits (bit j: dispenser j + 1). Returns -1 for an empty line, one
// starting with neither "E" nor "Y", or a first field without items.
int read_flag_line(const std::string& line, flag_field& field, bool& has_mask, std::uint32_t& mask);

// The T field of a state line: what its items gave (has_* false for an absent or skipped item).
struct trk_items {
  bool has_num = false, has_t1 = false, has_t2 = false, has_t3 = false;
  int num = 0, t1 = 0, t2 = 0, t3 = 0;
};

// Splits a state line at ";" into fields and reads its T field. Returns 0; -1 for an empty line, one not
// starting with "T", or a T field without items.
int read_trk_items(const std::string& line, std::vector<std::string>& fields, trk_items& t);

// Fills rec from the segment's record seg: every field but lockWord, trkNum, auxCode and auxText; trkNum
// and the T items come from t (trkT1 from seg when the line gave 0 or nothing, trkT2 and trkT3 when it gave
// a negative value or nothing); auxCode 0 and auxText empty.
void merge_from_segment(zarnik::data::trkState_t& rec, const zarnik::data::trkState_t& seg,
                        const trk_items& t);

// Applies the S, P, I, A, N and W fields of a state line (fields[1..]) to rec in their order; other and
// empty fields are ignored. An S status first moves rec's status into prevStatus. N and W: the code before
// "{" and, when the part between "{" and "}" is not empty, the text (cut to 119 bytes at a character
// boundary); N7 and N7{} leave the text. Because fields are cut at "," first, a text ends at a comma.
void apply_trk_fields(const std::vector<std::string>& fields, zarnik::data::trkState_t& rec);

// The watch lines logged after a state line of a tagged dispenser (none when rec's status is negative or
// it carries no tag; the second one, "Cчетик налива:...", while 3 < status <= 9 with orderTagTime2 set).
std::vector<std::string> watch_lines(const zarnik::data::trkState_t& rec);

// Sets _Timeout; kept for the alarm-driven reads of the monitor's first version (nothing installs it).
void alarm_handler(int);

// ---- The monitoring socket -------------------------------------------------------------------------------

// The client socket with one addition: telling the end of the stream (the server closed the link) from a
// quiet link, which readln() reports alike as an empty line.
class monSock : public common::sockets::clientSock {
 public:
  using common::sockets::clientSock::clientSock;
  // True when the peer has closed the connection and nothing is left to read; false while connected and
  // open, also when data is waiting.
  bool peer_closed() const;
};

// ---- The monitor -----------------------------------------------------------------------------------------

class zarnikMon {
 public:
  // Host "127.0.0.1", port 65521, key file "/tmp/trkagent.mem"; not connected, no segment.
  zarnikMon();
  zarnikMon(std::string host, unsigned int port);
  // shmStop(), then disconnects.
  ~zarnikMon();
  zarnikMon(const zarnikMon&) = delete;
  zarnikMon& operator=(const zarnikMon&) = delete;

  common::sockets::clientSock& sock() { return socket_; }
  void setIpcPath(const std::string& path) { ipcPath = path; }
  // run() returns once *flag is not 0 (the daemon's recorded stop signal). Not owned; REQUIRES: it outlives
  // the monitor's run(). Without one run() never returns.
  void setStopFlag(const std::atomic<int>* flag) { stopFlag = flag; }
  // The number of 10 us sleeps lockTrkPtr waits for a held record (default 250000); tests shorten it.
  void setLockSleeps(long n) { lockSleeps = n; }
  int getLastErr() const { return lastErr; }
  // The last state line applied to dispenser n (1 to 32); "" for none or n out of range.
  std::string getLastLine(int n) const;

  // Attaches the segment of the key file (see zarnik::data::shmInit). 0, or -1 with lastErr and a message
  // on the standard error stream.
  int shmInit();
  // With a segment: agentTime 0, detach, shmPtr null; nothing otherwise.
  void shmStop();
  // With a segment: agentTime 0. Then disconnects the socket and returns its disconnect() result.
  int stop();

  // The header / the record of dispenser n; null with lastErr 14 (no segment) or 22 (n outside 1 to 32).
  zarnik::data::zarStatus_t* getZarStatus();
  zarnik::data::trkState_t* getTrkState(int n);

  // The record lock with the agent's limits; false for a null rec or a time-out (lastErr 16).
  bool lockTrkPtr(zarnik::data::trkState_t* rec);
  void unlockTrkPtr(zarnik::data::trkState_t* rec);
  bool isLockedTrk(zarnik::data::trkState_t* rec) const { return zarnik::data::isLockedTrk(rec); }

  // Kept from the monitor's first version; nothing in the agent calls these.
  // Connects the socket to host:port; returns whether it is connected.
  bool open(const std::string& host, unsigned int port);
  // Disconnects the socket.
  void close();
  // The record of dispenser n locked with 100 us sleeps, at most 5000; null with lastErr 14, 22 or 16; on
  // success lastErr 0.
  zarnik::data::trkState_t* lockTrk(int n);
  // Releases dispenser n's record lock (4 becomes 0); lastErr 14 or 22 as lockTrk.
  void unlockTrk(int n);
  // With a segment, trkNum 1 to 32 and status above 0: under the record lock, the segment's tag fields into
  // rec and rec's state fields into the segment (numbers only when not -1, texts only when not empty); logs
  // "MONITOR: READY TRK=..." to standard error when rec is tagged. 0, or -1 with lastErr 14, 22 or 16.
  int setTrkState(zarnik::data::trkState_t& rec);

  // The monitor loop: keeps the connection, reads lines and applies them until a stop is requested.
  // REQUIRES: an attached segment.
  void run();

  // Station status line into the header. 0; -1 for a bad line or without segment (lastErr 14).
  int parseZarStatus(const std::string& line);
  // Flag line into the 32 records (each under its lock; a record whose lock times out is skipped). 0; -1
  // for a bad line or without segment (lastErr 14).
  int parseTrkBitFlags(const std::string& line);
  // State line into its dispenser's record; rec (cleared by the caller) receives the record as written.
  // 0 when applied, when the line repeats the last one written for that dispenser, and when the record lock
  // timed out (nothing written; the line is not remembered, so its next repetition repairs the record);
  // -1 for a bad line, a dispenser outside 1 to 32 (lastErr 22) or without segment (lastErr 14).
  int parseTrkState(const std::string& line, zarnik::data::trkState_t& rec);

 private:
  bool stop_requested() const { return stopFlag != nullptr && stopFlag->load() != 0; }
  // Sleeps ms milliseconds in short steps; returns early when a stop is requested.
  void pause_ms(int ms);

  monSock socket_;
  int lastErr = 0;
  std::string ipcPath;
  int shmKey = -1;
  int shmid = 0;
  zarnik::data::sharedTrk_t* shmPtr = nullptr;
  // The last state line written per dispenser, its first 1023 bytes, and that line's whole length: a line
  // counts as a repeat only when it has that length and it fits the buffer, so a line is never taken for a
  // repeat of a longer one that was cut.
  char lastLine[zarnik::data::kTrkCount][1024] = {};
  std::size_t lastLen[zarnik::data::kTrkCount] = {};
  const std::atomic<int>* stopFlag = nullptr;
  long lockSleeps = zarnik::data::kMonLockSleeps;
};

}  // namespace monitor
}  // namespace zarnik
