// qv_second_start_sweep [--runs N] [--least-ms L] [--most-ms M] [--road renaming|plain|both]
//                       [--without-lock] [--after-line TEXT]
//
// Starts a second Kickoff L to M ms (0 and 300 unless given) after the first (or,
// with --after-line, after the first launcher's log in BankA holds TEXT:
// "Lead patched successful" puts the second start around the hand-over to
// the restart from the other bank), N
// times (100 unless given) for each road: the road whose install has the
// launcher under its old name (its restart renames it) and the plain one.
// The delays are spread evenly over the range. Each start's road runs in a
// realm of its own; a start holds when the road's two launchers ran, the
// second start was refused, the game started once and inherited nothing of
// the launcher's, and no log holds a zero byte (SecondStart.h). With
// --without-lock a folder stands at the install's lock file's name, so the
// launchers run without the lock. Prints a line per road with the figures,
// and the records and logs of every start that did not hold; ends 0 when
// every start held.

#include "Testing/SampleRealm/OwnProcesses.h"
#include "Testing/SampleRealm/SampleRealm.h"
#include "Testing/SampleRealm/SecondStart.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Figures {
    int runs = 0;
    int held = 0;
    std::map<std::string, int> refusedIn;
    std::vector<double> delaysMs;
    std::vector<double> roadSeconds;
};

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

int Usage() {
    std::fputs("usage: qv_second_start_sweep [--runs N] [--least-ms L] [--most-ms M] [--road renaming|plain|both] "
               "[--without-lock] "
               "[--after-line TEXT]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    samplerealm::RunInOwnProcesses(argv[0]);
    int runs = 100;
    int leastMs = 0;
    int mostMs = 300;
    std::string roads = "both";
    samplerealm::InstallLock lock = samplerealm::InstallLock::kObtainable;
    std::string afterLine;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--least-ms") == 0 && i + 1 < argc) {
            leastMs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--most-ms") == 0 && i + 1 < argc) {
            mostMs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--road") == 0 && i + 1 < argc) {
            roads = argv[++i];
        } else if (std::strcmp(argv[i], "--after-line") == 0 && i + 1 < argc) {
            afterLine = argv[++i];
        } else if (std::strcmp(argv[i], "--without-lock") == 0) {
            lock = samplerealm::InstallLock::kUnobtainable;
        } else {
            return Usage();
        }
    }
    if (runs < 2 || leastMs < 0 || mostMs < leastMs || (roads != "renaming" && roads != "plain" && roads != "both")) return Usage();

    int failures = 0;
    for (const bool renaming : {true, false}) {
        if (roads != "both" && (roads == "renaming") != renaming) continue;
        const char* road = renaming ? "renaming" : "plain";
        Figures figures;
        for (int run = 0; run < runs; ++run) {
            const auto delay = std::chrono::microseconds(static_cast<long long>(leastMs) * 1000 +
                                                   static_cast<long long>(run) * (mostMs - leastMs) * 1000 / (runs - 1));
            qvtest::TempDir folder;
            std::chrono::steady_clock::time_point firstStarted;
            double delayMs = 0;
            const samplerealm::SecondStartRoad result =
                samplerealm::RunSecondStart(folder.Path(), renaming, [&](samplerealm::SampleRealm& realm) {
                    // The realm's servers run on this thread: they go on
                    // serving while the second start waits.
                    if (!afterLine.empty()) {
                        // Bounded by the road's own time-outs: a road that never
                        // logs the line ends, and so does this wait.
                        const std::string log = realm.Game() + "/PatchClient/BankA/Gatehouse.Log.txt";
                        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                        while (qvtest::ReadAll(log).find(afterLine) == std::string::npos &&
                               std::chrono::steady_clock::now() < bound) {
                            realm.Pump(1);
                        }
                    }
                    firstStarted = std::chrono::steady_clock::now();
                    const auto until = firstStarted + delay;
                    for (auto now = firstStarted; now < until; now = std::chrono::steady_clock::now()) {
                        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
                        realm.Pump(static_cast<uint32_t>(std::min<long long>(left.count(), 10)));
                    }
                    delayMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                        firstStarted)
                                  .count();
                }, {}, lock);
            ++figures.runs;
            figures.delaysMs.push_back(delayMs);
            figures.roadSeconds.push_back(result.seconds);
            if (!result.refusedIn.empty()) ++figures.refusedIn[result.refusedIn];
            if (result.Held()) {
                ++figures.held;
                continue;
            }
            ++failures;
            std::printf("%s road, second start after %.1f ms: dialogs %d, refused %d, game starts %d, zero bytes "
                        "%zu, inherited %zu, handed on %d, lock refused %d, game signalled %d, timed out %d\n%s\n",
                        road, delayMs, result.dialogs, result.refused, result.gameStarts, result.zeroBytes,
                        result.inherited.size(), result.handedOn ? 1 : 0, result.lockRefused ? 1 : 0,
                        result.gameSignalled ? 1 : 0, result.timedOut ? 1 : 0, result.details.c_str());
            std::fflush(stdout);
        }
        std::string refused;
        for (const auto& [bank, count] : figures.refusedIn) refused += " " + bank + ":" + std::to_string(count);
        std::printf("%s road%s: %d of %d starts held; second start after %.1f to %.1f ms; refused in%s; road %.2f / "
                    "%.2f / %.2f s (min / median / max)\n",
                    road, lock == samplerealm::InstallLock::kUnobtainable ? " without the lock" : "", figures.held,
                    figures.runs, Percentile(figures.delaysMs, 0), Percentile(figures.delaysMs, 1),
                    refused.c_str(), Percentile(figures.roadSeconds, 0), Percentile(figures.roadSeconds, 0.5),
                    Percentile(figures.roadSeconds, 1));
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
