#pragma once
// Helpers of the volume tests and fuzzers: sparse files, paths, and whole
// files written and read through a volume.

#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/Common/FileLayer/Volumes/Volume.h"

namespace voltest {

// Makes (or resizes) a file of `size` bytes without writing them: the
// system reads the hole as zeros.
inline bool MakeSparseFile(const std::string& path, uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return ok;
}

inline uint64_t SizeOf(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : UINT64_MAX;
}

inline bool PathExists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Writes a whole file through a volume (access 1); false when a step fails.
inline bool PutFile(Volume& volume, const std::string& path, const std::string& data) {
    const Volume::Handle handle = volume.Open(path, 1, 0);
    if (handle == 0) return false;
    const bool written = volume.Write(handle, data.data(), static_cast<uint32_t>(data.size())) == data.size();
    return volume.Close(handle) && written;
}

// A whole file through a volume, "<absent>" or "<short>" when it fails.
inline std::string GetFile(Volume& volume, const std::string& path) {
    const Volume::Handle handle = volume.Open(path, 0, 0);
    if (handle == 0) return "<absent>";
    std::string data(volume.GetSize(handle), '\0');
    const uint32_t read = volume.Read(handle, data.data(), static_cast<uint32_t>(data.size()));
    volume.Close(handle);
    return read == data.size() ? data : "<short>";
}

// Reads every listed file (full paths below the volume's mount path) in
// 4 KiB pieces; false when one does not open or comes up short of its size.
inline bool ReadEveryFile(Volume& volume, const Volume::PathSet& files) {
    std::vector<char> buffer(4096);
    for (const std::string& full : files) {
        const Volume::Handle handle = volume.Open(full.substr(volume.GetMountPath().size()), 0, 0);
        if (handle == 0) return false;
        const uint32_t size = volume.GetSize(handle);
        uint64_t total = 0;
        for (uint32_t n; (n = volume.Read(handle, buffer.data(), 4096)) != 0;) total += n;
        volume.Close(handle);
        if (total != size) return false;
    }
    return true;
}

}  // namespace voltest
