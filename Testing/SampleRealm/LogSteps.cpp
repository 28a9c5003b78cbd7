#include "Testing/SampleRealm/LogSteps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace samplerealm {
namespace {

// The bytes kept before a log's read position to see it change.
constexpr size_t kTail = 128;
// The most read of a log at one look; the rest comes at the next.
constexpr uint64_t kMostRead = 8u << 20;
// A line longer than this is no line of the launcher's log.
constexpr size_t kLongestLine = 64u << 10;

std::string FileCount(int files) { return std::to_string(files) + (files == 1 ? " file" : " files"); }

// Up to kMostRead bytes of a file from `from` on; `size` gets the file's
// size (0 when it can't be read).
std::string ReadFrom(const std::string& path, uint64_t from, uint64_t* size) {
    *size = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    if (end <= 0) return {};
    *size = static_cast<uint64_t>(end);
    if (from >= *size) return {};
    std::string bytes(static_cast<size_t>(std::min(*size - from, kMostRead)), '\0');
    file.seekg(static_cast<std::streamoff>(from));
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return bytes;
}

std::string LogOf(const std::string& game, const std::string& bank) {
    return game + "/PatchClient/" + bank + "/Gatehouse.Log.txt";
}

}  // namespace

LogSteps::LogSteps(std::string game, std::string user) : m_game(std::move(game)), m_user(std::move(user)) {}

std::vector<std::string> LogSteps::Started(const std::string& bank, double seconds) {
    std::vector<std::string> out;
    Say("Launcher started from PatchClient/" + bank, seconds, &out);
    return out;
}

std::vector<std::string> LogSteps::Take(const std::string& bank, const std::string& line, double seconds) {
    std::vector<std::string> out;
    const auto has = [&](const char* text) { return line.find(text) != std::string::npos; };
    const auto after = [&](const char* text) { return line.substr(line.find(text) + std::char_traits<char>::length(text)); };
    if (has("PatchClient::VerifyUser calling AuthenticateUser")) {
        Step("Logging in as " + m_user, false, seconds, &out);
    } else if (has("PatchClient::VerifyUser calling ValidateUser")) {
        Step("Checking the login of " + m_user, false, seconds, &out);
    } else if (has("Start Patcher (PkgName: PatchClient)")) {
        Step("Checking the launcher", false, seconds, &out);
    } else if (has("Patch the game.")) {
        Step("Checking the game", false, seconds, &out);
    } else if (has("m_totalProgress=")) {
        m_total = static_cast<unsigned>(std::strtoul(after("m_totalProgress=").c_str(), nullptr, 10));
    } else if (has("Start downloading ")) {
        m_fileStart = seconds;
    } else if (has("Done downloading ")) {
        std::string path = after("Done downloading ");
        path.erase(0, path.find_first_not_of(' '));
        Downloaded(path, seconds, &out);
    } else if (has("Launching patch client.")) {
        Step(std::string("Restarting from PatchClient/") + (bank == "BankA" ? "BankB" : "BankA"), false, seconds, &out);
    } else if (has("Launching client in Windows mode")) {
        Step("Ready to play", false, seconds, &out);
    } else if (has("Launching game client.")) {
        Say("Pressing Play", seconds, &out);
    } else if (has("The launcher hides while the game starts.")) {
        Step("The game is starting: the launcher hides", false, seconds, &out);
    } else if (has("OnDisplayErrorMessage() GotoPage(")) {
        const std::string address = after("GotoPage(");
        Say("Error page: " + address.substr(0, address.find_first_of("?)")), seconds, &out);
    }
    return out;
}

std::vector<std::string> LogSteps::Finish(double seconds) {
    std::vector<std::string> out;
    EndCount(seconds, &out);
    return out;
}

void LogSteps::Say(const std::string& line, double seconds, std::vector<std::string>* out) {
    EndCount(seconds, out);
    out->push_back(line);
}

// A new step of the road: said once, when it changes.
void LogSteps::Step(const std::string& step, bool counting, double seconds, std::vector<std::string>* out) {
    if (step == m_step) return;
    Say(step, seconds, out);
    m_step = step;
    m_counting = counting;
    m_files = 0;
    m_stepStart = counting ? m_fileStart : seconds;
}

// A file downloaded: in the launcher's bank it updates the launcher, else it
// patches the game. Named as the launcher names it to its window: below the
// bank, or below the install.
void LogSteps::Downloaded(const std::string& path, double seconds, std::vector<std::string>* out) {
    std::string name = path;
    if (name.rfind(m_game + "/", 0) == 0) name.erase(0, m_game.size() + 1);
    if (name.rfind("PatchInfo/", 0) == 0) return;
    const bool launcher = name.rfind("PatchClient/", 0) == 0;
    if (launcher) name.erase(0, std::min(name.size(), name.find('/', 12) + 1));
    Step(launcher ? "Updating the launcher" : "Patching the game", true, seconds, out);
    ++m_files;
    out->push_back("  " + name + " done (total " + std::to_string(m_total) + "%)");
}

// Ends a counting step with its file count and time.
void LogSteps::EndCount(double seconds, std::vector<std::string>* out) {
    if (!m_counting) return;
    m_counting = false;
    char line[96];
    std::snprintf(line, sizeof line, "  %s in %.2f s", FileCount(m_files).c_str(), seconds - m_stepStart);
    out->push_back(line);
}

LogFollower::LogFollower(std::string game, std::string user)
    : m_game(std::move(game)), m_steps(m_game, std::move(user)) {}

void LogFollower::Mark() {
    for (const char* bank : {"BankA", "BankB"}) {
        Log& log = m_logs[bank];
        log = Log{};
        std::error_code failed;
        const uintmax_t size = std::filesystem::file_size(LogOf(m_game, bank), failed);
        Skip(log, LogOf(m_game, bank), failed ? 0 : size);
    }
}

// Takes the log up to `size` as read without its lines.
void LogFollower::Skip(Log& log, const std::string& path, uint64_t size) {
    const uint64_t from = size - std::min<uint64_t>(size, kTail);
    uint64_t now = 0;
    log.tail = ReadFrom(path, from, &now).substr(0, static_cast<size_t>(size - from));
    log.offset = from + log.tail.size();
    log.partial.clear();
}

std::vector<std::string> LogFollower::Read(const std::map<std::string, int>& launchers, double seconds) {
    std::vector<std::string> out;
    const auto append = [&out](const std::vector<std::string>& lines) { out.insert(out.end(), lines.begin(), lines.end()); };
    for (const char* bank : {"BankA", "BankB"}) {
        Log& log = m_logs[bank];
        const std::string path = LogOf(m_game, bank);
        const auto seen = launchers.find(bank);
        if (seen != launchers.end() && seen->second > log.launchers) {
            log.launchers = seen->second;
            log.fresh = true;
        }
        uint64_t from = log.offset - log.tail.size();
        uint64_t size = 0;
        std::string text = ReadFrom(path, from, &size);
        const bool same = text.size() >= log.tail.size() && text.compare(0, log.tail.size(), log.tail) == 0;
        if (log.launchers == 0) {
            // No launcher of this bank ran yet: what the log holds is an
            // earlier road's, or the other bank's copy.
            Skip(log, path, size);
            continue;
        }
        if (log.fresh) {
            // Until the new launcher starts its log, the log is the last one's.
            if (same && log.offset > 0) continue;
            log.fresh = false;
            append(m_steps.Started(bank, seconds));
            if (log.offset > 0) text = ReadFrom(path, 0, &size);
            from = 0;
            log = Log{0, "", "", log.launchers, false};
        } else if (!same) {
            // Written over by the other bank's lead copy.
            Skip(log, path, size);
            continue;
        }
        log.partial += text.substr(log.tail.size());
        log.offset = from + text.size();
        log.tail = text.substr(text.size() - std::min(text.size(), kTail));
        size_t start = 0;
        for (size_t end; (end = log.partial.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = log.partial.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            append(m_steps.Take(bank, line, seconds));
        }
        log.partial.erase(0, start);
        if (log.partial.size() > kLongestLine) log.partial.clear();
    }
    return out;
}

}  // namespace samplerealm
