// The instance lock on Linux: an OFD lock (F_OFD_SETLK) over a whole file.

#include "Platform/QVCommon/libKal/InstanceLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

bool IsLockedElsewhere(int error) { return error == EAGAIN || error == EACCES; }

}  // namespace

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
    if (m_descriptor >= 0) close(m_descriptor);
    m_descriptor = -1;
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
    // through another open file of the same file it is taken when free.
    return Hold(descriptor);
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
