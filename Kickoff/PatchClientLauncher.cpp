/*
 * Starts a program from a stored command line and reports whether a process was created. The
 * command comes from a start file beside the program or, if that yields no running process, from a
 * registry value; only when both fail is the user told. Either source goes through the same launch
 * step, which traces the command, splits it into words and resolves the first word to a program.
 * Run has to come first, because it sets the folder in which bare program names are looked up.
 */
#include "Kickoff/PatchClientLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "Core/Common/Debug/AskUser.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVProcess.h"

namespace {

constexpr size_t kRegistryBufferSize = 260;
// Only the threshold for a warning; it does not shorten the command.
constexpr size_t kCommandBufferSize = 260;

// A line as text mode reads it: without its line end.
bool ReadLine(std::ifstream& file, std::string* line) {
    // A last line without a line end still counts as read. Files with CR LF ends leave a '\r'
    // behind, which would otherwise become part of the command or folder name.
    if (!std::getline(file, *line)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// Adds no line end, so callers supply it. The text is not a format string, so a '%' in a command
// prints as it is.
void KickoffTrace(const char* text) { std::fputs(text, stderr); }

PatchClientLauncher::PatchClientLauncher(std::string startFileName, HKEY rootKey, std::string subKey,
                                         std::string valueName)
    : m_startFileName(std::move(startFileName)),
      m_rootKey(rootKey),
      m_subKey(std::move(subKey)),
      m_valueName(std::move(valueName)) {}

bool PatchClientLauncher::Run() {
    // The program's folder becomes the current folder.
    const std::string path = QV_OS::GetProgramPath();
    const size_t cut = path.find_last_of("/\\");
    // "/opt/game/kickoff" gives "/opt/game".
    m_programFolder = cut == std::string::npos ? path : path.substr(0, cut);
    // Done before the start file is opened, since a relative file name is looked up in the current
    // folder. A failure is only traced and the run goes on.
    if (m_programFolder.empty() || ::chdir(m_programFolder.c_str()) != 0) {
        KickoffTrace("PatchClientLauncher: Setting current directory failed.\n");
    }

    bool started = false;
    std::ifstream file(m_startFileName);
    if (file.is_open()) {
        std::string command;
        std::string folder;
        // The second line is optional; without it folder stays empty and no working folder is
        // passed on.
        if (ReadLine(file, &command)) ReadLine(file, &folder);
        file.close();
        if (!command.empty()) {
            started = LaunchCommandLine(command, folder);
        } else {
            KickoffTrace("PatchClientLauncher: Empty commandline in AppStart.dat\n");
        }
    }
    // Also reached when the file was read but its command did not start.
    if (!started) {
        const std::string command = ReadRegistryCommandLine();
        if (!command.empty()) {
            started = LaunchCommandLine(command, std::string());
        } else {
            KickoffTrace("PatchClientLauncher: Empty commandline in registry\n");
        }
        if (!started) {
            KickoffTrace("PatchClientLauncher: Unable to open AppStart.dat\n");
            AskUser("Unable to launch game. Please download and run \nthe Tamberlyn installer again.",
                    "Quorvane Entertainment", AskButtons::kOk);
        }
    }
    return started;
}

// Gives an empty string for a missing key, a failed query and an empty value alike, so the caller
// needs a single check.
std::string PatchClientLauncher::ReadRegistryCommandLine() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(m_rootKey, m_subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        KickoffTrace("PatchClientLauncher: Unable to Open registry key\n");
        return std::string();
    }
    char buffer[kRegistryBufferSize] = {};
    DWORD size = sizeof buffer;
    std::string command;
    if (RegQueryValueExA(key, m_valueName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS) {
        KickoffTrace("PatchClientLauncher: Unable to Query registry key\n");
    } else {
        // Up to the terminator; a value that fills the buffer gives 259 bytes.
        command.assign(buffer, strnlen(buffer, sizeof buffer - 1));
    }
    RegCloseKey(key);
    return command;
}

bool PatchClientLauncher::LaunchCommandLine(const std::string& commandLine, const std::string& workingFolder) {
    char trace[1024];
    // A long command is cut to the buffer in the trace only; the launch below uses the full
    // string.
    std::snprintf(trace, sizeof trace, "PatchClientLauncher: Starting %s\n", commandLine.c_str());
    KickoffTrace(trace);
    if (commandLine.size() > kCommandBufferSize) {
        KickoffTrace("PatchClientLauncher: Warning, commandline exceeds 260 chars\n");
    }
    if (!StartProcess(commandLine, workingFolder.empty() ? nullptr : workingFolder.c_str(), nullptr)) {
        KickoffTrace("PatchClientLauncher: Failed to start Process..\n");
        return false;
    }
    return true;
}

bool PatchClientLauncher::StartProcess(const std::string& commandLine, const char* folder, uint32_t* processId) {
    // The whole command is started: a cut one could name another program or
    // lose its switches.
    const std::vector<std::string> words = SplitCommandLine(commandLine);
    // Checked before words[0] is used as the program.
    if (words.empty() || words[0].empty()) return false;
    QV_OS::SpawnOptions options;
    options.workingFolder = folder;
    options.newProcessGroup = true;
    std::string program = words[0];
    if (program.find('/') != std::string::npos) {
        // Relative to our current folder, whatever folder the program
        // starts in.
        char current[4096];
        // With "/opt/game" current, "bin/client" becomes "/opt/game/bin/client". If getcwd fails,
        // the relative path is kept.
        if (program[0] != '/' && ::getcwd(current, sizeof current) != nullptr) program = current + ("/" + program);
    } else {
        const std::string local = m_programFolder + "/" + program;
        // A bare name is tried in the program's folder first and left to the path search
        // otherwise. Without the empty check, "client" would be tested as "/client" in the root.
        if (!m_programFolder.empty() && IsRegularFile(local)) {
            program = local;
        } else {
            options.searchPath = true;
        }
    }
    std::vector<const char*> argv;
    // These pointers refer into words, which must stay unchanged until the spawn. The first
    // argument remains as written, even where program was resolved to a full path.
    for (const std::string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    CountedRef<QV_OS::ProcessHandle> process = QV_OS::SpawnProcess(
        program.c_str(), argv.data(), false, nullptr, nullptr, QV_OS::kPriorityNormal, false, options);
    if (!process) return false;
    if (processId != nullptr) *processId = process->GetId();
    return true;
}
