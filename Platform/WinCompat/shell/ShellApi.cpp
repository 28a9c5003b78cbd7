/*
 * Decides what a request to open something may start, and starts it. Both entry points lead to one
 * function that checks the verb, then the name, then whether the name is a web address or a
 * program. The pointer for handing back a process also acts as the permission to start programs,
 * so a caller that passes null can open addresses only. The opener's name is the one piece of
 * state kept between calls, and it is copied out under its lock so that the lock is not held while
 * a process starts.
 */
#include "Platform/WinCompat/shell/ShellApi.h"

#include "Platform/QVCommon/libLog/Log.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

constexpr char kCategory[] = "PLAT_SHELL";
constexpr char kDefaultOpener[] = "xdg-open";

std::mutex g_openerLock;
std::string g_openerProgram;  // empty: the environment's or the default

bool HasPrefixNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Web and mail addresses go to the opener.
bool IsWebAddress(const char* file) {
    return HasPrefixNoCase(file, "http://") || HasPrefixNoCase(file, "https://") || HasPrefixNoCase(file, "mailto:");
}

// A program of the launcher's own is a regular file that is executable
// already: no mode is ever changed here, so a script that arrived as data
// (a downloaded or patched file without execute bits) is never run.
bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    // Folders usually carry execute bits, so access alone would let them through. stat follows
    // links, so a link to a regular file counts as one.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string NativePath(const char* path) {
    std::string native = path;
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    return native;
}

HINSTANCE OpenAddress(const char* address) {
    // A copy of its own, because argv points into it until the process has been started.
    const std::string opener = GetShellOpenProgram();
    const char* argv[] = {opener.c_str(), address, nullptr};
    QV_OS::SpawnOptions options;
    // The opener is usually a bare name such as "xdg-open", which has to be looked up along PATH.
    options.searchPath = true;
    CountedRef<QV_OS::ProcessHandle> process =
        QV_OS::SpawnProcess(opener.c_str(), argv, true, nullptr, nullptr, QV_OS::kPriorityNormal, false, options);
    if (!process) {
        QV_LOG(LL_Error, kCategory, "ShellExecute", "Could not start %s to open %s", opener.c_str(), address);
        return SE_ERR_NOASSOC;
    }
    return kShellSuccess;
}

HINSTANCE StartProgram(const char* file, const char* parameters, const char* directory,
                       CountedRef<QV_OS::ProcessHandle>* process) {
    const std::string program = NativePath(file);
    std::vector<std::string> words;
    if (parameters != nullptr) {
        // Quotes have no meaning here: -a "b c" becomes the three words -a, "b and c".
        std::istringstream split(parameters);
        for (std::string word; split >> word;) words.push_back(word);
    }
    // Pointers are taken only now that words is complete, since adding a word could move the
    // strings they point into.
    std::vector<const char*> argv{program.c_str()};
    for (const std::string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    // Declared outside the block below because options keeps a pointer to its text until the
    // spawn.
    std::string folder;
    QV_OS::SpawnOptions options;
    if (directory != nullptr && *directory != '\0') {
        folder = NativePath(directory);
        options.workingFolder = folder.c_str();
    }
    CountedRef<QV_OS::ProcessHandle> started =
        QV_OS::SpawnProcess(program.c_str(), argv.data(), true, nullptr, nullptr, QV_OS::kPriorityNormal, false, options);
    if (!started) {
        QV_LOG(LL_Error, kCategory, "ShellExecute", "Could not start %s", program.c_str());
        return SE_ERR_ACCESSDENIED;
    }
    if (process != nullptr) *process = std::move(started);
    return kShellSuccess;
}

// `process` is null for ShellExecuteA, which opens addresses only: the
// launcher passes it addresses that pages and configuration name. Programs
// start only through ShellExecuteExA, which the launcher calls for its own.
HINSTANCE Open(const char* verb, const char* file, const char* parameters, const char* directory,
               CountedRef<QV_OS::ProcessHandle>* process) {
    // No verb means "open"; the comparison respects case, so "Open" is refused.
    if (verb != nullptr && std::strcmp(verb, "open") != 0) {
        QV_LOG(LL_Warning, kCategory, "ShellExecute", "Refused the verb '%s'", verb);
        return SE_ERR_NOASSOC;
    }
    if (file == nullptr || *file == '\0') {
        QV_LOG(LL_Warning, kCategory, "ShellExecute", "Refused to open an empty name");
        return SE_ERR_FNF;
    }
    if (IsWebAddress(file)) {
        return OpenAddress(file);
    }
    if (process != nullptr && IsExecutableFile(NativePath(file))) {
        return StartProgram(file, parameters, directory, process);
    }
    QV_LOG(LL_Warning, kCategory, "ShellExecute", "Refused to open '%s': neither a web address nor a program of the launcher's",
           file);
    return SE_ERR_NOASSOC;
}

}  // namespace

HINSTANCE ShellExecuteA(HWND /*hwnd*/, const char* verb, const char* file, const char* parameters,
                        const char* directory, int /*show*/) {
    return Open(verb, file, parameters, directory, nullptr);
}

bool ShellExecuteExA(SHELLEXECUTEINFOA* info) {
    if (info == nullptr) return false;
    // Cleared first, so a process left from an earlier use of the same structure cannot pass for
    // the result of this call.
    info->hProcess.Reset();
    CountedRef<QV_OS::ProcessHandle> process;
    info->hInstApp = Open(info->lpVerb, info->lpFile, info->lpParameters, info->lpDirectory, &process);
    // Without the mask the local reference is simply dropped on return; for a web address it is
    // null anyway.
    if ((info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0) info->hProcess = std::move(process);
    return ShellResultCode(info->hInstApp) > 32;
}

std::string SetShellOpenProgram(const char* program) {
    std::lock_guard<std::mutex> lock(g_openerLock);
    // Handing back the old setting lets a caller put it back later; an empty text restores the
    // default choice.
    std::string previous = g_openerProgram;
    g_openerProgram = program != nullptr ? program : "";
    return previous;
}

std::string GetShellOpenProgram() {
    {
        std::lock_guard<std::mutex> lock(g_openerLock);
        if (!g_openerProgram.empty()) return g_openerProgram;
    }
    // A variable that is set but empty counts as not set.
    const char* fromEnvironment = std::getenv("QV_OPEN_PROGRAM");
    return fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : kDefaultOpener;
}
