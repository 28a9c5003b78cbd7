#include "Launcher/LauncherInstance.h"

#include "Launcher/BankFolders.h"
#include "Platform/QVCommon/libKal/InstanceLock.h"
#include "Platform/QVCommon/libKal/ProgramInstance.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVProcess.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/WinCompat/ui/UiLayer.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace launcher_instance {
namespace {

constexpr char kCategory[] = "QVPatchClient";
constexpr char kPlace[] = "CPatchClientUIApp::InitInstance";
// How often a start given a user id looks again for the lock.
constexpr uint32_t kHandOverPollMs = 50;

// The process's lock, held until the process is gone: never destroyed, so
// no exit-time clean-up lets it go while the log's writer still runs.
QV_OS::InstanceLock& ProcessLock() {
    static auto* lock = new QV_OS::InstanceLock;
    return *lock;
}

std::string FileNameOf(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// The launcher under any of its names, or the name this one runs under.
bool IsLauncherName(const std::string& name, const std::string& own) {
    return name == own || name == ProgramNames::kGatehouse || name == ProgramNames::kGatehouseDebug ||
           name == ProgramNames::kOldLauncher || name == ProgramNames::kOldLauncherDebug;
}

// The folder of the install's start file and lock for a launcher at
// `programPath`; empty when the program lies in no bank folder.
std::string InstallFolder(const std::string& programPath) {
    patch_client::BankPath bank;
    if (!patch_client::SplitBankPath(programPath, &bank)) return std::string();
    return patch_client::StarterFolder(bank.gameFolder);
}

// Whether the program at `program` belongs to the install of `folder`
// (InstallFolder). The folders are compared, not the lock files, which
// need not exist where no lock can be had.
bool InInstall(const std::string& program, const std::string& folder) {
    const std::string other = InstallFolder(program);
    return !other.empty() && QV_OS::SameFile(other, folder);
}

std::string ErrorText(int error) {
    char text[128];
    QV_OS::StrError(error, text, sizeof text);
    return text;
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// This process's name as it had it before any mark.
const std::string& OwnName() {
    static const std::string name = [] {
        char text[17] = {};
        prctl(PR_GET_NAME, text, 0, 0, 0);
        return WithoutMark(text);
    }();
    return name;
}

bool HasSignal(const std::string& status, const char* field, int signal) {
    const size_t at = status.find(field);
    if (at == std::string::npos) return false;
    const unsigned long long pending = std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
    return (pending >> (signal - 1) & 1) != 0;
}

// Whether `id` comes before `other` among the starts: by start time, then
// by process id, an order every process reads alike.
bool Earlier(uint32_t id, const Standing& standing, uint32_t other, const Standing& otherStanding) {
    if (standing.start != otherStanding.start) return standing.start < otherStanding.start;
    return id < other;
}

// The process of the install that hands a lock on: a launcher under any of
// its names or the fail-safe program, in a bank of the install of `folder`.
bool IsGiver(const std::string& procRoot, uint32_t id, const std::string& executable, const std::string& folder) {
    const std::string program = QV_OS::ProgramPathOf(procRoot + "/" + std::to_string(id) + "/exe");
    if (program.empty()) return false;
    const std::string name = FileNameOf(program);
    return (IsLauncherName(name, executable) || name == ProgramNames::kFailSafePatch) && InInstall(program, folder);
}

// The token a hand-over's variable holds, "<descriptor>:<pid>:<start time>",
// or the descriptor alone as launchers wrote it before.
struct Token {
    int descriptor = -1;
    uint32_t giver = 0;  // 0: the number alone
    uint64_t start = 0;
};

// A run of decimal digits from `at` to the end or to `stop`, as a number of
// at most `most`; false for anything else.
bool ParseNumber(const char*& at, char stop, unsigned long long most, unsigned long long* number) {
    if (!std::isdigit(static_cast<unsigned char>(*at))) return false;
    char* end = nullptr;
    errno = 0;
    *number = std::strtoull(at, &end, 10);
    if (errno != 0 || *end != stop || *number > most) return false;
    at = end + (stop != '\0' ? 1 : 0);
    return true;
}

// What the variable's value holds.
enum class Value {
    kToken,      // a token of kHandedDescriptor
    kOther,      // names another number: what it names is left alone
    kMalformed,  // names kHandedDescriptor but is no token
};
Value ParseToken(const std::string& value, Token* token) {
    const std::string number = std::to_string(kHandedDescriptor);
    if (value == number) {
        token->descriptor = kHandedDescriptor;
        return Value::kToken;
    }
    if (value.compare(0, number.size() + 1, number + ":") != 0) return Value::kOther;
    const char* at = value.c_str() + number.size() + 1;
    unsigned long long giver = 0;
    unsigned long long start = 0;
    if (!ParseNumber(at, ':', UINT32_MAX, &giver) || giver == 0 || !ParseNumber(at, '\0', UINT64_MAX, &start)) {
        return Value::kMalformed;
    }
    token->descriptor = kHandedDescriptor;
    token->giver = static_cast<uint32_t>(giver);
    token->start = start;
    return Value::kToken;
}

// The descriptor a launcher that started this one handed on, with its
// token, taken out of the environment at once; -1 when none was. Only the
// number a launcher hands on counts: the variable may name any descriptor,
// the standard ones included, and nothing else it names is ever touched. A
// value that is no token sets `malformed`; when it names that number, the
// descriptor is taken all the same, to be let go: no giver vouches for it.
int TakeHandedDescriptor(Token* token, bool* malformed, std::string* text) {
    const char* value = std::getenv(kHandedVariable);
    if (value != nullptr) *text = value;
    const Value parsed = value != nullptr ? ParseToken(value, token) : Value::kOther;
    unsetenv(kHandedVariable);
    *malformed = value != nullptr && parsed != Value::kToken;
    if (parsed == Value::kOther) return -1;
    // Whether it is adopted or not, nothing this program starts inherits it.
    QV_OS::SetCloseOnExec(kHandedDescriptor, 1);
    return kHandedDescriptor;
}

// A test's hold where a launcher hands on: when QV_LAUNCHER_HOLD names
// "hand-over", writes "Held at hand-over" to standard error and stands
// still, marked handing on, until a quit request comes (60 s at most).
void HoldIfAskedAtHandOver() {
    const char* asked = std::getenv("QV_LAUNCHER_HOLD");
    if (asked == nullptr || std::strcmp(asked, "hand-over") != 0) return;
    std::fputs("Held at hand-over\n", stderr);
    std::fflush(stderr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!UiQuitRequested() && std::chrono::steady_clock::now() < until) QV_OS::Sleep(kDecidingPollMs);
}

}  // namespace

Standing ReadStanding(const std::string& procRoot, uint32_t id) {
    Standing standing;
    const std::string folder = procRoot + "/" + std::to_string(id);
    const std::string stat = ReadText(folder + "/stat");
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return standing;
    standing.mark = MarkOf(stat.substr(open + 1, close - open - 1));
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long long field = 0;
    fields >> state;
    // Fields 4 to 22 of the line: the parent, ..., the flags (9th), ...,
    // the start time (22nd).
    long long values[19] = {};
    for (long long& value : values) {
        if (!(fields >> field)) return standing;
        value = field;
    }
    standing.read = true;
    standing.parent = static_cast<uint32_t>(values[0]);
    standing.start = static_cast<uint64_t>(values[18]);
    // An ending process: a zombie, one the kernel tears down (PF_EXITING),
    // or one a SIGKILL is on its way to.
    constexpr long long kExiting = 0x4;
    const std::string status = ReadText(folder + "/status");
    standing.exiting = state == "Z" || state == "X" || state == "x" || (values[5] & kExiting) != 0 ||
                       HasSignal(status, "\nShdPnd:", SIGKILL) || HasSignal(status, "\nSigPnd:", SIGKILL);
    return standing;
}

void MarkSelf(char mark) {
    const std::string name = mark == 0 ? OwnName() : OwnName().substr(0, 13) + ":" + mark;
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

std::string LockFilePath(const std::string& programPath) {
    const std::string folder = InstallFolder(programPath);
    return folder.empty() ? std::string() : folder + kLockFileName;
}

Search FindProcess(const std::string& procRoot, const std::function<bool(const std::string&)>& wanted, uint32_t* id,
                   int* error, const std::function<bool(uint32_t)>& counts) {
    DIR* table = opendir(procRoot.c_str());
    if (table == nullptr) {
        if (error != nullptr) *error = errno;
        return Search::kUnreadable;
    }
    const uint32_t own = QV_OS::GetCurrentProcessId();
    Search result = Search::kNone;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(table);
        if (entry == nullptr) {
            if (errno != 0) {
                if (error != nullptr) *error = errno;
                result = Search::kUnreadable;
            }
            break;
        }
        char* end = nullptr;
        const unsigned long number = std::strtoul(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number == own || number > UINT32_MAX) continue;
        // A launcher's child before its exec is no other launcher: it has no
        // channel to ask. Its parent is read only for a program wanted.
        std::string program = QV_OS::ProgramPathOf(procRoot + "/" + entry->d_name + "/exe");
        if (program.empty() || !wanted(program)) continue;
        if (QV_OS::ReadProgramInstance(static_cast<uint32_t>(number), &program, procRoot) && wanted(program) &&
            (!counts || counts(static_cast<uint32_t>(number)))) {
            if (id != nullptr) *id = static_cast<uint32_t>(number);
            result = Search::kFound;
            break;
        }
    }
    closedir(table);
    return result;
}

namespace {

// The check of the running programs: the processes whose program `wanted`
// takes that count against this start (see the header). A later start
// still deciding, or not yet marked, is waited for until it has decided,
// for up to `waitMs`; one undecided then counts.
Search FindCounted(const std::string& procRoot, const std::function<bool(const std::string&)>& wanted,
                   uint32_t waitMs, QuitCheck quitRequested, uint32_t* id, int* error, bool* quit) {
    const uint32_t own = QV_OS::GetCurrentProcessId();
    const Standing ownStanding = ReadStanding(procRoot, own);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // Later starts seen deciding: unmarked afterwards, they run.
    std::map<uint32_t, Standing> seenDeciding;
    for (;;) {
        uint32_t undecided = 0;
        uint32_t counted = 0;
        const Search search = FindProcess(
            procRoot,
            [&](const std::string& program) { return wanted(program); },
            nullptr, error, [&](uint32_t other) {
                const Standing standing = ReadStanding(procRoot, other);
                if (standing.read && standing.exiting) return false;
                if (standing.mark == kRefusedMark || standing.mark == kLeavingMark) return false;
                // A launcher handing on, whatever its start time: its
                // successor is about to show, so it is waited for as an
                // undecided start is.
                if (standing.mark == kHandingMark) {
                    if (undecided == 0) undecided = other;
                    return false;
                }
                if (!standing.read || !ownStanding.read || Earlier(other, standing, own, ownStanding)) {
                    counted = other;
                    return true;
                }
                const auto seen = seenDeciding.find(other);
                const bool same = seen != seenDeciding.end() && seen->second.start == standing.start;
                if (standing.mark == 0 && same) {
                    counted = other;
                    return true;
                }
                if (standing.mark == kDecidingMark) seenDeciding[other] = standing;
                if (undecided == 0) undecided = other;
                return false;
            });
        if (search == Search::kUnreadable) return search;
        if (search == Search::kFound || undecided == 0) {
            if (id != nullptr && search == Search::kFound) *id = counted;
            return search;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (id != nullptr) *id = undecided;
            return Search::kFound;
        }
        if (quitRequested != nullptr && quitRequested()) {
            *quit = true;
            return Search::kNone;
        }
        QV_OS::Sleep(kDecidingPollMs);
    }
}

// Whom the descriptor handed on comes from.
enum class Giver {
    kNone,      // no launcher or fail-safe program of this install
    kVouched,   // one that still runs: the token's giver or this start's parent
    kEnded,     // the token's giver, ended since or ending
};

// Whether the descriptor handed on comes from a launcher or the fail-safe
// program of this install: the process the token names, alive with the
// start time the token gives, or this process's parent (the fail-safe
// program passes on the token of the launcher that started it; a launcher
// that wrote the number alone is the parent). A giver that has ended since,
// or is ending (its program can no longer be read), and started before this
// process, is kEnded: it let its descriptor go as it ended, so a holder of
// the open file that stands then tells it from a giver that never was.
Giver FromGiver(const Token& token, const std::string& procRoot, const std::string& executable,
                const std::string& folder) {
    const Standing self = ReadStanding(procRoot, QV_OS::GetCurrentProcessId());
    bool ended = false;
    if (token.giver != 0) {
        const Standing giver = ReadStanding(procRoot, token.giver);
        if (giver.read && giver.start == token.start && !giver.exiting) {
            if (IsGiver(procRoot, token.giver, executable, folder)) return Giver::kVouched;
        } else {
            ended = self.read && token.start <= self.start;
        }
    }
    if (self.read && self.parent > 1 && IsGiver(procRoot, self.parent, executable, folder)) return Giver::kVouched;
    return ended ? Giver::kEnded : Giver::kNone;
}

// Whether a process other than this one, and not ending, holds a descriptor
// of `lockPath` through which the lock is held. Asked while this start
// holds the lock through the descriptor handed on, so such a descriptor is
// of that same open file: whoever handed it on still has it. False when the
// process table can't be read (the token's word then stands).
bool HeldByAnother(const std::string& procRoot, const std::string& lockPath) {
    struct stat file {};
    if (stat(lockPath.c_str(), &file) != 0) return false;
    DIR* table = opendir(procRoot.c_str());
    if (table == nullptr) return false;
    const std::string own = std::to_string(QV_OS::GetCurrentProcessId());
    bool held = false;
    while (!held) {
        const dirent* entry = readdir(table);
        if (entry == nullptr) break;
        const std::string id = entry->d_name;
        if (id == own || id.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string process = procRoot + "/" + id;
        DIR* descriptors = opendir((process + "/fd").c_str());
        if (descriptors == nullptr) continue;
        while (const dirent* descriptor = readdir(descriptors)) {
            struct stat target {};
            const std::string number = descriptor->d_name;
            if (number.find_first_not_of("0123456789") != std::string::npos ||
                stat((process + "/fd/" + number).c_str(), &target) != 0 || target.st_dev != file.st_dev ||
                target.st_ino != file.st_ino) {
                continue;
            }
            // The kernel lists in "fdinfo" the locks held through that
            // descriptor's open file.
            const std::string info = "\n" + ReadText(process + "/fdinfo/" + number);
            if (info.find("\nlock:") == std::string::npos) continue;
            held = !ReadStanding(procRoot, static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10))).exiting;
            if (held) break;
        }
        closedir(descriptors);
    }
    closedir(table);
    return held;
}

// A descriptor handed on that is not adopted holds the lock for nobody: when
// it is the install's lock file, it is closed, so that this start's own
// copy never keeps the lock from it.
void LetGoOfHanded(int handed, const std::string& lockPath) {
    struct stat given {};
    struct stat file {};
    if (fstat(handed, &given) == 0 && stat(lockPath.c_str(), &file) == 0 && given.st_dev == file.st_dev &&
        given.st_ino == file.st_ino) {
        close(handed);
    }
}

Admission Decide(const std::string& programPath, bool withUserId, QuitCheck quitRequested, uint32_t handOverWaitMs,
                 uint32_t decidingWaitMs) {
    Admission admission;
    Token token;
    bool malformed = false;
    const int handed = TakeHandedDescriptor(&token, &malformed, &admission.handedValue);
    const std::string executable = FileNameOf(programPath);
    const std::string installFolder = InstallFolder(programPath);
    const char* procRoot = std::getenv("QV_PROC_ROOT");
    admission.procRoot = procRoot != nullptr && *procRoot != '\0' ? procRoot : "/proc";
    admission.lockPath = LockFilePath(programPath);
    QV_OS::InstanceLock& lock = ProcessLock();
    if (malformed) admission.handed = Handed::kMalformed;
    const bool usable = handed >= 0 && !malformed;
    const Giver giver = usable ? FromGiver(token, admission.procRoot, executable, installFolder) : Giver::kNone;
    if (usable && admission.lockPath.empty()) {
        admission.handed = Handed::kNotTheLock;
    } else if (usable && giver == Giver::kNone) {
        admission.handed = Handed::kNoGiver;
    } else if (usable && lock.Adopt(handed, admission.lockPath) != QV_OS::InstanceLock::Result::kHeld) {
        admission.handed = Handed::kNotTheLock;
    } else if (usable && giver == Giver::kEnded && HeldByAnother(admission.procRoot, admission.lockPath)) {
        // Its giver is gone, yet the open file is still held: whoever
        // handed it on (a shell that holds the lock) is no launcher that
        // ended, and its lock must not outlive this one. A lock this start
        // placed on that open file comes off with its copy.
        lock.ReleaseAsHanded();
        admission.handed = Handed::kStillHeld;
    } else if (usable) {
        admission.lock = Lock::kHandedOn;
        admission.handed = Handed::kAdopted;
    }
    if (admission.lockPath.empty()) {
        admission.lock = Lock::kUnavailable;
    } else if (admission.handed != Handed::kAdopted) {
        if (handed >= 0 && !lock.Held()) LetGoOfHanded(handed, admission.lockPath);
        switch (lock.Take(admission.lockPath)) {
            case QV_OS::InstanceLock::Result::kHeld:
                admission.lock = Lock::kTaken;
                break;
            case QV_OS::InstanceLock::Result::kBusy:
                admission.lock = Lock::kHeldElsewhere;
                break;
            case QV_OS::InstanceLock::Result::kUnavailable:
                admission.lock = Lock::kUnavailable;
                admission.lockError = lock.Error();
                break;
        }
    }
    if (admission.lock == Lock::kHeldElsewhere && withUserId) {
        // A restart whose lock was not handed on: the launcher that started
        // it ends right after the start and lets the lock go. A launcher
        // that runs on keeps it, and this start is then refused as any other.
        for (uint32_t waited = 0; waited < handOverWaitMs; waited += kHandOverPollMs) {
            if (quitRequested != nullptr && quitRequested()) {
                admission.runs = false;
                admission.quit = true;
                return admission;
            }
            QV_OS::Sleep(kHandOverPollMs);
            const QV_OS::InstanceLock::Result result = lock.Take(admission.lockPath);
            if (result == QV_OS::InstanceLock::Result::kBusy) continue;
            admission.lock = result == QV_OS::InstanceLock::Result::kHeld ? Lock::kTakenAfterWait : Lock::kUnavailable;
            admission.lockError = lock.Error();
            return admission;
        }
    }
    if (admission.lock == Lock::kHeldElsewhere) {
        // Refused: the window to raise is that of a launcher of this install,
        // whatever name it runs under.
        admission.runs = false;
        FindProcess(
            admission.procRoot,
            [&](const std::string& program) {
                return IsLauncherName(FileNameOf(program), executable) && InInstall(program, installFolder);
            },
            &admission.other, nullptr);
        return admission;
    }
    if (withUserId) return admission;

    // The start-up rule's check: another process of this program's file
    // name refuses the start, in any install. With the lock held here, no
    // process of this install holds it: each is a start that refuses, and
    // it must not make this one refuse too. Without the lock, nothing keeps
    // this start apart from a launcher of its install under another name
    // (the renamed launcher in the other bank beside a start of the old
    // name), so every launcher of the install counts.
    const bool held = lock.Held();
    const bool withoutLock = admission.lock == Lock::kUnavailable && !installFolder.empty();
    admission.searched = true;
    admission.search = FindCounted(
        admission.procRoot,
        [&](const std::string& program) {
            const std::string name = FileNameOf(program);
            if (held) return name == executable && !InInstall(program, installFolder);
            return name == executable ||
                   (withoutLock && IsLauncherName(name, executable) && InInstall(program, installFolder));
        },
        decidingWaitMs, quitRequested, &admission.other, &admission.searchError, &admission.quit);
    admission.runs = admission.search != Search::kFound && !admission.quit;
    // A refused start lets its install's lock go before its box: while the
    // box is open, a new start of the install must find the lock free. An
    // open file handed on is left as it came, without a lock of this start.
    if (!admission.runs) lock.ReleaseAsHanded();
    return admission;
}

}  // namespace

Admission Admit(const std::string& programPath, bool withUserId, QuitCheck quitRequested, uint32_t handOverWaitMs,
                uint32_t decidingWaitMs) {
    // Other starts read in this process's name whether it is still deciding,
    // and then whether it has refused; one that runs has its own name back.
    MarkSelf(kDecidingMark);
    const Admission admission = Decide(programPath, withUserId, quitRequested, handOverWaitMs, decidingWaitMs);
    MarkSelf(admission.runs ? 0 : kRefusedMark);
    return admission;
}

std::string HandedLine(const Admission& admission) {
    const char* why = nullptr;
    switch (admission.handed) {
        case Handed::kNone:
        case Handed::kAdopted:
            return std::string();
        case Handed::kMalformed:
            why = "it is no token \"3:<process id>:<start time>\"";
            break;
        case Handed::kNoGiver:
            why = "no launcher of this install handed it on";
            break;
        case Handed::kStillHeld:
            why = "the launcher it names has ended, yet another process still holds its open file";
            break;
        case Handed::kNotTheLock:
            why = "it holds no lock of this install";
            break;
    }
    return std::string("The descriptor handed on by ") + kHandedVariable + "=\"" + admission.handedValue +
           "\" is not adopted: " + why;
}

void LogAdmission(const Admission& admission) {
    const std::string handed = HandedLine(admission);
    if (!handed.empty()) QV_LOG(LL_Warning, kCategory, kPlace, "%s", handed.c_str());
    const char* path = admission.lockPath.c_str();
    switch (admission.lock) {
        case Lock::kTaken:
            QV_LOG(LL_Status, kCategory, kPlace, "This launcher holds the install's lock %s", path);
            break;
        case Lock::kHandedOn:
            QV_LOG(LL_Status, kCategory, kPlace,
                   "This launcher holds the install's lock %s, handed on by the launcher that started it", path);
            break;
        case Lock::kTakenAfterWait:
            QV_LOG(LL_Warning, kCategory, kPlace,
                   "This launcher holds the install's lock %s, which the launcher that started it did not hand on",
                   path);
            break;
        case Lock::kHeldElsewhere:
            break;
        case Lock::kUnavailable:
            if (admission.lockPath.empty()) {
                QV_LOG(LL_Warning, kCategory, kPlace,
                       "The launcher runs from no bank folder and has no install lock: only the check of the "
                       "running programs keeps a second launcher out");
            } else {
                QV_LOG(LL_Warning, kCategory, kPlace,
                       "The install's lock %s can't be taken (%s, errno %d): only the check of the running programs "
                       "keeps a second launcher out, a launcher of this install counting under any of its names",
                       path, ErrorText(admission.lockError).c_str(), admission.lockError);
            }
            break;
    }
    if (admission.searched && admission.search == Search::kUnreadable) {
        QV_LOG(LL_Warning, kCategory, kPlace,
               "The process table %s can't be read (%s, errno %d): no launcher of another install is looked for",
               admission.procRoot.c_str(), ErrorText(admission.searchError).c_str(), admission.searchError);
    }
}

bool AddHandOver(QV_OS::SpawnOptions* options, QV_OS::HandedDescriptor* descriptor,
                 std::vector<const char*>* environment, std::string* variable) {
    const size_t nameLength = std::strlen(kHandedVariable);
    environment->erase(std::remove_if(environment->begin(), environment->end(),
                                      [&](const char* entry) {
                                          return std::strncmp(entry, kHandedVariable, nameLength) == 0 &&
                                                 entry[nameLength] == '=';
                                      }),
                       environment->end());
    // From here until its successor's program has replaced the child,
    // this launcher is handing on: the child carries the mark and, running
    // this launcher's program, is left out of every count, so a start that
    // looks meanwhile waits for the mark to change. Once the start returns,
    // the caller marks this launcher leaving, and the successor is there to
    // be counted.
    MarkSelf(kHandingMark);
    HoldIfAskedAtHandOver();
    const QV_OS::InstanceLock& lock = ProcessLock();
    if (!lock.Held()) return false;
    *descriptor = {lock.Descriptor(), kHandedDescriptor};
    options->handedDescriptors = descriptor;
    options->handedDescriptorCount = 1;
    // The token names this launcher, so that the start adopts the lock only
    // from a launcher (or the fail-safe program) of its install.
    const uint32_t own = QV_OS::GetCurrentProcessId();
    *variable = std::string(kHandedVariable) + "=" + std::to_string(kHandedDescriptor) + ":" + std::to_string(own) +
                ":" + std::to_string(ReadStanding("/proc", own).start);
    environment->push_back(variable->c_str());
    return true;
}

}  // namespace launcher_instance
