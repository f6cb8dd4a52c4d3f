// Creation and attachment of the segment, the record lock between processes, and the order tags.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/zarnik/zarnikShm.h"
#include "zarnik-shm/shm_fixture.h"

using namespace zarnik::data;

namespace {

// One attachment, as the controller client or the monitor keeps it.
struct attachment {
  std::string ipcPath;
  int shmKey = -1;
  int shmid = 0;
  sharedTrk_t* shmPtr = nullptr;
  int lastErr = 0;
  bool created = false;
  int init() { return shmInit(ipcPath, shmKey, shmid, shmPtr, lastErr, &created); }
  ~attachment() { shmStop(shmPtr); }
};

class SegmentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(key.ok()); }
  ztest::scratch_dir dir;
  ztest::segment_key key{dir};
};

}  // namespace

TEST(ShmAttach, FailuresSetTheirCodeAndSayWhy) {
  ztest::scratch_dir dir;
  struct tc { std::string path; int err; const char* msg; };
  const tc cases[] = {
      {"", 22, "Не определен путь для выделения разделяемого сегмента"},
      {dir.file("no/such/folder/trkagent.mem"), 13, "Не удалось создать файл для выделения разделяемого сегмента"},
  };
  for (const tc& c : cases) {
    attachment a;
    a.ipcPath = c.path;
    testing::internal::CaptureStderr();
    EXPECT_EQ(a.init(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.lastErr, c.err);
    EXPECT_EQ(a.shmPtr, nullptr);
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
  }
}

TEST_F(SegmentTest, CreatorInitialisesALaterAttacherDoesNot) {
  std::remove(key.path().c_str());  // the first start finds no key file
  attachment first;
  first.ipcPath = key.path();
  ASSERT_EQ(first.init(), 0);
  ASSERT_TRUE(first.created);
  struct stat st;
  ASSERT_EQ(stat(key.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  key_t k = ftok(key.path().c_str(), 'M');
  EXPECT_EQ(first.shmKey, static_cast<int>(k));
  shmid_ds ds;
  ASSERT_EQ(shmctl(first.shmid, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u) << "the creator marks its segment ready";
  for (int n = 1; n <= 32; ++n) {
    int err = 0;
    trkState_t* rec = getTrkState(first.shmPtr, n, err);
    EXPECT_EQ(rec->status, -1);
    EXPECT_EQ(rec->volume, -1);
    EXPECT_EQ(rec->orderTagged, 0);
    EXPECT_EQ(field_text(rec->orderTagId), "");
  }
  EXPECT_EQ(first.shmPtr->zarStatus.drvVer, -1);
  first.shmPtr->trkState[4].status = 7;
  first.shmPtr->zarStatus.drvVer = 3;

  // Another process attaches the same segment and finds the contents as they were.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    attachment second;
    second.ipcPath = key.path();
    int rc = second.init();
    bool ok = rc == 0 && !second.created && second.shmPtr->trkState[4].status == 7 &&
              second.shmPtr->zarStatus.drvVer == 3 && second.shmid == first.shmid;
    shmStop(second.shmPtr);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  int err = 0;
  EXPECT_EQ(getZarDrvVer(first.shmPtr, err), 3);
  shmStop(first.shmPtr);
  EXPECT_EQ(first.shmPtr, nullptr);
  shmStop(first.shmPtr);  // a second stop does nothing
}

// The key helper removes the segment made under its key file, also when the test had the file made anew: a
// new inode, and so most likely another key (the freed inode goes to another file first).
TEST(ShmKey, RemovesTheSegmentOfItsKeyFile) {
  for (const bool remade : {false, true}) {
    SCOPED_TRACE(remade ? "key file made anew" : "key file kept");
    ztest::scratch_dir dir;
    int id = -1;
    {
      ztest::segment_key key{dir};
      ASSERT_TRUE(key.ok());
      if (remade) {
        std::remove(key.path().c_str());
        FILE* other = std::fopen(dir.file("other").c_str(), "w");
        ASSERT_NE(other, nullptr);
        std::fclose(other);
      }
      attachment a;
      a.ipcPath = key.path();
      ASSERT_EQ(a.init(), 0);
      ASSERT_TRUE(a.created);
      id = a.shmid;
    }
    EXPECT_TRUE(ztest::segment_gone(id));
  }
}

// The test plays a creator that has made the segment and is still initialising it; another process
// attaching meanwhile must wait for the initial values instead of taking the zeros.
TEST_F(SegmentTest, AnAttacherWaitsUntilTheCreatorHasInitialised) {
  const int id = shmget(key.key(), kSegmentSize, IPC_CREAT | IPC_EXCL | kShmInitialisingMode);
  ASSERT_NE(id, -1);
  void* addr = shmat(id, nullptr, 0);
  ASSERT_NE(addr, reinterpret_cast<void*>(-1));
  sharedTrk_t* seg = static_cast<sharedTrk_t*>(addr);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    attachment second;
    second.ipcPath = key.path();
    bool ok = second.init() == 0 && !second.created && second.shmPtr->zarStatus.drvVer == 5;
    for (int n = 0; ok && n < kTrkCount; ++n)
      ok = second.shmPtr->trkState[n].status == -1 && second.shmPtr->trkState[n].volume == -1;
    shmStop(second.shmPtr);
    _exit(ok ? 0 : 1);
  }
  usleep(100 * 1000);  // the other process is attaching by now
  sharedTrk_init(*seg);
  seg->zarStatus.drvVer = 5;
  shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  ds.shm_perm.mode = kShmReadyMode;
  ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the attacher acted on an uninitialised segment";
  shmdt(addr);
}

// A creator that died after making the segment and before marking it ready leaves it in the initialising
// mode for good; once its creator is gone, the next process removes it and makes it anew instead of refusing
// the station's segment until an operator steps in.
TEST_F(SegmentTest, ASegmentAbandonedByItsCreatorIsMadeAnew) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    _exit(shmget(key.key(), kSegmentSize, IPC_CREAT | IPC_EXCL | kShmInitialisingMode) == -1 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const int abandoned = shmget(key.key(), kSegmentSize, 0);
  ASSERT_NE(abandoned, -1);

  attachment a;
  a.ipcPath = key.path();
  testing::internal::CaptureStderr();
  ASSERT_EQ(a.init(), 0) << testing::internal::GetCapturedStderr();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("сегмент будет создан заново"), std::string::npos) << err;
  EXPECT_TRUE(a.created);
  EXPECT_NE(a.shmid, abandoned);
  EXPECT_EQ(a.shmPtr->trkState[0].status, -1);
  shmid_ds ds;
  ASSERT_EQ(shmctl(a.shmid, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, kShmReadyMode);
}

TEST_F(SegmentTest, SegmentsThatCannotBeUsedAreRefused) {
  struct tc { std::size_t size; int mode; int err; const char* why; };
  const tc cases[] = {
      {100, 0666, EINVAL, "another size"},
      {kSegmentSize, kShmInitialisingMode, EAGAIN, "its creator never finished initialising it"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.why);
    int id = shmget(key.key(), c.size, IPC_CREAT | IPC_EXCL | c.mode);
    ASSERT_NE(id, -1);
    attachment a;
    a.ipcPath = key.path();
    testing::internal::CaptureStderr();
    EXPECT_EQ(a.init(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.lastErr, c.err);
    EXPECT_EQ(a.shmPtr, nullptr);
    EXPECT_NE(err.find("Ошибка получения адреса сегмента разделяемой памяти (" + std::to_string(c.err) + ")"),
              std::string::npos)
        << err;
    shmctl(id, IPC_RMID, nullptr);
  }
}

TEST(ShmAccess, WithoutSegmentOrOutOfRange) {
  int err = 0;
  EXPECT_EQ(getZarStatus(nullptr, err), nullptr);
  EXPECT_EQ(err, EFAULT);
  err = 0;
  EXPECT_EQ(getZarDrvVer(nullptr, err), -1);
  EXPECT_EQ(err, EFAULT);
  err = 0;
  EXPECT_EQ(getTrkState(nullptr, 1, err), nullptr);
  EXPECT_EQ(err, EFAULT);
  std::vector<unsigned char> raw(sizeof(sharedTrk_t));
  sharedTrk_t* seg = reinterpret_cast<sharedTrk_t*>(raw.data());
  sharedTrk_init(*seg);
  for (int n : {0, 33, -1}) {
    err = 0;
    EXPECT_EQ(getTrkState(seg, n, err), nullptr);
    EXPECT_EQ(err, EINVAL);
    err = 0;
    EXPECT_EQ(lockTrkState(seg, n, err), nullptr);
    EXPECT_EQ(err, EINVAL);
  }
  err = 0;
  EXPECT_EQ(getTrkByOrderId(nullptr, "", err), nullptr);
  EXPECT_EQ(err, 0);  // an empty id is not looked for at all
  EXPECT_EQ(getTrkByOrderId(nullptr, "X", err), nullptr);
  EXPECT_EQ(err, EFAULT);
}

TEST_F(SegmentTest, TwoProcessesIncrementingUnderTheLockLoseNothing) {
  attachment a;
  a.ipcPath = key.path();
  ASSERT_EQ(a.init(), 0);
  const int kRounds = 20000;
  auto work = [&](sharedTrk_t* seg) {
    int err = 0;
    trkState_t* rec = &seg->trkState[0];
    for (int i = 0; i < kRounds; ++i) {
      if (!lockTrkPtr(rec, kMonLockSleeps, 0, err)) return false;
      int v = rec->trannum;
      if (i % 64 == 0) usleep(1);  // widen the window for a lost update
      rec->trannum = v + 1;
      unlockTrkPtr(rec);
    }
    return true;
  };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    attachment b;
    b.ipcPath = key.path();
    bool ok = b.init() == 0 && work(b.shmPtr);
    shmStop(b.shmPtr);
    _exit(ok ? 0 : 1);
  }
  EXPECT_TRUE(work(a.shmPtr));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(a.shmPtr->trkState[0].trannum, 2 * kRounds);
  EXPECT_EQ(a.shmPtr->trkState[0].lockWord, 0);
}

TEST(ShmLock, TakeAndReleaseRules) {
  trkState_t rec;
  trkState_clear(rec);
  int err = 0;
  EXPECT_FALSE(isLockedTrk(&rec));
  EXPECT_FALSE(isLockedTrk(nullptr));
  EXPECT_FALSE(lockTrkPtr(nullptr, 10, 0, err));
  EXPECT_EQ(err, 0);
  ASSERT_TRUE(lockTrkPtr(&rec, 10, 0, err));
  EXPECT_EQ(rec.lockWord, 4);
  EXPECT_TRUE(isLockedTrk(&rec));
  EXPECT_FALSE(lockTrkPtr(&rec, 3, 0, err));  // held: a second taker waits and gives up
  EXPECT_EQ(err, EBUSY);
  unlockTrkPtr(&rec);
  EXPECT_EQ(rec.lockWord, 0);
  for (std::int32_t odd : {1, 3, 7}) {
    rec.lockWord = odd;
    unlockTrkPtr(&rec);
    EXPECT_EQ(rec.lockWord, odd);  // only the held value 4 is released
    EXPECT_TRUE(isLockedTrk(&rec));
  }
  unlockTrkPtr(nullptr);
}

TEST(ShmLock, AStuckWordTimesOutWithTheControllerLimit) {
  std::vector<unsigned char> raw(sizeof(sharedTrk_t));
  sharedTrk_t* seg = reinterpret_cast<sharedTrk_t*>(raw.data());
  sharedTrk_init(*seg);
  seg->trkState[1].lockWord = 4;  // a writer that died holding the lock
  // The tag operations give up after the controller's wait and change nothing.
  int err = 0;
  set_tagTrkPtr(&seg->trkState[1], "EXT", "KEY", 100, err);
  EXPECT_EQ(err, EBUSY);
  EXPECT_EQ(seg->trkState[1].orderTagged, 0);
  EXPECT_EQ(seg->trkState[1].lockWord, 4);
}

TEST(ShmTags, WriteKeepAndRemove) {
  std::vector<unsigned char> raw(sizeof(sharedTrk_t));
  sharedTrk_t* seg = reinterpret_cast<sharedTrk_t*>(raw.data());
  sharedTrk_init(*seg);
  int err = 0;
  trkState_t* rec = &seg->trkState[2];
  const std::string token(150, 'k');
  set_PayTypeTrkPtr(rec, "apikey1", "PROIL", "id-1", "ext-1", token, CREATED, 1700000000, err);
  EXPECT_EQ(rec->orderTagged, 1);
  EXPECT_EQ(field_text(rec->orderTagApiKey), "apikey1");
  EXPECT_EQ(field_text(rec->orderTagPaySys), "PROIL");
  EXPECT_EQ(field_text(rec->orderTagId), "id-1");
  EXPECT_EQ(field_text(rec->orderTagExtId), "ext-1");
  EXPECT_EQ(field_text(rec->orderTagToken), std::string(119, 'k'));
  EXPECT_EQ(rec->orderTagState, CREATED);
  EXPECT_EQ(rec->orderTagTime, 1700000000);
  EXPECT_EQ(rec->orderTagTime2, 1700000000);
  EXPECT_EQ(rec->orderTagTime3, 1700000000);
  EXPECT_EQ(rec->lockWord, 0);
  EXPECT_EQ(getTrkByOrderId(seg, "ext-1", err), rec);
  EXPECT_EQ(getTrkByOrderId(seg, "ext-", err), nullptr);

  // st -1 and t 0 keep state and times; empty texts keep theirs.
  rec->orderTagged = 0;
  set_PayTypeTrkPtr(rec, "", "", "", "", "", static_cast<order_status_type>(-1), 0, err);
  EXPECT_EQ(rec->orderTagged, 1);
  EXPECT_EQ(rec->orderTagState, CREATED);
  EXPECT_EQ(rec->orderTagTime, 1700000000);
  EXPECT_EQ(field_text(rec->orderTagId), "id-1");

  set_tagTrkState(seg, 3, "ext-2", "apikey2", 5, err);
  EXPECT_EQ(field_text(rec->orderTagExtId), "ext-2");
  EXPECT_EQ(field_text(rec->orderTagId), "id-1");
  EXPECT_EQ(rec->orderTagTime2, 5);
  for (int n : {0, 33}) set_tagTrkState(seg, n, "x", "y", 1, err);  // nothing to write
  for (int i = 0; i < 32; ++i)
    if (i != 2) {
      EXPECT_EQ(seg->trkState[i].orderTagged, 0);
    }

  const trkState_t before = *rec;
  clr_tagTrkPtr(rec, "id-2", err);  // another order's tag stays
  clr_tagTrkPtr(rec, "", err);
  clr_tagTrkState(seg, 3, "", err);
  EXPECT_EQ(std::memcmp(&before, rec, sizeof before), 0);
  rec->status = 9;
  clr_tagTrkState(seg, 3, "id-1", err);
  EXPECT_EQ(rec->orderTagged, 0);
  EXPECT_EQ(rec->orderTagState, 0);
  EXPECT_EQ(rec->orderTagTime + rec->orderTagTime2 + rec->orderTagTime3, 0);
  for (const char* f : {rec->orderTagId, rec->orderTagExtId, rec->orderTagApiKey, rec->orderTagPaySys,
                        rec->orderTagToken})
    for (std::size_t i = 0; i < kTextField; ++i) ASSERT_EQ(f[i], '\0');
  EXPECT_EQ(rec->status, 9);  // the dispenser's own fields are not part of the tag
  EXPECT_EQ(rec->lockWord, 0);

  // Texts longer than a field are found and cleared by the request's full text, as the tag holds it cut.
  const std::string longId(130, 'i'), longExt(130, 'e');
  set_PayTypeTrkPtr(rec, "apikey1", "PROIL", longId, longExt, "t", CREATED, 1, err);
  EXPECT_EQ(getTrkByOrderId(seg, longExt, err), rec);
  clr_tagTrkPtr(rec, longId, err);
  EXPECT_EQ(rec->orderTagged, 0);
}
