/*
 * Keeps each file as a byte vector under its exact path and gives out handles to small records of
 * a path and a position. Read and Write look the bytes up by path on each call, so a change made
 * through the public map shows up in handles that are already open. Folder, search, duplicate and
 * user value calls are stubs that report failure or 0. Access 0 means reading, and other values
 * need a writable mount.
 */
#pragma once
// A volume of in-memory files for tests and fuzzers: containers that a
// sector-archive or package volume opens through the file system, with a
// write limit that makes every write reaching past it come up short (a full
// disk).

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Core/Common/FileLayer/Volumes/Volume.h"

class MemoryVolume : public Volume {
public:
    using Bytes = std::vector<uint8_t>;

    // Files are shared with the test through this map.
    std::map<std::string, Bytes> files;
    // Writes stop at this size.
    size_t writeLimit = SIZE_MAX;
    // Counts the writes that came up short.
    int shortWrites = 0;

    bool FileExists(const std::string& path) override { return files.count(path) != 0; }
    Handle Open(const std::string& path, int32_t access, int32_t) override {
        auto found = files.find(path);
        if (found == files.end()) {
            // A missing file is created only by a write opening on a writable volume. 0 is the
            // value for no handle.
            if (access == 0 || !IsWritable()) return 0;
            found = files.emplace(path, Bytes()).first;
        } else if (access == 1) {
            found->second.clear();
        }
        if (access != 0 && !IsWritable()) return 0;
        // The record belongs to `m_open` from here on; Close or the destructor deletes it.
        auto* handle = new OpenFile{path, 0};
        m_open[HandleOf(handle)] = handle;
        return HandleOf(handle);
    }
    Handle Duplicate(Handle) override { return 0; }
    uint32_t Read(Handle handle, void* buffer, uint32_t count) override {
        OpenFile* file = Find(handle);
        if (file == nullptr) return 0;
        const Bytes& bytes = files[file->path];
        // Seek does not limit the position, so it may lie past the end. Without this test the
        // subtraction below would wrap around.
        if (file->position >= bytes.size()) return 0;
        const size_t n = std::min<size_t>(count, bytes.size() - file->position);
        std::memcpy(buffer, bytes.data() + file->position, n);
        file->position += n;
        return static_cast<uint32_t>(n);
    }
    uint32_t Write(Handle handle, const void* buffer, uint32_t count) override {
        OpenFile* file = Find(handle);
        if (file == nullptr || !IsWritable()) return 0;
        Bytes& bytes = files[file->path];
        // The write ends at the limit, but never before the position. With limit 2064, position
        // 2000 and count 100 the end is 2064 and 64 bytes are written. At position 3000 the inner
        // max gives 3000, so the count is 0 instead of wrapping.
        const size_t end = std::min<size_t>(file->position + count, std::max(writeLimit, file->position));
        const size_t n = end - file->position;
        if (n < count) ++shortWrites;
        // Growing fills a gap between the old end and the position with zeros. Existing bytes
        // behind the written range stay.
        if (bytes.size() < end) bytes.resize(end);
        std::memcpy(bytes.data() + file->position, buffer, n);
        file->position += n;
        return static_cast<uint32_t>(n);
    }
    bool Close(Handle handle) override {
        OpenFile* file = Find(handle);
        if (file == nullptr) return false;
        m_open.erase(handle);
        delete file;
        return true;
    }
    uint32_t Truncate(Handle handle) override {
        OpenFile* file = Find(handle);
        if (file == nullptr) return 0;
        // The position becomes the size, so this cuts a longer file and extends a shorter one with
        // zeros.
        files[file->path].resize(file->position);
        return static_cast<uint32_t>(file->position);
    }
    uint32_t GetFileSize(const std::string& path) override {
        auto found = files.find(path);
        return found == files.end() ? 0 : static_cast<uint32_t>(found->second.size());
    }
    uint32_t GetSize(Handle handle) override {
        OpenFile* file = Find(handle);
        return file == nullptr ? 0 : static_cast<uint32_t>(files[file->path].size());
    }
    uint32_t Seek(Handle handle, uint32_t position) override {
        OpenFile* file = Find(handle);
        if (file == nullptr) return 0;
        // Positions past the end are accepted as they are; Read then returns 0 and Write fills the
        // gap.
        file->position = position;
        return position;
    }
    uint32_t Tell(Handle handle) override {
        OpenFile* file = Find(handle);
        return file == nullptr ? 0 : static_cast<uint32_t>(file->position);
    }
    bool SetUserValue1(Handle, uint32_t) override { return false; }
    uint32_t GetUserValue1(Handle) override { return 0; }
    bool SetUserValue2(Handle, uint32_t) override { return false; }
    uint32_t GetUserValue2(Handle) override { return 0; }
    bool FindFiles(PathSet&, const std::string&, const std::string&, bool) override { return false; }
    // Times are the constant 1, so that an existing file differs from the 0 of a missing one.
    uint32_t GetModifiedTime(Handle) override { return 1; }
    uint32_t GetModifiedTimeByPath(const std::string& path) override { return FileExists(path) ? 1 : 0; }
    uint32_t GetCreatedTimeByPath(const std::string& path) override { return FileExists(path) ? 1 : 0; }
    bool IsDirectory(const std::string&) override { return false; }
    bool CreateDirectory(const std::string&) override { return false; }
    bool FindDirectories(PathSet&, const std::string&, bool) override { return false; }
    bool Delete(const std::string& path, bool) override { return IsWritable() && files.erase(path) != 0; }
    bool Rename(const std::string& oldPath, const std::string& newPath) override {
        // An existing target refuses the rename, so no file is overwritten.
        if (!IsWritable() || files.count(oldPath) == 0 || files.count(newPath) != 0) return false;
        files[newPath] = std::move(files[oldPath]);
        // The move leaves an emptied entry under the old name, which would still count as an
        // existing file.
        files.erase(oldPath);
        return true;
    }
    ~MemoryVolume() override {
        // Frees the records of handles that were not closed.
        for (auto& item : m_open) delete item.second;
    }

private:
    struct OpenFile {
        std::string path;
        size_t position;
    };
    // Unknown and already closed handles give null, which the callers turn into 0 or false.
    OpenFile* Find(Handle handle) {
        auto found = m_open.find(handle);
        return found == m_open.end() ? nullptr : found->second;
    }
    std::map<Handle, OpenFile*> m_open;
};
