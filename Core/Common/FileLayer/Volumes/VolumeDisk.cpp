/*
 * Maps each volume call onto FileDisk or onto an open file object. Path calls build a full disk
 * path and go straight to FileDisk's static functions. Handle calls look the object up in m_files
 * under the lock, keep a shared pointer to it and run the operation once the lock is released.
 * Open and Duplicate fill that table through Enter, and Close takes entries out again. The listing
 * and deleting functions walk subfolders by calling themselves with longer volume-relative paths.
 */
#include "Core/Common/FileLayer/Volumes/VolumeDisk.h"

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/Volumes/FileMap.h"
#include "Core/Common/FileLayer/Volumes/VolumeDiskPlatform.h"
#include "Platform/QVCommon/libKal/DirectoryListing.h"
#include "Platform/QVCommon/libLog/Log.h"

VolumeDisk::VolumeDisk(const std::string& folder) : m_folder(folder) {
    if (!m_folder.empty() && m_folder.back() != '/') m_folder += '/';
}

VolumeDisk::~VolumeDisk() = default;

RegisteredClass* VolumeDisk::StaticClass() {
    return RegisterClassOnce<VolumeDisk>("VolumeDisk", Volume::StaticClass());
}

RegisteredClass* VolumeDisk::GetClassType() const { return StaticClass(); }

bool VolumeDisk::OnMount(int32_t priority, const std::string& mountPath, int32_t writable) {
    // An empty folder skips the check, as paths are then handed to FileDisk just as they come.
    if (!m_folder.empty() && !FileDisk::IsDirectory(m_folder.c_str())) {
        if (writable != 1 || !FileDisk::CreateDirectoryRecurse(m_folder.c_str())) {
            QV_LOG(LL_Error, "VolumeDisk", "VolumeDisk::OnMount", "Failed to mount directory (%s).", m_folder.c_str());
        }
    }
    return Volume::OnMount(priority, mountPath, writable);
}

// The returned pointer is a holder of its own, so the object outlives a Close that erases the
// table entry in between. An unknown handle gives an empty pointer, which the callers turn into 0.
SharedPointer<FileAbstract> VolumeDisk::Find(Handle handle) {
    QVScopedLock guard(m_lock);
    auto found = m_files.find(handle);
    return found == m_files.end() ? SharedPointer<FileAbstract>() : found->second;
}

// The handle is derived from the object's pointer, and the table entry keeps that object alive for
// as long as the handle is listed.
VolumeDisk::Handle VolumeDisk::Enter(const SharedPointer<FileAbstract>& file) {
    QVScopedLock guard(m_lock);
    const Handle handle = HandleOf(file.get());
    m_files[handle] = file;
    return handle;
}

bool VolumeDisk::FileExists(const std::string& path) {
    const std::string full = FullPath(path);
    return FileDisk::Exists(full.c_str()) && !FileDisk::IsDirectory(full.c_str());
}

VolumeDisk::Handle VolumeDisk::Open(const std::string& path, int32_t access, int32_t flags) {
    if (!IsWritable() && access != FileDisk::kRead) return 0;
    const std::string full = FullPath(path);
    SharedPointer<FileDisk> disk(new FileDisk());
    if (!disk->Open(full, access, false)) return 0;
    // The file is opened on disk first because its size decides: 41,943,040 bytes stay with
    // FileDisk, one byte more is mapped. When the mapping fails, the disk file already open is
    // entered instead, so the caller still gets a handle.
    if ((flags & 1) != 0 && access == FileDisk::kRead && disk->GetSize() > kMapThreshold) {
        SharedPointer<FileMap> map(new FileMap());
        if (map->Open(full)) {
            QV_LOG(LL_Status, "CORE_SEER", "VolumeDisk::Open", "Memory mapping file '%s' for reading...",
                   path.c_str());
            return Enter(map);
        }
    }
    return Enter(disk);
}

VolumeDisk::Handle VolumeDisk::Duplicate(Handle handle) {
    // Enter takes the same lock again further down, so this relies on a lock that one thread may
    // hold twice.
    QVScopedLock guard(m_lock);
    auto found = m_files.find(handle);
    // The exact class check is what makes the cast below valid; a FileMap in the table ends here
    // with 0.
    if (found == m_files.end() || found->second->GetClassType() != FileDisk::StaticClass()) return 0;
    const auto& original = static_cast<const FileDisk&>(*found->second);
    SharedPointer<FileDisk> copy(new FileDisk(original));
    // Copying can't report failure itself, so a copy without an open file is dropped before it
    // gets a handle.
    if (!copy->IsOpen()) return 0;
    return Enter(copy);
}

uint32_t VolumeDisk::Read(Handle handle, void* buffer, uint32_t count) {
    SharedPointer<FileAbstract> file = Find(handle);
    if (!file) return 0;
    const int32_t result = file->Read(buffer, count);
    // A negative result becomes 0, so callers see a failed read the same way as the end of the
    // file.
    return result > 0 ? static_cast<uint32_t>(result) : 0;
}

uint32_t VolumeDisk::Write(Handle handle, const void* buffer, uint32_t count) {
    SharedPointer<FileAbstract> file = Find(handle);
    if (!file) return 0;
    const int32_t result = file->Write(buffer, count);
    return result > 0 ? static_cast<uint32_t>(result) : 0;
}

bool VolumeDisk::Close(Handle handle) {
    SharedPointer<FileAbstract> file;
    {
        QVScopedLock guard(m_lock);
        auto found = m_files.find(handle);
        if (found == m_files.end()) return false;
        file = found->second;
        m_files.erase(found);
    }
    // The file closes here, outside the lock, when this was its last holder.
    return true;
}

uint32_t VolumeDisk::Truncate(Handle handle) {
    SharedPointer<FileAbstract> file = Find(handle);
    return file ? static_cast<uint32_t>(file->Truncate()) : 0;
}

uint32_t VolumeDisk::GetFileSize(const std::string& path) {
    return FileDisk::GetFileLength(FullPath(path).c_str());
}

uint32_t VolumeDisk::GetSize(Handle handle) {
    SharedPointer<FileAbstract> file = Find(handle);
    return file ? static_cast<uint32_t>(file->GetSize()) : 0;
}

uint32_t VolumeDisk::Seek(Handle handle, uint32_t position) {
    SharedPointer<FileAbstract> file = Find(handle);
    return file ? static_cast<uint32_t>(file->Seek(position)) : 0;
}

uint32_t VolumeDisk::Tell(Handle handle) {
    SharedPointer<FileAbstract> file = Find(handle);
    return file ? static_cast<uint32_t>(file->Tell()) : 0;
}

// `directory` is joined to pattern and names as it stands, so it must be empty or end with a
// slash. With mount path "game/", directory "maps/" and a file a.txt, the set gets
// "game/maps/a.txt".
bool VolumeDisk::FindFiles(PathSet& result, const std::string& directory, const std::string& pattern,
                           bool recursive) {
    DirectoryListing files((FullPath(directory) + pattern).c_str(), false, false);
    for (const DirectoryListing::FileEntry& entry : files.files) {
        result.insert(GetMountPath() + directory + entry.name);
    }
    if (recursive) {
        DirectoryListing folders;
        // Folders are listed with their own "*.*", since `pattern` need only match files: "*.txt"
        // would otherwise hide the subfolders.
        folders.List((FullPath(directory) + "*.*").c_str(), false, false, true);
        for (const std::string& name : folders.folders) FindFiles(result, directory + name + "/", pattern, true);
    }
    // Entries that were in the set before the call count as well.
    return !result.empty();
}

uint32_t VolumeDisk::GetModifiedTime(Handle handle) {
    SharedPointer<FileAbstract> file = Find(handle);
    if (!file || file->GetClassType() != FileDisk::StaticClass()) return 0;
    // The division brings the file's time down to whole seconds, the unit of the by-path variant:
    // 5999 gives 5.
    return static_cast<uint32_t>(file->GetModifiedTime() / 1000);
}

uint32_t VolumeDisk::GetModifiedTimeByPath(const std::string& path) {
    return static_cast<uint32_t>(FileDisk::GetFileModifiedSeconds(FullPath(path).c_str()));
}

uint32_t VolumeDisk::GetCreatedTimeByPath(const std::string& path) {
    return FileDisk::GetFileCreatedSeconds(FullPath(path).c_str());
}

bool VolumeDisk::IsDirectory(const std::string& path) { return FileDisk::IsDirectory(FullPath(path).c_str()); }

bool VolumeDisk::CreateDirectory(const std::string& path) {
    return IsWritable() && FileDisk::CreateDirectoryRecurse(FullPath(path).c_str());
}

bool VolumeDisk::FindDirectories(PathSet& result, const std::string& directory, bool recursive) {
    std::string d = directory;
    // Normalizing lets names be appended directly, which is why the recursive call can pass d +
    // name without a slash.
    NormalizeDirectoryPath(d);
    DirectoryListing folders;
    folders.List((FullPath(d) + "*.*").c_str(), false, false, true);
    for (const std::string& name : folders.folders) {
        result.insert(GetMountPath() + d + name);
        if (recursive) FindDirectories(result, d + name, true);
    }
    return !result.empty();
}

// Removes a folder depth first: subfolders, then files, then the emptied folder. The first failure
// stops it, and what was deleted up to then stays deleted.
bool VolumeDisk::Delete(const std::string& path, bool force) {
    if (!IsWritable()) return false;
    const std::string full = FullPath(path);
    // A link is removed as a link, even when it points to a folder.
    if (volumedisk_platform::IsSymbolicLink(full.c_str()) || !FileDisk::IsDirectory(full.c_str())) {
        return FileDisk::Delete(full.c_str(), force);
    }
    std::string d = path;
    NormalizeDirectoryPath(d);
    DirectoryListing listing((FullPath(d) + "*.*").c_str(), true, false);
    for (const std::string& name : listing.folders) {
        // Going through Delete again repeats the link test for every name, so a link to a folder
        // inside the tree is unlinked and its target is not entered.
        if (!Delete(d + name, force)) return false;
    }
    for (const DirectoryListing::FileEntry& entry : listing.files) {
        if (!Delete(d + entry.name, force)) return false;
    }
    return FileDisk::DeleteDirectory(FullPath(d).c_str(), false);
}

bool VolumeDisk::Rename(const std::string& oldPath, const std::string& newPath) {
    return IsWritable() && FileDisk::Move(FullPath(oldPath).c_str(), FullPath(newPath).c_str());
}

bool VolumeDisk::Replace(const std::string& oldPath, const std::string& newPath) {
    return IsWritable() && FileDisk::Replace(FullPath(oldPath).c_str(), FullPath(newPath).c_str());
}
