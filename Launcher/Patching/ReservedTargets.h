#pragma once
// The files the launcher writes itself in an install: a file list naming one
// of them as a target would let the patch server write what the launcher and
// its starter trust ("AppStart.dat" is a command the starter runs). The
// patcher refuses such a name like an unsafe one.
//
// Threads: any; nothing is shared.

#include <string>
#include <unordered_map>

namespace reserved_targets {

// While one lives on a thread, that thread's checks resolve each folder of
// the targets once: for the files of a list checked in one go, while the
// install's folders do not change (the downloads are held). A file's own
// name still costs one lstat (a link there is resolved whole). Scopes nest.
class FolderMemory {
public:
    FolderMemory();
    ~FolderMemory();
    FolderMemory(const FolderMemory&) = delete;
    FolderMemory& operator=(const FolderMemory&) = delete;

private:
    std::unordered_map<std::string, std::string>* m_outer;  // the memory this one hides
    std::unordered_map<std::string, std::string> m_folders;  // folder text -> resolved path
};

// True when `name` (a safe relative name below `targetFolder`) is a file the
// launcher writes: "AppStart.dat", "NoLangChange.txt", a temporary of the
// launcher's writers, or a file inside the registry's folder (which a target
// reaches only when that folder lies inside the install).
bool IsLauncherOwned(const std::string& targetFolder, const std::string& name);

}  // namespace reserved_targets
