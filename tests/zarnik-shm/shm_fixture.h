// Test helpers for the dispenser-state segment: a scratch folder per test and a key file whose System V key
// names no segment yet, so parallel tests never share a segment; every segment made under such a key is
// removed again when the helper goes away.
// Thread-safety: one helper per test, used by one thread.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/zarnik/zarnikShm.h"
#include "support/shm_key.h"

namespace ztest {

// A fresh folder under $ZTEST_TMP (or /tmp); removed with its files at destruction.
class scratch_dir {
 public:
  scratch_dir() {
    const char* base = std::getenv("ZTEST_TMP");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zshm-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~scratch_dir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      if (std::system(cmd.c_str()) != 0) {
      }
    }
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A key file "trkagent.mem" in its own sub-folder whose ftok key has no segment; the segment made under it
// (by the code under test) is removed at destruction.
class segment_key {
 public:
  explicit segment_key(const scratch_dir& dir) {
    const segment_folder f = free_segment_folder(dir.path());
    key_ = f.key;
    folder_ = f.folder;
  }
  ~segment_key() { remove(); }
  segment_key(const segment_key&) = delete;
  segment_key& operator=(const segment_key&) = delete;

  bool ok() const { return key_ != -1; }
  key_t key() const { return key_; }
  const std::string& folder() const { return folder_; }
  std::string path() const { return folder_ + "/trkagent.mem"; }
  // Marks the segment of the key for removal (it goes once the last process detaches). A test that removed
  // the key file had it made anew, with another inode and so perhaps another key: that key's segment goes
  // too, once nothing has it attached.
  void remove() {
    if (key_ == -1) return;
    int id = shmget(key_, 0, 0);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
    const key_t now = ftok(path().c_str(), zarnik::data::kShmProjectId);
    if (now != -1 && now != key_) remove_unattached_segment(now);
  }

 private:
  key_t key_ = -1;
  std::string folder_;
};

}  // namespace ztest
