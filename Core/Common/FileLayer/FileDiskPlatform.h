#pragma once
// What FileDisk needs of the system beyond the OS layer: one look at a path
// (without following a final link when asked), write-time setting by path,
// and handle duplication. Paths accept '\\' for '/', as the OS layer's do.

#include <cstdint>

namespace filedisk_platform {

struct PathInfo {
    bool isDirectory = false;
    bool isLink = false;      // only when asked not to follow a final link
    bool readOnly = false;    // no owner write bit
    uint64_t size = 0;
    uint64_t writeMs = 0;     // milliseconds since 1970
    uint64_t creationMs = 0;  // birth time where the file system keeps one, else change time
};

// False (errno set) when the path names nothing.
bool Inspect(const char* path, bool followLink, PathInfo* info);
// Sets the last-write time of an existing file (0: now) through a write
// open that neither creates nor empties it.
bool SetWriteTime(const char* path, uint64_t msSince1970);
// A close-on-exec duplicate sharing the handle's position; -1 on failure.
int Duplicate(int handle);

}  // namespace filedisk_platform
