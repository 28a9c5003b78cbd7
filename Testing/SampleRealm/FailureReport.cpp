#include "Testing/SampleRealm/FailureReport.h"

#include "Testing/SampleRealm/SampleRealm.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace samplerealm {
namespace {

// The launcher's log line of an error page, before the error's code.
constexpr char kErrorPageLine[] = "OnDisplayErrorMessage() m_currentState='Error";
// The launcher's log line of a signal that asks it to quit.
constexpr char kSignalLine[] = "asks the launcher to quit";
// The stand-in's error pages: addresses nobody serves, shown by name.
constexpr char kStandInErrorPages[] = "http://127.0.0.1:1/error";
// The longest part of a log line shown.
constexpr size_t kShownWidth = 160;

std::vector<std::string> ReadLines(const std::string& path, size_t from = 0) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    size_t number = 0;
    for (std::string line; std::getline(file, line); ++number) {
        if (number >= from) lines.push_back(line);
    }
    return lines;
}

std::string LogOf(const RunFiles& run, const std::string& bank) {
    return run.game + "/PatchClient/" + bank + "/Gatehouse.Log.txt";
}

// Whether a file was written at or after `since`; `when` gets its time.
bool WrittenSince(const std::string& path, time_t since, timespec* when = nullptr) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || status.st_mtime < since) return false;
    if (when != nullptr) *when = status.st_mtim;
    return true;
}

// The bank whose launcher ran last; when the realm saw none, the one whose
// log was written last in the run (a lead copy keeps the copied log's time,
// and the launcher that made it writes on). Empty when no log is this run's.
std::string BankToShow(const RunFiles& run) {
    if (!run.lastBank.empty()) return run.lastBank;
    std::string newest;
    timespec newestTime{};
    for (const char* bank : {"BankA", "BankB"}) {
        timespec when{};
        if (!WrittenSince(LogOf(run, bank), run.start, &when)) continue;
        if (newest.empty() || when.tv_sec > newestTime.tv_sec ||
            (when.tv_sec == newestTime.tv_sec && when.tv_nsec > newestTime.tv_nsec)) {
            newest = bank;
            newestTime = when;
        }
    }
    return newest;
}

bool Holds(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

// "The launcher in <bank> stopped ... with error <code>" and what the code
// means.
std::string Stopped(const std::string& bank, const std::string& how, const std::string& code) {
    std::string text = "The launcher in " + bank + " stopped" + how + " with error " + code + "\n";
    const std::string meaning = ErrorMeaning(code);
    return meaning.empty() ? text : text + "  which means: " + meaning + "\n";
}

// From the last page of this run's record: the state it names and the error
// page's code ("(none)" for another page).
std::string FromRecord(const std::string& bank, const std::vector<std::string>& record) {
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
            address.compare(0, slash, kStandInErrorPages) == 0 ? address.substr(slash + 1) : "(none)";
        return Stopped(bank, " in state " + step, code) + "  page " + address + "\n";
    }
    return {};
}

}  // namespace

std::string FailureReport(const RunFiles& run) {
    std::string out = "\nThe road stopped before the game started.\n";
    const std::string bank = BankToShow(run);
    if (bank.empty()) return out + "No launcher wrote its log in this run.\n";
    const auto from = run.recordFrom.find(bank);
    const std::vector<std::string> record =
        ReadLines(run.records + "/" + bank + ".record", from == run.recordFrom.end() ? 0 : from->second);
    const std::string log = LogOf(run, bank);
    const std::vector<std::string> lines = WrittenSince(log, run.start) ? ReadLines(log) : std::vector<std::string>{};
    out += FromRecord(bank, record);

    // The error page's line, else the signal that asked the launcher to
    // quit, else the first error line: the lines before it tell what failed
    // (a refused login logs no error line), and a launcher stopping after a
    // signal logs on for a while.
    auto error = lines.end();
    for (const char* anchor : {kErrorPageLine, kSignalLine, "[ERRO]"}) {
        error = std::find_if(lines.begin(), lines.end(), [anchor](const std::string& l) { return Holds(l, anchor); });
        if (error != lines.end()) break;
    }
    if (record.empty() && error != lines.end() && Holds(*error, kErrorPageLine)) {
        // The real window keeps no record: the log names the error's code.
        const size_t at = error->find(kErrorPageLine) + sizeof kErrorPageLine - 1;
        out += Stopped(bank, "", error->substr(at, error->find('\'', at) - at));
    }
    const bool signedIn = std::any_of(lines.begin(), lines.end(),
                                      [](const std::string& l) { return Holds(l, "PatchClient::VerifyUser calling"); });
    if (error == lines.end() && !lines.empty() && !signedIn) {
        // Nobody pressed Login: say on which page the launcher waited.
        const auto visited = std::find_if(lines.begin(), lines.end(),
                                          [](const std::string& l) { return Holds(l, "Visiting URL: "); });
        const std::string page =
            visited == lines.end() ? "(none)" : visited->substr(visited->find("Visiting URL: ") + 14);
        out += "The launcher in " + bank + " waited for a sign-in that never came; its first page was " +
               page.substr(0, page.find('?')) + "\n";
    }
    if (lines.empty()) return out;
    const auto shownFrom = error != lines.end() ? error - std::min<long>(4, error - lines.begin())
                                                : lines.end() - std::min<long>(8, static_cast<long>(lines.size()));
    out += "From " + log + ":\n";
    for (auto it = shownFrom; it != lines.end() && it < shownFrom + 10; ++it) out += "  " + it->substr(0, kShownWidth) + "\n";
    return out;
}

}  // namespace samplerealm
