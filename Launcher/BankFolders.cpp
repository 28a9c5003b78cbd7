/*
 * Works out where a launcher's two bank folders, its game folder and its start file lie, and
 * copies files between the banks. The path helpers only cut and join strings, except
 * SiblingBankFolder, which also reads the disk. CopyDirectory and CopyNewerFile open the target as
 * a BankFolder under the game folder, then share one per-file step that skips files already up to
 * date, copies through a replaceable function and retries sharing violations. The two replacing
 * writers fill a locked temporary beside the target and put it in place only when complete.
 * Failure reasons travel through the QV_OS last error, so the order of calls around it matters.
 */
#include "Launcher/BankFolders.h"

#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/QVCommon/libKal/QVTempFile.h"
#include "Platform/QVCommon/libLog/Log.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

constexpr char kCategory[] = "CORE_PATCH_CLNT";

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for a negative char, which bytes above 127 can
        // be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The size test comes first, so the subtraction can't wrap when the text is shorter than the
    // ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Shared by the whole process and called for each file CopyNewerFileInto copies. A replacement
// must return 0 on success and otherwise leave its reason in the last error, which decides whether
// the copy is retried.
patch_client::CopyFileFunction g_copyFile = &patch_client::CopyFileIntoFolder;

}  // namespace

namespace patch_client {

bool IsNaCopyFolder(const std::string& folder) {
    return folder == "NA/" || EndsWith(folder, "/NA/");
}

// Drops the three characters of a trailing "NA/": "/g/NA/" gives "/g/", "NA/" gives an empty
// string, and other folders come back unchanged.
std::string StarterFolder(const std::string& gameFolder) {
    return IsNaCopyFolder(gameFolder) ? gameFolder.substr(0, gameFolder.size() - 3) : gameFolder;
}

// Cuts at the last three separators. "/g/PatchClient/BankA/Gatehouse" gives the executable
// "Gatehouse", the bank "BankA", the bank folder "/g/PatchClient/BankA/" and the game folder
// "/g/". A path with fewer separators, such as "PatchClient/BankA/Gatehouse", or with an empty
// part among these gives false and leaves `out` untouched.
bool SplitBankPath(const std::string& programPath, BankPath* out) {
    const size_t last = programPath.find_last_of("/\\");
    // Refusing position 0 here, and for bankStart below, keeps the "- 1" of the next search from
    // wrapping to the end of the string.
    if (last == std::string::npos || last == 0 || last + 1 == programPath.size()) return false;
    const size_t bankStart = programPath.find_last_of("/\\", last - 1);
    if (bankStart == std::string::npos || bankStart + 1 == last || bankStart == 0) return false;
    const size_t gameEnd = programPath.find_last_of("/\\", bankStart - 1);
    if (gameEnd == std::string::npos || gameEnd + 1 == bankStart) return false;
    out->executableName = programPath.substr(last + 1);
    out->bankName = programPath.substr(bankStart + 1, last - bankStart - 1);
    out->bankFolder = programPath.substr(0, last + 1);
    out->gameFolder = programPath.substr(0, gameEnd + 1);
    return true;
}

int BankIndex(const std::string& bankName) {
    if (EqualNoCase(bankName, kBankA)) return 0;
    if (EqualNoCase(bankName, kBankB)) return 1;
    return -1;
}

// Matches the name without regard to case but returns it as the disk spells it, so the path also
// works where case counts. With no such folder, the name is used as given.
std::string SiblingBankFolder(const std::string& bankFolder, const std::string& bankName) {
    // The parent: the bank folder without its name and last separator.
    std::string parent = bankFolder;
    while (!parent.empty() && IsSeparator(parent.back())) parent.pop_back();
    const size_t cut = parent.find_last_of("/\\");
    parent = cut == std::string::npos ? std::string() : parent.substr(0, cut + 1);
    std::string name = bankName;
    for (QV_OS::FindRecord* record = QV_OS::FindFirst((parent + "*").c_str()); record != nullptr;
         record = QV_OS::FindNext(record)) {
        const QV_OS::FindData* data = QV_OS::FindGetData(record);
        if ((data->attributes & QV_OS::kAttributeDirectory) != 0 && EqualNoCase(data->name, bankName)) {
            name = data->name;
            // Needed because the loop is left before FindNext has run out of entries.
            QV_OS::FindClose(record);
            break;
        }
    }
    return parent + name + "/";
}

std::string RestartProgramName(const std::string& executableName, bool keepName) {
    if (keepName) return executableName;
    if (executableName == ProgramNames::kOldLauncher) return ProgramNames::kGatehouse;
    if (executableName == ProgramNames::kOldLauncherDebug) return ProgramNames::kGatehouseDebug;
    return executableName;
}

// The path is made relative to the starter folder, not the game folder: with the game folder
// "/g/NA/" and the bank folder "/g/NA/PatchClient/BankA/", "Gatehouse" becomes
// "./NA/PatchClient/BankA/Gatehouse -r".
std::string AppStartCommand(const std::string& gameFolder, const std::string& bankFolder,
                            const std::string& executableName, bool continueAfterLeadChange, bool paying) {
    const std::string starterFolder = StarterFolder(gameFolder);
    std::string command = bankFolder + executableName + " -r";
    if (continueAfterLeadChange) command += " -1";
    if (paying) command += " -s";
    if (command.compare(0, starterFolder.size(), starterFolder) == 0) command.erase(0, starterFolder.size());
    return "./" + command;
}

std::string AppStartFilePath(const std::string& gameFolder) { return StarterFolder(gameFolder) + "AppStart.dat"; }

int CopyFileByReplacing(const char* source, const char* target) {
    // The temporary stays locked until it is renamed or removed, so a start
    // that finds it unlocked knows its writer has ended.
    std::vector<char> temporary(std::strlen(target) + sizeof(QV_OS::kTemporaryMark) + 8);
    const QV_OS::FileHandle lock = QV_OS::CreateTemporaryBeside(target, temporary.data(), temporary.size());
    if (lock == QV_OS::kInvalidFileHandle) return 1;
    const bool copied =
        QV_OS::CopyFile(source, temporary.data()) == 0 && QV_OS::ReplaceFile(temporary.data(), target) == 0;
    // Kept before the clean-up, whose calls may set an error of their own; the caller's retry
    // depends on seeing the copy's error.
    const uint32_t error = QV_OS::GetLastError();
    if (!copied) QV_OS::DeleteFile(temporary.data());
    QV_OS::CloseFile(lock);
    QV_OS::SetLastError(error);
    return copied ? 0 : 1;
}

bool ReplaceFileWithBytes(const std::string& path, const std::string& bytes) {
    std::vector<char> temporary(path.size() + sizeof(QV_OS::kTemporaryMark) + 8);
    const QV_OS::FileHandle file = QV_OS::CreateTemporaryBeside(path.c_str(), temporary.data(), temporary.size());
    if (file == -1) return false;
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    // Empty content counts as a failure, so it never replaces the target.
    const bool written = QV_OS::WriteFile(file, bytes.data(), size) == size && size != 0;
    // The flush comes before the replacement, so the final name isn't given to bytes still waiting
    // to be written. Note the opposite conventions: FlushFile succeeds with 1, ReplaceFile with 0.
    const bool replaced =
        written && QV_OS::FlushFile(file) == 1 && QV_OS::ReplaceFile(temporary.data(), path.c_str()) == 0;
    if (!replaced) QV_OS::DeleteFile(temporary.data());
    // Closed last: the lock tells a later start that the temporary is alive.
    QV_OS::CloseFile(file);
    return replaced;
}

// Null restores the default; the returned function lets a caller put the former one back.
CopyFileFunction SetCopyFileFunction(CopyFileFunction function) {
    CopyFileFunction previous = g_copyFile;
    g_copyFile = function != nullptr ? function : &CopyFileIntoFolder;
    return previous;
}

namespace {

constexpr char kCopyDirectoryPlace[] = "PatchClient::CopyDirectory";
constexpr char kCopyNewerFilePlace[] = "PatchClient::CopyNewerFile";

// A file being written (or left by a writer that was killed) belongs to its
// own bank: neither a lead copy's temporary nor a download's ".tmp" goes
// into the other one, nor does a ".gz".
bool StaysInItsBank(const std::string& source) {
    return (source.size() > 3 && EndsWith(source, ".gz")) || QV_OS::IsTemporaryName(source.c_str()) ||
           EndsWith(source, ".tmp");
}

bool CopyNewerFileInto(const std::string& source, const BankFolder& folder, const std::string& name,
                       uint32_t sharingRetryWaitMs, uint32_t* error) {
    if (StaysInItsBank(source)) return true;
    QV_OS::FileTimes sourceTimes;
    uint64_t targetWriteTime = 0;
    // Equal times count as up to date: a source at 100 is skipped for a target at 100 and copied
    // over one at 99. If either time can't be read, the file is copied.
    if (QV_OS::GetFileTimesByPath(source.c_str(), &sourceTimes) == 0 && folder.FileWriteTime(name, &targetWriteTime) &&
        targetWriteTime >= sourceTimes.lastWrite) {
        return true;
    }
    for (uint32_t retries = 0;; ++retries) {
        if (g_copyFile(source.c_str(), folder, name.c_str()) == 0) return true;
        *error = QV_OS::GetLastError();
        // Only a sharing violation is worth waiting for. The first attempt isn't counted, so there
        // are at most kSharingRetries + 1 attempts.
        if (*error != ERROR_SHARING_VIOLATION || retries == kSharingRetries) break;
        if (retries == 0) {
            QV_LOG(LL_Warning, kCategory, kCopyNewerFilePlace, "Sharing violation while copying %s", source.c_str());
        }
        QV_OS::Sleep(sharingRetryWaitMs);
    }
    QV_LOG(LL_Error, kCategory, kCopyNewerFilePlace, "Fail to copy file: %s. ErrorCode:%ld.", source.c_str(),
           static_cast<long>(*error));
    return false;
}

// Copies `source` into `target`, whose open (`opened`) was tried already.
bool CopyFolder(const std::string& source, const BankFolder& target, bool opened, uint32_t sharingRetryWaitMs,
                uint32_t* error) {
    // Must stay first: logging may change the last error that the caller's Open left.
    const uint32_t openError = QV_OS::GetLastError();
    QV_LOG(LL_Status, kCategory, kCopyDirectoryPlace, "Duplicating files from %s to %s", source.c_str(),
           target.Path().c_str());
    *error = 0;
    if (!opened) {
        *error = openError;
        QV_LOG(LL_Error, kCategory, kCopyDirectoryPlace, "CopyDirectory: Fail to create directory: %s.",
               target.Path().c_str());
        return false;
    }
    QV_OS::FindRecord* record = QV_OS::FindFirst((source + "*").c_str());
    if (record == nullptr) {
        *error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, kCopyDirectoryPlace,
               "CopyDirectory: Invalid handle created on the FindFile operation");
        return false;
    }
    for (; record != nullptr; record = QV_OS::FindNext(record)) {
        const QV_OS::FindData* data = QV_OS::FindGetData(record);
        const std::string name = data->name;
        // Following these entries would recurse without end or leave the source folder.
        if (name == "." || name == "..") continue;
        bool copied = true;
        // A linked folder is skipped without failing the copy, so the walk stays inside the source
        // tree.
        if ((data->attributes & QV_OS::kAttributeDirectory) != 0 && IsLinkEntry(source + name)) {
            QV_LOG(LL_Warning, kCategory, kCopyDirectoryPlace, "Not following the link %s", (source + name).c_str());
        } else if ((data->attributes & QV_OS::kAttributeDirectory) != 0) {
            BankFolder folder;
            // Opened through its parent's BankFolder rather than by a full path. A failure is
            // passed on, and the nested call reports it.
            const bool folderOpened = folder.Open(target, name);
            copied = CopyFolder(source + name + "/", folder, folderOpened, sharingRetryWaitMs, error);
            if (!copied) QV_LOG(LL_Error, kCategory, kCopyDirectoryPlace, "Fail to copy subdirectory %s", name.c_str());
        } else {
            copied = CopyNewerFileInto(source + name, target, name, sharingRetryWaitMs, error);
        }
        // The first failure ends the whole walk at every level; files copied before it stay in the
        // target.
        if (!copied) {
            QV_OS::FindClose(record);
            return false;
        }
    }
    return true;
}

}  // namespace

// `source` must end with a separator, since entry names are appended to it directly.
bool CopyDirectory(const std::string& source, const std::string& target, const std::string& gameFolder,
                   uint32_t sharingRetryWaitMs, uint32_t* error) {
    BankFolder folder;
    const bool opened = folder.Open(gameFolder, target);
    return CopyFolder(source, folder, opened, sharingRetryWaitMs, error);
}

bool CopyNewerFile(const std::string& source, const std::string& target, const std::string& gameFolder,
                   uint32_t sharingRetryWaitMs, uint32_t* error) {
    // Tested before the folder is opened, so a file that stays in its bank succeeds even when the
    // target folder can't be opened.
    if (StaysInItsBank(source)) return true;
    const size_t cut = target.find_last_of("/\\");
    BankFolder folder;
    if (cut == std::string::npos || !folder.Open(gameFolder, target.substr(0, cut + 1))) {
        // A target without a separator names no folder and Open is never called, so an error is
        // set here for the caller to read.
        if (cut == std::string::npos) QV_OS::SetLastError(ERROR_ACCESS_DENIED);
        *error = QV_OS::GetLastError();
        QV_LOG(LL_Error, kCategory, kCopyNewerFilePlace, "Fail to copy file: %s. ErrorCode:%ld.", source.c_str(),
               static_cast<long>(*error));
        return false;
    }
    return CopyNewerFileInto(source, folder, target.substr(cut + 1), sharingRetryWaitMs, error);
}

}  // namespace patch_client
