#pragma once
// Chromium's profile folders: "qv-chromium-XXXXXX" below TMPDIR, else /tmp.
//
// Model. An engine makes a new 0700 profile and holds an open-file-
// description write lock on the file ".qv-owner" inside it until the folder
// is gone; Chromium inherits the lock's descriptor, so the profile is held
// while the engine's process or its Chromium lives. A profile whose lock can
// be taken was left by an engine that ended without removing it (killed
// outright), and the next start removes it. A profile without the lock file
// is either being made or an engine's that takes no lock (an older build):
// the sweep takes such a folder only when it is more than a minute old and
// no process names it on its command line (Chromium names its profile), and
// makes and locks the file itself first, so an engine that was still making
// that folder finds the file there or its lock taken and makes another.
// A sweep may also take a new profile's file between its making and its
// locking (another engine starting at the same moment); it keeps the lock
// until the folder is gone, so Make, once it holds its lock, keeps the
// folder only when the lock file there is still the one it locked, and
// makes another otherwise. Removal never follows a link.
//
// Threads: nothing here is shared; the engine calls from its UI thread.
// Failure: Make and Environment return false with a log line; the sweep
// skips what it can't take.

#include <functional>
#include <string>
#include <vector>

namespace qvbrowser {

class ChromiumProfile {
public:
    ChromiumProfile() = default;
    ~ChromiumProfile() { Remove(); }
    ChromiumProfile(const ChromiumProfile&) = delete;
    ChromiumProfile& operator=(const ChromiumProfile&) = delete;

    // Makes and locks a new profile below the first of ProfileBases(); false,
    // with a log line, when none can be made.
    bool Make();
    // Removes the folder with everything in it, then lets its lock go; a
    // folder that can't be removed whole stays with a log line.
    void Remove();

    // Chromium's home, configuration, cache, data, state and temporary
    // folders inside the profile (made here) as "NAME=path" variables for its
    // environment: everything it writes (crash reports, caches, font caches)
    // stays there and goes with the profile. False, with a log line and
    // `environment` empty, when one of them can't be made: Chromium must
    // then not start, as it would write into the user's own folders.
    bool Environment(std::vector<std::string>* environment) const;

    // The folder (empty without one).
    const std::string& Path() const { return m_path; }
    // The descriptor that holds the lock (-1 without a profile): a process
    // that inherits it holds the profile too.
    int LockDescriptor() const { return m_lock; }
    // Whether the lock file in the folder is the file the descriptor holds:
    // false once a sweep has taken the folder.
    bool HoldsItsLockFile() const;

    // Tests only: a call Make makes, with the new folder, between making its
    // lock file and locking it, so that a test can put a sweep there. One
    // for the process; none by default and after an empty one.
    static void SetBeforeLockForTesting(std::function<void(const std::string& folder)> hook);

private:
    std::string m_path;
    int m_lock = -1;
};

// The name of the lock file inside a profile.
inline constexpr char kProfileLockName[] = ".qv-owner";

// The folders a profile may be made in, the one new profiles go to first:
// TMPDIR when it is set, absolute and short enough for the socket Chromium
// makes in the profile, and /tmp.
std::vector<std::string> ProfileBases();

// Removes the profiles directly below `folder` that no live process holds
// (the rules above); the number removed.
int RemoveDeadProfiles(const std::string& folder);

}  // namespace qvbrowser
