/*
 * Makes a uniquely named folder per object and removes it with its contents in the destructor.
 * Each folder is also entered, with the id of the process that made it, in a process-wide list
 * under one mutex. A handler registered with atexit removes what is still listed, for objects
 * whose destructors were skipped. The destructor takes its entry out of the list first.
 */
#include "Testing/Support/TempDir.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qvtest {

namespace {

// The folders of this process that still exist. A process that ends with
// exit() (a death test's child) skips its fixtures' destructors: its
// folders are removed at exit instead. A forked child inherits the list but
// removes only folders it made itself.
struct LiveFolder {
    std::string path;
    pid_t owner;
};

// The mutex, like the list below, is allocated once and never deleted, so it stays usable by the
// exit handler and by static objects destroyed late.
std::mutex& LiveLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::vector<LiveFolder>& LiveFolders() {
    static auto* folders = new std::vector<LiveFolder>;
    return *folders;
}

void RemoveLiveFolders() {
    std::lock_guard<std::mutex> lock(LiveLock());
    for (const LiveFolder& folder : LiveFolders()) {
        if (folder.owner == getpid()) {
            std::error_code ec;
            std::filesystem::remove_all(folder.path, ec);
        }
    }
    LiveFolders().clear();
}

void Track(const std::string& path) {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(&RemoveLiveFolders); });
    std::lock_guard<std::mutex> lock(LiveLock());
    LiveFolders().push_back({path, getpid()});
}

void Untrack(const std::string& path) {
    std::lock_guard<std::mutex> lock(LiveLock());
    auto& folders = LiveFolders();
    folders.erase(std::remove_if(folders.begin(), folders.end(),
                                 [&path](const LiveFolder& folder) { return folder.path == path; }),
                  folders.end());
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so `pattern` then
    // holds the real path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvtest-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("TempDir: mkdtemp failed for " + pattern);
    }
    m_path = pattern;
    Track(m_path);
}

TempDir::~TempDir() {
    // Untracked before removal, so the list never names a path that another mkdtemp could already
    // have reused.
    Untrack(m_path);
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& contents) const {
    const std::string path = File(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    return path;
}

std::string TempDir::Read(const std::string& name) const {
    std::string contents;
    Read(name, &contents);
    return contents;
}

bool TempDir::Read(const std::string& name, std::string* contents) const {
    contents->clear();
    std::ifstream in(File(name), std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *contents = buffer.str();
    // An empty file sets failbit on `buffer`, not on `in`, so it still returns true.
    return !in.bad();
}

}  // namespace qvtest
