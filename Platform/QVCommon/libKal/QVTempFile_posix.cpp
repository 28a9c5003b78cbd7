#include "Platform/QVCommon/libKal/QVTempFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/QVCommon/libKal/QVOS.h"

namespace QV_OS {
namespace {

constexpr size_t kRandomPart = 6;
// Names tried before a creation gives up.
constexpr int kNameAttempts = 100;
// How long a creation under a name may spend on names the file system
// refuses (taken), so that one that refuses every name ends it soon. Names
// a sweep took count against kNameAttempts alone: a sweep is a start-up's,
// and takes a few names at most, while a loaded machine may keep the writer
// from a processor between two names for longer than this; counted in time,
// such waits would end a creation that the next name would have made.
constexpr uint32_t kRefusedNamesMs = 500;

std::atomic<TemporaryCreation> g_creation{TemporaryCreation::kUnnamedThenLinked};
std::atomic<TemporaryNamedSeam> g_namedSeam{nullptr};

// A write lock over the whole file, held by the open file description.
bool LockWhole(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Writes "<name>.qvtmp-" and six random letters into `out`; false with
// errno set.
bool NewTemporaryName(const char* name, char* out, size_t size) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[kRandomPart];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
    const int length = std::snprintf(out, size, "%s%s", name, kTemporaryMark);
    if (length < 0 || static_cast<size_t>(length) + kRandomPart + 1 > size) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (size_t i = 0; i < kRandomPart; ++i) out[length + i] = kLetters[random[i] % (sizeof kLetters - 1)];
    out[length + kRandomPart] = '\0';
    return true;
}

// True when `name` in `folder` names the file open as `fd`.
bool StillNamed(int folder, const char* name, int fd) {
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Makes the temporary unnamed, locks it, then links it under a new name
// through /proc (linking an open file by its descriptor alone needs a
// privilege). The handle, or -1 when this way is not open here; the caller
// then makes it the named way, which reports the folder's own errors.
int CreateUnnamedThenLink(int folder, const char* name, char* temporary, size_t size) {
    const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (LockWhole(fd)) {
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            if (!NewTemporaryName(name, temporary, size)) break;
            if (linkat(AT_FDCWD, self, folder, temporary, AT_SYMLINK_FOLLOW) == 0) return fd;
            if (errno != EEXIST) break;
        }
    }
    close(fd);
    return -1;
}

// Makes the temporary under a new name, locks it and keeps it only when its
// name still names it. Only a sweep locks another's temporary, and a sweep
// that holds its shared lock, or held it before this lock, removes the file:
// either way the file is given up (removed here if still named) and a new
// name tried at once, since waiting for that sweep would win nothing. The
// handle, or -1 with errno set (EAGAIN when a sweep took the last name
// tried, EEXIST when it was taken).
int CreateNamedThenCheck(int folder, const char* name, char* temporary, size_t size) {
    int error = EEXIST;
    uint32_t refusedMs = 0;  // spent on names the file system refused
    for (int attempt = 0; attempt < kNameAttempts && refusedMs < kRefusedNamesMs; ++attempt) {
        if (!NewTemporaryName(name, temporary, size)) return -1;
        const uint32_t tried = TimeGetTime();
        const int fd = openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) {
            error = EEXIST;
            refusedMs += TimeGetTime() - tried;
            continue;
        }
        if (fd < 0) return -1;
        if (const TemporaryNamedSeam seam = g_namedSeam.load()) seam(folder, temporary);
        if (LockWhole(fd)) {
            if (StillNamed(folder, temporary, fd)) return fd;
            // A sweep removed it before the lock.
            close(fd);
            error = EAGAIN;
            continue;
        }
        // A sweep holds it, or the file system can't lock at all.
        error = errno == EACCES || errno == EINTR ? EAGAIN : errno;
        if (StillNamed(folder, temporary, fd)) unlinkat(folder, temporary, 0);
        close(fd);
        if (error != EAGAIN) {
            errno = error;
            return -1;
        }
    }
    errno = error;
    return -1;
}

// Removes `name` below the folder open as `folder` when it is a temporary
// whose lock can be taken; true when removed. A live writer's temporary is
// locked before a sweep can see it, or, made under its name, is kept by its
// writer only after the lock and a check that no sweep took it first: a
// free lock therefore means a writer that has ended.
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
    std::string native = target;
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    const size_t whole = native.size() + sizeof(kTemporaryMark) - 1 + kRandomPart;
    if (whole + 1 > size) {
        SetLastErrorFromErrno(ENAMETOOLONG);
        return kInvalidFileHandle;
    }
    const size_t slash = native.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string folderPath =
        slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : native.substr(0, slash);
    const int folder = open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        SetLastErrorFromErrno(errno);
        return kInvalidFileHandle;
    }
    std::memcpy(path, native.data(), nameStart);
    const FileHandle fd = CreateTemporaryIn(folder, native.c_str() + nameStart, path + nameStart, size - nameStart);
    const int error = errno;
    close(folder);
    errno = error;
    return fd;
}

FileHandle CreateTemporaryIn(int folder, const char* name, char* temporary, size_t size) {
    if (name == nullptr || temporary == nullptr || std::strchr(name, '/') != nullptr) {
        SetLastErrorFromErrno(EINVAL);
        return kInvalidFileHandle;
    }
    if (std::strlen(name) + sizeof(kTemporaryMark) - 1 + kRandomPart + 1 > size) {
        SetLastErrorFromErrno(ENAMETOOLONG);
        return kInvalidFileHandle;
    }
    int fd = -1;
    if (g_creation.load() == TemporaryCreation::kUnnamedThenLinked) {
        fd = CreateUnnamedThenLink(folder, name, temporary, size);
    }
    if (fd < 0) fd = CreateNamedThenCheck(folder, name, temporary, size);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return kInvalidFileHandle;
    }
    return fd;
}

TemporaryCreation SetTemporaryCreation(TemporaryCreation creation) { return g_creation.exchange(creation); }

TemporaryNamedSeam SetTemporaryNamedSeam(TemporaryNamedSeam seam) { return g_namedSeam.exchange(seam); }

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
