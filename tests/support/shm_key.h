// Test helper: a key file for the dispenser-state segment whose System V key (ftok with the segment's
// project byte) no segment has yet. Keys are only 16 bits of the file's inode, so two key files can share
// one, and segments of earlier runs or of the demo stay in the system; a test that took any key could
// attach to someone else's segment. Thread-safety: plain functions over the folders they are given.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace ztest {

struct segment_folder {
    std::string folder;  // holds the key file; "" when none was found
    key_t key = -1;
    bool ok() const { return key != -1; }
};

// True when no segment has `key` (shmget reports ENOENT).
bool key_has_no_segment(key_t key);

// Tries the sub-folders k0 to k49 of `parent` (made when missing), each with an empty key file `name`, and
// returns the first whose key `take` accepts. `take` may make the segment itself (shmget with
// IPC_CREAT | IPC_EXCL), which leaves no gap for a parallel test between looking and making. Returns a
// segment_folder that is not ok() when no sub-folder gave an accepted key.
segment_folder free_segment_folder(const std::string& parent,
                                   const std::function<bool(key_t)>& take = key_has_no_segment,
                                   const std::string& name = "trkagent.mem");

// Removes the segment of `key` when no process has it attached any more. A segment that someone still
// maps is left alone: a key is only 16 bits of an inode, and a parallel test whose key file came to share
// the key may be using it. The station's programs never remove their segment, so whoever picked the key for
// a throwaway folder has to, once the programs that ran on it are gone.
void remove_unattached_segment(key_t key);

// True when the segment of id `id` is gone: removed and detached by everyone. Ids are not reused at once,
// so unlike a key this names one segment for good.
bool segment_gone(int id);

// Removes the segment of `key` when the object goes, whoever made it and whether or not the test passed.
struct segment_remover {
    key_t key = -1;
    ~segment_remover();
};

}  // namespace ztest
