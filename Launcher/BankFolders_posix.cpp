// The bank folders on Linux: each folder entered by name below the one
// before it with O_NOFOLLOW, each file of the lead copy made new in its
// folder and renamed there, so no link on the way is ever followed.

#include "Launcher/BankFolders.h"

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/QVCommon/libKal/QVTempFile.h"
#include "Platform/QVCommon/libLog/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace patch_client {

namespace {

constexpr char kFolderCategory[] = "CORE_PATCH_CLNT";
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Bytes read and written at a time while a file is copied.
constexpr size_t kCopyBlock = 1 << 17;

// Keeps errno as the last system error; -1.
int FailFromErrno() {
    QV_OS::SetLastErrorFromErrno(errno);
    return -1;
}

std::string WithForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Enters the folder `name` below the folder open as `parent`, never through
// a link: a missing folder is made; a link is removed (the link itself)
// and a folder made in its place. `path` names it in the warning. The
// folder's handle, or -1 with the last system error.
int EnterBankFolder(int parent, const std::string& name, const std::string& path) {
    struct stat entry {};
    if (fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return FailFromErrno();
        if (mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return FailFromErrno();
    } else if (S_ISLNK(entry.st_mode)) {
        QV_LOG(LL_Warning, kFolderCategory, "PatchClient::CopyDirectory", "Replacing the link %s with a folder",
               path.c_str());
        if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return FailFromErrno();
        if (mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return FailFromErrno();
    }
    // Whatever stands at the name now is entered only when it is a real
    // folder: a link made there meanwhile fails here.
    const int folder = openat(parent, name.c_str(), kFolderFlags);
    return folder >= 0 ? folder : FailFromErrno();
}

// Copies every byte of `from` into `to`; false with errno set.
bool CopyAllBytes(int from, int to) {
    std::vector<char> block(kCopyBlock);
    for (;;) {
        const ssize_t got = read(from, block.data(), block.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (QV_OS::WriteAll(to, block.data(), static_cast<size_t>(got)) != static_cast<size_t>(got)) {
            if (errno == 0) errno = EIO;
            return false;
        }
    }
}

}  // namespace

BankFolder::~BankFolder() { Close(); }

void BankFolder::Close() {
    if (m_handle >= 0) close(m_handle);
    m_handle = -1;
}

bool BankFolder::Open(const std::string& gameFolder, const std::string& folder) {
    Close();
    std::string root = WithForwardSlashes(gameFolder);
    m_path = WithForwardSlashes(folder);
    if (m_path.empty() || m_path.back() != '/') m_path += '/';
    if (!root.empty() && root.back() != '/') root += '/';
    if (root.empty() || m_path.compare(0, root.size(), root) != 0) {
        QV_OS::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    std::vector<std::string> names;
    for (size_t start = root.size(); start < m_path.size();) {
        const size_t slash = m_path.find('/', start);
        if (slash > start) names.push_back(m_path.substr(start, slash - start));
        start = slash + 1;
    }
    if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return n == "." || n == ".."; })) {
        QV_OS::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // The game folder is the running launcher's own, found from its
    // program's resolved path: it is opened as it is.
    int handle = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) {
        FailFromErrno();
        return false;
    }
    std::string path = root;
    for (const std::string& name : names) {
        path += name + "/";
        const int next = EnterBankFolder(handle, name, path);
        close(handle);
        if (next < 0) return false;
        handle = next;
    }
    m_handle = handle;
    return true;
}

bool BankFolder::Open(const BankFolder& parent, const std::string& name) {
    Close();
    m_path = parent.Path() + name + "/";
    const bool oneName = !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
    if (!parent.IsOpen() || !oneName) {
        QV_OS::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    m_handle = EnterBankFolder(parent.m_handle, name, m_path);
    return m_handle >= 0;
}

bool BankFolder::FileWriteTime(const std::string& name, uint64_t* writeTime) const {
    struct stat entry {};
    if (!IsOpen() || fstatat(m_handle, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st_mode)) {
        return false;
    }
    // Milliseconds as the OS layer gives file times.
    *writeTime = static_cast<uint64_t>(entry.st_mtim.tv_sec * 1000 + entry.st_mtim.tv_nsec / 1000000);
    return true;
}

bool IsLinkEntry(const std::string& path) {
    struct stat entry {};
    std::string native = WithForwardSlashes(path);
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    return lstat(native.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
}

int CopyFileIntoFolder(const char* source, const BankFolder& folder, const char* name) {
    if (!folder.IsOpen()) {
        QV_OS::SetLastError(ERROR_INVALID_HANDLE);
        return 1;
    }
    // The source is the running bank's own file, read as it is.
    const int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        FailFromErrno();
        return 1;
    }
    struct stat sourceEntry {};
    const bool statted = fstat(in, &sourceEntry) == 0;
    if (!statted || !S_ISREG(sourceEntry.st_mode)) {
        if (statted) QV_OS::SetLastError(ERROR_ACCESS_DENIED);
        else FailFromErrno();
        close(in);
        return 1;
    }
    // Made in the folder reached, locked ahead of every sweep, as every
    // temporary of QVTempFile is.
    std::vector<char> temporary(std::strlen(name) + sizeof(QV_OS::kTemporaryMark) + 8);
    const int out = QV_OS::CreateTemporaryIn(folder.Handle(), name, temporary.data(), temporary.size());
    if (out < 0) {
        close(in);
        return 1;
    }
    // The copy keeps the source's permission bits and write time, so the
    // next lead copy finds the target not older and copies nothing.
    const struct timespec times[2] = {{0, UTIME_NOW}, sourceEntry.st_mtim};
    const bool copied = CopyAllBytes(in, out) && fchmod(out, sourceEntry.st_mode & 07777) == 0 &&
                        futimens(out, times) == 0 &&
                        renameat(folder.Handle(), temporary.data(), folder.Handle(), name) == 0;
    const int error = errno;
    if (!copied) unlinkat(folder.Handle(), temporary.data(), 0);
    // Closed last: the lock tells a later start that the temporary is alive.
    close(out);
    close(in);
    if (!copied) {
        errno = error;
        FailFromErrno();
        return 1;
    }
    return 0;
}

}  // namespace patch_client
