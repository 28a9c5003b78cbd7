#pragma once
// DirectoryListing: the folders and files that match a find pattern.
//
// List (or the listing constructor) fills two vectors in the order the
// system returns the entries; nothing sorts them. "." and ".." never enter
// the listing. With prependFolder each name gets the pattern's folder part
// in front of it, exactly as written in the pattern. Hidden entries (names
// beginning with '.') are left out unless asked for. A pattern that finds
// nothing leaves both vectors empty. The object is a plain value; one thread
// uses it at a time, and callers read the vectors directly.

#include <cstdint>
#include <string>
#include <vector>

class DirectoryListing {
public:
    struct FileEntry {
        std::string name;
        uint64_t writeTime = 0;  // milliseconds since 1970
    };

    DirectoryListing() = default;
    DirectoryListing(const char* pattern, bool includeHidden, bool prependFolder);
    DirectoryListing(const DirectoryListing&) = default;
    DirectoryListing& operator=(const DirectoryListing&) = default;

    void Clear();
    void List(const char* pattern, bool includeHidden, bool prependFolder, bool foldersOnly);

    std::vector<FileEntry> files;
    std::vector<std::string> folders;
};
