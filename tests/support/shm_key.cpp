/*
 * Finds key files whose System V key is acceptable to the caller, and looks up or removes segments
 * by key or id. Lookups use shmget with size 0 and no flags, which never creates a segment.
 */
#include "support/shm_key.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/zarnik/zarnikShm.h"

namespace ztest {

bool key_has_no_segment(key_t key) { return shmget(key, 0, 0) == -1 && errno == ENOENT; }

segment_folder free_segment_folder(const std::string& parent, const std::function<bool(key_t)>& take,
                                   const std::string& name) {
    for (int i = 0; i < 50; ++i) {
        const std::string sub = parent + "/k" + std::to_string(i);
        // A sub-folder left by an earlier call is used again.
        if (mkdir(sub.c_str(), 0777) != 0 && errno != EEXIST) continue;
        const std::string file = sub + "/" + name;
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        close(fd);
        const key_t k = ftok(file.c_str(), zarnik::data::kShmProjectId);
        if (k == static_cast<key_t>(-1)) continue;
        // A refused key moves on to the next sub-folder, whose key file has another inode.
        if (take(k)) return segment_folder{sub, k};
    }
    return segment_folder{};
}

void remove_unattached_segment(key_t key) {
    if (key == static_cast<key_t>(-1)) return;
    const int id = shmget(key, 0, 0);
    shmid_ds ds{};
    // IPC_RMID comes only after the attach count was read as 0.
    if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0) shmctl(id, IPC_RMID, nullptr);
}

bool segment_gone(int id) {
    shmid_ds ds{};
    // Other errors, such as EACCES, do not count as gone.
    return shmctl(id, IPC_STAT, &ds) == -1 && (errno == EINVAL || errno == EIDRM);
}

segment_remover::~segment_remover() {
    if (key == static_cast<key_t>(-1)) return;
    const int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

}  // namespace ztest
