#pragma once
// Folders of the volumes that keep a flat list of names (the sector archive
// and the package volume): a folder exists only as the leading part of the
// names below it, and a name lies below a folder by whole components.

#include <set>
#include <string>

#include "Core/Common/FileLayer/FileDisk.h"

// True when `name` is `path` itself or lies below it as a folder: `path`
// followed by '/' begins it (`path` itself when it ends with '/'). The empty
// path is the root, below which every name lies.
inline bool IsAtOrBelow(const std::string& name, const std::string& path) {
    if (path.empty()) return true;
    if (path.back() == '/') return name.compare(0, path.size(), path) == 0;
    return name.compare(0, path.size(), path) == 0 && (name.size() == path.size() || name[path.size()] == '/');
}

// True when `name` lies strictly below the folder `path` (the root when
// empty).
inline bool IsBelowFolder(const std::string& name, const std::string& path) {
    if (path.empty()) return true;
    const size_t length = path.back() == '/' ? path.size() : path.size() + 1;
    return name.size() > length && name.compare(0, path.size(), path) == 0 && name[length - 1] == '/';
}

// Adds mountPath + name for every name in `directory` (ending with '/' or
// empty) whose file part matches `pattern`; deeper names too when
// recursive.
template <class Names>
void ListFilesByName(std::set<std::string>& result, const Names& names, const std::string& mountPath,
                     const std::string& directory, const std::string& pattern, bool recursive) {
    for (const std::string& name : names) {
        if (name.compare(0, directory.size(), directory) != 0) continue;
        std::string rest = name.substr(directory.size());
        const size_t slash = rest.rfind('/');
        if (slash != std::string::npos) {
            if (!recursive) continue;
            rest = rest.substr(slash + 1);
        }
        if (FileDisk::MatchFileName(pattern.c_str(), rest.c_str())) result.insert(mountPath + name);
    }
}

// Adds mountPath + directory + each folder piece of the names in
// `directory`: the first piece only, or every one when recursive.
template <class Names>
void ListFoldersByName(std::set<std::string>& result, const Names& names, const std::string& mountPath,
                       const std::string& directory, bool recursive) {
    for (const std::string& name : names) {
        if (name.compare(0, directory.size(), directory) != 0) continue;
        const std::string rest = name.substr(directory.size());
        for (size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/', slash + 1)) {
            result.insert(mountPath + directory + rest.substr(0, slash));
            if (!recursive) break;
        }
    }
}
