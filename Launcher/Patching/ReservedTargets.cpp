#include "Launcher/Patching/ReservedTargets.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "Platform/QVCommon/libKal/QVTempFile.h"
#include "Platform/WinCompat/registry/Registry.h"

namespace reserved_targets {
namespace {

// The path with every link and "." resolved, as far as it exists; the rest
// kept as given. A missing component costs one lstat, not a whole
// resolution of the path (a new file's folders often do not exist yet).
std::string Resolved(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string rest;
    for (;;) {
        char buffer[PATH_MAX];
        struct stat status;
        if ((path.empty() || lstat(path.c_str(), &status) == 0) &&
            realpath(path.empty() ? "/" : path.c_str(), buffer) != nullptr) {
            std::string resolved = buffer;
            if (resolved == "/") resolved.clear();
            return resolved + rest;
        }
        const size_t cut = path.find_last_of('/');
        if (cut == std::string::npos) return path + rest;
        rest = path.substr(cut) + rest;
        path.resize(cut);
    }
}

// The folders resolved while a FolderMemory lives on this thread.
thread_local std::unordered_map<std::string, std::string>* t_folders = nullptr;

// The target's path resolved as Resolved does, its folder through the
// thread's memory when there is one.
std::string ResolvedTarget(const std::string& path) {
    const size_t cut = path.find_last_of('/');
    if (t_folders == nullptr || cut == std::string::npos || cut + 1 == path.size() ||
        path.compare(cut + 1, std::string::npos, ".") == 0) {
        return Resolved(path);
    }
    // A link at the name is resolved whole; a missing file or one that is
    // no link lies where its folder resolves to.
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) return Resolved(path);
    const std::string folder = path.substr(0, cut);
    auto known = t_folders->find(folder);
    if (known == t_folders->end()) known = t_folders->emplace(folder, Resolved(folder)).first;
    return known->second + path.substr(cut);
}

bool Inside(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

}  // namespace

bool IsLauncherOwned(const std::string& targetFolder, const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last == "AppStart.dat" || last == "NoLangChange.txt" || QV_OS::IsTemporaryName(last.c_str())) return true;
    // The registry's folder is the launcher's own: resolved once per thread
    // for each folder text, not once per file of a list.
    thread_local std::string registryText;
    thread_local std::string registry;
    const std::string folder = GetRegistryFolder();
    if (registry.empty() || folder != registryText) {
        registry = Resolved(folder);
        registryText = folder;
    }
    const std::string target = ResolvedTarget(targetFolder + "/" + name);
    return Inside(target, registry);
}

FolderMemory::FolderMemory() : m_outer(t_folders) { t_folders = &m_folders; }

FolderMemory::~FolderMemory() { t_folders = m_outer; }

}  // namespace reserved_targets
