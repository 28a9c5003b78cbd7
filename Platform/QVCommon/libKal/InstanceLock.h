#pragma once
// InstanceLock: an exclusive lock on a file that at most one running
// instance of a program holds, the file standing for what the instances
// must not share (the launcher's install).
//
// Model. The lock is an open-file-description lock over the whole file,
// taken without waiting. It belongs to the open file, not to a process: it
// holds while any descriptor of that open file is open, in this process or
// in a program the descriptor was handed to, and goes with the last one
// however its holders end, a kill included. Nothing is written into the
// file and nothing removes it, so every instance locks the same file. Two
// objects of one process exclude each other as two processes do.
//
// Handing on: a holder gives a program it starts a descriptor of its open
// file (QV_OS::HandedDescriptor); that program calls Adopt, which keeps the
// descriptor only when it is the lock file's (same device and inode) and
// its lock is held through it. Locking through the handed descriptor locks
// the open file that the holder shares: a start that does not keep it lets
// it go with ReleaseAsHanded, which takes off a lock it placed there. Every
// descriptor an object holds, and every one given to Adopt whatever the
// answer, is close-on-exec, so no other program inherits it; the standard
// descriptors (0 to 2) are never taken.
//
// Failure: Take and Adopt answer kUnavailable where no lock can be had
// (the file can't be opened or is no regular file, or the file system
// can't lock: ENOLCK, EOPNOTSUPP, EINVAL and the like), with errno kept in
// Error(); kBusy when another open file holds the lock.
//
// Threads: one thread uses an object.

#include <string>

namespace QV_OS {

class InstanceLock {
public:
    enum class Result { kHeld, kBusy, kUnavailable };

    InstanceLock() = default;
    // Closes the descriptor: the lock goes unless a program it was handed
    // to still holds it.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Opens `path` (created when missing, never through a link) and takes
    // its lock. Anything held before is let go first.
    Result Take(const std::string& path);
    // Takes over `descriptor`, handed on by the holder that started this
    // program, as the lock of `path`: kHeld when the descriptor is the lock
    // file's and the lock is held through it (then this object owns it);
    // kBusy when it is the lock file's but another open file holds the
    // lock (the descriptor is closed); kUnavailable when it is a standard
    // descriptor (0 to 2, left as it is), no open descriptor of that file
    // (left open, but close-on-exec from here on) or the lock can't be had
    // through it (it is closed).
    Result Adopt(int descriptor, const std::string& path);
    // Lets go of what is held: the descriptor is closed, and the lock goes
    // with it unless a program it was handed to still holds it.
    void Release();
    // Lets go of an adopted descriptor that is not kept, leaving its open
    // file as it was handed: a lock that Adopt placed on it (the open file
    // held none before) is removed before the descriptor is closed, since
    // whoever handed it on may keep the open file; a lock that the open
    // file held before stays with it. Otherwise as Release.
    void ReleaseAsHanded();

    bool Held() const { return m_descriptor >= 0; }
    // The held descriptor, -1 when none is held.
    int Descriptor() const { return m_descriptor; }
    // The errno of the last kUnavailable, else 0.
    int Error() const { return m_error; }
    // Whether `path` names the held file (same device and inode); false
    // when nothing is held or `path` can't be read.
    bool IsHeldFile(const std::string& path) const;

private:
    // Locks through `descriptor` (owned from here on: kept when held,
    // closed otherwise).
    Result Hold(int descriptor);

    int m_descriptor = -1;
    int m_error = 0;
    // Adopt locked the open file, which held no lock before.
    bool m_placed = false;
};

// Whether two paths name one file (same device and inode, links followed);
// false when either can't be read.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace QV_OS
