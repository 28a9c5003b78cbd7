/*
 * Runs one road of the sample realm with two overlapping starts and judges it from what the
 * processes left on disk. RunSecondStart holds the launchers at ready, starts both commands, waits
 * until the second start's fate shows in the banks' records, then lets the game start and follows
 * the road to its end. The counts are taken from the records and logs after that, and Held weighs
 * them. A road that breaks off early returns with `started` false, so Held fails and `details`
 * gives the reason.
 */
#include "Testing/SampleRealm/SecondStart.h"

#include "Launcher/LauncherInstance.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Testing/SampleRealm/SampleRealm.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/WaitFor.h"

#include <algorithm>
#include <chrono>
#include <fstream>

namespace samplerealm {
namespace {

size_t CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

}  // namespace

bool SecondStartRoad::Held() const {
    // Which log finding counts depends on how the road was asked to run: with the lock obtainable
    // `lockRefused` is ignored, without it `handedOn` is.
    return started && gameSignalled && !timedOut && dialogs == 2 && refused == 1 && gameStarts == 1 &&
           zeroBytes == 0 && inherited.empty() && (lock == InstallLock::kObtainable ? handedOn : lockRefused);
}

SecondStartRoad RunSecondStart(const std::string& folder, bool oldLauncherName,
                               const std::function<void(SampleRealm&)>& beforeSecond,
                               const std::string& secondCommand, InstallLock lock) {
    SecondStartRoad road;
    road.lock = lock;
    Options options;
    options.folder = folder;
    options.oldLauncherName = oldLauncherName;
    // The launchers wait at ready until the second start has had its say,
    // so that a second launcher that got past would start the game too.
    const std::string play = folder + "/play";
    options.playWhen = play;
    SampleRealm realm(options);
    std::string error;
    if (!realm.Start(&error)) {
        road.details = "the realm did not start: " + error;
        return road;
    }
    // The folder has to be there before the first Kickoff, so that no launcher of this road gets
    // the lock.
    if (lock == InstallLock::kUnobtainable &&
        QV_OS::MakeDirectories((realm.Game() + "/" + launcher_instance::kLockFileName).c_str(), 0) != 0) {
        road.details = "no folder at the lock file's name";
        return road;
    }
    const auto started = std::chrono::steady_clock::now();
    const int first = realm.StartKickoff();
    beforeSecond(realm);
    const int second = secondCommand.empty() ? realm.StartKickoff() : realm.StartCommand(secondCommand);
    road.started = first != 0 && second != 0;
    // The second start is refused, or a third launcher shows its dialog.
    const auto count = [&](const std::string& prefix) {
        size_t found = 0;
        for (const char* bank : {"BankA", "BankB"}) {
            found += CountStarting(qvtest::Lines(qvtest::ReadAll(realm.RecordOf(bank))), prefix);
        }
        return found;
    };
    // The road's own pair accounts for two "IFnInitialize|" lines, so a third means the second
    // start got past. The wait also ends when nothing runs any more or after 120 s, and the road
    // goes on in each case.
    qvtest::PumpUntil([&] { realm.Pump(); },
                      [&] { return count("IFnAlreadyRunning") > 0 || count("IFnInitialize|") > 2 || !realm.Running(); },
                      std::chrono::seconds(120));
    // The temporary stream creates the empty file and closes it at once, which releases the
    // launchers; Follow comes after it because they would otherwise still be held at ready.
    std::ofstream{play};
    const Outcome outcome = realm.Follow({first, second});
    road.gameSignalled = outcome.gameSignalled;
    road.timedOut = outcome.timedOut;
    road.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    for (const char* bank : {"BankA", "BankB"}) {
        const std::string recordText = qvtest::ReadAll(realm.RecordOf(bank));
        const std::vector<std::string> record = qvtest::Lines(recordText);
        road.dialogs += static_cast<int>(CountStarting(record, "IFnInitialize|"));
        const int refused = static_cast<int>(CountStarting(record, "IFnAlreadyRunning"));
        // Refusals in both banks give "BankA BankB"; two in one bank name it once, but `refused`
        // is then 2 and Held fails.
        if (refused > 0) road.refusedIn += road.refusedIn.empty() ? bank : std::string(" ") + bank;
        road.refused += refused;
        const std::string log = qvtest::ReadAll(realm.Game() + "/PatchClient/" + bank + "/Gatehouse.Log.txt");
        road.zeroBytes += static_cast<size_t>(std::count(log.begin(), log.end(), '\0'));
        // The restarted launcher writes to BankB's log, so only that one is searched for the
        // lock's fate.
        if (std::string(bank) == "BankB") {
            road.handedOn = log.find(", handed on by the launcher that started it") != std::string::npos;
            road.lockRefused = log.find("can't be taken") != std::string::npos;
        }
        road.details += "--- " + std::string(bank) + " record:\n" + recordText + "--- " + bank +
                        " log:\n" + log;
    }
    const std::string gameText = qvtest::ReadAll(realm.GameRecord());
    const std::vector<std::string> game = qvtest::Lines(gameText);
    road.gameStarts = static_cast<int>(CountStarting(game, "folder="));
    for (const std::string& line : game) {
        if (line.rfind("fd=", 0) == 0 || line.rfind("env=", 0) == 0) road.inherited.push_back(line);
    }
    road.details += "--- game record:\n" + gameText + outcome.alreadyRunning + "\n--- ended:";
    for (const Ended& ended : outcome.ended) {
        road.details += " " + ended.name + "(" + std::to_string(ended.pid) + ")=" + std::to_string(ended.code);
    }
    road.details += "\n";
    return road;
}

}  // namespace samplerealm
