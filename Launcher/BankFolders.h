#pragma once
// BankFolders: where the launcher's two banks lie and how one is copied into
// the other.
//
// The launcher runs from <game>/<folder>/<bank>/<program>, where <bank> is
// "BankA" or "BankB" compared without case. The running bank's folder is the
// program's folder as found; the other bank is its sibling named "BankA" or
// "BankB", or an existing sibling whose name equals that without case. The
// start file "AppStart.dat" lies in the game folder, or in the folder above
// it for the NA copy of the game.
//
// The lead copy writes every file beside its target as a locked temporary
// and renames it over the target, so a program still running from the
// target bank is replaced, not written into, and a kill leaves the old file
// or the new one. A file still locked by another program is tried again up
// to kSharingRetries times.
//
// Threads: any; nothing is shared but the installed copy step, which is set
// before copies run (tests only). Failure: false (or 1 for a copy step) with
// the last system error kept, and a log line in "CORE_PATCH_CLNT".

#include <cstdint>
#include <string>

namespace patch_client {

inline constexpr char kBankA[] = "BankA";
inline constexpr char kBankB[] = "BankB";
// Further attempts after a sharing violation while copying one file.
inline constexpr uint32_t kSharingRetries = 10;

// A program path split at its separators ('/' or '\\').
struct BankPath {
    std::string gameFolder;      // ends with its separator
    std::string bankFolder;      // the program's folder, ends with its separator
    std::string bankName;
    std::string executableName;
};
// False when a separator is missing or a name would be empty.
bool SplitBankPath(const std::string& programPath, BankPath* out);
// 0 for "BankA", 1 for "BankB" (without case), -1 for any other name.
int BankIndex(const std::string& bankName);
// The folder of the bank named `bankName` beside `bankFolder` (a bank's
// folder ending with its separator): an existing sibling equal to the name
// without case when there is one, else the name as it stands.
std::string SiblingBankFolder(const std::string& bankFolder, const std::string& bankName);
// The launcher's program name after a restart: the earlier names become
// Gatehouse's unless the name is kept.
std::string RestartProgramName(const std::string& executableName, bool keepName);

// Whether `folder` (ending with its separator) is the NA copy of the game:
// its last folder is named exactly "NA" ("/g/NA/", not "/g/ARENA/").
bool IsNaCopyFolder(const std::string& folder);
// The game folder the start file belongs to: the folder above the NA copy.
std::string StarterFolder(const std::string& gameFolder);

// The command the starter runs next time: "./" + the program's path
// relative to `gameFolder` + " -r", then " -1" and " -s" when set. The NA
// copy counts as the folder above it.
std::string AppStartCommand(const std::string& gameFolder, const std::string& bankFolder,
                            const std::string& executableName, bool continueAfterLeadChange, bool paying);
// The start file's path for `gameFolder` (the folder above the NA copy).
std::string AppStartFilePath(const std::string& gameFolder);

// The copy step of CopyNewerFile: copies `source` over `target` and answers
// as QV_OS::CopyFile does (0 copied, 1 failed with the last system error).
using CopyFileFunction = int (*)(const char* source, const char* target);
// The default step: a temporary file beside the target, renamed over it, so
// that a running program's file is replaced rather than written into.
int CopyFileByReplacing(const char* source, const char* target);
// Replaces `path` with `bytes` (not empty) the same way; false when the file
// could not be written whole.
bool ReplaceFileWithBytes(const std::string& path, const std::string& bytes);
// Installs the copy step (null: the default); returns the previous one.
CopyFileFunction SetCopyFileFunction(CopyFileFunction function);

// Copies every file of `source` into `target` (folders ending with a
// separator), recursively, through CopyNewerFile; false with the last
// system error in `error`.
bool CopyDirectory(const std::string& source, const std::string& target, uint32_t sharingRetryWaitMs,
                   uint32_t* error);
// Copies one file through the copy step unless it is a ".gz", a temporary
// (ours or a download's ".tmp") or the target is not older; after a sharing
// violation waits `sharingRetryWaitMs` and tries again, up to kSharingRetries
// times.
bool CopyNewerFile(const std::string& source, const std::string& target, uint32_t sharingRetryWaitMs,
                   uint32_t* error);

}  // namespace patch_client
