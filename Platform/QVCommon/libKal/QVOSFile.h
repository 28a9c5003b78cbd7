#pragma once
// The file half of the OS layer: open files, paths, file times, locks,
// folder walks and the deletion of old files.
//
// Model. Every call is a thin synchronous wrapper over the kernel. Paths are
// narrow UTF-8 C strings; each call accepts '\\' and '/' as separators and
// turns '\\' into '/' before it reaches the kernel. Names are matched exactly
// (case-sensitive), except the find patterns of FindFirst / OpenDir, which
// match without case and treat "*.*" as "every name", as callers written for
// Windows expect.
//
// Results. An action returns 0 on success and 1 on failure; byte counts are
// counts (0 = nothing transferred); positions and sizes are 64-bit with -1
// for failure. No call throws or logs. On failure a call leaves errno as the
// kernel set it and stores the matching Windows error number as the calling
// thread's last system error (QV_OS::GetLastError, QVOS.h), so that callers that
// compare against a sharing violation (32), a lock violation (33) or a full
// disk (112) keep working. The folder walk (OpenDir, ReadDir, CloseDir) sets
// errno to ENOENT or EBADF as its contract says.
//
// Threads. Nothing here locks. A handle, a find record or a DirHandle is used
// by one thread at a time. Every file is opened close-on-exec; SetCloseOnExec
// clears the flag for a handle that a started program must inherit. There are
// no sharing modes on Linux: other handles may always read and write the same
// file, and LockFile is the only exclusion (an open-file-description lock, so
// two handles of one process exclude each other too).
//
// Times cross this layer as unsigned 64-bit milliseconds since 1970-01-01 UTC.

#include <cstddef>
#include <cstdint>
#include <string>

namespace QV_OS {

// An open file: a kernel file descriptor; -1 means no file.
using FileHandle = int;
inline constexpr FileHandle kInvalidFileHandle = -1;

// Open modes of OpenFile.
enum FileMode : int {
    kFileRead = 0,       // existing file, read only
    kFileWrite = 1,      // created, or emptied when it exists; write only
    kFileReadWrite = 2,  // created when missing, kept otherwise
};

// Seek origins.
enum SeekOrigin : int {
    kSeekBegin = 0,
    kSeekCurrent = 1,
    kSeekEnd = 2,
};

// Display names of modes and origins ("READ", "WRITE", "READ-WRITE";
// "BEGINNING", "CURRENT", "END"; "UNKNOWN" for any other value).
const char* FileModeName(int mode);
const char* SeekOriginName(int origin);

// Three file times, in this order.
struct FileTimes {
    uint64_t lastAccess = 0;
    uint64_t lastWrite = 0;
    uint64_t creation = 0;  // birth time where the file system has one, else change time
};

// ---- Open handles ----------------------------------------------------------

// Opens path in mode 0..2. The handle is always close-on-exec (noInherit is
// kept for the callers' sake; SetCloseOnExec gives inheritance back). A
// directory cannot be opened as a file. Returns -1 for a bad mode (no system
// call) or on failure.
FileHandle OpenFile(const char* path, int mode, int noInherit);
// Opens `relative` below the folder `root` without following any symbolic
// link: every folder on the way is entered one name at a time and must be a
// real folder (the missing ones are created for modes 1 and 2), and the file
// itself is never a link. Mode 1 creates the file new: whatever entry stands
// at its name is removed first. Mode 2 keeps a regular file that is there.
// A relative name that is absolute or holds ".." fails (ERROR_ACCESS_DENIED).
FileHandle OpenFileBeneath(const char* root, const char* relative, int mode);
// Closes the handle: non-zero on success, 0 on failure.
int CloseFile(FileHandle handle);
// Reads up to count bytes, looping over short reads and interruptions;
// returns the bytes read (0 at the end or on failure).
uint32_t ReadFile(FileHandle handle, void* buffer, uint32_t count);
// Up to `limit` bytes from the start of the regular file at `path` into
// `bytes`, and the file's whole size into `size` (optional), for small files
// that come from outside. The open never waits: a FIFO, a device, a socket
// or a folder is refused (errno EINVAL or EISDIR). 0 on success; 1 when the
// path names no regular file that can be read, or a file with bytes gives
// none.
int ReadRegularFile(const char* path, uint32_t limit, std::string* bytes, uint64_t* size);
// Writes count bytes, looping over short writes and interruptions; returns
// the bytes written (0 for a zero-length request, without a system call).
uint32_t WriteFile(FileHandle handle, const void* buffer, uint32_t count);
// Writes all `size` bytes to any descriptor, again after a short write or an
// interruption; returns how many it wrote: `size`, or fewer when a write
// failed (errno says why) or took nothing (errno 0). Sets no last error.
// Async-signal-safe: the crash filter's dump and its question to the user
// go through it.
size_t WriteAll(int descriptor, const void* data, size_t size);
// Moves the position; returns the new position, -1 for an origin above 2 (no
// system call) or on failure.
int64_t Seek(FileHandle handle, int64_t offset, int origin);
// The size; the position is kept. -1 when the end cannot be reached.
int64_t GetFileSize(FileHandle handle);
// Flushes to the device: 1 on success, 0 on failure (the one inverted result).
int FlushFile(FileHandle handle);
// Ends the file at the current position.
int SetEndOfFile(FileHandle handle);
// Cuts or extends the file to size; the position is kept (it may end up past
// the end). Returns the size afterwards, so a failure shows as a size other
// than the one asked for.
int64_t TruncateFile(FileHandle handle, uint64_t size);
// Takes an exclusive lock from offset 0 over the file's whole size (all 64
// bits; an empty file is locked over the whole range) and stores that size in
// lockLength. Without wait a held lock fails at once with the lock violation.
// A handle opened read-only takes a shared lock: it excludes writers' locks.
int LockFile(FileHandle handle, uint64_t* lockLength, int wait);
// Releases the lock taken by LockFile over length bytes (0 = the whole range).
int UnlockFile(FileHandle handle, uint64_t length);
// Sets the last-write time (0 = now); the other times are left alone.
int SetFileTime(FileHandle handle, uint64_t msSince1970);
// Reads the three times; they are meaningful only when 0 is returned.
int GetFileTimes(FileHandle handle, FileTimes* times);
// CRC-32 register (start 0, no inversion) over the whole file; 0 when every
// byte was read, else 1 with the register over the bytes read so far. The
// position is kept.
int ChecksumFile(FileHandle handle, uint32_t* crc);
// The same over [offset, offset + length); a range past the end returns 1
// at once with crc untouched.
int ChecksumFileRange(FileHandle handle, uint32_t offset, uint32_t length, uint32_t* crc);
// flag set: not inherited by started programs; flag clear: inherited.
int SetCloseOnExec(FileHandle handle, int flag);

// ---- Paths -----------------------------------------------------------------

// True when the path names an entry (file, folder, or link).
bool Exists(const char* path);
// True when the path exists and is (or links to) a folder.
bool IsDirectory(const char* path);
// Deletes a file (never a folder).
int DeleteFile(const char* path);
// Renames or moves a file or folder. Never replaces an existing target; a
// file moves across file systems by copy and delete.
int MoveFile(const char* oldPath, const char* newPath);
// Moves oldPath over newPath in one rename(2): a reader sees the old target or
// the new one, never neither, and a process killed at any moment leaves one of
// the two whole. An existing file target is replaced; a folder replaces only
// an empty folder, as rename(2) allows. Never copies: across file systems it
// fails with ERROR_NOT_SAME_DEVICE and leaves both names as they were.
int ReplaceFile(const char* oldPath, const char* newPath);

// Test seam of ReplaceFile: an installed seam is asked before each replacing
// move, with the paths in their kernel form. A non-zero errno value from it
// fails the move with that error (and its last system error) before anything
// is renamed; 0 lets the move go on. A seam may also end the process there,
// which is how tests kill a writer between its steps. Process-wide; the
// caller keeps the seam alive while installed.
class ReplaceFileSeam {
public:
    virtual ~ReplaceFileSeam() = default;
    virtual int BeforeReplace(const char* oldPath, const char* newPath) = 0;
};
// Installs a seam (null removes it); returns the previous one.
ReplaceFileSeam* SetReplaceFileSeam(ReplaceFileSeam* seam);
// Copies a file, replacing an existing target; the copy keeps the source's
// permission bits and modification time. Copying a file onto itself fails.
int CopyFile(const char* source, const char* target);
// flag set: adds the owner's write bit; flag clear: removes every write bit.
int SetWritable(const char* path, int flag);
// Adds the execute bit of owner, group and others wherever their read bit is
// set (files the patcher writes have none).
int SetExecutable(const char* path);
// Creates one folder.
int MakeDirectory(const char* path);
// Removes one empty folder.
int RemoveDirectory(const char* path);
// Creates every missing folder along path; with lastIsFile the part after the
// last separator is a file name and is not created. A file in the way fails.
int MakeDirectories(const char* path, int lastIsFile);
// Replaces the six 'X' that end the template with characters that make the
// name of no existing entry. size counts the terminator; below 7 it fails.
int MakeTempName(char* nameTemplate, size_t size);
// Creates the file when missing and sets its last-write time to now.
int TouchFile(const char* path);
// GetFileTimes of the file at path; 1 when it can't be opened.
int GetFileTimesByPath(const char* path, FileTimes* times);
// Bytes available to the caller on the file system of path; 0 on failure.
uint64_t GetDiskFreeSpace(const char* path);
// GetDiskFreeSpace of the running program's own file.
uint64_t GetProgramDiskFreeSpace();

// ---- Finding entries -------------------------------------------------------

// Attribute bits of a found entry.
inline constexpr uint32_t kAttributeReadOnly = 0x1;   // no owner write bit
inline constexpr uint32_t kAttributeHidden = 0x2;     // name begins with '.'
inline constexpr uint32_t kAttributeDirectory = 0x10;

inline constexpr size_t kMaxFindName = 260;

// What a search reports for one entry.
struct FindData {
    uint32_t attributes = 0;
    uint64_t creationTime = 0;    // milliseconds since 1970
    uint64_t lastAccessTime = 0;  // milliseconds since 1970
    uint64_t lastWriteTime = 0;   // milliseconds since 1970
    uint64_t size = 0;
    char name[kMaxFindName + 1] = {};
};

// A search over one folder: the pattern is a folder part (up to the last
// separator; the current folder when there is none) and a name pattern with
// '*' and '?'. Entries come in the order the system lists them, "." and ".."
// included when the pattern matches them.
struct FindRecord;

// The first match, or null (null pattern, no match, or the folder can't be
// read). The record is the caller's until FindNext ends it or FindClose.
FindRecord* FindFirst(const char* pattern);
// The same record at its next match; at the end it frees the record and
// returns null. Null stays null.
FindRecord* FindNext(FindRecord* record);
// Frees the record; null is ignored.
void FindClose(FindRecord* record);
// The current entry's data.
const FindData* FindGetData(const FindRecord* record);
// Copies the current name with strncpy's rules.
void FindGetName(const FindRecord* record, char* buffer, size_t length);
uint64_t FindGetWriteTime(const FindRecord* record);
int FindIsReadOnly(const FindRecord* record);
int FindIsHidden(const FindRecord* record);
int FindIsDirectory(const FindRecord* record);

// One entry of a folder walk: its name (cut at 260 characters) and its data.
struct DirEntry {
    char name[kMaxFindName + 1] = {};
    FindData findData;
};

// The state of one folder walk.
struct DirHandle;

// Starts walking every entry of a folder (the pattern folder + "/*"). Null
// with errno ENOENT when nothing is found.
DirHandle* OpenDir(const char* path);
// The next entry, living inside the handle until the next call; null at the
// end (errno ENOENT) or for a null or finished handle (EBADF).
DirEntry* ReadDir(DirHandle* handle);
// Ends the walk and frees the handle: 0, or -1 with EBADF for null.
int CloseDir(DirHandle* handle);

// Deletes the files of folder whose names match pattern and whose last-write
// time is at or before limitMs; returns how many were deleted. The pattern
// may start with the folder; a final '*' matches by prefix, otherwise the
// name must equal it (and the walk stops at that file). Case-sensitive.
// Folders are never deleted.
int DeleteOldFiles(const char* folder, const char* pattern, uint64_t limitMs);

}  // namespace QV_OS
