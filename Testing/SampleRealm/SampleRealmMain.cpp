// SampleRealm <folder> [--user NAME] [--password WORD] [--display] [--window]
//             [--description FILE] [--build N] [--shared-processes] [--old-name]
//             [--timeout SECONDS]
// Starts the sample realm in <folder>, runs Kickoff in its install, follows
// the launcher's road to the game's start and prints a summary. Exit status
// 0 only when the game client signalled its start-up. --window installs the
// real launcher window in place of the scripted stand-in and prints the
// road's steps from the launchers' logs; the window shows on DISPLAY unless
// QV_UI_BACKEND says otherwise (see LauncherBackend). The launchers run
// in process namespaces of their own (OwnProcesses.h); --shared-processes
// runs them among the machine's processes, as a player's launcher runs.
// --old-name installs the launcher under its old name, which the road's
// restart renames. --timeout gives the road's longest run (120 s unless
// given), after which its processes are ended.

#include "Testing/SampleRealm/FailureReport.h"
#include "Testing/SampleRealm/OwnProcesses.h"
#include "Testing/SampleRealm/SampleRealm.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// A folder named relative to the current folder, made absolute: every
// process of the realm runs in a folder of its own.
std::string Absolute(const std::string& folder) {
    if (folder.empty() || folder[0] == '/') return folder;
    char current[PATH_MAX];
    if (getcwd(current, sizeof current) == nullptr) return folder;
    return std::string(current) + "/" + folder;
}

// Gatehouse ends 1 on every path; Kickoff ends 1 when it started the
// launcher, 0 when it started nothing.
const char* AsDesigned(const samplerealm::Ended& ended) {
    const bool designed = ((ended.name == "Gatehouse" || ended.name == "PatchClientUI") && ended.code == 1) ||
                          (ended.name == "Kickoff" && (ended.code == 0 || ended.code == 1));
    return designed ? " (as designed)" : "";
}

int Usage() {
    std::fputs("usage: SampleRealm <folder> [--user NAME] [--password WORD] [--display] [--window]\n"
               "                   [--description FILE] [--build N] [--shared-processes] [--old-name]\n"
               "                   [--timeout SECONDS]\n",
               stderr);
    return 2;
}

// The game's command line, with the pass key (after the user id "..<id>")
// shown as "***".
std::string GameCommand(const std::vector<std::string>& record) {
    std::string command;
    bool hideNext = false;
    for (const std::string& line : record) {
        if (line.rfind("arg=", 0) != 0) continue;
        std::string word = line.substr(4);
        if (hideNext) {
            word = "***";
            hideNext = false;
        } else if (word.rfind("-p:", 0) == 0 || word.rfind("/p:", 0) == 0) {
            word = word.substr(0, 3) + "***";
        } else if (word == "-p" || word == "/p" || word.rfind("..", 0) == 0) {
            // The pass key follows the user id ("..<id>").
            hideNext = true;
        }
        command += (command.empty() ? "" : " ") + word;
    }
    return command;
}

// How a process of the road ended, for the summary.
std::string HowEnded(const samplerealm::Ended& ended) {
    if (ended.code != -1 || ended.signal == 0) return "exit code " + std::to_string(ended.code) + AsDesigned(ended);
    const std::string signal = "signal " + std::to_string(ended.signal);
    if (ended.killedByRealm) return "ended by the realm at the road's end (" + signal + ")";
    // A launcher that closes its browser engine kills what is left of the
    // browser's process group.
    if (ended.name.rfind("chrom", 0) == 0 && ended.signal == SIGKILL) {
        return "killed by " + signal + " as its launcher closed the browser (as designed)";
    }
    // Nothing of the road sends SIGTERM to Chromium's processes: the browser
    // itself ends its helpers with it as it closes, before its launcher's SIGKILL
    // reaches what is left of them.
    if (ended.name.rfind("chrom", 0) == 0 && ended.signal == SIGTERM) {
        return "killed by " + signal + " as the browser ended its helpers (as designed)";
    }
    return "killed by " + signal;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    samplerealm::Options options;
    options.folder = Absolute(argv[1]);
    bool shared = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--display") == 0) {
            options.display = true;
        } else if (std::strcmp(argv[i], "--shared-processes") == 0) {
            shared = true;
        } else if (std::strcmp(argv[i], "--window") == 0) {
            options.window = true;
        } else if (std::strcmp(argv[i], "--old-name") == 0) {
            options.oldLauncherName = true;
        } else if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
            options.typedUser = argv[++i];
        } else if (std::strcmp(argv[i], "--description") == 0 && i + 1 < argc) {
            options.description = argv[++i];
        } else if (std::strcmp(argv[i], "--build") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long build = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || build < 2 || build > 1000000) return Usage();
            options.build = static_cast<uint32_t>(build);
        } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long seconds = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || seconds < 1 || seconds > 3600) return Usage();
            options.timeout = std::chrono::seconds(seconds);
        } else if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) {
            options.typed = argv[++i];
        } else {
            return Usage();
        }
    }
    if (!shared) samplerealm::RunInOwnProcesses("SampleRealm");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The real window keeps no record: its steps come from the launchers'
    // logs, as the stand-in's display prints them.
    if (options.window) options.steps = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    samplerealm::SampleRealm realm(options);
    std::string error;
    std::printf("Starting the sample realm in %s\n", options.folder.c_str());
    if (!realm.Start(&error)) {
        std::printf("The realm did not start: %s\n", error.c_str());
        return 1;
    }
    std::printf("Login and patch servers and nginx are up on 127.0.0.1; starting Kickoff in %s\n",
                realm.Game().c_str());
    if (options.window) {
        std::printf("The launcher window shows the realm's pages (%s)\n", realm.Pages().c_str());
        const std::string backend =
            samplerealm::LauncherBackend(true, std::getenv("QV_UI_BACKEND"), std::getenv("DISPLAY"));
        if (backend == "headless") {
            std::printf("It runs without a window on the screen: %s\n",
                        std::getenv("QV_UI_BACKEND") != nullptr
                            ? "QV_UI_BACKEND=headless asks for none"
                            : "DISPLAY is not set (set it to show the window there)");
        }
    }
    const size_t logFrom = realm.AccessLogLines();
    samplerealm::RunFiles run;
    run.game = realm.Game();
    run.records = realm.Folder() + "/records";
    for (const char* bank : {"BankA", "BankB"}) run.recordFrom[bank] = ReadLines(realm.RecordOf(bank)).size();
    run.start = std::time(nullptr);
    const samplerealm::Outcome outcome = realm.RunKickoff();
    if (!outcome.launcherBanks.empty()) run.lastBank = outcome.launcherBanks.back();
    const samplerealm::Served served = realm.ServedSince(logFrom);

    const std::vector<std::string> game = ReadLines(realm.GameRecord());
    if (outcome.gameSignalled) {
        const auto folder = std::find_if(game.begin(), game.end(),
                                         [](const std::string& l) { return l.rfind("folder=", 0) == 0; });
        std::printf("The game started: %s\n", GameCommand(game).c_str());
        if (folder != game.end()) std::printf("  in %s, and signalled that it is up\n", folder->substr(7).c_str());
    } else {
        std::printf("%s", samplerealm::FailureReport(run).c_str());
        if (!outcome.alreadyRunning.empty()) std::printf("%s\n", outcome.alreadyRunning.c_str());
    }
    // Files both launchers checked and found current in this run.
    int current = 0;
    for (const char* bank : {"BankA", "BankB"}) {
        const std::vector<std::string> record = ReadLines(realm.RecordOf(bank));
        const size_t from = run.recordFrom[bank];
        for (size_t i = std::min(from, record.size()); i < record.size(); ++i) {
            const std::string& line = record[i];
            if (line.rfind("IFnReportFileProgress|", 0) == 0 && line.size() > 22 &&
                line.compare(line.size() - 6, 6, "|100|1") == 0) {
                ++current;
            }
        }
    }
    std::printf("\nSummary\n");
    std::printf("  wall time            %.1f s\n", outcome.seconds);
    std::printf("  downloaded           %d files, %llu bytes (%d range requests)\n", served.requests,
                static_cast<unsigned long long>(served.bytes), served.rangeRequests);
    if (!options.window) std::printf("  files found current  %d\n", current);
    for (const samplerealm::Ended& ended : outcome.ended) {
        std::printf("  %-20s %s\n", ended.name.c_str(), HowEnded(ended).c_str());
    }
    if (outcome.timedOut) std::printf("  the road ran out of time; its processes were ended\n");
    std::printf("  logs                 %s/PatchClient/Bank{A,B}/Gatehouse.Log.txt\n", realm.Game().c_str());
    std::printf("                       %s (nginx), %s/records (launcher and game records)\n",
                realm.AccessLog().c_str(), realm.Folder().c_str());
    return outcome.gameSignalled ? 0 : 1;
}
