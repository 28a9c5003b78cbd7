/*
 * Holds the dump folder and the temporary folder for the whole process. Both live in
 * function-local statics, so they are ready on first use whatever order the static initialisers
 * run in.
 */
#include "Platform/QVCommon/libKal/QVFolders.h"

#include <cstdlib>
#include <mutex>

#include "Platform/QVCommon/libKal/QVOSFile.h"

namespace {

std::mutex& DumpFolderLock() {
    static std::mutex lock;
    return lock;
}

std::string& DumpFolder() {
    // Never destroyed: a crash report may read it while the process exits.
    static std::string* folder = new std::string("./");
    return *folder;
}

}  // namespace

std::string GetDumpFolder() {
    std::lock_guard<std::mutex> guard(DumpFolderLock());
    return DumpFolder();
}

// Null or empty gives "./"; "logs\\crash" is stored as "logs/crash/".
int SetDumpFolder(const char* path, bool create) {
    std::string folder(path != nullptr ? path : "");
    for (char& c : folder) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (folder.empty()) {
        folder = "./";
    } else if (folder.back() != '/') {
        folder += '/';
    }
    {
        std::lock_guard<std::mutex> guard(DumpFolderLock());
        DumpFolder() = folder;
    }
    // Runs after the lock is released, so readers don't wait for the file system. The new folder
    // stays set even when making it fails.
    return create ? QV_OS::MakeDirectories(folder.c_str(), 0) : 0;
}

char GetPathSeparator() { return '/'; }

const std::string& GetTempFolder() {
    static const std::string folder = [] {
        const char* temp = std::getenv("TEMP");
        return std::string(temp != nullptr ? temp : "/tmp");
    }();
    return folder;
}
