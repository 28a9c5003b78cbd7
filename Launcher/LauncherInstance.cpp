#include "Launcher/LauncherInstance.h"

#include "Launcher/BankFolders.h"
#include "Platform/QVCommon/libKal/InstanceLock.h"
#include "Platform/QVCommon/libKal/ProgramInstance.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVProcess.h"
#include "Platform/QVCommon/libLog/Log.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// The descriptor a launcher that started this one handed on, taken out of
// the environment at once; -1 when none was. Only the number a launcher
// hands on counts: the variable may name any descriptor, the standard
// ones included, and nothing else it names is ever touched.
int TakeHandedDescriptor() {
    const char* text = std::getenv(kHandedVariable);
    const bool handed = text != nullptr && std::strcmp(text, std::to_string(kHandedDescriptor).c_str()) == 0;
    unsetenv(kHandedVariable);
    if (!handed) return -1;
    // Whether it is adopted or not, nothing this program starts inherits it.
    QV_OS::SetCloseOnExec(kHandedDescriptor, 1);
    return kHandedDescriptor;
}

std::string ErrorText(int error) {
    char text[128];
    QV_OS::StrError(error, text, sizeof text);
    return text;
}

}  // namespace

std::string LockFilePath(const std::string& programPath) {
    const std::string folder = InstallFolder(programPath);
    return folder.empty() ? std::string() : folder + kLockFileName;
}

Search FindProcess(const std::string& procRoot, const std::function<bool(const std::string&)>& wanted, uint32_t* id,
                   int* error) {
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
        if (QV_OS::ReadProgramInstance(static_cast<uint32_t>(number), &program, procRoot) && wanted(program)) {
            if (id != nullptr) *id = static_cast<uint32_t>(number);
            result = Search::kFound;
            break;
        }
    }
    closedir(table);
    return result;
}

Admission Admit(const std::string& programPath, bool withUserId, QuitCheck quitRequested, uint32_t handOverWaitMs) {
    Admission admission;
    const int handed = TakeHandedDescriptor();
    const std::string executable = FileNameOf(programPath);
    const std::string installFolder = InstallFolder(programPath);
    admission.lockPath = LockFilePath(programPath);
    QV_OS::InstanceLock& lock = ProcessLock();
    if (admission.lockPath.empty()) {
        admission.lock = Lock::kUnavailable;
    } else if (handed >= 0 && lock.Adopt(handed, admission.lockPath) == QV_OS::InstanceLock::Result::kHeld) {
        admission.lock = Lock::kHandedOn;
    } else {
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
    const char* procRoot = std::getenv("QV_PROC_ROOT");
    admission.procRoot = procRoot != nullptr && *procRoot != '\0' ? procRoot : "/proc";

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
    admission.search = FindProcess(
        admission.procRoot,
        [&](const std::string& program) {
            const std::string name = FileNameOf(program);
            if (held) return name == executable && !InInstall(program, installFolder);
            return name == executable ||
                   (withoutLock && IsLauncherName(name, executable) && InInstall(program, installFolder));
        },
        &admission.other, &admission.searchError);
    admission.runs = admission.search != Search::kFound;
    // A refused start lets its install's lock go before its box: while the
    // box is open, a new start of the install must find the lock free.
    if (!admission.runs) lock.Release();
    return admission;
}

void LogAdmission(const Admission& admission) {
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
    const QV_OS::InstanceLock& lock = ProcessLock();
    if (!lock.Held()) return false;
    *descriptor = {lock.Descriptor(), kHandedDescriptor};
    options->handedDescriptors = descriptor;
    options->handedDescriptorCount = 1;
    *variable = std::string(kHandedVariable) + "=" + std::to_string(kHandedDescriptor);
    environment->push_back(variable->c_str());
    return true;
}

}  // namespace launcher_instance
