// The dispenser-state segment: clearing, texts, the library's state-line reader, attachment, the record
// lock and the order tags. The layout itself lives in the header, pinned by static_asserts.
#include "common/zarnik/zarnikShm.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/util/_str.h"
#include "common/util/ftools.h"

namespace zarnik {
namespace data {

namespace {

// The position in this table is the numeric status, so "FUELING" is 4 and "RESETWAIT" is 14.
// Inserting or reordering names would change the meaning of stored numbers; a new one belongs at
// the end.
const char* const kStatusNames[] = {
    "UNKNOWN",  "CREATED",         "STARTTRK",      "FUELWAITING", "FUELING",
    "COMPLETED", "PAYWAITING",     "STOPTRK",       "CANCELED",    "STATIONCANCELED",
    "USERCANCELED", "BUSY",        "EXPIRE",        "AUTH",        "RESETWAIT",
};
constexpr int kStatusCount = static_cast<int>(sizeof kStatusNames / sizeof kStatusNames[0]);

// Length of the UTF-8 sequence that starts with lead byte b; 0 when b cannot start one.
std::size_t utf8_seq_len(unsigned char b) {
  // Each test checks the marker bits of a lead byte: 110xxxxx, 1110xxxx and 11110xxx. ASCII bytes
  // give 0 as well, which the caller takes as nothing to drop.
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

// Writes to out only on success, so the state-line reader can leave a record field at its old
// value when an item is empty or not a number.
bool to_int(const std::string& item, int& out) {
  if (item.empty()) return false;
  int v = 0;
  if (common::_str::_stoi(item, &v) != 0) return false;
  out = v;
  return true;
}

bool to_long(const std::string& item, long& out) {
  if (item.empty()) return false;
  long v = 0;
  if (common::_str::_stol(item, &v) != 0) return false;
  out = v;
  return true;
}

// Drops the field's leading letter before cutting, so "T3,1" gives "3" and "1". The field must not
// be empty, because substr(1) would throw; parse_to_trkstate skips empty fields first.
std::vector<std::string> items_of(const std::string& field) {
  std::vector<std::string> items;
  common::_str::split2v(field.substr(1), ',', &items);
  return items;
}

// "code{text}" of the library reader: the code before "{", the text up to the next "}".
void read_code_text(const std::string& item, std::int32_t& code, char* text, std::size_t size) {
  // Example: "5{AI-92}" has "{" at 1 and "}" at 7, so the code is 5 and the text has 7 - 1 - 1 = 5
  // characters. Without "{" the whole item is the code and the text is emptied. An unreadable code
  // keeps the old one, yet the text is still replaced.
  std::size_t open = item.find('{');
  int v = 0;
  if (to_int(item.substr(0, open), v)) code = v;
  std::string t;
  if (open != std::string::npos) {
    std::size_t close = item.find('}', open + 1);
    t = item.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  copy_text_field(text, size, t);
}

}  // namespace

// ---- Order status ----------------------------------------------------------------------------------------

std::string station_status(int value) {
  // A number outside the table, including the -1 of a cleared record, gives an empty string.
  if (value < 0 || value >= kStatusCount) return std::string();
  return kStatusNames[value];
}

int station_status(const std::string& name) {
  if (name.empty()) return -1;
  // Compares an upper-cased copy, so "fueling" gives 4 just as "FUELING" does. An unknown name
  // gives -1, which the other overload turns into an empty string.
  std::string up = name;
  common::_str::toUpper(up);
  for (int i = 0; i < kStatusCount; ++i) {
    if (up == kStatusNames[i]) return i;
  }
  return -1;
}

// ---- Clearing, copying and texts -------------------------------------------------------------------------

void zarStatus_clear(zarStatus_t& hdr) {
  hdr.dValue0 = -1;
  hdr.agentTime = 0;
  std::memset(hdr.dText1, 0, sizeof hdr.dText1);
  std::memset(hdr.dText2, 0, sizeof hdr.dText2);
  hdr.dValue3 = -1;
  hdr.dValue4 = -1;
  hdr.dValue5 = -1;
  hdr.dValue6 = -1;
  hdr.drvVer = -1;
}

// Zeroes the whole record, lock word included, so it also frees the record's lock: use it only
// where nobody else can be working with the record. The fields set to -1 afterwards are those
// where 0 could pass for a real value.
void trkState_clear(trkState_t& rec) {
  std::memset(&rec, 0, sizeof rec);
  rec.prevStatus = -1;
  rec.trkT2 = -1;
  rec.trkT3 = -1;
  rec.prodCode = -1;
  rec.status = -1;
  rec.pValue0 = -1;
  rec.pValue1 = -1;
  rec.pValue2 = -1;
  rec.pValue3 = -1;
  rec.pValue5 = -1;
  rec.wCode = -1;
  rec.volume = -1;
  rec.amount = -1;
}

// Takes no record locks. shmInit calls it before the segment is marked ready, while other callers
// of shmInit are still waiting.
void sharedTrk_init(sharedTrk_t& seg) {
  zarStatus_clear(seg.zarStatus);
  for (trkState_t& rec : seg.trkState) trkState_clear(rec);
}

// Zero-fills the field and keeps at most size - 1 bytes, so the result is always terminated. size
// must be at least 1, since size - 1 is unsigned. Example: four two-byte letters (8 bytes) into
// size 8 give n = 7; the lead byte at 6 needs bytes 6 and 7, so n drops to 6 and three whole
// letters remain.
void copy_text_field(char* dst, std::size_t size, const std::string& src) {
  std::memset(dst, 0, size);
  std::size_t len = 0;
  while (len < src.size() && src[len] != '\0') ++len;
  std::size_t n = len < size - 1 ? len : size - 1;
  if (n < len) {
    // Never leave the first bytes of a character behind: look back over at most three continuation bytes
    // to the lead byte and drop the whole character when it would not fit.
    std::size_t p = n;
    int back = 0;
    while (p > 0 && back < 4) {
      --p;
      ++back;
      unsigned char b = static_cast<unsigned char>(src[p]);
      // Any byte not of the form 10xxxxxx ends the search. It is cut off only if its sequence
      // would run past n; a complete last character stays.
      if ((b & 0xC0) != 0x80) {
        std::size_t l = utf8_seq_len(b);
        if (l != 0 && p + l > n) n = p;
        break;
      }
    }
  }
  std::memcpy(dst, src.data(), n);
}

// Gives src as a field of this size would hold it, so that a long id can be compared with its
// shortened stored form. With size 4, "ABCDEF" becomes "ABC". The strlen is bounded because
// copy_text_field leaves the last byte at zero.
std::string stored_text(const std::string& src, std::size_t size) {
  std::string buf(size, '\0');
  copy_text_field(&buf[0], size, src);
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// Copies everything behind the lock word, which therefore has to be the first member, while dst
// keeps its own lock word and padding. Neither record's lock is taken here.
bool copyTrkState(trkState_t& dst, const trkState_t* src) {
  if (src == nullptr) return false;
  const std::int32_t lock = dst.lockWord;
  const std::int32_t p916 = dst.pad916;
  const std::int32_t p1124 = dst.pad1124;
  std::memcpy(reinterpret_cast<char*>(&dst) + sizeof dst.lockWord,
              reinterpret_cast<const char*>(src) + sizeof src->lockWord, sizeof dst - sizeof dst.lockWord);
  dst.lockWord = lock;
  dst.pad916 = p916;
  dst.pad1124 = p1124;
  // The raw copy may bring along unterminated text or bytes left behind a terminator. Writing each
  // text again through copy_text_field terminates it and zeroes the rest of the field.
  copy_text_field(dst.orderTagId, field_text(src->orderTagId));
  copy_text_field(dst.orderTagExtId, field_text(src->orderTagExtId));
  copy_text_field(dst.orderTagApiKey, field_text(src->orderTagApiKey));
  copy_text_field(dst.orderTagPaySys, field_text(src->orderTagPaySys));
  copy_text_field(dst.orderTagToken, field_text(src->orderTagToken));
  copy_text_field(dst.prodText, field_text(src->prodText));
  copy_text_field(dst.auxText, field_text(src->auxText));
  copy_text_field(dst.wText, field_text(src->wText));
  return true;
}

// Updates rec in place without clearing it: whatever the line does not give, or gives unreadably,
// keeps its old value. Example: "T3,1;S4,2;A1500,72000" sets trkNum 3, trkT1 1, status 4, nozzle
// 2, volume 1500 and amount 72000. A line not starting with "T" returns -1 and changes nothing.
int parse_to_trkstate(const std::string& line, trkState_t& rec) {
  if (line.empty() || line[0] != 'T') return -1;
  std::vector<std::string> fields;
  common::_str::split2v(line, ';', &fields);
  for (const std::string& field : fields) {
    if (field.empty()) continue;
    const std::vector<std::string> it = items_of(field);
    int v = 0;
    long l = 0;
    switch (field[0]) {
      case 'T': {
        std::int32_t* dst[] = {&rec.trkNum, &rec.trkT1, &rec.trkT2, &rec.trkT3};
        for (std::size_t i = 0; i < it.size() && i < 4; ++i)
          if (to_int(it[i], v)) *dst[i] = v;
        break;
      }
      case 'S': {
        if (!it.empty() && to_int(it[0], v)) {
          // The old status has to be saved before it is overwritten. This happens for every
          // readable status, so two lines in a row with status 4 leave prevStatus at 4 too.
          rec.prevStatus = rec.status;
          rec.status = v;
        }
        std::int32_t* dst[] = {&rec.nozzle, &rec.stateFlags, &rec.assignedWplace, &rec.workWplace,
                               &rec.workBusy};
        // Item 0 was the status, hence the i - 1: item 1 goes to nozzle and item 5 to workBusy.
        // Further items are ignored.
        for (std::size_t i = 1; i < it.size() && i < 6; ++i)
          if (to_int(it[i], v)) *dst[i - 1] = v;
        break;
      }
      case 'P': {
        std::int64_t* wide[] = {&rec.pValue0, &rec.pValue1, &rec.pValue2, &rec.pValue3};
        for (std::size_t i = 0; i < it.size() && i < 4; ++i)
          if (to_long(it[i], l)) *wide[i] = l;
        if (it.size() > 4 && to_int(it[4], v)) rec.pValue4 = v;
        if (it.size() > 5 && to_int(it[5], v)) rec.pValue5 = v;
        break;
      }
      case 'I':
        if (!it.empty() && to_int(it[0], v)) rec.trannum = v;
        break;
      case 'A':
        if (!it.empty() && to_long(it[0], l)) rec.volume = l;
        if (it.size() > 1 && to_long(it[1], l)) rec.amount = l;
        break;
      case 'N':
        if (!it.empty()) read_code_text(it[0], rec.prodCode, rec.prodText, sizeof rec.prodText);
        break;
      case 'W':
        if (!it.empty()) read_code_text(it[0], rec.wCode, rec.wText, sizeof rec.wText);
        break;
      default:
        break;
    }
  }
  return 0;
}

// ---- Segment attachment ----------------------------------------------------------------------------------

namespace {

int fail_get(int err, int& lastErr) {
  lastErr = err;
  std::cerr << "Ошибка получения адреса сегмента разделяемой памяти (" << lastErr << ")" << std::endl;
  return -1;
}

// True when the process that created the segment no longer exists (a pid in use by anyone, also one we may
// not signal, counts as alive).
bool creator_gone(const shmid_ds& ds) { return ds.shm_cpid > 0 && kill(ds.shm_cpid, 0) == -1 && errno == ESRCH; }

// Waits until the segment id carries the ready mode. 0 ready; 1 the segment never became ready and its
// creator is gone, so it was removed for the caller to make anew; -1 with lastErr set and the message
// written.
int wait_until_ready(int id, int& lastErr) {
  for (long sleeps = 0;; ++sleeps) {
    shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return fail_get(errno, lastErr);
    // The permission bits serve as the ready flag. They are tested before the sleep limit, so a
    // segment that becomes ready during the last sleep is still accepted.
    if ((ds.shm_perm.mode & 0777) == kShmReadyMode) {
      std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the creator's release
      return 0;
    }
    if (sleeps >= kShmReadySleeps) {
      // While the creator is alive the segment is left to it, and the caller gets EAGAIN instead
      // of removing memory that is still being set up.
      if (!creator_gone(ds)) return fail_get(EAGAIN, lastErr);
      std::cerr << "Сегмент разделяемой памяти не подготовлен создавшим его процессом (процесс завершен), "
                   "сегмент будет создан заново"
                << std::endl;
      shmctl(id, IPC_RMID, nullptr);  // another process that found it abandoned may have removed it first
      return 1;
    }
    usleep(kShmReadySleepUs);
  }
}

// The creator's last step: the initialised contents become visible as ready. 0, or -1 with lastErr set.
int mark_ready(int id, int& lastErr) {
  std::atomic_thread_fence(std::memory_order_release);
  shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) == 0) {
    // Replaces only the nine permission bits. The owner and group go back as IPC_STAT returned
    // them, because IPC_SET writes those as well.
    ds.shm_perm.mode = static_cast<decltype(ds.shm_perm.mode)>((ds.shm_perm.mode & ~0777) | kShmReadyMode);
    if (shmctl(id, IPC_SET, &ds) == 0) return 0;
  }
  // Covers a failure of either shmctl call. errno is saved before the output, which could change
  // it.
  lastErr = errno;
  std::cerr << "Ошибка выделения сегмента разделяемой памяти (" << lastErr << ")" << std::endl;
  return -1;
}

}  // namespace

int shmInit(const std::string& ipcPath, int& shmKey, int& shmid, sharedTrk_t*& shmPtr, int& lastErr,
            bool* created) {
  if (created != nullptr) *created = false;
  // shmPtr must therefore come in as null or as a live mapping, never uninitialised. It stays null
  // on every failure below, though shmKey and shmid may already have been set by then.
  shmStop(shmPtr);  // a second call re-attaches instead of leaking the first mapping
  if (ipcPath.empty()) {
    std::cerr << "Не определен путь для выделения разделяемого сегмента" << std::endl;
    lastErr = EINVAL;
    return -1;
  }
  // ftok needs an existing file, since it builds the key from the file's identity and the project
  // id. Processes share the segment only if they use the same file; deleting and recreating it can
  // lead to a different key.
  if (!common::ftools::FileExists(ipcPath) && !common::ftools::touchFile(ipcPath, 0666)) {
    std::cerr << "Не удалось создать файл для выделения разделяемого сегмента" << std::endl;
    lastErr = EACCES;
    return -1;
  }
  key_t key = ftok(ipcPath.c_str(), kShmProjectId);
  if (key == static_cast<key_t>(-1)) {
    std::cerr << "Не удалось получить ключ разделяемого сегмента памяти" << std::endl;
    lastErr = EACCES;
    return -1;
  }
  shmKey = static_cast<int>(key);
  bool mine = false;
  int id = -1;
  // A segment abandoned by its creator is removed and made anew; the second round does not try again.
  for (int round = 0; id == -1; ++round) {
    // IPC_EXCL lets exactly one of several simultaneous starters create the segment. That one
    // initialises it; the others get EEXIST and wait below.
    id = shmget(key, kSegmentSize, IPC_CREAT | IPC_EXCL | kShmInitialisingMode);
    if (id != -1) {
      mine = true;
      break;
    }
    if (errno != EEXIST) {
      lastErr = errno;
      std::cerr << "Ошибка выделения сегмента разделяемой памяти (" << lastErr << ")" << std::endl;
      return -1;
    }
    // No access asked for here: while the creator initialises, the mode grants less than it will.
    id = shmget(key, kSegmentSize, 0);
    if (id == -1) {
      // The segment can vanish between the two shmget calls. Only the first round tries again,
      // which bounds the loop; other errors, such as EINVAL for an existing segment smaller than
      // kSegmentSize, fail at once.
      if (errno == ENOENT && round == 0) continue;  // removed in between: make it
      return fail_get(errno, lastErr);
    }
    const int ready = wait_until_ready(id, lastErr);
    if (ready < 0) return -1;
    if (ready > 0) {
      if (round > 0) return fail_get(EAGAIN, lastErr);
      // Makes the loop condition true again, so that the next round tries to create the segment
      // that was just removed.
      id = -1;
    }
  }
  shmid = id;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    // Nobody maps a segment before it is ready, so the creator's own can go: it would never become ready.
    if (mine) shmctl(id, IPC_RMID, nullptr);
    lastErr = EFAULT;
    std::cerr << "Ошибка подсоединения к сегменту разделяемой памяти (" << EFAULT << ")" << std::endl;
    return -1;
  }
  if (mine) {
    // The contents must be complete before mark_ready, because the ready mode is what releases the
    // waiting processes.
    sharedTrk_init(*static_cast<sharedTrk_t*>(addr));
    if (mark_ready(id, lastErr) != 0) {
      // A segment that could not be marked ready would keep later starters waiting, so it is
      // detached and removed. shmPtr has not been set yet and never points to it.
      shmdt(addr);
      shmctl(id, IPC_RMID, nullptr);
      return -1;
    }
  }
  shmPtr = static_cast<sharedTrk_t*>(addr);
  if (created != nullptr) *created = mine;
  return 0;
}

// Only detaches this process; the segment and its contents remain for the others. Pointers
// obtained from getZarStatus or getTrkState become invalid here. Resetting the pointer makes a
// second call harmless.
void shmStop(sharedTrk_t*& shmPtr) {
  if (shmPtr == nullptr) return;
  shmdt(shmPtr);
  shmPtr = nullptr;
}

zarStatus_t* getZarStatus(sharedTrk_t* seg, int& lastErr) {
  if (seg == nullptr) {
    lastErr = EFAULT;
    return nullptr;
  }
  return &seg->zarStatus;
}

// A cleared header also holds -1, so the return value alone does not show a failure. lastErr is
// written only on error; a caller that tests it has to reset it beforehand.
int getZarDrvVer(const sharedTrk_t* seg, int& lastErr) {
  if (seg == nullptr) {
    lastErr = EFAULT;
    return -1;
  }
  return seg->zarStatus.drvVer;
}

trkState_t* getTrkState(sharedTrk_t* seg, int n, int& lastErr) {
  if (seg == nullptr) {
    lastErr = EFAULT;
    return nullptr;
  }
  // Numbers count from 1: n = 1 is trkState[0], and n = kTrkCount is the last record. The result
  // points into the segment, is not locked, and lives only as long as the mapping.
  if (n < 1 || n > kTrkCount) {
    lastErr = EINVAL;
    return nullptr;
  }
  return &seg->trkState[n - 1];
}

trkState_t* getTrkByOrderId(sharedTrk_t* seg, const std::string& extId, int& lastErr) {
  if (extId.empty()) return nullptr;
  if (seg == nullptr) {
    lastErr = EFAULT;
    return nullptr;
  }
  // Compares with the id as it would be stored, otherwise an id too long for the field would never
  // be found. The first match wins, and no lock is taken during the search. Neither an empty id
  // nor a missing order changes lastErr.
  const std::string stored = stored_text(extId);
  for (trkState_t& rec : seg->trkState) {
    if (field_text(rec.orderTagExtId) == stored) return &rec;
  }
  return nullptr;
}

// ---- Record lock -----------------------------------------------------------------------------------------

bool isLockedTrk(const trkState_t* rec) {
  // Only a momentary answer: the lock may change hands right after the read. To gain the record,
  // call lockTrkPtr rather than testing here first.
  return rec != nullptr && __atomic_load_n(&rec->lockWord, __ATOMIC_ACQUIRE) != 0;
}

// Tries once more than it sleeps: maxSleeps 3 means up to four attempts and three sleeps, and 0
// means a single attempt. The lock is not recursive, so a holder that calls again waits in vain
// and gets EBUSY. A null rec returns false without touching lastErr.
bool lockTrkPtr(trkState_t* rec, long maxSleeps, unsigned settleUs, int& lastErr) {
  if (rec == nullptr) return false;
  for (long sleeps = 0;; ++sleeps) {
    // Must be set anew in each round, because a failed exchange stores the current lock value in
    // expected.
    std::int32_t expected = 0;
    if (__atomic_compare_exchange_n(&rec->lockWord, &expected, kLockHeld, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      break;
    if (sleeps >= maxSleeps) {
      lastErr = EBUSY;
      return false;
    }
    usleep(kLockSleepUs);
  }
  // The lock is already held during this pause, so others that want it keep waiting.
  if (settleUs != 0) usleep(settleUs);
  return true;
}

// The lock word does not tell who holds it, so call this only after a successful lock. The release
// order makes the changes to the record visible to the next holder. A word with any value other
// than kLockHeld is left alone.
void unlockTrkPtr(trkState_t* rec) {
  if (rec == nullptr) return;
  std::int32_t expected = kLockHeld;
  __atomic_compare_exchange_n(&rec->lockWord, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

// After a non-null result the caller must unlock the record. On null, lastErr tells the cause:
// EFAULT for no segment, EINVAL for a bad number, EBUSY when the lock was not obtained.
trkState_t* lockTrkState(sharedTrk_t* seg, int n, int& lastErr) {
  trkState_t* rec = getTrkState(seg, n, lastErr);
  if (rec == nullptr) return nullptr;
  return lockTrkPtr(rec, kCtlLockSleeps, kCtlLockSettleUs, lastErr) ? rec : nullptr;
}

void unlockTrkState(sharedTrk_t* seg, int n, int& lastErr) {
  unlockTrkPtr(getTrkState(seg, n, lastErr));
}

// ---- Order tags ------------------------------------------------------------------------------------------

namespace {

// An empty argument means "keep what is there", so the setters cannot blank a tag; clr_tagTrkPtr
// does that.
void copy_if_given(char (&dst)[kTextField], const std::string& src) {
  if (!src.empty()) copy_text_field(dst, src);
}

void set_times(trkState_t& rec, int t) {
  if (t <= 0) return;
  rec.orderTagTime = t;
  rec.orderTagTime3 = t;
  rec.orderTagTime2 = t;
}

}  // namespace

// All tags change under one lock, so others that take the lock never see a half-written order. If
// the lock is not obtained, nothing is written and the result is false. A status of -1 and a time
// of 0 or less keep the old values, as empty texts do.
bool set_PayTypeTrkPtr(trkState_t* rec, const std::string& apiKey, const std::string& paySys,
                       const std::string& id, const std::string& extId, const std::string& token,
                       order_status_type st, int t, int& lastErr) {
  if (rec == nullptr || !lockTrkPtr(rec, kCtlLockSleeps, kCtlLockSettleUs, lastErr)) return false;
  rec->orderTagged = 1;
  copy_if_given(rec->orderTagApiKey, apiKey);
  copy_if_given(rec->orderTagPaySys, paySys);
  copy_if_given(rec->orderTagId, id);
  copy_if_given(rec->orderTagExtId, extId);
  copy_if_given(rec->orderTagToken, token);
  if (static_cast<int>(st) != -1) rec->orderTagState = st;
  set_times(*rec, t);
  unlockTrkPtr(rec);
  return true;
}

bool set_PayTypeTrkState(sharedTrk_t* seg, int n, const std::string& apiKey, const std::string& paySys,
                         const std::string& id, const std::string& extId, const std::string& token,
                         order_status_type st, int t, int& lastErr) {
  return set_PayTypeTrkPtr(getTrkState(seg, n, lastErr), apiKey, paySys, id, extId, token, st, t, lastErr);
}

// Touches only the external id, the API key and the times. The order id, payment system, token and
// state of an earlier tagging stay as they were.
bool set_tagTrkPtr(trkState_t* rec, const std::string& extId, const std::string& apiKey, int t, int& lastErr) {
  if (rec == nullptr || !lockTrkPtr(rec, kCtlLockSleeps, kCtlLockSettleUs, lastErr)) return false;
  rec->orderTagged = 1;
  copy_if_given(rec->orderTagExtId, extId);
  copy_if_given(rec->orderTagApiKey, apiKey);
  set_times(*rec, t);
  unlockTrkPtr(rec);
  return true;
}

bool set_tagTrkState(sharedTrk_t* seg, int n, const std::string& extId, const std::string& apiKey, int t,
                     int& lastErr) {
  return set_tagTrkPtr(getTrkState(seg, n, lastErr), extId, apiKey, t, lastErr);
}

void clr_tagTrkPtr(trkState_t* rec, const std::string& id, int& lastErr) {
  if (id.empty() || rec == nullptr || !lockTrkPtr(rec, kCtlLockSleeps, kCtlLockSettleUs, lastErr)) return;
  // The id is compared under the lock, so that a late clearing of one order cannot erase the tags
  // of another that has taken the record since. A different id leaves everything unchanged and
  // reports nothing. stored_text makes overlong ids match.
  if (field_text(rec->orderTagId) == stored_text(id)) {
    rec->orderTagged = 0;
    rec->orderTagState = 0;
    std::memset(rec->orderTagId, 0, kTextField);
    std::memset(rec->orderTagExtId, 0, kTextField);
    std::memset(rec->orderTagApiKey, 0, kTextField);
    std::memset(rec->orderTagPaySys, 0, kTextField);
    std::memset(rec->orderTagToken, 0, kTextField);
    rec->orderTagTime = 0;
    rec->orderTagTime2 = 0;
    rec->orderTagTime3 = 0;
  }
  unlockTrkPtr(rec);
}

void clr_tagTrkState(sharedTrk_t* seg, int n, const std::string& id, int& lastErr) {
  // Tested before the record is looked up, so that an empty id does not set lastErr even when the
  // segment or number is bad.
  if (id.empty()) return;
  clr_tagTrkPtr(getTrkState(seg, n, lastErr), id, lastErr);
}

}  // namespace data
}  // namespace zarnik
