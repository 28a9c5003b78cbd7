#pragma once
// VolumeDisk: the volume that serves the files of one disk folder. A
// volume-relative path is appended to the folder and handed to FileDisk and
// its path utilities.
//
// Open files live in a handle table (a FileDisk each, or a FileMap for a file
// above 40 MiB opened for reading with open flag bit 0, which is then read
// from memory). The table is guarded by the volume's lock; the file
// operation itself runs after the lookup, outside it, so a handle must not
// be closed while another thread still uses it. Path operations take no lock
// (FileSystem serialises them). Dismounting leaves open handles valid.
//
// A read-only volume (writable flag not 1) opens for reading only and
// refuses CreateDirectory, Delete and Rename. Delete of a folder removes its
// tree: a symbolic link is removed as a link, never what it points to, and a
// read-only file needs force (whoever runs the process).

#include <cstdint>
#include <map>
#include <string>

#include "Core/Common/FileLayer/FileAbstract.h"
#include "Core/Common/FileLayer/Volumes/Volume.h"
#include "Platform/QVCommon/libKal/QVLock.h"

class VolumeDisk : public Volume {
public:
    // Files larger than this (40 MiB) may be mapped into memory.
    static constexpr uint32_t kMapThreshold = 0x2800000;

    // `folder` gets a '/' appended unless it is empty or ends with one.
    explicit VolumeDisk(const std::string& folder);
    ~VolumeDisk() override;

    RegisteredClass* GetClassType() const override;
    // A missing folder is created when writable, else logged; the mount goes
    // on either way.
    bool OnMount(int32_t priority, const std::string& mountPath, int32_t writable) override;
    bool FileExists(const std::string& path) override;
    Handle Open(const std::string& path, int32_t access, int32_t flags) override;
    // Disk files only (the copy shares the position); 0 for a mapped file.
    Handle Duplicate(Handle handle) override;
    uint32_t Read(Handle handle, void* buffer, uint32_t count) override;
    uint32_t Write(Handle handle, const void* buffer, uint32_t count) override;
    bool Close(Handle handle) override;
    uint32_t Truncate(Handle handle) override;
    uint32_t GetFileSize(const std::string& path) override;
    uint32_t GetSize(Handle handle) override;
    uint32_t Seek(Handle handle, uint32_t position) override;
    uint32_t Tell(Handle handle) override;
    bool SetUserValue1(Handle, uint32_t) override { return false; }
    uint32_t GetUserValue1(Handle) override { return 0; }
    bool SetUserValue2(Handle, uint32_t) override { return false; }
    uint32_t GetUserValue2(Handle) override { return 0; }
    bool FindFiles(PathSet& result, const std::string& directory, const std::string& pattern,
                   bool recursive) override;
    // Disk files only; 0 for a mapped file.
    uint32_t GetModifiedTime(Handle handle) override;
    uint32_t GetModifiedTimeByPath(const std::string& path) override;
    uint32_t GetCreatedTimeByPath(const std::string& path) override;
    bool IsDirectory(const std::string& path) override;
    bool CreateDirectory(const std::string& path) override;
    bool FindDirectories(PathSet& result, const std::string& directory, bool recursive) override;
    bool Delete(const std::string& path, bool force) override;
    bool Rename(const std::string& oldPath, const std::string& newPath) override;
    // One rename(2) over the existing file (FileDisk::Replace).
    bool Replace(const std::string& oldPath, const std::string& newPath) override;

    static RegisteredClass* StaticClass();

    const std::string& GetDirectory() const { return m_folder; }

private:
    std::string FullPath(const std::string& path) const { return m_folder + path; }
    SharedPointer<FileAbstract> Find(Handle handle);
    Handle Enter(const SharedPointer<FileAbstract>& file);

    QVCriticalSection m_lock;
    std::string m_folder;
    std::map<Handle, SharedPointer<FileAbstract>> m_files;
};
