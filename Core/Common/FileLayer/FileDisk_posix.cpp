/*
 * Looks up a path's kind, size and times with one statx call, sets a write time through a briefly
 * opened handle, and duplicates handles, with each path first passed through Native so that either
 * slash works.
 */
#include "Core/Common/FileLayer/FileDiskPlatform.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/QVCommon/libKal/QVOSFile.h"

namespace filedisk_platform {
namespace {

std::string Native(const char* path) {
    std::string native(path);
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    return native;
}

// The part below a millisecond is dropped: 5 s and 250,900,000 ns give 5250.
uint64_t Milliseconds(const struct statx_timestamp& time) {
    return static_cast<uint64_t>(time.tv_sec) * 1000u + time.tv_nsec / 1000000u;
}

}  // namespace

bool Inspect(const char* path, bool followLink, PathInfo* info) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    struct statx status {};
    const int flags = followLink ? 0 : AT_SYMLINK_NOFOLLOW;
    if (statx(AT_FDCWD, Native(path).c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) return false;
    info->isDirectory = S_ISDIR(status.stx_mode);
    info->isLink = S_ISLNK(status.stx_mode);
    info->readOnly = (status.stx_mode & S_IWUSR) == 0;
    info->size = status.stx_size;
    info->writeMs = Milliseconds(status.stx_mtime);
    // The kernel sets the STATX_BTIME bit in the mask only when it filled in a birth time, so the
    // field means nothing until the bit is tested.
    info->creationMs = (status.stx_mask & STATX_BTIME) != 0 ? Milliseconds(status.stx_btime)
                                                            : Milliseconds(status.stx_ctime);
    return true;
}

bool SetWriteTime(const char* path, uint64_t msSince1970) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no reader, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const int handle = open(Native(path).c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (handle < 0) return false;
    const bool done = QV_OS::SetFileTime(handle, msSince1970) == 0;
    close(handle);
    return done;
}

int Duplicate(int handle) {
    if (handle < 0) return -1;
    return fcntl(handle, F_DUPFD_CLOEXEC, 0);
}

}  // namespace filedisk_platform
