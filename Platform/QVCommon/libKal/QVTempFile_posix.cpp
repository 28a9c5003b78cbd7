#include "Platform/QVCommon/libKal/QVTempFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Platform/QVCommon/libKal/QVOS.h"

namespace QV_OS {
namespace {

constexpr size_t kRandomPart = 6;

// A write lock over the whole file, held by the open file description.
bool LockWhole(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Removes `name` below the folder open as `folder` when it is a temporary
// whose lock can be taken; true when removed.
bool RemoveWhenDead(int folder, const char* name) {
    const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool removed = false;
    // A shared lock is enough to prove no writer holds its exclusive one.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_OFD_SETLK, &lock) == 0) {
        // The entry must still be the file that was locked.
        struct stat now {};
        removed = fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
                  now.st_dev == st.st_dev && unlinkat(folder, name, 0) == 0;
    }
    close(fd);
    return removed;
}

int RemoveBelow(int folder, int recursive) {
    DIR* dir = fdopendir(folder);
    if (dir == nullptr) {
        close(folder);
        return 0;
    }
    int removed = 0;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && IsTemporaryName(name)) {
            if (RemoveWhenDead(dirfd(dir), name)) ++removed;
        } else if (S_ISDIR(st.st_mode) && recursive != 0) {
            const int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) removed += RemoveBelow(sub, recursive);
        }
    }
    closedir(dir);
    return removed;
}

}  // namespace

bool IsTemporaryName(const char* name) {
    if (name == nullptr) return false;
    const char* base = std::strrchr(name, '/');
    base = base != nullptr ? base + 1 : name;
    const char* backslash = std::strrchr(base, '\\');
    if (backslash != nullptr) base = backslash + 1;
    const size_t length = std::strlen(base);
    const size_t mark = sizeof(kTemporaryMark) - 1;
    return length > mark + kRandomPart &&
           std::strncmp(base + length - kRandomPart - mark, kTemporaryMark, mark) == 0;
}

FileHandle CreateTemporaryBeside(const char* target, char* path, size_t size) {
    if (target == nullptr || path == nullptr) {
        SetLastErrorFromErrno(EINVAL);
        return kInvalidFileHandle;
    }
    const std::string pattern = std::string(target) + kTemporaryMark + "XXXXXX";
    if (pattern.size() + 1 > size) {
        SetLastErrorFromErrno(ENAMETOOLONG);
        return kInvalidFileHandle;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::memcpy(path, pattern.c_str(), pattern.size() + 1);
        if (MakeTempName(path, size) != 0) return kInvalidFileHandle;
        for (char* p = path; *p != '\0'; ++p) {
            if (*p == '\\') *p = '/';
        }
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            SetLastErrorFromErrno(errno);
            return kInvalidFileHandle;
        }
        if (!LockWhole(fd)) {
            const int error = errno;
            unlink(path);
            close(fd);
            SetLastErrorFromErrno(error);
            return kInvalidFileHandle;
        }
        return fd;
    }
    SetLastErrorFromErrno(EEXIST);
    return kInvalidFileHandle;
}

int RemoveDeadTemporaries(const char* folder, int recursive) {
    if (folder == nullptr) return 0;
    std::string native = folder;
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    const int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    return RemoveBelow(fd, recursive);
}

}  // namespace QV_OS
