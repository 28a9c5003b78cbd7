// The file half of the OS layer on Linux system calls.

#include "Platform/QVCommon/libKal/QVOSFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Common/Utility/Hash.h"
#include "Core/Common/Utility/TextUtils.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"

namespace QV_OS {

namespace {

// Records a failure: the Windows number of errno as the last system error.
// errno itself is left as the kernel set it.
void Fail() { SetLastErrorFromErrno(errno); }

// For failures whose Windows number is picked by the caller and not derived from errno; it sets
// both, so a caller can read either one.
void FailWith(int err, uint32_t systemError) {
    errno = err;
    SetLastError(systemError);
}

// The kernel's form of a caller's path: every '\\' becomes '/'.
std::string NativePath(const char* path) {
    // A null path becomes the empty string, which the path calls of the kernel refuse with ENOENT,
    // so callers need no null check of their own.
    std::string native(path != nullptr ? path : "");
    for (char& c : native) {
        if (c == '\\') {
            c = '/';
        }
    }
    return native;
}

// Milliseconds since 1970, with the part below a millisecond dropped. A time before 1970 comes out
// as a wrapped unsigned number: -1 s plus 500,000,000 ns gives -500, stored as 2^64 - 500.
// TimespecFromMs casts it back to signed and so restores it.
uint64_t MsFromTimestamp(const struct statx_timestamp& t) {
    const int64_t ms = t.tv_sec * 1000 + static_cast<int64_t>(t.tv_nsec / 1000000);
    return static_cast<uint64_t>(ms);
}

struct timespec TimespecFromMs(uint64_t ms) {
    const int64_t signedMs = static_cast<int64_t>(ms);
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(signedMs / 1000);
    int64_t rest = signedMs % 1000;
    // tv_nsec must lie in 0 to 999,999,999, but division in C++ rounds toward zero. For -500 the
    // quotient is 0 and the remainder -500; the correction makes that -1 s plus 500 ms, which is
    // the same moment.
    if (rest < 0) {
        rest += 1000;
        ts.tv_sec -= 1;
    }
    ts.tv_nsec = static_cast<long>(rest * 1000000);
    return ts;
}

// statx of an open file (name empty) or of a name relative to dirFd.
int StatxOf(int dirFd, const char* name, int flags, struct statx* out) {
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    // With AT_EMPTY_PATH an empty name makes statx describe dirFd itself, which is how
    // GetFileTimes asks about an open handle.
    if (name == nullptr || name[0] == '\0') {
        return statx(dirFd, "", flags | AT_EMPTY_PATH, mask, out);
    }
    return statx(dirFd, name, flags, mask, out);
}

FileTimes TimesFromStatx(const struct statx& st) {
    FileTimes times;
    times.lastAccess = MsFromTimestamp(st.stx_atime);
    times.lastWrite = MsFromTimestamp(st.stx_mtime);
    // Not every file system records a birth time, and the kernel tells through stx_mask whether it
    // filled one in. Otherwise the time of the last inode change stands in, so the creation time
    // can move when a file's mode or links change.
    times.creation = (st.stx_mask & STATX_BTIME) != 0 ? MsFromTimestamp(st.stx_btime)
                                                       : MsFromTimestamp(st.stx_ctime);
    return times;
}

// Copies every byte from one descriptor to another, from their current
// positions; 0 on success.
int CopyBytes(int from, int to) {
    // The kernel copies within the file system when it can.
    for (;;) {
        // The null offsets make the kernel use and advance the positions of both descriptors. Each
        // round therefore goes on where the last one stopped, at most 1 GiB (1 << 30 bytes) at a
        // time, until a return of 0 marks the end of the source.
        const ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0) {
            return 0;
        }
        if (n > 0) {
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // These errors say that this pair of files can't be copied this way, not that the data is
        // bad. Whatever was copied before has moved both positions, so the loop below carries on
        // from there without repeating or skipping bytes.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
            errno == EBADF) {
            break;  // fall back to reading and writing
        }
        return 1;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n == 0) {
            return 0;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        // WriteAll already retries partial writes, so a short count here is a failure and not
        // something to continue from.
        if (WriteAll(to, buffer, static_cast<size_t>(n)) != static_cast<size_t>(n)) {
            return 1;
        }
    }
}

// Copies source to target, which is opened with extraFlags (O_TRUNC to
// replace, O_EXCL to refuse an existing file). The target gets the source's
// permission bits and modification time. 0 on success.
int CopyFileContents(const std::string& source, const std::string& target, int extraFlags) {
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        Fail();
        return 1;
    }
    // The open descriptor is asked and not the path, so the answer belongs to the file that will
    // be read even if the name is changed meanwhile.
    struct stat st {};
    if (fstat(in, &st) != 0) {
        Fail();
        close(in);
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(in);
        FailWith(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, ERROR_ACCESS_DENIED);
        return 1;
    }
    struct stat targetSt {};
    // Device and inode together identify a file, and stat follows links, so a hard link or
    // symbolic link to the source is caught as well as the same path. The test has to come before
    // the open, because O_TRUNC empties the file at that moment.
    if (stat(target.c_str(), &targetSt) == 0 && targetSt.st_dev == st.st_dev &&
        targetSt.st_ino == st.st_ino) {
        // Truncating the target would destroy the source.
        close(in);
        FailWith(EBUSY, ERROR_SHARING_VIOLATION);
        return 1;
    }
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    const mode_t mode = st.st_mode & 07777;
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extraFlags, mode);
    if (out < 0) {
        Fail();
        close(in);
        return 1;
    }
    int result = CopyBytes(in, out);
    if (result == 0) {
        // The times are set after the last byte, since each write would move the modification time
        // again. The fchmod is needed although open was given the mode: open applies the umask to
        // it and ignores it for a file that already exists.
        const struct timespec times[2] = {{0, UTIME_NOW}, st.st_mtim};
        if (fchmod(out, mode) != 0 || futimens(out, times) != 0) {
            result = 1;
        }
    }
    const int savedErrno = errno;
    if (close(out) != 0 && result == 0) {
        result = 1;
    }
    close(in);
    if (result != 0) {
        errno = savedErrno;
        Fail();
    }
    return result;
}

// Folds bytes of the file from the current position into crc: 0 when all
// `remaining` bytes were read.
int ChecksumFrom(FileHandle handle, uint64_t remaining, uint32_t* crc) {
    unsigned char buffer[8192];
    while (remaining > 0) {
        // Takes full blocks and then the rest: 10,000 bytes are read as 8192 and then 1808.
        const uint32_t want = remaining < sizeof buffer ? static_cast<uint32_t>(remaining)
                                                        : static_cast<uint32_t>(sizeof buffer);
        // ReadFile returns fewer bytes than asked only at the end of the file or on an error. Such
        // a short block is not added to crc, and remaining stays above zero, which makes the
        // result 1.
        if (ReadFile(handle, buffer, want) != want) {
            break;
        }
        *crc = Crc32Update(buffer, want, *crc);
        remaining -= want;
    }
    return remaining == 0 ? 0 : 1;
}

// A pattern ending in ".*" also matches names without an extension, so "*.*"
// matches every name and "readme.*" matches "readme".
bool MatchFindPattern(const std::string& pattern, const char* name) {
    if (WildcardMatch(pattern.c_str(), name, WildcardRule::kFileFind)) {
        return true;
    }
    const size_t n = pattern.size();
    // The cut form is tried only after the full pattern failed. For "*.*" n is 3, so substr(0, 1)
    // leaves "*"; for "readme.*" n is 8 and "readme" is left.
    if (n >= 2 && pattern[n - 2] == '.' && pattern[n - 1] == '*') {
        return WildcardMatch(pattern.substr(0, n - 2).c_str(), name, WildcardRule::kFileFind);
    }
    return false;
}

void FillFindData(int dirFd, const char* name, FindData* data) {
    *data = FindData{};
    // strncpy writes no terminator when the name fills all kMaxFindName characters, so the next
    // line sets it. The array must have room for kMaxFindName + 1 characters.
    std::strncpy(data->name, name, kMaxFindName);
    data->name[kMaxFindName] = '\0';
    struct statx st {};
    // Follow links so that a link to a folder is a folder; a dangling link
    // is described by the link itself.
    if (StatxOf(dirFd, name, 0, &st) != 0 && StatxOf(dirFd, name, AT_SYMLINK_NOFOLLOW, &st) != 0) {
        // The entry can vanish between readdir and statx. It is still reported, with its name and
        // the hidden mark but otherwise the values of a fresh FindData.
        if (name[0] == '.') {
            data->attributes |= kAttributeHidden;
        }
        return;
    }
    const FileTimes times = TimesFromStatx(st);
    data->creationTime = times.creation;
    data->lastAccessTime = times.lastAccess;
    data->lastWriteTime = times.lastWrite;
    data->size = st.stx_size;
    if (S_ISDIR(st.stx_mode)) {
        data->attributes |= kAttributeDirectory;
    }
    // A leading dot is what marks a hidden entry here, so "." and ".." count as hidden too.
    if (name[0] == '.') {
        data->attributes |= kAttributeHidden;
    }
    // Only the owner's write bit counts, not whether this process may write. It is the same bit
    // that SetWritable sets and clears.
    if ((st.stx_mode & S_IWUSR) == 0) {
        data->attributes |= kAttributeReadOnly;
    }
}

}  // namespace

// One walk over a folder: the open folder stream, the pattern for the names and the current match.
// The caller holds it from FindFirst until FindNext returns null or FindClose is called; both ends
// go through FreeFind, which closes the stream.
struct FindRecord {
    DIR* dir = nullptr;
    std::string namePattern;
    FindData data;
};

// A folder walk built on FindRecord. ReadDir hands out a pointer to the one entry kept here, so
// each new entry overwrites the one before, and the pointer ends with CloseDir.
struct DirHandle {
    FindRecord* find = nullptr;  // null once the walk is over
    DirEntry entry;
    // FindFirst has already fetched a match when OpenDir returns. While this is true, ReadDir must
    // hand out that match before it moves on, or the first entry would be lost.
    bool firstPending = false;
};

namespace {

// Moves the record to its next match; false at the end.
bool AdvanceFind(FindRecord* record) {
    for (;;) {
        // readdir returns null both at the end and on an error, and changes errno only on an
        // error. Clearing it before each call lets FindFirst tell the two apart.
        errno = 0;
        const struct dirent* entry = readdir(record->dir);
        if (entry == nullptr) {
            return false;
        }
        if (MatchFindPattern(record->namePattern, entry->d_name)) {
            // The name is looked up relative to the open folder, so no path has to be joined, and
            // the walk goes on even if the folder is renamed.
            FillFindData(dirfd(record->dir), entry->d_name, &record->data);
            return true;
        }
    }
}

void FreeFind(FindRecord* record) {
    // The stream is null when FindFirst could not open the folder, and closedir must not be given
    // null.
    if (record->dir != nullptr) {
        closedir(record->dir);
    }
    delete record;
}

}  // namespace

const char* FileModeName(int mode) {
    switch (mode) {
        case kFileRead: return "READ";
        case kFileWrite: return "WRITE";
        case kFileReadWrite: return "READ-WRITE";
        default: return "UNKNOWN";
    }
}

const char* SeekOriginName(int origin) {
    switch (origin) {
        case kSeekBegin: return "BEGINNING";
        case kSeekCurrent: return "CURRENT";
        case kSeekEnd: return "END";
        default: return "UNKNOWN";
    }
}

// ---- Open handles ----------------------------------------------------------

namespace {

int OpenAt(int folder, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        // The mode matters only when flags contain O_CREAT; the umask is taken off it.
        fd = openat(folder, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Enters one folder below `folder` by name, never through a link; creates
// it first when asked and missing. -1 with errno on failure.
int EnterFolder(int folder, const std::string& name, bool create) {
    // O_PATH gives a descriptor that serves only as the starting point for further lookups and
    // needs no read permission on the folder. Together with O_NOFOLLOW, O_DIRECTORY makes a link
    // in this place fail and not be entered.
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = OpenAt(folder, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        // EEXIST is accepted because someone else may have made the entry since the first try. The
        // second open uses the same flags, so it still decides whether the entry is a real folder.
        if (mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
        fd = OpenAt(folder, name.c_str(), flags);
    }
    return fd;
}

// A file OpenFileBeneath created is a regular file; any other is asked.
FileHandle CheckedBeneath(int fd, int mode) {
    struct stat st {};
    if (mode != kFileWrite && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        // Closed before FailWith, so that close can't overwrite the errno the caller is to see.
        close(fd);
        FailWith(EACCES, ERROR_ACCESS_DENIED);
        return kInvalidFileHandle;
    }
    return fd;
}

}  // namespace

// Opens a file below root by a relative path that may neither leave root nor pass through a link.
// The names are checked first, then one openat2 call is tried, then a walk folder by folder. Both
// ways end in CheckedBeneath, and on failure no descriptor stays open.
FileHandle OpenFileBeneath(const char* root, const char* relative, int mode) {
    if (mode != kFileRead && mode != kFileWrite && mode != kFileReadWrite) {
        FailWith(EINVAL, ERROR_INVALID_PARAMETER);
        return kInvalidFileHandle;
    }
    const std::string path = NativePath(relative);
    std::vector<std::string> names;
    // Splits at each slash. For "a/b.txt" the first round takes "a" and sets start to 2; the
    // second finds no more slash, takes "b.txt" and sets start to 8, past the size of 7. An empty
    // path or a trailing slash yields an empty name, so names has at least one element.
    for (size_t start = 0; start <= path.size();) {
        const size_t slash = std::min(path.find('/', start), path.size());
        names.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    for (const std::string& name : names) {
        // An empty name comes from a leading, doubled or trailing slash, so absolute paths are
        // refused here too. ".." would step out of a folder already entered.
        if (name.empty() || name == "." || name == "..") {
            FailWith(EACCES, ERROR_ACCESS_DENIED);
            return kInvalidFileHandle;
        }
    }
    int flags = O_NOFOLLOW | O_CLOEXEC;
    switch (mode) {
        case kFileRead: flags |= O_RDONLY; break;
        // Write mode makes a new file and does not truncate an old one. If the old file has other
        // hard links, their content stays as it was.
        case kFileWrite: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
        default: flags |= O_RDWR | O_CREAT; break;
    }
    // The root itself may be reached through links, as O_NOFOLLOW is left out here; the ban on
    // links starts below it.
    int folder = OpenAt(AT_FDCWD, NativePath(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        // The common case in one call: every folder there, no link on the
        // way or at the name, and for a new file no entry in its place. Any
        // other case (a folder to make, an entry to replace, a kernel
        // without the call) takes the walk below, which also says why.
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        // openat2 rejects a mode other than 0 when the flags don't create a file, unlike openat,
        // which ignores it.
        how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
        if (fd >= 0) {
            close(folder);
            return CheckedBeneath(static_cast<int>(fd), mode);
        }
    }
    // The walk: one folder at a time, never through a link.
    for (size_t i = 0; folder >= 0 && i + 1 < names.size(); ++i) {
        // Missing folders are made only in the modes that can create the file; a read reports them
        // as missing. For "a/b/c.txt" the loop enters "a" and "b" and leaves "c.txt" to the open
        // below. A failed step returns -1, which ends the loop.
        const int next = EnterFolder(folder, names[i], mode != kFileRead);
        // close may change errno, and Fail below has to report why the step failed.
        const int err = errno;
        close(folder);
        errno = err;
        folder = next;
    }
    // Covers a root that did not open as well as a step of the walk that failed.
    if (folder < 0) {
        Fail();
        return kInvalidFileHandle;
    }
    const char* name = names.back().c_str();
    int fd = OpenAt(folder, name, flags, 0666);
    // O_EXCL reports EEXIST for a link as well, even a dangling one. unlinkat removes the link and
    // not its target, and with flags 0 it refuses a folder. ENOENT is accepted because the entry
    // may have been removed by someone else in the meantime.
    if (fd < 0 && errno == EEXIST && mode == kFileWrite) {
        // Created new: a link or any other entry in its place goes first.
        if (unlinkat(folder, name, 0) != 0 && errno != ENOENT) {
            Fail();
            close(folder);
            return kInvalidFileHandle;
        }
        // Tried once more only. If another entry has appeared by now, O_EXCL refuses again and the
        // caller gets that error.
        fd = OpenAt(folder, name, flags, 0666);
    }
    const int err = errno;
    close(folder);
    if (fd < 0) {
        // Uses the saved number, because the close of the folder may have changed errno.
        FailWith(err, SystemErrorFromErrno(err));
        return kInvalidFileHandle;
    }
    return CheckedBeneath(fd, mode);
}

FileHandle OpenFile(const char* path, int mode, int noInherit) {
    (void)noInherit;  // every file is opened close-on-exec
    int flags = O_CLOEXEC;
    switch (mode) {
        case kFileRead: flags |= O_RDONLY; break;
        // Unlike OpenFileBeneath, this empties an existing file in place and follows links. The
        // read-write mode below creates a missing file but keeps the content of one that exists.
        case kFileWrite: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case kFileReadWrite: flags |= O_RDWR | O_CREAT; break;
        default: FailWith(EINVAL, ERROR_INVALID_PARAMETER); return kInvalidFileHandle;
    }
    const std::string native = NativePath(path);
    int fd;
    do {
        fd = open(native.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Fail();
        return kInvalidFileHandle;
    }
    // A folder opens for reading on Linux; it never opens as a file.
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // st starts zeroed, so after a failed fstat it doesn't look like a folder and errno is
        // used; EISDIR is chosen only when fstat really saw one.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        FailWith(err, SystemErrorFromErrno(err));
        return kInvalidFileHandle;
    }
    return fd;
}

// Returns 1 on success and 0 on failure, as FlushFile does. Functions such as SetEndOfFile,
// LockFile and DeleteFile do the reverse and return 0 on success.
int CloseFile(FileHandle handle) {
    if (close(handle) != 0) {
        Fail();
        return 0;
    }
    return 1;
}

uint32_t ReadFile(FileHandle handle, void* buffer, uint32_t count) {
    uint32_t done = 0;
    auto* bytes = static_cast<char*>(buffer);
    // One read may give less than asked, for example 60 of 100 bytes, so the loop asks for the
    // other 40. The end of the file gives a short count without an error; an error gives the bytes
    // read so far and sets the last system error.
    while (done < count) {
        const ssize_t n = read(handle, bytes + done, count - done);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail();
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    return done;
}

int ReadRegularFile(const char* path, uint32_t limit, std::string* bytes, uint64_t* size) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    const int handle = open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (handle < 0) {
        Fail();
        return 1;
    }
    struct stat st {};
    if (fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) {
        // st starts zeroed, so a mode of 0 means that fstat itself failed and errno holds the
        // reason.
        const int error = st.st_mode == 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        close(handle);
        errno = error;
        Fail();
        return 1;
    }
    const uint64_t whole = static_cast<uint64_t>(st.st_size);
    // At most limit bytes are read, while size later reports the full length. With limit 1000 and
    // a file of 5000 bytes, bytes holds 1000 and size gets 5000, so the caller can see that the
    // content was cut.
    bytes->assign(static_cast<size_t>(std::min<uint64_t>(limit, whole)), '\0');
    const uint32_t got = ReadFile(handle, bytes->data(), static_cast<uint32_t>(bytes->size()));
    const int error = errno;
    close(handle);
    // Fails only when nothing came although something was expected. An empty file or a limit of 0
    // is a success with empty bytes, and a read that stops part way returns what it got.
    if (got == 0 && !bytes->empty()) {
        bytes->clear();
        errno = error;
        return 1;
    }
    bytes->resize(got);
    if (size != nullptr) *size = whole;
    return 0;
}

// Returns the number of bytes written; less than size means it stopped early, with the reason in
// errno. It does not touch the last system error, which WriteFile and CopyFileContents set for
// themselves.
size_t WriteAll(int descriptor, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(descriptor, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (n == 0) {
            // A write that takes nothing gives no error number. The 0 replaces any older value,
            // and WriteFile then skips Fail, as there is nothing to translate.
            errno = 0;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

uint32_t WriteFile(FileHandle handle, const void* buffer, uint32_t count) {
    const auto done = static_cast<uint32_t>(WriteAll(handle, buffer, count));
    if (done < count && errno != 0) {
        Fail();
    }
    return done;
}

int64_t Seek(FileHandle handle, int64_t offset, int origin) {
    int whence;
    switch (origin) {
        case kSeekBegin: whence = SEEK_SET; break;
        case kSeekCurrent: whence = SEEK_CUR; break;
        case kSeekEnd: whence = SEEK_END; break;
        default: FailWith(EINVAL, ERROR_INVALID_PARAMETER); return -1;
    }
    // A position past the end is accepted and does not grow the file; only a later write or
    // SetEndOfFile there does.
    const off_t position = lseek(handle, static_cast<off_t>(offset), whence);
    if (position < 0) {
        Fail();
        return -1;
    }
    return position;
}

// Finds the size by moving to the end and back. The position belongs to the open file, so nothing
// else may read, write or seek on this handle or a duplicate of it during the call.
int64_t GetFileSize(FileHandle handle) {
    const int64_t position = Seek(handle, 0, kSeekCurrent);
    const int64_t size = Seek(handle, 0, kSeekEnd);
    if (position >= 0) {
        Seek(handle, position, kSeekBegin);
    }
    return size;
}

int FlushFile(FileHandle handle) {
    if (fsync(handle) != 0) {
        Fail();
        return 0;
    }
    return 1;
}

int SetEndOfFile(FileHandle handle) {
    const int64_t position = Seek(handle, 0, kSeekCurrent);
    if (position < 0) {
        return 1;
    }
    // Works both ways: a position before the end cuts the file, one past the end extends it with
    // zero bytes.
    if (ftruncate(handle, static_cast<off_t>(position)) != 0) {
        Fail();
        return 1;
    }
    return 0;
}

// Returns the size the file has afterwards and not a status, so the caller compares it with the
// size asked for.
int64_t TruncateFile(FileHandle handle, uint64_t size) {
    const int64_t position = Seek(handle, 0, kSeekCurrent);
    if (Seek(handle, static_cast<int64_t>(size), kSeekBegin) == static_cast<int64_t>(size)) {
        SetEndOfFile(handle);
    }
    if (position >= 0) {
        // The old position comes back even if it now lies past the end. After a cut to 100 bytes
        // with the position at 500, the next write lands at 500 and leaves a gap of zeros.
        Seek(handle, position, kSeekBegin);
    }
    return GetFileSize(handle);
}

namespace {

// One open-file-description lock request over [0, length); length 0 covers
// the whole range.
int OfdLock(FileHandle handle, short type, uint64_t length, bool wait) {
    // Zeroing the structure matters: these lock commands require l_pid to be 0. The lock belongs
    // to the open file and not to the process, so closing another handle on the same file does not
    // drop it.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // The kernel takes a signed length; a length beyond it covers the rest.
    lock.l_len = length > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<off_t>(length);
    int result;
    do {
        result = fcntl(handle, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

// Locks the bytes the file has now and reports their number in lockLength. The caller should keep
// that number for UnlockFile, since the size may change while the lock is held. For an empty file
// the length is 0, which to the kernel means everything from the start on, including bytes added
// later.
int LockFile(FileHandle handle, uint64_t* lockLength, int wait) {
    const int64_t size = GetFileSize(handle);
    if (size < 0) {
        return 1;
    }
    if (lockLength != nullptr) {
        *lockLength = static_cast<uint64_t>(size);
    }
    const int accessMode = fcntl(handle, F_GETFL);
    if (accessMode < 0) {
        Fail();
        return 1;
    }
    // A shared lock needs a handle open for reading and an exclusive one a handle open for
    // writing, so the type follows from how the file was opened. Several read-only handles can
    // hold the lock at once.
    const short type = (accessMode & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    if (OfdLock(handle, type, static_cast<uint64_t>(size), wait != 0) != 0) {
        // Both numbers can mean that another holder has a conflicting lock, so they get the
        // Windows number for that case.
        if (errno == EAGAIN || errno == EACCES) {
            SetLastError(ERROR_LOCK_VIOLATION);
        } else {
            Fail();
        }
        return 1;
    }
    return 0;
}

int UnlockFile(FileHandle handle, uint64_t length) {
    if (OfdLock(handle, F_UNLCK, length, false) != 0) {
        Fail();
        return 1;
    }
    return 0;
}

int SetFileTime(FileHandle handle, uint64_t msSince1970) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    // 0 stands for the current time, which TouchFile relies on. The exact start of 1970 can
    // therefore not be set through this function.
    if (msSince1970 == 0) {
        times[1].tv_sec = 0;
        times[1].tv_nsec = UTIME_NOW;
    } else {
        times[1] = TimespecFromMs(msSince1970);
    }
    if (futimens(handle, times) != 0) {
        Fail();
        return 1;
    }
    return 0;
}

int GetFileTimes(FileHandle handle, FileTimes* times) {
    struct statx st {};
    if (times == nullptr || StatxOf(handle, nullptr, 0, &st) != 0) {
        Fail();
        return 1;
    }
    *times = TimesFromStatx(st);
    return 0;
}

// Checksums the whole file from its start, wherever the position was, and then puts the position
// back. An empty file succeeds with a crc of 0.
int ChecksumFile(FileHandle handle, uint32_t* crc) {
    const int64_t position = Seek(handle, 0, kSeekCurrent);
    const int64_t size = Seek(handle, 0, kSeekEnd);
    int result = 1;
    *crc = 0;
    if (size >= 0 && Seek(handle, 0, kSeekBegin) == 0) {
        result = ChecksumFrom(handle, static_cast<uint64_t>(size), crc);
    }
    if (position >= 0) {
        Seek(handle, position, kSeekBegin);
    }
    return result;
}

int ChecksumFileRange(FileHandle handle, uint32_t offset, uint32_t length, uint32_t* crc) {
    const int64_t position = Seek(handle, 0, kSeekCurrent);
    const int64_t size = GetFileSize(handle);
    // The sum is made in 64 bits. Offset 4,000,000,000 plus length 1,000,000,000 gives
    // 5,000,000,000; in 32 bits it would wrap to 705,032,704 and could pass the test. On this
    // return crc is left untouched, and GetFileSize has already restored the position.
    if (size < 0 || static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(size)) {
        return 1;
    }
    int result = 1;
    *crc = 0;
    if (Seek(handle, offset, kSeekBegin) == offset) {
        result = ChecksumFrom(handle, length, crc);
    }
    if (position >= 0) {
        Seek(handle, position, kSeekBegin);
    }
    return result;
}

int SetCloseOnExec(FileHandle handle, int flag) {
    const int flags = fcntl(handle, F_GETFD);
    if (flags < 0) {
        Fail();
        return 1;
    }
    // The flags are read first so that only FD_CLOEXEC changes and other descriptor flags survive.
    const int wanted = flag != 0 ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (fcntl(handle, F_SETFD, wanted) != 0) {
        Fail();
        return 1;
    }
    return 0;
}

// ---- Paths -----------------------------------------------------------------

bool Exists(const char* path) {
    struct stat st {};
    // lstat does not follow links, so a dangling link exists here. IsDirectory follows them, so a
    // link to a folder is a folder there.
    return lstat(NativePath(path).c_str(), &st) == 0;
}

bool IsDirectory(const char* path) {
    struct stat st {};
    return stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int DeleteFile(const char* path) {
    // Removes a link itself and not the file it points to.
    if (unlink(NativePath(path).c_str()) != 0) {
        Fail();
        return 1;
    }
    return 0;
}

int MoveFile(const char* oldPath, const char* newPath) {
    const std::string from = NativePath(oldPath);
    const std::string to = NativePath(newPath);
    // RENAME_NOREPLACE makes the test for an existing target and the rename one step, and the
    // target's presence comes back as EEXIST.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without no-replace renames: test, then rename.
        struct stat st {};
        if (lstat(to.c_str(), &st) == 0) {
            FailWith(EEXIST, ERROR_ALREADY_EXISTS);
            return 1;
        }
        if (rename(from.c_str(), to.c_str()) == 0) {
            return 0;
        }
    }
    // errno comes from whichever rename ran last, so both ways reach the copy below when the
    // target lies on another file system.
    if (errno != EXDEV) {
        Fail();
        return 1;
    }
    // Another file system: files move by copy and delete; folders don't move.
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) {
        Fail();
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        FailWith(EXDEV, ERROR_NOT_SAME_DEVICE);
        return 1;
    }
    // O_EXCL keeps the no-replace rule for the copy as well: the open fails with EEXIST if the
    // target name is taken.
    if (CopyFileContents(from, to, O_EXCL) != 0) {
        const int err = errno;
        if (err != EEXIST) {
            unlink(to.c_str());
        }
        errno = err;
        return 1;
    }
    // If the source can't be removed, the copy is taken back so that the file doesn't end up in
    // both places. Fail runs first, so the last system error tells why the source stayed.
    if (unlink(from.c_str()) != 0) {
        Fail();
        unlink(to.c_str());
        return 1;
    }
    return 0;
}

namespace {
// Atomic because ReplaceFile may load it while another thread swaps it. Only the pointer is kept:
// whoever sets a seam owns it and must keep it alive until no ReplaceFile call can still be using
// it.
std::atomic<ReplaceFileSeam*> g_replaceFileSeam{nullptr};
}  // namespace

// Returns the seam that was set before, so that a caller can put it back.
ReplaceFileSeam* SetReplaceFileSeam(ReplaceFileSeam* seam) { return g_replaceFileSeam.exchange(seam); }

// Unlike MoveFile this replaces an existing target. rename does it in one step, so others see
// either the old file or the new one. There is no fallback to copying: paths on different file
// systems fail.
int ReplaceFile(const char* oldPath, const char* newPath) {
    const std::string from = NativePath(oldPath);
    const std::string to = NativePath(newPath);
    if (ReplaceFileSeam* seam = g_replaceFileSeam.load(); seam != nullptr) {
        // A result other than 0 is taken as an errno value and fails the call before anything is
        // renamed.
        if (const int err = seam->BeforeReplace(from.c_str(), to.c_str()); err != 0) {
            errno = err;
            Fail();
            return 1;
        }
    }
    if (rename(from.c_str(), to.c_str()) != 0) {
        Fail();
        return 1;
    }
    return 0;
}

int CopyFile(const char* source, const char* target) {
    // An existing target is emptied and refilled in place, so it keeps its inode and its other
    // hard links show the new content too.
    return CopyFileContents(NativePath(source), NativePath(target), O_TRUNC);
}

int SetWritable(const char* path, int flag) {
    const std::string native = NativePath(path);
    struct stat st {};
    if (stat(native.c_str(), &st) != 0) {
        Fail();
        return 1;
    }
    mode_t mode = st.st_mode & 07777;
    // Setting gives write permission to the owner only, while clearing takes it from all three
    // classes. A file with 0666 becomes 0444 and then 0644, so clearing and setting does not
    // always restore the old mode.
    mode = flag != 0 ? (mode | S_IWUSR) : (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH));
    if (chmod(native.c_str(), mode) != 0) {
        Fail();
        return 1;
    }
    return 0;
}

int SetExecutable(const char* path) {
    const std::string native = NativePath(path);
    struct stat st {};
    if (stat(native.c_str(), &st) != 0) {
        Fail();
        return 1;
    }
    const mode_t mode = st.st_mode & 07777;
    // Read bits are 4, 040 and 0400; the execute bit of each class sits two places lower.
    const mode_t executable = mode | ((mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
    // Whoever may read may then execute: 0644 has the read bits 0444, shifted to 0111, which gives
    // 0755, and 0640 gives 0750. When nothing would change chmod is skipped, so a file of another
    // owner that is already executable does not fail.
    if (executable != mode && chmod(native.c_str(), executable) != 0) {
        Fail();
        return 1;
    }
    return 0;
}

int MakeDirectory(const char* path) {
    // Makes the last level only. A missing parent or an existing folder is a failure here, while
    // MakeDirectories accepts both.
    if (mkdir(NativePath(path).c_str(), 0777) != 0) {
        Fail();
        return 1;
    }
    return 0;
}

int RemoveDirectory(const char* path) {
    // rmdir removes only an empty folder.
    if (rmdir(NativePath(path).c_str()) != 0) {
        Fail();
        return 1;
    }
    return 0;
}

int MakeDirectories(const char* path, int lastIsFile) {
    std::string copy = NativePath(path);
    const size_t length = copy.size();
    // The deepest folder is there most of the time (a file beside others):
    // one stat then, instead of one per level.
    const size_t deepest = lastIsFile != 0 ? copy.rfind('/') : length;
    // npos means a bare file name without a folder; the loop below then finds no separator and
    // returns 0. Position 0 means that the parent is the root folder, for which the substring
    // would be empty.
    if (deepest != std::string::npos && deepest != 0) {
        struct stat st {};
        if (stat(copy.substr(0, deepest).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    }
    // Makes each prefix that ends before a slash, from the top down, as a folder needs its parent
    // first. "a/b/c.txt" gives "a" at i = 1 and "a/b" at i = 3; the full string at i = 9 is used
    // only when lastIsFile is 0.
    for (size_t i = 0; i <= length; ++i) {
        const bool atSeparator = i < length && copy[i] == '/';
        const bool atEnd = i == length && lastIsFile == 0;
        if (!atSeparator && !atEnd) {
            continue;
        }
        const std::string part = copy.substr(0, i);
        // A leading slash gives an empty prefix at i = 0, which names nothing to make.
        if (part.empty()) {
            continue;
        }
        struct stat st {};
        if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (mkdir(part.c_str(), 0777) != 0) {
                const int error = errno;
                // Another thread or process may have made the folder since the check.
                if (error == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
                // The stat in the test above may have changed errno, so the number from mkdir is
                // put back before Fail translates it.
                errno = error;
                Fail();
                return 1;
            }
        }
    }
    return 0;
}

// Replaces the final XXXXXX with a name that was free at the time of the check. It doesn't create
// the file, so the caller should create it in a way that refuses an existing entry. The size of at
// least 7 is the six letters plus the terminator.
int MakeTempName(char* nameTemplate, size_t size) {
    if (nameTemplate == nullptr || size < 7) {
        FailWith(EINVAL, ERROR_INVALID_PARAMETER);
        return 1;
    }
    const size_t length = strnlen(nameTemplate, size);
    // strnlen returns size when the buffer has no terminator, so the first test stops such a
    // buffer before strcmp reads it. The second keeps the subtraction of 6 from going below the
    // start.
    if (length >= size || length < 6 || std::strcmp(nameTemplate + length - 6, "XXXXXX") != 0) {
        FailWith(EINVAL, ERROR_INVALID_PARAMETER);
        return 1;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char* x = nameTemplate + length - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            Fail();
            return 1;
        }
        for (int i = 0; i < 6; ++i) {
            // sizeof kLetters counts the terminator, so the divisor is 62 and not 63. A random
            // byte of 200 gives 200 % 62 = 14, the letter 'o'.
            x[i] = kLetters[random[i] % (sizeof kLetters - 1)];
        }
        struct stat st {};
        // Only ENOENT counts as free; any other outcome leads to another try. A missing folder
        // also answers ENOENT, so success does not prove that the folder exists.
        if (lstat(NativePath(nameTemplate).c_str(), &st) != 0 && errno == ENOENT) {
            return 0;
        }
    }
    // After 100 taken names the template gets its X's back, so the caller can use it again.
    std::memcpy(x, "XXXXXX", 6);
    FailWith(EEXIST, ERROR_ALREADY_EXISTS);
    return 1;
}

int TouchFile(const char* path) {
    // This mode creates a missing file and leaves the content of an existing one alone; write mode
    // would empty it.
    const FileHandle handle = OpenFile(path, kFileReadWrite, 1);
    if (handle == kInvalidFileHandle) {
        return 1;
    }
    const int result = SetFileTime(handle, 0);
    CloseFile(handle);
    return result;
}

int GetFileTimesByPath(const char* path, FileTimes* times) {
    // The file must be readable by this process, and a folder fails because OpenFile refuses
    // folders.
    const FileHandle handle = OpenFile(path, kFileRead, 1);
    if (handle == kInvalidFileHandle) {
        return 1;
    }
    const int result = GetFileTimes(handle, times);
    CloseFile(handle);
    return result;
}

uint64_t GetDiskFreeSpace(const char* path) {
    struct statvfs st {};
    if (statvfs(NativePath(path).c_str(), &st) != 0) {
        Fail();
        return 0;
    }
    // f_bavail counts the blocks that ordinary users may still fill, in units of f_frsize: 1000
    // blocks of 4096 bytes are 4,096,000 bytes. A result of 0 can mean a full disk or a failure.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

uint64_t GetProgramDiskFreeSpace() {
    // The program's path does not change while it runs: read it once (a
    // download asks for every file).
    static const std::string program = [] {
        char path[4096];
        // readlink writes no terminator, so the string is built from the returned length. A
        // failure leaves an empty string, which is kept for the rest of the run and makes each
        // call fail below.
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    }();
    if (program.empty()) {
        FailWith(ENOENT, ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return GetDiskFreeSpace(program.c_str());
}

// ---- Finding entries -------------------------------------------------------

FindRecord* FindFirst(const char* pattern) {
    if (pattern == nullptr) {
        FailWith(EINVAL, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string native = NativePath(pattern);
    const size_t slash = native.rfind('/');
    std::string folder;
    std::string namePattern;
    if (slash == std::string::npos) {
        folder = ".";
        namePattern = native;
    } else {
        folder = slash == 0 ? std::string("/") : native.substr(0, slash);
        namePattern = native.substr(slash + 1);
    }
    // A pattern that ends in a slash names no entry.
    if (namePattern.empty()) {
        FailWith(ENOENT, ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto* record = new (std::nothrow) FindRecord;
    if (record == nullptr) {
        FailWith(ENOMEM, ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    record->dir = opendir(folder.c_str());
    if (record->dir == nullptr) {
        const int err = errno;
        FreeFind(record);
        // A missing folder is reported as a path not found, so the caller can tell it from a
        // folder without a match, which gives file not found below.
        FailWith(err, err == ENOENT ? ERROR_PATH_NOT_FOUND : SystemErrorFromErrno(err));
        return nullptr;
    }
    record->namePattern = namePattern;
    if (!AdvanceFind(record)) {
        // 0 means that the folder ended without a match, anything else that reading it failed. It
        // is saved because FreeFind closes the stream and may change errno.
        const int err = errno;
        FreeFind(record);
        FailWith(err != 0 ? err : ENOENT, err != 0 ? SystemErrorFromErrno(err) : ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return record;
}

FindRecord* FindNext(FindRecord* record) {
    if (record == nullptr) {
        return nullptr;
    }
    if (!AdvanceFind(record)) {
        // At the end the record is freed here, so the caller must neither use the old pointer
        // again nor pass it to FindClose. An error while reading the folder ends the walk in the
        // same way.
        FreeFind(record);
        return nullptr;
    }
    return record;
}

// Needed only for a walk given up before its end; null, as left by FindNext, is accepted.
void FindClose(FindRecord* record) {
    if (record != nullptr) {
        FreeFind(record);
    }
}

// The pointer leads into the record: the next FindNext overwrites or frees what it points to.
const FindData* FindGetData(const FindRecord* record) { return &record->data; }

void FindGetName(const FindRecord* record, char* buffer, size_t length) {
    std::strncpy(buffer, record->data.name, length);
}

uint64_t FindGetWriteTime(const FindRecord* record) { return record->data.lastWriteTime; }

int FindIsReadOnly(const FindRecord* record) {
    return (record->data.attributes & kAttributeReadOnly) != 0 ? 1 : 0;
}

int FindIsHidden(const FindRecord* record) {
    return (record->data.attributes & kAttributeHidden) != 0 ? 1 : 0;
}

int FindIsDirectory(const FindRecord* record) {
    return (record->data.attributes & kAttributeDirectory) != 0 ? 1 : 0;
}

DirHandle* OpenDir(const char* path) {
    std::string pattern(path != nullptr ? path : "");
    if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\' && pattern.back() != ':') {
        pattern += '/';
    }
    pattern += '*';
    auto* handle = new (std::nothrow) DirHandle;
    if (handle == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    handle->find = FindFirst(pattern.c_str());
    if (handle->find == nullptr) {
        delete handle;
        // errno is ENOENT whatever the reason was; the last system error set by FindFirst still
        // holds the more exact one.
        errno = ENOENT;
        return nullptr;
    }
    // Copies as many bytes as the entry's name has room for, so the name in FindData must be at
    // least as large.
    std::memcpy(handle->entry.name, handle->find->data.name, sizeof handle->entry.name);
    handle->entry.findData = handle->find->data;
    handle->firstPending = true;
    return handle;
}

DirEntry* ReadDir(DirHandle* handle) {
    if (handle == nullptr || handle->find == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    if (handle->firstPending) {
        handle->firstPending = false;
        return &handle->entry;
    }
    // FindNext frees the record at the end, and storing its null result keeps CloseDir from
    // freeing it a second time. The call that meets the end sets ENOENT; later calls stop at the
    // check above with EBADF.
    handle->find = FindNext(handle->find);
    if (handle->find == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    std::memcpy(handle->entry.name, handle->find->data.name, sizeof handle->entry.name);
    handle->entry.findData = handle->find->data;
    return &handle->entry;
}

int CloseDir(DirHandle* handle) {
    if (handle == nullptr) {
        errno = EBADF;
        return -1;
    }
    // The record is already null if the walk reached its end, which FindClose accepts.
    FindClose(handle->find);
    delete handle;
    return 0;
}

int DeleteOldFiles(const char* folder, const char* pattern, uint64_t limitMs) {
    if (folder == nullptr || pattern == nullptr) {
        return 0;
    }
    std::string match(pattern);
    const size_t folderLength = std::strlen(folder);
    // The pattern may repeat the folder: with folder "logs", "logs/trace*" loses the folder and
    // the slash and becomes "trace*". The texts are compared as given, before any '\\' is turned
    // into '/'.
    if (match.size() > folderLength && match.compare(0, folderLength, folder) == 0) {
        match.erase(0, folderLength);
        if (!match.empty() && (match[0] == '/' || match[0] == '\\')) {
            match.erase(0, 1);
        }
    }
    // Only a star at the very end is a wildcard; elsewhere it is an ordinary character. A lone "*"
    // leaves an empty prefix, which fits every name.
    const bool byPrefix = !match.empty() && match.back() == '*';
    if (byPrefix) {
        match.pop_back();
    }

    // Entries are deleted relative to the open folder, so no path is ever
    // built (and none can be cut short into the name of another file).
    DIR* dir = opendir(NativePath(folder).c_str());
    // A folder that can't be opened gives 0, the same as a folder with nothing to delete.
    if (dir == nullptr) {
        return 0;
    }
    int deleted = 0;
    while (const struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        const bool matches = byPrefix ? std::strncmp(name, match.c_str(), match.size()) == 0
                                      : std::strcmp(name, match.c_str()) == 0;
        if (!matches) {
            continue;
        }
        struct statx st {};
        // Links are not followed, so a link is judged by its own time and only the link is
        // removed. Folders are left alone.
        if (StatxOf(dirfd(dir), name, AT_SYMLINK_NOFOLLOW, &st) != 0 || S_ISDIR(st.stx_mode)) {
            continue;
        }
        // A file whose time equals limitMs is deleted too. One that can't be removed is left out
        // of the count, and the loop goes on.
        if (MsFromTimestamp(st.stx_mtime) <= limitMs && unlinkat(dirfd(dir), name, 0) == 0) {
            ++deleted;
        }
        // Without a wildcard at most one entry can have the name, so the search ends here whether
        // or not it was deleted.
        if (!byPrefix) {
            break;
        }
    }
    closedir(dir);
    return deleted;
}

}  // namespace QV_OS
