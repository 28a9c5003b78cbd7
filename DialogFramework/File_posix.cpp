/*
 * Carries out CFile's operations on a Linux descriptor held in m_hFile, where a negative value
 * means closed. Open translates the flags, opens the file and then derives the stored path, name
 * and title from the full path; reading, writing, seeking and locking fail until it has succeeded.
 * The kernel keeps position, length and locks, so no copy here can go stale. Failures reach the
 * caller only as FALSE, 0 or an all-ones position.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "Core/Common/Utility/Encoding.h"
#include "DialogFramework/File.h"
#include "DialogFramework/File_posix.h"

namespace Casement {

PosixOpenFlags TranslateOpenFlags(UINT openFlags) {
    PosixOpenFlags result;
    int flags = O_CLOEXEC;
    switch (openFlags & 0x3) {
        case CFile::OpenRead: flags |= O_RDONLY; break;
        case CFile::OpenWrite: flags |= O_WRONLY; break;
        case CFile::OpenReadWrite: flags |= O_RDWR; break;
        default: flags |= O_PATH; break;
    }
    if (openFlags & CFile::OpenCreate) {
        // A descriptor without access can neither create nor empty a file.
        if (flags & O_PATH) result.refused = true;
        flags |= O_CREAT;
        if (!(openFlags & CFile::OpenNoTruncate)) flags |= O_TRUNC;
    }
    if (openFlags & CFile::OpenWriteThrough) flags |= O_DSYNC;
    // At most one hint survives: with several bits set, random access wins over sequential scan,
    // and that over no buffering.
    if (openFlags & CFile::OpenRandomAccess) {
        result.advice = POSIX_FADV_RANDOM;
    } else if (openFlags & CFile::OpenSequentialScan) {
        result.advice = POSIX_FADV_SEQUENTIAL;
    } else if (openFlags & CFile::OpenNoBuffering) {
        result.advice = POSIX_FADV_NOREUSE;
    }
    result.flags = flags;
    return result;
}

// Works on the text alone, so the file need not exist and symbolic links are not followed. For
// example, "/a/./b\..\c/" is split into a, b and c, ".." drops b again, and the result is "/a/c/".
std::wstring FullPathName(const std::wstring& path) {
    std::wstring text = path;
    std::replace(text.begin(), text.end(), L'\\', L'/');
    if (text.empty() || text[0] != L'/') {
        std::vector<char> folder(PATH_MAX);
        std::wstring base = getcwd(folder.data(), folder.size()) ? ToWide(folder.data()) : std::wstring(L"/");
        text = base + L"/" + text;
    }
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L'/', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring part = text.substr(start, end - start);
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::wstring full;
    for (const std::wstring& part : parts) full += L"/" + part;
    // Joining the parts loses a trailing slash, so it is put back here; Open then finds an empty
    // file name after the last slash. An empty result stands for the root.
    if (full.empty() || text.back() == L'/') full += L"/";
    return full;
}

CFile::~CFile() {
    if (m_hFile >= 0) ::close(m_hFile);
}

BOOL CFile::Close() {
    if (m_hFile < 0) return TRUE;
    int rc = ::close(m_hFile);
    // Linux frees the descriptor even when close reports an error. Keeping the number could make a
    // later close hit an unrelated file that has since been given it.
    m_hFile = -1;
    return rc == 0 ? TRUE : FALSE;
}

BOOL CFile::Flush() {
    if (m_hFile < 0) return FALSE;
    return ::fsync(m_hFile) == 0 ? TRUE : FALSE;
}

ULONGLONG CFile::GetLength() {
    // fstat answers for descriptors without access too, and leaves the
    // position alone.
    struct stat info;
    if (m_hFile < 0 || ::fstat(m_hFile, &info) != 0) return 0;
    return static_cast<ULONGLONG>(info.st_size);
}

// A move by 0 from the current place reports the position without changing it. The qualified call
// runs this class's Seek even if a derived class has its own.
ULONGLONG CFile::GetPosition() { return CFile::Seek(0, FILE_CURRENT); }

namespace {

// A zero length would mean "to the end of the file" to fcntl, so it is refused. The subtraction
// cannot overflow because position is checked first: at INT64_MAX - 10 a count of 10 passes and 11
// does not.
bool LockableRange(ULONGLONG position, ULONGLONG count) {
    return count != 0 && position <= INT64_MAX && count <= INT64_MAX - position;
}

// These locks belong to the open file description, not the process, so two separate opens conflict
// even within one program. The call does not wait: a conflicting lock makes it fail at once.
// Zeroing the structure matters, as this kind of lock requires l_pid to be 0.
bool SetLock(int fd, short type, ULONGLONG position, ULONGLONG count) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(position);
    lock.l_len = static_cast<off_t>(count);
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

BOOL CFile::LockRange(ULONGLONG position, ULONGLONG count) {
    if (m_hFile < 0 || !LockableRange(position, count)) return FALSE;
    if (SetLock(m_hFile, F_WRLCK, position, count)) return TRUE;
    // A descriptor opened for reading only can hold a read lock, which still
    // keeps every writer's lock out.
    if (errno == EBADF && SetLock(m_hFile, F_RDLCK, position, count)) return TRUE;
    return FALSE;
}

BOOL CFile::UnlockRange(ULONGLONG position, ULONGLONG count) {
    if (m_hFile < 0 || !LockableRange(position, count)) return FALSE;
    return SetLock(m_hFile, F_UNLCK, position, count) ? TRUE : FALSE;
}

BOOL CFile::Open(LPCWSTR path, UINT openFlags) {
    // The descriptor's own close: a memory file's Close leaves it open.
    if (m_hFile >= 0) CFile::Close();
    m_fileName = CString();
    m_filePath = CString();
    m_fileTitle = CString();
    if (!path) return FALSE;
    PosixOpenFlags how = TranslateOpenFlags(openFlags);
    if (how.refused) return FALSE;
    std::wstring wide(path);
    std::replace(wide.begin(), wide.end(), L'\\', L'/');
    std::string name = ToNarrow(wide);
    int fd;
    // A signal can interrupt open before it finishes, which is no reason to fail.
    do {
        fd = ::open(name.c_str(), how.flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return FALSE;
    // Offset and length 0 cover the whole file. The result is ignored because the advice affects
    // only caching, not what can be read or written.
    if (how.advice != 0) ::posix_fadvise(fd, 0, 0, how.advice);
    m_hFile = fd;

    std::wstring full = FullPathName(path);
    size_t slash = full.rfind(L'/');
    std::wstring fileName = full.substr(slash + 1);
    // The last dot ends the title: "/tmp/a.tar.gz" gives the name "a.tar.gz" and the title
    // "a.tar".
    size_t dot = fileName.rfind(L'.');
    m_filePath = CString(full);
    m_fileName = CString(fileName);
    if (dot != std::wstring::npos) m_fileTitle = CString(fileName.substr(0, dot));
    return TRUE;
}

// Loops because one read may deliver less than was asked for. A result below count means the end
// of the file or an error, and the bytes already read still count.
UINT CFile::Read(void* buffer, UINT count) {
    if (m_hFile < 0 || (!buffer && count)) return 0;
    auto* bytes = static_cast<char*>(buffer);
    UINT done = 0;
    while (done < count) {
        ssize_t n = ::read(m_hFile, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<UINT>(n);
    }
    return done;
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT method) {
    static constexpr ULONGLONG kFailed = ~0ULL;
    if (m_hFile < 0) return kFailed;
    int whence;
    switch (method) {
        case FILE_BEGIN: whence = SEEK_SET; break;
        case FILE_CURRENT: whence = SEEK_CUR; break;
        case FILE_END: whence = SEEK_END; break;
        default: return kFailed;
    }
    off_t position = ::lseek(m_hFile, static_cast<off_t>(offset), whence);
    return position < 0 ? kFailed : static_cast<ULONGLONG>(position);
}

// Seeks before resizing, so the position ends up at the new length. Growing the file fills the
// added part with zeros.
BOOL CFile::SetLength(ULONGLONG length) {
    if (m_hFile < 0 || length > INT64_MAX) return FALSE;
    if (CFile::Seek(static_cast<LONGLONG>(length), FILE_BEGIN) != length) return FALSE;
    return ::ftruncate(m_hFile, static_cast<off_t>(length)) == 0 ? TRUE : FALSE;
}

// Succeeds only when every byte was accepted. After FALSE, part of the buffer may already be in
// the file and the position moved accordingly.
BOOL CFile::Write(const void* buffer, UINT count) {
    if (m_hFile < 0 || (!buffer && count)) return FALSE;
    const auto* bytes = static_cast<const char*>(buffer);
    UINT done = 0;
    while (done < count) {
        ssize_t n = ::write(m_hFile, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return FALSE;
        done += static_cast<UINT>(n);
    }
    return TRUE;
}

}  // namespace Casement
