#pragma once
// Volume: the abstract base of every storage the file system mounts (a disk
// folder, a sector archive, a package), and the path texts all of them use.
//
// A volume is created unmounted, mounted once (OnMount) and dismounted once
// (OnDismount); FileSystem does both. It answers for the paths that begin
// with its mount path, which the file system cuts off before asking: every
// path a volume receives is relative to its mount path, with '/' separators.
//
// Open files are named by 64-bit handles that only the volume that made them
// interprets: the address of the object that stands for the open file,
// sign-extended, so a handle is unique while its file is open; 0 is no file.
// Sizes and positions are unsigned 32-bit; times are unsigned 32-bit seconds
// since 1970-01-01 UTC. Access modes are those of FileDisk (0 read, 1 write,
// 2 read-write); open flag bit 0 lets a directory volume map a large file
// into memory for reading, other volumes ignore the flags.
//
// Volumes are shared through SharedPointer<Volume>: the file system holds one
// reference while a volume is mounted, and every File on it holds another, so
// a dismounted volume lives until its last file goes. Each volume documents
// its own locking; path operations are serialised by FileSystem.

#include <cstdint>
#include <set>
#include <string>

#include "Core/Common/Utility/ClassRegistry/ClassRegistry.h"
#include "Core/Common/Utility/SharedPointer/SharedPointer.h"

class Volume : public SharedObject {
public:
    using Handle = uint64_t;
    using PathSet = std::set<std::string>;

    Volume() = default;
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    virtual RegisteredClass* GetClassType() const;
    virtual ~Volume();
    // False when already mounted; else takes priority, mount path and
    // writable flag (1 is writable).
    virtual bool OnMount(int32_t priority, const std::string& mountPath, int32_t writable);
    // False when not mounted.
    virtual bool OnDismount();
    // True when `path` lies below the mount path (compared case-sensitively;
    // an empty mount path takes every path); `relative` gets the rest.
    virtual bool MapPath(const std::string& path, std::string& relative) const;

    // A file (not a directory) exists.
    virtual bool FileExists(const std::string& path) = 0;
    // Opens or creates as `access` allows; 0 on failure.
    virtual Handle Open(const std::string& path, int32_t access, int32_t flags) = 0;
    // A second handle on the same file, or 0.
    virtual Handle Duplicate(Handle handle) = 0;
    virtual uint32_t Read(Handle handle, void* buffer, uint32_t count) = 0;
    virtual uint32_t Write(Handle handle, const void* buffer, uint32_t count) = 0;
    virtual bool Close(Handle handle) = 0;
    // Ends the file at the handle's position; the new size.
    virtual uint32_t Truncate(Handle handle) = 0;
    // 0 when absent.
    virtual uint32_t GetFileSize(const std::string& path) = 0;
    virtual uint32_t GetSize(Handle handle) = 0;
    virtual uint32_t Seek(Handle handle, uint32_t position) = 0;
    virtual uint32_t Tell(Handle handle) = 0;
    // Two values stored with a file (kept only by the sector archive).
    virtual bool SetUserValue1(Handle handle, uint32_t value) = 0;
    virtual uint32_t GetUserValue1(Handle handle) = 0;
    virtual bool SetUserValue2(Handle handle, uint32_t value) = 0;
    virtual uint32_t GetUserValue2(Handle handle) = 0;
    // Adds the full paths (mount path included) of the files in `directory`
    // (relative, ending with '/' or empty) that match `pattern`; true when
    // the set is not empty.
    virtual bool FindFiles(PathSet& result, const std::string& directory, const std::string& pattern,
                           bool recursive) = 0;
    virtual uint32_t GetModifiedTime(Handle handle) = 0;
    virtual uint32_t GetModifiedTimeByPath(const std::string& path) = 0;
    virtual uint32_t GetCreatedTimeByPath(const std::string& path) = 0;
    virtual bool IsDirectory(const std::string& path) = 0;
    virtual bool CreateDirectory(const std::string& path) = 0;
    // Adds full directory paths; true when the set is not empty.
    virtual bool FindDirectories(PathSet& result, const std::string& directory, bool recursive) = 0;
    // Deletes a file or a whole directory; force also removes read-only files.
    virtual bool Delete(const std::string& path, bool force) = 0;
    virtual bool Rename(const std::string& oldPath, const std::string& newPath) = 0;
    // Puts oldPath over an existing newPath in one step, so that a kill at
    // any moment leaves one of the two whole; false where the volume has no
    // such step (the default) or it failed.
    virtual bool Replace(const std::string& oldPath, const std::string& newPath) {
        (void)oldPath;
        (void)newPath;
        return false;
    }

    static RegisteredClass* StaticClass();

    bool IsMounted() const { return m_mounted; }
    int32_t GetPriority() const { return m_priority; }
    const std::string& GetMountPath() const { return m_mountPath; }
    bool IsWritable() const { return m_writable == 1; }

protected:
    // The handle that names the object standing for an open file.
    static Handle HandleOf(const void* object) {
        return static_cast<Handle>(static_cast<int64_t>(reinterpret_cast<intptr_t>(object)));
    }

private:
    bool m_mounted = false;
    int32_t m_priority = 0;
    std::string m_mountPath;
    int32_t m_writable = 0;
};

inline const RegisteredClass* DynamicClassOf(const Volume* volume) { return volume->GetClassType(); }

// ---- Path texts --------------------------------------------------------------

// Every '\\' becomes '/'.
void NormalizeSlashes(std::string& path);
// As NormalizeSlashes, then a '/' is appended unless the text ends with one.
// The empty text (the root) stays empty.
void NormalizeDirectoryPath(std::string& path);
// Compares at most `count` characters with 'A'..'Z' folded to lower case,
// stopping after a NUL; 0 when equal, else the difference of the first
// differing folded characters.
int StrNCompareNoCase(const char* a, const char* b, size_t count);
// True when `path` names a folder that leads to `directoryPath` (a path ending
// with '/'): the whole components of `path` begin it. "data" and "data/" lead
// to "data/wads/", "dat" does not; the empty text leads to every path.
bool LeadsToDirectory(const std::string& path, const std::string& directoryPath);
