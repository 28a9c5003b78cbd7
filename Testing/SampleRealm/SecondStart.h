#pragma once
// A second start beside the first: a road of the sample realm in which a
// second Kickoff starts while the first one's launchers run, and what shows
// that one launcher per install held through it. The sweep program
// (bench/SecondStartSweep.cpp) runs it at delays from 0 to 300 ms; the road
// tests run it at chosen moments of the road.

#include <functional>
#include <string>
#include <vector>

namespace samplerealm {

class SampleRealm;

// Whether the install's lock can be had on the road: unobtainable puts a
// folder at the lock file's name, as an install folder the player can't
// write, or a lock file of another user, leaves the launchers without it.
enum class InstallLock { kObtainable, kUnobtainable };

struct SecondStartRoad {
    bool started = false;        // the realm and both Kickoffs started
    bool gameSignalled = false;  // the game signalled its start-up
    bool timedOut = false;
    int dialogs = 0;     // launchers that showed their dialog ("IFnShowUI" in the banks' records)
    int refused = 0;     // launchers that showed the "already running" box
    std::string refusedIn;  // the bank of the refused launcher's record ("BankA", "BankB")
    int gameStarts = 0;  // the game's starts (its record's "folder=" lines)
    size_t zeroBytes = 0;  // zero bytes in the two banks' logs
    bool handedOn = false;  // the restarted launcher's log says it holds the lock handed on to it
    InstallLock lock = InstallLock::kObtainable;  // as the road was asked to run
    bool lockRefused = false;  // the restarted launcher's log says the install's lock can't be taken
    // What of the launcher's the game inherited (its record's "fd=" and
    // "env=" lines).
    std::vector<std::string> inherited;
    double seconds = 0;   // the road, from the first Kickoff to its end
    std::string details;  // the records, the logs and the realm's findings, for a failure

    // One launcher per install held: the road's two launchers (the first and
    // its restart from the other bank, which took the lock handed on, or
    // said it can't be taken on a road without it) ran, the second start
    // was refused, the game started once and inherited nothing of the
    // launcher's, and no log holds a zero byte.
    bool Held() const;
};

// One road in a new realm in `folder` (made; the install's launcher under
// its old name when asked). `beforeSecond` runs between the first Kickoff
// and the second start and pumps the realm as long as it likes: a delay, or
// a wait for a moment of the road. The second start is a Kickoff, or, when
// `secondCommand` is not empty, that command as a Kickoff that read it from
// the start file earlier starts it.
SecondStartRoad RunSecondStart(const std::string& folder, bool oldLauncherName,
                               const std::function<void(SampleRealm&)>& beforeSecond,
                               const std::string& secondCommand = {}, InstallLock lock = InstallLock::kObtainable);

}  // namespace samplerealm
