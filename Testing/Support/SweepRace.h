#pragma once
// Writers of temporaries raced against a sweeper of dead ones in the same
// folder, to show that a sweep never takes a live temporary away.
//
// RunBesideSweeper starts a thread that calls QV_OS::RemoveDeadTemporaries
// on the folder over and over, waits until it has swept once, then runs
// `writers` threads that each call `write(writer, round)` until the bound is
// reached, and stops the sweeper once they have all ended. No writer in the
// folder ever dies, so every temporary the sweeper removes was a live one.
//
// WriteRoundBeside is such a write through QV_OS::CreateTemporaryBeside.
// ScopedTemporaryCreation and kCreations run a race both ways a temporary
// can be made.
//
// Header-only: a test or benchmark program links qv_os through
// qv_testsupport.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/QVCommon/libKal/QVTempFile.h"
#include "Testing/Support/WaitFor.h"

namespace qvtest {

// What one write of a racing writer came to.
enum class RaceWrite {
    kWritten,
    kCreationFailed,  // no temporary could be made
    kTemporaryGone,   // the temporary was removed before it was renamed
    kFailed,          // any other failure
};

struct SweepRaceCounts {
    long sweeps = 0;
    long removed = 0;  // live temporaries the sweeper removed
    long writes = 0;
    long creationFailed = 0;
    long temporaryGone = 0;
    long otherFailed = 0;
    bool sweeperStarted = false;

    long Failed() const { return creationFailed + temporaryGone + otherFailed; }
};

// Each writer writes `rounds` times, or for `duration` when `rounds` is 0.
struct SweepRaceBound {
    long rounds = 0;
    std::chrono::milliseconds duration{0};
};

inline SweepRaceCounts RunBesideSweeper(const std::string& folder, int writers, SweepRaceBound bound,
                                        const std::function<RaceWrite(int writer, long round)>& write) {
    SweepRaceCounts counts;
    std::atomic<bool> writing{true};
    std::atomic<long> sweeps{0};
    std::atomic<long> removed{0};
    std::thread sweeper([&] {
        while (writing.load()) {
            removed += QV_OS::RemoveDeadTemporaries(folder.c_str(), 0);
            ++sweeps;
        }
    });
    counts.sweeperStarted = WaitFor([&] { return sweeps.load() > 0; });

    std::vector<SweepRaceCounts> own(static_cast<size_t>(writers));
    std::vector<std::thread> threads;
    const auto end = std::chrono::steady_clock::now() + bound.duration;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            SweepRaceCounts& mine = own[static_cast<size_t>(w)];
            for (long round = 0; bound.rounds > 0 ? round < bound.rounds : std::chrono::steady_clock::now() < end;
                 ++round) {
                ++mine.writes;
                switch (write(w, round)) {
                    case RaceWrite::kWritten: break;
                    case RaceWrite::kCreationFailed: ++mine.creationFailed; break;
                    case RaceWrite::kTemporaryGone: ++mine.temporaryGone; break;
                    case RaceWrite::kFailed: ++mine.otherFailed; break;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    writing = false;
    sweeper.join();

    counts.sweeps = sweeps.load();
    counts.removed = removed.load();
    for (const SweepRaceCounts& mine : own) {
        counts.writes += mine.writes;
        counts.creationFailed += mine.creationFailed;
        counts.temporaryGone += mine.temporaryGone;
        counts.otherFailed += mine.otherFailed;
    }
    return counts;
}

// Sets how temporaries are made (process-wide) for its scope.
class ScopedTemporaryCreation {
public:
    explicit ScopedTemporaryCreation(QV_OS::TemporaryCreation creation)
        : m_previous(QV_OS::SetTemporaryCreation(creation)) {}
    ~ScopedTemporaryCreation() { QV_OS::SetTemporaryCreation(m_previous); }
    ScopedTemporaryCreation(const ScopedTemporaryCreation&) = delete;
    ScopedTemporaryCreation& operator=(const ScopedTemporaryCreation&) = delete;

private:
    const QV_OS::TemporaryCreation m_previous;
};

struct CreationCase {
    QV_OS::TemporaryCreation creation;
    const char* name;
    // Whether a sweep can see a file before its writer has locked it (and
    // take it; its writer then makes another, so the file was never a
    // temporary handed to a writer).
    bool visibleBeforeItsLock;
};
inline constexpr CreationCase kCreations[] = {
    {QV_OS::TemporaryCreation::kUnnamedThenLinked, "unnamed then linked", false},
    {QV_OS::TemporaryCreation::kNamedThenChecked, "named then checked", true},
};

// One write of a racing writer through QV_OS::CreateTemporaryBeside: a
// temporary beside `target` holding the round's number, renamed over the
// target. A temporary whose name no longer names it, or that is gone at the
// rename, was taken away by a sweep.
inline RaceWrite WriteRoundBeside(const std::string& target, long round) {
    char path[4096];
    const int fd = QV_OS::CreateTemporaryBeside(target.c_str(), path, sizeof path);
    if (fd < 0) return RaceWrite::kCreationFailed;
    const std::string text = std::to_string(round);
    const bool written = QV_OS::WriteAll(fd, text.data(), text.size()) == text.size();
    struct stat held {};
    struct stat named {};
    const bool ours = fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_ino == named.st_ino &&
                      held.st_dev == named.st_dev;
    const bool renamed = ours && written && std::rename(path, target.c_str()) == 0;
    const int error = errno;
    if (ours && !renamed) unlink(path);
    close(fd);
    if (!ours || (!renamed && error == ENOENT)) return RaceWrite::kTemporaryGone;
    return renamed ? RaceWrite::kWritten : RaceWrite::kFailed;
}

}  // namespace qvtest
