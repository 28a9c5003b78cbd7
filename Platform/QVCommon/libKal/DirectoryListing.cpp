/*
 * Runs a find pattern to its end and sorts each entry into folders or files, starting from empty
 * vectors on every call.
 */
#include "Platform/QVCommon/libKal/DirectoryListing.h"

#include <cstring>

#include "Core/Common/Utility/FilePath.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"

DirectoryListing::DirectoryListing(const char* pattern, bool includeHidden, bool prependFolder) {
    List(pattern, includeHidden, prependFolder, false);
}

void DirectoryListing::Clear() {
    files.clear();
    folders.clear();
}

void DirectoryListing::List(const char* pattern, bool includeHidden, bool prependFolder,
                            bool foldersOnly) {
    Clear();
    // A null pattern still clears the earlier listing.
    if (pattern == nullptr) {
        return;
    }
    const std::string folder = FilePath(pattern).GetDirectory();
    for (QV_OS::FindRecord* find = QV_OS::FindFirst(pattern); find != nullptr;
         find = QV_OS::FindNext(find)) {
        const QV_OS::FindData& data = *QV_OS::FindGetData(find);
        if (QV_OS::FindIsHidden(find) != 0 && !includeHidden) {
            continue;
        }
        const std::string name = prependFolder ? folder + data.name : std::string(data.name);
        if (QV_OS::FindIsDirectory(find) != 0) {
            // Compares the bare name, since `name` may carry the folder prefix. The check matters
            // when hidden entries are included, because both names begin with a dot.
            if (std::strcmp(data.name, ".") != 0 && std::strcmp(data.name, "..") != 0) {
                folders.push_back(name);
            }
        } else if (!foldersOnly) {
            // Reached only for non-folders; the listing constructor always passes false for
            // foldersOnly.
            files.push_back(FileEntry{name, data.lastWriteTime});
        }
    }
}
