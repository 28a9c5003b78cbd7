// SampleRealm <folder> [--user NAME] [--password WORD] [--display] [--window]
//             [--description FILE] [--shared-processes]
// Starts the sample realm in <folder>, runs Kickoff in its install, follows
// the launcher's road to the game's start and prints a summary. Exit status
// 0 only when the game client signalled its start-up. --window installs the
// real launcher window in place of the scripted stand-in. The launchers run
// in process namespaces of their own (OwnProcesses.h); --shared-processes
// runs them among the machine's processes, as a player's launcher runs.

#include "Testing/SampleRealm/OwnProcesses.h"
#include "Testing/SampleRealm/SampleRealm.h"

#include <algorithm>
#include <cstdio>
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

int Usage() {
    std::fputs("usage: SampleRealm <folder> [--user NAME] [--password WORD] [--display] [--window]\n"
               "                   [--description FILE] [--shared-processes]\n",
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

void ShowFailure(const samplerealm::SampleRealm& realm) {
    std::printf("\nThe road stopped before the game started.\n");
    for (const char* bank : {"BankB", "BankA"}) {
        const std::vector<std::string> record = ReadLines(realm.RecordOf(bank));
        const std::string log = realm.Game() + "/PatchClient/" + bank + "/Gatehouse.Log.txt";
        // The real window keeps no record: its launcher's log tells.
        if (record.empty() && ReadLines(log).empty()) continue;
        for (auto it = record.rbegin(); it != record.rend(); ++it) {
            if (it->rfind("IFnGotoPage|", 0) != 0) continue;
            const std::string page = it->substr(12, it->rfind('|') - 12);
            const std::string address = page.substr(0, page.find('?'));
            // The metrics query names the state: "CurrentState,<state>,".
            const size_t state = page.find("CurrentState,");
            const std::string step =
                state == std::string::npos ? "?" : page.substr(state + 13, page.find(',', state + 13) - state - 13);
            const size_t slash = address.rfind('/');
            std::printf("The launcher in %s stopped in state %s with error %s\n  page %s\n", bank, step.c_str(),
                        address.compare(0, slash, "http://127.0.0.1:1/error") == 0 ? address.substr(slash + 1).c_str()
                                                                                  : "(none)",
                        address.c_str());
            break;
        }
        const std::vector<std::string> lines = ReadLines(log);
        const auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("[ERRO]") != std::string::npos && l.find("Unknown pacakge name") == std::string::npos;
        });
        const auto from = error != lines.end() ? error - std::min<long>(4, error - lines.begin())
                                               : lines.end() - std::min<long>(8, static_cast<long>(lines.size()));
        std::printf("From %s:\n", log.c_str());
        for (auto it = from; it != lines.end() && it < from + 10; ++it) std::printf("  %.160s\n", it->c_str());
        break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    samplerealm::Options options;
    options.folder = argv[1];
    bool shared = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--display") == 0) {
            options.display = true;
        } else if (std::strcmp(argv[i], "--shared-processes") == 0) {
            shared = true;
        } else if (std::strcmp(argv[i], "--window") == 0) {
            options.window = true;
        } else if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
            options.typedUser = argv[++i];
        } else if (std::strcmp(argv[i], "--description") == 0 && i + 1 < argc) {
            options.description = argv[++i];
        } else if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) {
            options.typed = argv[++i];
        } else {
            return Usage();
        }
    }
    if (!shared) samplerealm::RunInOwnProcesses("SampleRealm");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    samplerealm::SampleRealm realm(options);
    std::string error;
    std::printf("Starting the sample realm in %s\n", options.folder.c_str());
    if (!realm.Start(&error)) {
        std::printf("The realm did not start: %s\n", error.c_str());
        return 1;
    }
    std::printf("Login and patch servers and nginx are up on 127.0.0.1; starting Kickoff in %s\n",
                realm.Game().c_str());
    if (options.window) std::printf("The launcher window shows the realm's pages (%s)\n", realm.Pages().c_str());
    const size_t logFrom = realm.AccessLogLines();
    const size_t recordFromA = ReadLines(realm.RecordOf("BankA")).size();
    const size_t recordFromB = ReadLines(realm.RecordOf("BankB")).size();
    const samplerealm::Outcome outcome = realm.RunKickoff();
    const samplerealm::Served served = realm.ServedSince(logFrom);

    const std::vector<std::string> game = ReadLines(realm.GameRecord());
    if (outcome.gameSignalled) {
        const auto folder = std::find_if(game.begin(), game.end(),
                                         [](const std::string& l) { return l.rfind("folder=", 0) == 0; });
        std::printf("The game started: %s\n", GameCommand(game).c_str());
        if (folder != game.end()) std::printf("  in %s, and signalled that it is up\n", folder->substr(7).c_str());
    } else {
        ShowFailure(realm);
        if (!outcome.alreadyRunning.empty()) std::printf("%s\n", outcome.alreadyRunning.c_str());
    }
    // Files both launchers checked and found current in this run.
    int current = 0;
    for (const char* bank : {"BankA", "BankB"}) {
        const std::vector<std::string> record = ReadLines(realm.RecordOf(bank));
        const size_t from = std::string(bank) == "BankA" ? recordFromA : recordFromB;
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
        std::printf("  %-20s exit code %d\n", ended.name.c_str(), ended.code);
    }
    if (outcome.timedOut) std::printf("  the road ran out of time; its processes were ended\n");
    std::printf("  logs                 %s/PatchClient/Bank{A,B}/Gatehouse.Log.txt\n", realm.Game().c_str());
    std::printf("                       %s (nginx), %s/records (launcher and game records)\n",
                realm.AccessLog().c_str(), realm.Folder().c_str());
    return outcome.gameSignalled ? 0 : 1;
}
