// The instance lock on Linux: an OFD lock (F_OFD_SETLK) over a whole file.

#include "Platform/QVCommon/libKal/InstanceLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace QV_OS {
namespace {

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Locks the whole file, now or never; 0, or -1 with errno.
int LockWholeFile(int descriptor) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int result;
    do {
        result = fcntl(descriptor, F_OFD_SETLK, &lock);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Takes the lock off the open file of `descriptor`; 0, or -1 with errno.
int UnlockWholeFile(int descriptor) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int result;
    do {
        result = fcntl(descriptor, F_OFD_SETLK, &lock);
    } while (result != 0 && errno == EINTR);
    return result;
}

bool IsLockedElsewhere(int error) { return error == EAGAIN || error == EACCES; }

// Whether the open file of `descriptor` holds the exclusive lock that
// LockWholeFile takes: the kernel lists in the descriptor's "fdinfo" the
// locks that its open file holds. True when that can't be read, so that a
// lock the open file may have held is never taken off it.
bool OpenFileHoldsLock(int descriptor) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(descriptor);
    int info;
    do {
        info = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (info < 0 && errno == EINTR);
    if (info < 0) return true;
    std::string text = "\n";
    char chunk[512];
    for (;;) {
        const ssize_t got = read(info, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(info);
            return true;
        }
        if (got == 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(info);
    // "lock:\t1: OFDLCK  ADVISORY  WRITE -1 00:2f:1234 0 EOF"
    for (size_t at = text.find("\nlock:"); at != std::string::npos; at = text.find("\nlock:", at + 1)) {
        const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        if (line.find(" OFDLCK ") != std::string::npos && line.find(" WRITE ") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
    if (m_descriptor >= 0) close(m_descriptor);
    m_descriptor = -1;
    m_placed = false;
}

void InstanceLock::ReleaseAsHanded() {
    if (m_descriptor >= 0 && m_placed) UnlockWholeFile(m_descriptor);
    Release();
}

InstanceLock::Result InstanceLock::Hold(int descriptor) {
    if (LockWholeFile(descriptor) != 0) {
        const int error = errno;
        close(descriptor);
        if (IsLockedElsewhere(error)) return Result::kBusy;
        m_error = error;
        return Result::kUnavailable;
    }
    m_descriptor = descriptor;
    return Result::kHeld;
}

InstanceLock::Result InstanceLock::Take(const std::string& path) {
    Release();
    m_error = 0;
    // O_NONBLOCK: a FIFO put at the name opens at once and is refused below.
    int descriptor;
    do {
        descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        m_error = errno;
        return Result::kUnavailable;
    }
    struct stat file {};
    const int read = fstat(descriptor, &file);
    if (read != 0 || !S_ISREG(file.st_mode)) {
        m_error = read != 0 ? errno : EINVAL;
        close(descriptor);
        return Result::kUnavailable;
    }
    return Hold(descriptor);
}

InstanceLock::Result InstanceLock::Adopt(int descriptor, const std::string& path) {
    Release();
    m_error = 0;
    // A standard descriptor is never the lock's, whatever names it.
    if (descriptor <= STDERR_FILENO) {
        m_error = EBADF;
        return Result::kUnavailable;
    }
    // Whatever it turns out to be, what this program starts does not
    // inherit it.
    fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    struct stat handed {};
    struct stat named {};
    if (fstat(descriptor, &handed) != 0 || lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        !SameInode(handed, named)) {
        m_error = EBADF;
        return Result::kUnavailable;
    }
    // Locking again through the open file that holds the lock keeps it;
    // through another open file of the same file it is taken when free,
    // and then it is this object's to take off again.
    const bool heldBefore = OpenFileHoldsLock(descriptor);
    const Result result = Hold(descriptor);
    m_placed = result == Result::kHeld && !heldBefore;
    return result;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && SameInode(first, second);
}

bool InstanceLock::IsHeldFile(const std::string& path) const {
    struct stat held {};
    struct stat named {};
    return m_descriptor >= 0 && fstat(m_descriptor, &held) == 0 && stat(path.c_str(), &named) == 0 &&
           SameInode(held, named);
}

}  // namespace QV_OS
