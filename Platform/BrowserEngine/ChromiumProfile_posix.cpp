// Profile folders on Linux: made with mkdtemp, held by an open-file-
// description lock, removed through descriptors (unlinkat on the folder
// open above each entry), so that no link is ever followed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Platform/BrowserEngine/ChromiumProfile.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace qvbrowser {
namespace {

constexpr char kCategory[] = "BrowserEngine";
constexpr char kPrefix[] = "qv-chromium-";
constexpr size_t kRandomPart = 6;  // mkdtemp's XXXXXX

// Chromium makes its single-instance socket in a folder of the profile's
// own temporary folder (Environment), at this path below the base. A
// socket's path holds at most sizeof(sun_path) - 1 bytes, and Chromium does
// not start at all when its path is longer.
constexpr char kChromiumSocketTail[] = "/qv-chromium-XXXXXX/tmp/.org.chromium.Chromium.XXXXXX/SingletonSocket";

// An engine between making its folder and locking it takes two calls; a
// folder without the lock file that is older than this is not one of those.
constexpr time_t kUnlockedGrace = 60;

// Deeper folders are not removed (Chromium's go a few levels down): a
// bound on the descriptors and the stack the removal takes.
constexpr int kMaxDepth = 64;

// Attempts at a profile that a sweep took meanwhile.
constexpr int kMakeAttempts = 8;

// Whether Chromium's socket fits below `base`.
bool FitsChromiumSocket(const std::string& base) {
    return base.size() + sizeof kChromiumSocketTail <= sizeof(sockaddr_un::sun_path);
}

// The call a test puts between the making of a lock file and its locking.
std::function<void(const std::string&)>& BeforeLock() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

bool IsProfileName(const char* name) {
    const size_t prefix = sizeof kPrefix - 1;
    if (std::strncmp(name, kPrefix, prefix) != 0 || std::strlen(name) != prefix + kRandomPart) return false;
    for (const char* c = name + prefix; *c != '\0'; ++c) {
        const bool alphanumeric = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        if (!alphanumeric) return false;
    }
    return true;
}

// A write lock over the whole file, held by the open file description; true
// when taken (false at once when another description holds one).
bool LockWhole(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether the lock file in `folder` is the file open as `lock`.
bool IsLockFileOf(const std::string& folder, int lock) {
    struct stat held {};
    struct stat there {};
    return ::fstat(lock, &held) == 0 && ::lstat((folder + "/" + kProfileLockName).c_str(), &there) == 0 &&
           held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// Makes the 0700 folder `path`, or finds it made; why not as a clause
// otherwise ("can't be made: ...", "is not a folder"), empty when it is there.
std::string MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    const int error = errno;
    struct stat info {};
    if (error != EEXIST) return std::string("can't be made: ") + std::strerror(error);
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? std::string() : "is not a folder";
}

bool RemoveEntry(int parent, const char* name, int depth);

// Removes everything in the folder open as `folder` (the descriptor is
// taken); true when all of it went.
bool RemoveContents(int folder, int depth) {
    DIR* dir = ::fdopendir(folder);
    if (dir == nullptr) {
        ::close(folder);
        return false;
    }
    bool all = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (!RemoveEntry(::dirfd(dir), entry->d_name, depth)) all = false;
    }
    ::closedir(dir);
    return all;
}

// Removes `name` below the folder open as `parent`: a file or a link goes
// itself (a link is never followed), a folder with everything in it.
bool RemoveEntry(int parent, const char* name, int depth) {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR || depth >= kMaxDepth) return false;
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return false;
    RemoveContents(folder, depth + 1);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Whether a live process names `path` on its command line.
bool NamedByAProcess(const std::string& path) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool named = false;
    while (const dirent* entry = ::readdir(proc)) {
        const char* pid = entry->d_name;
        if (pid[0] < '0' || pid[0] > '9') continue;
        const int fd = ::open((std::string("/proc/") + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string commandLine;
        char chunk[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, chunk, sizeof chunk)) > 0) commandLine.append(chunk, static_cast<size_t>(got));
        ::close(fd);
        if (commandLine.find(path) != std::string::npos) {
            named = true;
            break;
        }
    }
    ::closedir(proc);
    return named;
}

// The lock file of the profile open as `profile`, open for writing; for a
// profile without one, a new one this call made, when the profile may be
// taken at all (see the header). -1 otherwise.
int OpenLockFile(int profile, const struct stat& folder, const std::string& path) {
    const int lock = ::openat(profile, kProfileLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (lock >= 0 || errno != ENOENT) return lock;
    if (std::time(nullptr) - folder.st_mtime < kUnlockedGrace || NamedByAProcess(path)) return -1;
    return ::openat(profile, kProfileLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Removes the profile `name` below the folder open as `base` when no live
// process holds it; true when removed.
bool RemoveWhenDead(int base, const std::string& basePath, const char* name) {
    struct stat before {};
    if (::fstatat(base, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(before.st_mode) ||
        before.st_uid != ::geteuid()) {
        return false;
    }
    const int profile = ::openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (profile < 0) return false;
    bool removed = false;
    const int lock = OpenLockFile(profile, before, basePath + "/" + name);
    if (lock >= 0 && LockWhole(lock)) {
        // The entry must still be the folder whose lock was taken; the lock
        // is kept until the folder is gone.
        struct stat now {};
        if (::fstatat(base, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == before.st_ino &&
            now.st_dev == before.st_dev) {
            removed = RemoveContents(::dup(profile), 1) && ::unlinkat(base, name, AT_REMOVEDIR) == 0;
            if (!removed) {
                QV_LOG(LL_Warning, kCategory, "RemoveDeadProfiles",
                       "The profile folder %s/%s of an ended engine stays: %s.", basePath.c_str(), name,
                       std::strerror(errno));
            }
        }
    }
    if (lock >= 0) ::close(lock);
    ::close(profile);
    return removed;
}

}  // namespace

std::vector<std::string> ProfileBases() {
    std::vector<std::string> bases;
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
        std::string base = tmp;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        if (FitsChromiumSocket(base) && base != "/tmp") bases.push_back(base);
    }
    bases.push_back("/tmp");
    return bases;
}

bool ChromiumProfile::Make() {
    Remove();
    const std::string base = ProfileBases().front();
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/' && !FitsChromiumSocket(tmp)) {
        QV_LOG(LL_Warning, kCategory, "ChromiumEngine::Start",
               "TMPDIR (%s) is too long for Chromium's socket paths; its profile goes to /tmp.", tmp);
    }
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
        std::string path = base + "/" + kPrefix + "XXXXXX";
        if (::mkdtemp(path.data()) == nullptr) {  // 0700
            QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start", "No profile folder could be made in %s: %s.",
                   base.c_str(), std::strerror(errno));
            return false;
        }
        // A sweep that found the folder before its lock file (or the lock)
        // takes it; the folder is then the sweep's to remove.
        const int lock = ::open((path + "/" + kProfileLockName).c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0 && errno != EEXIST) {
            QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start", "The profile folder %s can't be locked: %s.",
                   path.c_str(), std::strerror(errno));
            ::rmdir(path.c_str());
            return false;
        }
        if (lock < 0) continue;
        if (const auto& hook = BeforeLock()) hook(path);
        // A sweep that took the lock file before this lock holds it until
        // it has removed the folder, so a lock taken after it is on a file
        // that is gone: the folder is only ours when its lock file is still
        // the one locked.
        if (!LockWhole(lock) || !IsLockFileOf(path, lock)) {
            ::close(lock);
            continue;
        }
        m_path = std::move(path);
        m_lock = lock;
        return true;
    }
    QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start", "No profile folder could be kept in %s.", base.c_str());
    return false;
}

bool ChromiumProfile::HoldsItsLockFile() const { return !m_path.empty() && IsLockFileOf(m_path, m_lock); }

void ChromiumProfile::SetBeforeLockForTesting(std::function<void(const std::string& folder)> hook) {
    BeforeLock() = std::move(hook);
}

void ChromiumProfile::Remove() {
    if (m_path.empty()) return;
    const size_t slash = m_path.rfind('/');
    const std::string parent = slash == 0 ? "/" : m_path.substr(0, slash);
    const int base = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0 || !RemoveEntry(base, m_path.c_str() + slash + 1, 0)) {
        QV_LOG(LL_Warning, kCategory, "ChromiumEngine::Stop", "The profile folder %s stays: %s.", m_path.c_str(),
               std::strerror(errno));
    }
    if (base >= 0) ::close(base);
    ::close(m_lock);
    m_lock = -1;
    m_path.clear();
}

bool ChromiumProfile::Environment(std::vector<std::string>* environment) const {
    static const std::pair<const char*, const char*> kFolders[] = {
        {"HOME", "home"},          {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
        {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"},   {"TMPDIR", "tmp"},
    };
    environment->clear();
    if (m_path.empty()) {
        QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start", "Chromium's folders can't be set without a profile.");
        return false;
    }
    for (const auto& [name, folder] : kFolders) {
        const std::string path = m_path + "/" + folder;
        const std::string failure = MakeFolder(path);
        if (!failure.empty()) {
            QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start", "Chromium's %s can't be set: the folder %s %s.",
                   name, path.c_str(), failure.c_str());
            environment->clear();
            return false;
        }
        environment->push_back(std::string(name) + "=" + path);
    }
    return true;
}

int RemoveDeadProfiles(const std::string& folder) {
    const int base = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return 0;
    DIR* dir = ::fdopendir(base);
    if (dir == nullptr) {
        ::close(base);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (IsProfileName(entry->d_name)) names.push_back(entry->d_name);
    }
    int removed = 0;
    for (const std::string& name : names) {
        if (RemoveWhenDead(::dirfd(dir), folder, name.c_str())) ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace qvbrowser
