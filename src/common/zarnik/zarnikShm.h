// The dispenser-state segment: a System V shared-memory block that the agent daemon keeps current from the
// Zarnik server's monitoring stream and that the application server and its plugins read and tag. This
// header is the one definition of its binary layout, its creation and initialisation, the record lock and
// the order-tag operations; the controller client and the agent's monitor both call these functions.
// Thread-safety: the segment is shared between processes. A record is written only while its lock word is
// held (taken and released by atomic compare-and-swap); the header has a single writer (the agent) and is
// written with plain stores; readers read fields live without a lock. No process maps the segment before
// its creator has initialised it (the readiness rule at shmInit). The functions keep no state of their own
// and may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarnik {
namespace data {

// ---- Layout ----------------------------------------------------------------------------------------------
// Every process that maps the segment relies on these offsets; the static_asserts below pin each of them.
// Texts are NUL-terminated UTF-8 of at most size - 1 bytes. The pad members are zero from creation on and
// are never written.

constexpr std::size_t kTextField = 120;    // width of a record's text fields
constexpr std::size_t kStatusText = 10;    // width of the header's text fields
constexpr int kTrkCount = 32;              // dispensers 1 to 32
constexpr std::size_t kSegmentSize = 36168;
constexpr int kShmProjectId = 'M';         // project byte of ftok
constexpr const char* kShmKeyFileName = "trkagent.mem";

struct zarStatus_t {
  std::int64_t dValue0;         //  0  item 0 of the station status line (-1)
  std::int64_t agentTime;       //  8  time() of the agent's last good read; 0 while the link is down
  char dText1[kStatusText];     // 16  item 1
  char dText2[kStatusText];     // 26  item 2
  std::int32_t pad36;           // 36
  std::int64_t dValue3;         // 40
  std::int64_t dValue4;         // 48
  std::int32_t dValue5;         // 56
  std::int32_t dValue6;         // 60
  std::int32_t drvVer;          // 64  driver version of the station controller
  std::int32_t pad68;           // 68
};

struct trkState_t {
  std::int32_t lockWord;                 //    0  record lock: 0 free, 4 held (atomic access only)
  std::int32_t orderTagged;              //    4  1 while an order tag is on the record
  char orderTagId[kTextField];           //    8
  char orderTagExtId[kTextField];        //  128
  char orderTagApiKey[kTextField];       //  248
  char orderTagPaySys[kTextField];       //  368
  char orderTagToken[kTextField];        //  488
  std::int32_t orderTagState;            //  608  order_status_type
  std::int32_t orderTagTime;             //  612
  std::int32_t orderTagTime2;            //  616
  std::int32_t orderTagTime3;            //  620
  std::int32_t prevStatus;               //  624
  std::int32_t trkNum;                   //  628
  std::int32_t trkT1;                    //  632
  std::int32_t trkT2;                    //  636
  std::int32_t trkT3;                    //  640
  std::int32_t prodCode;                 //  644
  char prodText[kTextField];             //  648
  std::int32_t status;                   //  768  dispenser state 0 to 16
  std::int32_t nozzle;                   //  772
  std::int32_t stateFlags;               //  776  bit 0: post-payment possible
  std::int32_t assignedWplace;           //  780
  std::int32_t workWplace;               //  784
  std::int32_t workBusy;                 //  788
  std::int32_t auxCode;                  //  792
  char auxText[kTextField];              //  796
  std::int32_t pad916;                   //  916
  std::int64_t pValue0;                  //  920
  std::int64_t pValue1;                  //  928
  std::int64_t pValue2;                  //  936
  std::int64_t pValue3;                  //  944
  std::int32_t pValue4;                  //  952
  std::int32_t pValue5;                  //  956
  std::int32_t trannum;                  //  960  transaction number of the fill
  std::int32_t wCode;                    //  964
  char wText[kTextField];                //  968
  std::int64_t volume;                   // 1088  millilitres
  std::int64_t amount;                   // 1096  hundredths of the currency unit
  std::int32_t autocafeFlag;             // 1104
  std::int32_t autostartFlag;            // 1108
  std::int32_t e2Flag;                   // 1112
  std::int32_t orderBlock;               // 1116
  std::int32_t postpayOrder;             // 1120
  std::int32_t pad1124;                  // 1124
};

struct sharedTrk_t {
  zarStatus_t zarStatus;           // header at offset 0
  trkState_t trkState[kTrkCount];  // record of dispenser n at 72 + (n - 1) * 1128
};

static_assert(sizeof(zarStatus_t) == 72, "segment header size");
static_assert(offsetof(zarStatus_t, dValue0) == 0, "dValue0");
static_assert(offsetof(zarStatus_t, agentTime) == 8, "agentTime");
static_assert(offsetof(zarStatus_t, dText1) == 16, "dText1");
static_assert(offsetof(zarStatus_t, dText2) == 26, "dText2");
static_assert(offsetof(zarStatus_t, pad36) == 36, "pad36");
static_assert(offsetof(zarStatus_t, dValue3) == 40, "dValue3");
static_assert(offsetof(zarStatus_t, dValue4) == 48, "dValue4");
static_assert(offsetof(zarStatus_t, dValue5) == 56, "dValue5");
static_assert(offsetof(zarStatus_t, dValue6) == 60, "dValue6");
static_assert(offsetof(zarStatus_t, drvVer) == 64, "drvVer");
static_assert(offsetof(zarStatus_t, pad68) == 68, "pad68");

static_assert(sizeof(trkState_t) == 1128, "dispenser record size");
static_assert(offsetof(trkState_t, lockWord) == 0, "lockWord");
static_assert(offsetof(trkState_t, orderTagged) == 4, "orderTagged");
static_assert(offsetof(trkState_t, orderTagId) == 8, "orderTagId");
static_assert(offsetof(trkState_t, orderTagExtId) == 128, "orderTagExtId");
static_assert(offsetof(trkState_t, orderTagApiKey) == 248, "orderTagApiKey");
static_assert(offsetof(trkState_t, orderTagPaySys) == 368, "orderTagPaySys");
static_assert(offsetof(trkState_t, orderTagToken) == 488, "orderTagToken");
static_assert(offsetof(trkState_t, orderTagState) == 608, "orderTagState");
static_assert(offsetof(trkState_t, orderTagTime) == 612, "orderTagTime");
static_assert(offsetof(trkState_t, orderTagTime2) == 616, "orderTagTime2");
static_assert(offsetof(trkState_t, orderTagTime3) == 620, "orderTagTime3");
static_assert(offsetof(trkState_t, prevStatus) == 624, "prevStatus");
static_assert(offsetof(trkState_t, trkNum) == 628, "trkNum");
static_assert(offsetof(trkState_t, trkT1) == 632, "trkT1");
static_assert(offsetof(trkState_t, trkT2) == 636, "trkT2");
static_assert(offsetof(trkState_t, trkT3) == 640, "trkT3");
static_assert(offsetof(trkState_t, prodCode) == 644, "prodCode");
static_assert(offsetof(trkState_t, prodText) == 648, "prodText");
static_assert(offsetof(trkState_t, status) == 768, "status");
static_assert(offsetof(trkState_t, nozzle) == 772, "nozzle");
static_assert(offsetof(trkState_t, stateFlags) == 776, "stateFlags");
static_assert(offsetof(trkState_t, assignedWplace) == 780, "assignedWplace");
static_assert(offsetof(trkState_t, workWplace) == 784, "workWplace");
static_assert(offsetof(trkState_t, workBusy) == 788, "workBusy");
static_assert(offsetof(trkState_t, auxCode) == 792, "auxCode");
static_assert(offsetof(trkState_t, auxText) == 796, "auxText");
static_assert(offsetof(trkState_t, pad916) == 916, "pad916");
static_assert(offsetof(trkState_t, pValue0) == 920, "pValue0");
static_assert(offsetof(trkState_t, pValue1) == 928, "pValue1");
static_assert(offsetof(trkState_t, pValue2) == 936, "pValue2");
static_assert(offsetof(trkState_t, pValue3) == 944, "pValue3");
static_assert(offsetof(trkState_t, pValue4) == 952, "pValue4");
static_assert(offsetof(trkState_t, pValue5) == 956, "pValue5");
static_assert(offsetof(trkState_t, trannum) == 960, "trannum");
static_assert(offsetof(trkState_t, wCode) == 964, "wCode");
static_assert(offsetof(trkState_t, wText) == 968, "wText");
static_assert(offsetof(trkState_t, volume) == 1088, "volume");
static_assert(offsetof(trkState_t, amount) == 1096, "amount");
static_assert(offsetof(trkState_t, autocafeFlag) == 1104, "autocafeFlag");
static_assert(offsetof(trkState_t, autostartFlag) == 1108, "autostartFlag");
static_assert(offsetof(trkState_t, e2Flag) == 1112, "e2Flag");
static_assert(offsetof(trkState_t, orderBlock) == 1116, "orderBlock");
static_assert(offsetof(trkState_t, postpayOrder) == 1120, "postpayOrder");
static_assert(offsetof(trkState_t, pad1124) == 1124, "pad1124");

static_assert(sizeof(sharedTrk_t) == kSegmentSize, "segment size");
static_assert(offsetof(sharedTrk_t, zarStatus) == 0, "header offset");
static_assert(offsetof(sharedTrk_t, trkState) == 72, "first record offset");

// ---- Order status --------------------------------------------------------------------------------------

// State of an order tag, stored in orderTagState. Any int converts to it; -1 means "keep" where an
// operation says so.
enum order_status_type : int {
  UNKNOWN = 0,
  CREATED = 1,
  STARTTRK = 2,
  FUELWAITING = 3,
  FUELING = 4,
  COMPLETED = 5,
  PAYWAITING = 6,
  STOPTRK = 7,
  CANCELED = 8,
  STATIONCANCELED = 9,
  USERCANCELED = 10,
  BUSY = 11,
  EXPIRE = 12,
  AUTH = 13,
  RESETWAIT = 14,
};

// The name of an order status ("STATIONCANCELED" for 9); "" for a value outside 0 to 14.
std::string station_status(int value);
// The value whose name equals `name` upper-cased ("paywaiting" gives 6); -1 for "" or an unknown name.
int station_status(const std::string& name);

// ---- Clearing, copying and texts -------------------------------------------------------------------------

// Header to its initial values (numbers -1, agentTime 0, texts empty); padding untouched.
void zarStatus_clear(zarStatus_t& hdr);
// All 1128 bytes zero, then -1 in prevStatus, trkT2, trkT3, prodCode, status, pValue0..3, pValue5, wCode,
// volume and amount.
void trkState_clear(trkState_t& rec);
// zarStatus_clear on the header and trkState_clear on all 32 records.
void sharedTrk_init(sharedTrk_t& seg);

// Copies every field of *src but lockWord into dst; each text is cleared and then copied as
// copy_text_field does. Returns true, or false (dst untouched) for a null src.
bool copyTrkState(trkState_t& dst, const trkState_t* src);

// Clears all `size` bytes of dst, then copies at most size - 1 bytes of src, cut back to the last whole
// UTF-8 character (a character is never split; bytes that are not valid UTF-8 count one each). The copy
// stops at a NUL in src. REQUIRES: size >= 1.
void copy_text_field(char* dst, std::size_t size, const std::string& src);
template <std::size_t N>
inline void copy_text_field(char (&dst)[N], const std::string& src) {
  copy_text_field(dst, N, src);
}
// The text copy_text_field would leave in a field of `size` bytes, so a request's text can be compared with
// what a tag holds. REQUIRES: size >= 1.
std::string stored_text(const std::string& src, std::size_t size = kTextField);

// The text of a field as a string, stopping at its first NUL or at the field's end, so a field that
// another process left unterminated is never read past.
template <std::size_t N>
inline std::string field_text(const char (&f)[N]) {
  std::size_t n = 0;
  while (n < N && f[n] != '\0') ++n;
  return std::string(f, n);
}

// Applies one dispenser state line "T trk,t1,t2,t3;S ...;P ...;I ...;A ...;N code{text};W code{text}" to
// rec field by field (fields in any order, empty and non-numeric items leave their field as it was; an N
// or W field sets its code when numeric and replaces its text, also by an empty one). Returns 0, or -1 for
// an empty line or one that does not begin with "T". No lock is taken: rec is the caller's.
int parse_to_trkstate(const std::string& line, trkState_t& rec);

// ---- Segment attachment ----------------------------------------------------------------------------------
// The attachment state (key-file path, key, id, address, last error) belongs to the caller: the controller
// client and the agent's monitor each keep their own members and pass them in.
//
// Readiness: a fresh segment is all zeros, and zeros are not the initial values (status -1 and so on), so
// a process must never act on a segment its creator is still initialising. The segment's permission mode
// says which it is: the creator makes it with kShmInitialisingMode, initialises it, and only then sets
// kShmReadyMode (shmctl IPC_SET). A process that finds the segment maps it only once its mode is
// kShmReadyMode, waiting for that at most kShmReadySleeps sleeps of kShmReadySleepUs. A segment that is
// still not ready then is refused while its creator lives; when the creator is gone (it died in between),
// the segment is removed and made anew.
// The mode is read with IPC_STAT, so the rule holds for root too, whom the mode does not restrict; a
// segment made with mode 0666 by any other tool counts as ready.

constexpr int kShmInitialisingMode = 0644;
constexpr int kShmReadyMode = 0666;
constexpr long kShmReadySleeps = 1000;
constexpr unsigned kShmReadySleepUs = 1000;

// Attaches the segment of the key file ipcPath (ftok with 'M'), creating the key file (mode 0666) and the
// segment (36168 bytes) when absent; the process that creates the segment initialises it with
// sharedTrk_init and then marks it ready, one that finds it waits until it is ready and uses it unchanged.
// Returns 0 with shmPtr set; -1 with shmPtr null, lastErr set (22 no path, 13 key file or key, the errno of
// shmget or shmctl, 11 a segment that did not become ready in time, 14 shmat) and one message line on the
// standard error stream. *created (when given) tells whether this call created the segment. A segment
// already attached through shmPtr is detached first.
int shmInit(const std::string& ipcPath, int& shmKey, int& shmid, sharedTrk_t*& shmPtr, int& lastErr,
            bool* created = nullptr);

// Detaches the segment and sets shmPtr to null; nothing when shmPtr is null. The segment itself stays.
void shmStop(sharedTrk_t*& shmPtr);

// The header; null with lastErr 14 when seg is null.
zarStatus_t* getZarStatus(sharedTrk_t* seg, int& lastErr);
// The header's drvVer; -1 with lastErr 14 when seg is null.
int getZarDrvVer(const sharedTrk_t* seg, int& lastErr);
// The live record of dispenser n; null with lastErr 14 (seg null) or 22 (n outside 1 to 32).
trkState_t* getTrkState(sharedTrk_t* seg, int n, int& lastErr);
// The first record of dispensers 1 to 32 whose orderTagExtId equals stored_text(extId); null for an empty extId
// (records not looked at), no match, or seg null (lastErr 14).
trkState_t* getTrkByOrderId(sharedTrk_t* seg, const std::string& extId, int& lastErr);

// ---- Record lock -----------------------------------------------------------------------------------------
// lockWord 0 free, 4 held; taken by an atomic compare-and-swap 0 -> 4, released by one 4 -> 0. Each side
// waits in sleeps of kLockSleepUs while the word is held, up to its own number of sleeps.

constexpr std::int32_t kLockHeld = 4;
constexpr unsigned kLockSleepUs = 10;
constexpr long kCtlLockSleeps = 100000;   // controller client
constexpr unsigned kCtlLockSettleUs = 500;  // controller client's pause after taking the lock
constexpr long kMonLockSleeps = 250000;   // agent daemon

// True when rec is not null and its lock word is not 0.
bool isLockedTrk(const trkState_t* rec);

// Takes the lock of rec, waiting at most maxSleeps sleeps, then pauses settleUs microseconds (0: none).
// Returns true when taken (lastErr untouched); false for a null rec (lastErr untouched) or after the wait
// ran out (lastErr 16).
bool lockTrkPtr(trkState_t* rec, long maxSleeps, unsigned settleUs, int& lastErr);

// Releases the lock: a word of 4 becomes 0, any other value is left. Nothing for a null rec.
void unlockTrkPtr(trkState_t* rec);

// With the controller client's limits: the record of dispenser n, locked; null with lastErr 14, 22 or 16.
trkState_t* lockTrkState(sharedTrk_t* seg, int n, int& lastErr);
// Releases the lock of dispenser n's record; lastErr 14 or 22 when there is no such record.
void unlockTrkState(sharedTrk_t* seg, int n, int& lastErr);

// ---- Order tags ------------------------------------------------------------------------------------------
// Written under the record lock with the controller client's limits. A lock time-out (lastErr 16) or a
// missing record makes them do nothing. Texts are copied as copy_text_field does; an empty text leaves its
// field unchanged. The writers return true when the tag was written, false when nothing was (no record, or
// the lock could not be taken: lastErr 16), so a caller never reports an order it could not tag.

// Whole tag: orderTagged 1, the five texts, the state unless st is -1, the three times when t > 0.
bool set_PayTypeTrkPtr(trkState_t* rec, const std::string& apiKey, const std::string& paySys,
                       const std::string& id, const std::string& extId, const std::string& token,
                       order_status_type st, int t, int& lastErr);
bool set_PayTypeTrkState(sharedTrk_t* seg, int n, const std::string& apiKey, const std::string& paySys,
                         const std::string& id, const std::string& extId, const std::string& token,
                         order_status_type st, int t, int& lastErr);
// Short tag: orderTagged 1, extId and apiKey, the three times when t > 0; state, id, payment system and
// token stay.
bool set_tagTrkPtr(trkState_t* rec, const std::string& extId, const std::string& apiKey, int t, int& lastErr);
bool set_tagTrkState(sharedTrk_t* seg, int n, const std::string& extId, const std::string& apiKey, int t,
                     int& lastErr);
// Removes the tag when orderTagId equals stored_text(id): orderTagged and orderTagState 0, the five texts
// zeroed, the three times 0. Nothing for an empty id or another order's tag.
void clr_tagTrkPtr(trkState_t* rec, const std::string& id, int& lastErr);
void clr_tagTrkState(sharedTrk_t* seg, int n, const std::string& id, int& lastErr);

}  // namespace data
}  // namespace zarnik
