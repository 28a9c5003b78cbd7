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
// The lead copy never writes outside the install. It reaches each folder of
// the other bank from the game folder one name at a time without following
// a link (BankFolder), and makes its files in the folder it reached, by
// name. A link it meets where a folder goes (to a folder outside the
// install, to one above the bank, or to nothing) is removed, the link and
// never what it names, and a real folder is made in its place, with a
// warning; a link where a file goes is replaced by the copied file. So the
// copy still completes and the bank ends holding the launcher's files. A
// folder link in the running bank is not followed either (a link to a file
// there is read as the file it names).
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

// A folder of a bank, open for the files made in it by name. It is reached
// from the game folder one name at a time, never through a link: a missing
// folder is made, and a link where a folder goes is removed (the link
// itself, never what it names) and a real folder made in its place, with a
// warning. Any other entry in the way (a file) fails the open. Closed with
// the object; used by one thread at a time.
class BankFolder {
public:
    BankFolder() = default;
    ~BankFolder();
    BankFolder(const BankFolder&) = delete;
    BankFolder& operator=(const BankFolder&) = delete;

    // Opens `folder` (ending with its separator), which must lie below
    // `gameFolder` (ending with its separator; taken as it is, the running
    // launcher's own folder). False with the last system error; access
    // denied for a folder not below the game folder or a "." or ".." in it.
    bool Open(const std::string& gameFolder, const std::string& folder);
    // Opens the folder `name` (one name) of `parent` the same way.
    bool Open(const BankFolder& parent, const std::string& name);
    bool IsOpen() const { return m_handle >= 0; }
    // The folder's path with its separator, as log lines name it; set
    // whether or not the open succeeded.
    const std::string& Path() const { return m_path; }
    // The OS layer's handle of the open folder (-1 when not open).
    int Handle() const { return m_handle; }
    // The last-write time (milliseconds since 1970) of the regular file
    // `name` in the folder; false when it is missing, a link or no regular
    // file.
    bool FileWriteTime(const std::string& name, uint64_t* writeTime) const;

private:
    void Close();

    int m_handle = -1;
    std::string m_path;
};

// Whether the entry at `path` is a symbolic link (the link itself is asked).
bool IsLinkEntry(const std::string& path);

// The copy step of the lead copy: copies `source` to the file `name` of
// `folder` and answers 0 copied, 1 failed with the last system error.
using CopyFileFunction = int (*)(const char* source, const BankFolder& folder, const char* name);
// The default step: a locked temporary made new in the folder, renamed over
// the name, so that a running program's file, or a link at the name, is
// replaced rather than written into.
int CopyFileIntoFolder(const char* source, const BankFolder& folder, const char* name);
// Copies `source` over `target` the same way, by paths (the language
// change's localised copies); 0 copied, 1 failed with the last system error.
int CopyFileByReplacing(const char* source, const char* target);
// Replaces `path` with `bytes` (not empty) the same way; false when the file
// could not be written whole.
bool ReplaceFileWithBytes(const std::string& path, const std::string& bytes);
// Installs the copy step (null: the default); returns the previous one.
CopyFileFunction SetCopyFileFunction(CopyFileFunction function);

// Copies every file of `source` into `target` (folders ending with a
// separator), recursively, through CopyNewerFile; `target` lies below
// `gameFolder` and is reached as BankFolder does. A link where a folder of
// the source goes is passed by with a warning, so the copy never leaves the
// source and never goes round a loop. False with the last system error in
// `error`.
bool CopyDirectory(const std::string& source, const std::string& target, const std::string& gameFolder,
                   uint32_t sharingRetryWaitMs, uint32_t* error);
// Copies one file through the copy step unless it is a ".gz", a temporary
// (ours or a download's ".tmp") or the target is a regular file not older;
// after a sharing violation waits `sharingRetryWaitMs` and tries again, up
// to kSharingRetries times. The target's folder is reached as BankFolder
// does.
bool CopyNewerFile(const std::string& source, const std::string& target, const std::string& gameFolder,
                   uint32_t sharingRetryWaitMs, uint32_t* error);

}  // namespace patch_client
