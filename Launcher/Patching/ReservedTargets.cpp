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
    const std::string target = Resolved(targetFolder + "/" + name);
    return Inside(target, registry);
}

}  // namespace reserved_targets
