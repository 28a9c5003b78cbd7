// SampleRealm <folder> [--user NAME] [--password WORD] [--display] [--window]
//             [--description FILE] [--build N] [--shared-processes]
// Starts the sample realm in <folder>, runs Kickoff in its install, follows
// the launcher's road to the game's start and prints a summary. Exit status
// 0 only when the game client signalled its start-up. --window installs the
// real launcher window in place of the scripted stand-in. The launchers run
// in process namespaces of their own (OwnProcesses.h); --shared-processes
// runs them among the machine's processes, as a player's launcher runs.

#include "Testing/SampleRealm/OwnProcesses.h"
#include "Testing/SampleRealm/SampleRealm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Whether a file was written at or after `since` (a log an earlier run left
// behind is not this run's).
bool WrittenSince(const std::string& path, time_t since) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && status.st_mtime >= since;
}

// Gatehouse ends 1 on every path; Kickoff ends 1 when it started the
// launcher, 0 when it started nothing.
const char* AsDesigned(const samplerealm::Ended& ended) {
    const bool designed = (ended.name == "Gatehouse" && ended.code == 1) ||
                          (ended.name == "Kickoff" && (ended.code == 0 || ended.code == 1));
    return designed ? " (as designed)" : "";
}

int Usage() {
    std::fputs("usage: SampleRealm <folder> [--user NAME] [--password WORD] [--display] [--window]\n"
               "                   [--description FILE] [--build N] [--shared-processes]\n",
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

// The launcher's log line of an error page, before the error's code.
constexpr char kErrorPageLine[] = "OnDisplayErrorMessage() m_currentState='Error";

void ShowFailure(const samplerealm::SampleRealm& realm, time_t runStart) {
    std::printf("\nThe road stopped before the game started.\n");
    for (const char* bank : {"BankB", "BankA"}) {
        const std::string log = realm.Game() + "/PatchClient/" + bank + "/Gatehouse.Log.txt";
        // A bank whose launcher did not run in this run has nothing to tell.
        if (!WrittenSince(log, runStart)) continue;
        const std::vector<std::string> record = ReadLines(realm.RecordOf(bank));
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
            const std::string code =
                address.compare(0, slash, "http://127.0.0.1:1/error") == 0 ? address.substr(slash + 1) : "(none)";
            std::printf("The launcher in %s stopped in state %s with error %s\n  page %s\n", bank, step.c_str(),
                        code.c_str(), address.c_str());
            const std::string meaning = samplerealm::ErrorMeaning(code);
            if (!meaning.empty()) std::printf("  which means: %s\n", meaning.c_str());
            break;
        }
        const std::vector<std::string> lines = ReadLines(log);
        // The error page's line, else the first error line: the lines before
        // it tell what failed (a refused login logs no error line).
        auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find(kErrorPageLine) != std::string::npos;
        });
        if (error == lines.end()) error = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("[ERRO]") != std::string::npos;
        });
        if (record.empty() && error != lines.end() && error->find(kErrorPageLine) != std::string::npos) {
            // The real window keeps no record: the log names the error's code.
            const size_t at = error->find(kErrorPageLine) + std::strlen(kErrorPageLine);
            const std::string code = error->substr(at, error->find('\'', at) - at);
            std::printf("The launcher in %s stopped with error %s\n", bank, code.c_str());
            const std::string meaning = samplerealm::ErrorMeaning(code);
            if (!meaning.empty()) std::printf("  which means: %s\n", meaning.c_str());
        }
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
    options.folder = Absolute(argv[1]);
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
        } else if (std::strcmp(argv[i], "--build") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long build = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || build < 2 || build > 1000000) return Usage();
            options.build = static_cast<uint32_t>(build);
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
    const time_t runStart = std::time(nullptr);
    const samplerealm::Outcome outcome = realm.RunKickoff();
    const samplerealm::Served served = realm.ServedSince(logFrom);

    const std::vector<std::string> game = ReadLines(realm.GameRecord());
    if (outcome.gameSignalled) {
        const auto folder = std::find_if(game.begin(), game.end(),
                                         [](const std::string& l) { return l.rfind("folder=", 0) == 0; });
        std::printf("The game started: %s\n", GameCommand(game).c_str());
        if (folder != game.end()) std::printf("  in %s, and signalled that it is up\n", folder->substr(7).c_str());
    } else {
        ShowFailure(realm, runStart);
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
        std::printf("  %-20s exit code %d%s\n", ended.name.c_str(), ended.code, AsDesigned(ended));
    }
    if (outcome.timedOut) std::printf("  the road ran out of time; its processes were ended\n");
    std::printf("  logs                 %s/PatchClient/Bank{A,B}/Gatehouse.Log.txt\n", realm.Game().c_str());
    std::printf("                       %s (nginx), %s/records (launcher and game records)\n",
                realm.AccessLog().c_str(), realm.Folder().c_str());
    return outcome.gameSignalled ? 0 : 1;
}
