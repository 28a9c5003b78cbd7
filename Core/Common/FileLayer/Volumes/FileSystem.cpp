/*
 * Presents several mounted volumes as one tree of paths. Start reads a mount table into entries,
 * MountEntries makes a volume for each, and Mount puts it into a list ordered by falling priority.
 * Lookups and changes walk that list, let each volume turn the full path into its own relative
 * one, and stop at the first that succeeds, while the Find calls gather from all of them. Methods
 * that touch the list hold m_lock, and some call each other while holding it, so the same thread
 * must be able to take it again.
 */
#include "Core/Common/FileLayer/Volumes/FileSystem.h"

#include <atomic>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Core/Common/FileLayer/Volumes/File.h"
#include "Core/Common/FileLayer/Volumes/MountTable.h"
#include "Core/Common/FileLayer/Volumes/VolumeDSA.h"
#include "Core/Common/FileLayer/Volumes/VolumeDisk.h"
#include "Core/Common/FileLayer/Volumes/VolumeWAD.h"
#include "Core/Common/Serialization/SerializerFile.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// Points at the instance without owning it. GetInstance reads it without the lock, so whoever uses
// it must make sure the FileSystem still lives.
std::atomic<FileSystem*> g_instance{nullptr};

// The volume a mount entry asks for, over `location`; null for no valid kind.
SharedPointer<Volume> MakeVolume(int32_t type, const std::string& location) {
    switch (type) {
        case FileSystem::kDisk:
            return SharedPointer<Volume>(new VolumeDisk(location));
        case FileSystem::kDSA:
            return SharedPointer<Volume>(new VolumeDSA(location));
        case FileSystem::kWAD:
            return SharedPointer<Volume>(new VolumeWAD(location, std::string()));
        default:
            return SharedPointer<Volume>();
    }
}

// Loads the mount table object file at `path`: a binary ("BINd") or XML
// object file whose object is exactly a MountTable.
bool LoadMountTable(const std::string& path, SharedPointer<MountTable>& table) {
    SharedPointer<FileAbstract> file(new FileDisk(path, FileDisk::kRead));
    if (!file->IsOpen()) return false;
    SerializerFile serializer(file, false, 15);
    PropertyClass* object = nullptr;
    // The class must match exactly, since the static_cast below does no check of its own. On a
    // mismatch the loaded object still belongs to this function and is deleted; after a good load
    // the shared pointer takes it over.
    if (!serializer.Load(&object, 5) || object == nullptr || object->GetClass() != MountTable::StaticClass()) {
        delete object;
        return false;
    }
    table = SharedPointer<MountTable>(static_cast<MountTable*>(object));
    return true;
}

}  // namespace

FileSystem::FileSystem() {
    // The FileSystem constructed last becomes the instance.
    g_instance = this;
    // The opener captures `this`, so it must not outlive the object; the destructor replaces it
    // with an empty one before anything else is torn down.
    WadFile::SetFileSystemOpener([this](const std::string& fileName, int flag) { return Open(fileName, 0, flag); });
}

FileSystem::~FileSystem() {
    WadFile::SetFileSystemOpener(WadFile::FileSystemOpener());
    DismountAll();
    // A volume that refused to dismount is still in the list after DismountAll; its reference is
    // dropped here all the same.
    m_volumes.clear();
    FileSystem* self = this;
    // Clears the pointer only while it still names this object, so destroying an older FileSystem
    // leaves a newer one registered.
    g_instance.compare_exchange_strong(self, nullptr);
}

FileSystem* FileSystem::GetInstance() { return g_instance.load(); }

bool FileSystem::Start(const char* root, const char* tableName) {
    QVScopedLock guard(m_lock);
    m_root = root != nullptr ? root : "";
    NormalizeDirectoryPath(m_root);
    // A stream names the classes by hash: their lists must exist first.
    MountTable::StaticPropertyList();
    // Without a table name only the root is set, and the volume list stays as it was.
    if (tableName == nullptr) return true;
    SharedPointer<MountTable> table;
    if (!LoadMountTable(m_root + tableName, table)) {
        QV_LOG(LL_Error, "COMMON", "FileSystem::Start", "Failed to load mount table %s", tableName);
        return false;
    }
    std::vector<MountEntry> entries;
    for (const SharedPointer<MountRecord>& record : table->m_Mounts) {
        MountEntry entry;
        // An empty record still becomes an entry, so that positions match the table and
        // MountEntries can name the bad one in its log line.
        entry.present = static_cast<bool>(record);
        if (record) {
            entry.volumeType = record->m_nVolumeType;
            entry.option = record->m_sOption;
            entry.priority = record->m_nPriority;
            entry.mount = record->m_sMount;
            entry.writable = record->m_bWritable;
        }
        entries.push_back(entry);
    }
    return MountEntries(entries);
}

bool FileSystem::MountEntries(const std::vector<MountEntry>& entries) {
    QVScopedLock guard(m_lock);
    // Stops at the first entry that fails; volumes mounted before it stay mounted. For entries of
    // equal priority the order in the table is also the search order, because Mount puts each
    // behind its equals.
    for (size_t i = 0; i < entries.size(); ++i) {
        const MountEntry& entry = entries[i];
        const auto index = static_cast<unsigned>(i);
        if (!entry.present) {
            QV_LOG(LL_Error, "COMMON", "FileSystem::Start", "Mount entry %u is invalid!", index);
            return false;
        }
        SharedPointer<Volume> volume = MakeVolume(entry.volumeType, m_root + entry.option);
        if (!volume) {
            QV_LOG(LL_Error, "COMMON", "FileSystem::Start", "Mount entry %u has invalid volume type!", index);
            return false;
        }
        if (!Mount(volume, entry.priority, entry.mount, entry.writable)) {
            QV_LOG(LL_Error, "COMMON", "FileSystem::Start", "Failed to mount volume %u", index);
            return false;
        }
    }
    return true;
}

bool FileSystem::Mount(const SharedPointer<Volume>& volume, int32_t priority, const std::string& mountPath,
                       bool writable) {
    if (!volume) return false;
    QVScopedLock guard(m_lock);
    std::string path = mountPath;
    NormalizeDirectoryPath(path);
    // The volume is asked before the list changes, so one that refuses never becomes visible to
    // lookups.
    if (!volume->OnMount(priority, path, writable ? 1 : 0)) return false;
    // Finds the first volume of lower priority and inserts before it. With priorities 10, 5, 5 in
    // the list, a new 7 goes second and a new 5 goes last, so among equals the earlier mount is
    // searched first.
    auto place = m_volumes.begin();
    while (place != m_volumes.end() && (*place)->GetPriority() >= priority) ++place;
    m_volumes.insert(place, volume);
    return true;
}

bool FileSystem::Dismount(Volume* volume) {
    QVScopedLock guard(m_lock);
    for (auto it = m_volumes.begin(); it != m_volumes.end(); ++it) {
        if (it->get() != volume) continue;
        // A refusal leaves the volume in the list and still answering lookups.
        if (!volume->OnDismount()) return false;
        // This may drop the last reference and destroy the volume, so the caller's raw pointer may
        // be dead after a true result. The return that follows matters too, since erasing
        // invalidates the iterator.
        m_volumes.erase(it);
        return true;
    }
    return false;
}

bool FileSystem::DismountAll() {
    QVScopedLock guard(m_lock);
    // A copy: dismounting changes the list, and a refusing volume stays.
    const std::vector<SharedPointer<Volume>> volumes = m_volumes;
    // Walks from the lowest priority up, the reverse of the search order. The copied references
    // also keep each volume alive until the loop is over. The result is true even when a volume
    // refused.
    for (auto it = volumes.rbegin(); it != volumes.rend(); ++it) Dismount(it->get());
    return true;
}

int FileSystem::GetVolumeCount() {
    QVScopedLock guard(m_lock);
    return static_cast<int>(m_volumes.size());
}

SharedPointer<FileAbstract> FileSystem::Open(const std::string& path, int32_t access, int32_t flags) {
    QVScopedLock guard(m_lock);
    std::string normalized = path;
    NormalizeSlashes(normalized);
    std::string relative;
    for (const SharedPointer<Volume>& volume : m_volumes) {
        if (!volume->MapPath(normalized, relative)) continue;
        // A volume that covers the path but gives handle 0 doesn't end the search; the next one in
        // priority order is tried. The File made from a good handle owns it and closes it.
        const Volume::Handle handle = volume->Open(relative, access, flags);
        if (handle != 0) return SharedPointer<FileAbstract>(new File(volume, handle));
    }
    return SharedPointer<FileAbstract>();
}

bool FileSystem::FileExists(const std::string& path) {
    QVScopedLock guard(m_lock);
    std::string relative;
    for (const SharedPointer<Volume>& volume : m_volumes) {
        if (volume->MapPath(path, relative) && volume->FileExists(relative)) return true;
    }
    return false;
}

uint32_t FileSystem::GetFileSize(const std::string& path) {
    return FirstAnswer(path, [](Volume& volume, const std::string& relative) { return volume.GetFileSize(relative); });
}

uint32_t FileSystem::GetModifiedTime(const std::string& path) {
    return FirstAnswer(path,
                       [](Volume& volume, const std::string& relative) { return volume.GetModifiedTimeByPath(relative); });
}

uint32_t FileSystem::GetCreatedTime(const std::string& path) {
    return FirstAnswer(path,
                       [](Volume& volume, const std::string& relative) { return volume.GetCreatedTimeByPath(relative); });
}

template <class Query>
uint32_t FileSystem::FirstAnswer(const std::string& path, Query query) {
    // An answer of 0 counts as none and moves on to the next volume, so the size and time queries
    // return the first nonzero value in priority order, or 0 when no volume has one.
    QVScopedLock guard(m_lock);
    std::string relative;
    for (const SharedPointer<Volume>& volume : m_volumes) {
        if (!volume->MapPath(path, relative)) continue;
        if (const uint32_t answer = query(*volume, relative); answer != 0) return answer;
    }
    return 0;
}

bool FileSystem::IsDirectory(const std::string& path) {
    QVScopedLock guard(m_lock);
    std::string relative;
    for (const SharedPointer<Volume>& volume : m_volumes) {
        // A folder can exist only because something is mounted below it: with a volume mounted at
        // "data/maps/", "data/" is a directory even when no volume holds such a folder.
        if (volume->MapPath(path, relative)) {
            if (volume->IsDirectory(relative)) return true;
        } else if (LeadsToDirectory(path, volume->GetMountPath())) {
            return true;
        }
    }
    return false;
}

bool FileSystem::CreateDirectory(const std::string& path) {
    QVScopedLock guard(m_lock);
    std::string normalized = path;
    NormalizeDirectoryPath(normalized);
    std::string relative;
    for (const SharedPointer<Volume>& volume : m_volumes) {
        // A volume that covers the path but can't create the folder is passed over for the next.
        if (volume->MapPath(normalized, relative) && volume->CreateDirectory(relative)) return true;
    }
    return false;
}

bool FileSystem::Delete(const std::string& path, bool force) {
    QVScopedLock guard(m_lock);
    std::string relative;
    for (const SharedPointer<Volume>& volume : m_volumes) {
        // Stops after one successful delete. A file with the same path in a later volume stays,
        // and later lookups then find that one.
        if (volume->MapPath(path, relative) && volume->Delete(relative, force)) return true;
    }
    return false;
}

bool FileSystem::Rename(const std::string& oldPath, const std::string& newPath) {
    QVScopedLock guard(m_lock);
    std::string oldRelative;
    std::string newRelative;
    for (const SharedPointer<Volume>& volume : m_volumes) {
        // Both paths must map into the same volume, since the rename is done by that volume alone;
        // nothing here moves a file from one volume to another.
        if (volume->MapPath(oldPath, oldRelative) && volume->MapPath(newPath, newRelative) &&
            volume->Rename(oldRelative, newRelative)) {
            return true;
        }
    }
    return false;
}

bool FileSystem::Replace(const std::string& oldPath, const std::string& newPath) {
    QVScopedLock guard(m_lock);
    std::string oldRelative;
    std::string newRelative;
    for (const SharedPointer<Volume>& volume : m_volumes) {
        // As in Rename, one volume must cover both paths; one that can't do the replacement is
        // passed over.
        if (volume->MapPath(oldPath, oldRelative) && volume->MapPath(newPath, newRelative) &&
            volume->Replace(oldRelative, newRelative)) {
            return true;
        }
    }
    return false;
}

bool FileSystem::FindFiles(Volume::PathSet& result, const std::string& directory, const std::string& pattern,
                           bool recursive) {
    QVScopedLock guard(m_lock);
    std::string normalized = directory;
    NormalizeDirectoryPath(normalized);
    std::string relative;
    for (const SharedPointer<Volume>& volume : m_volumes) {
        if (volume->MapPath(normalized, relative)) {
            volume->FindFiles(result, relative, pattern, recursive);
        } else if (recursive && LeadsToDirectory(normalized, volume->GetMountPath())) {
            // The whole volume lies below the directory.
            volume->FindFiles(result, "", pattern, true);
        }
    }
    // Tests the whole set, which isn't emptied at the start, so names the caller left in it also
    // give true.
    return !result.empty();
}

bool FileSystem::FindDirectories(Volume::PathSet& result, const std::string& directory, bool recursive) {
    QVScopedLock guard(m_lock);
    std::string normalized = directory;
    NormalizeDirectoryPath(normalized);
    std::string relative;
    for (const SharedPointer<Volume>& volume : m_volumes) {
        if (volume->MapPath(normalized, relative)) {
            volume->FindDirectories(result, relative, recursive);
            continue;
        }
        const std::string& mount = volume->GetMountPath();
        if (!LeadsToDirectory(normalized, mount)) continue;
        // The pieces of the mount path below the directory are folders too.
        const std::string rest = mount.substr(normalized.size());
        // Each slash ends one folder. For directory "data/" and mount path "data/maps/north/", the
        // rest is "maps/north/": a recursive search adds "maps" and "maps/north", a flat one only
        // "maps".
        for (size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/', slash + 1)) {
            result.insert(rest.substr(0, slash));
            if (!recursive) break;
        }
    }
    return !result.empty();
}

// An empty string is returned for an empty file and for every failure alike; only the log tells
// them apart. The file is closed when the last reference to it goes.
std::string FileSystem::LoadFile(const std::string& path) {
    FileSystem* fileSystem = GetInstance();
    if (fileSystem == nullptr) {
        QV_LOG(LL_Error, "FileSystem", "FileSystem::LoadFile", "FileSystem singleton is NULL.");
        return std::string();
    }
    SharedPointer<FileAbstract> file = fileSystem->Open(path, 0, 1);
    if (!file) {
        QV_LOG(LL_Error, "FileSystem", "FileSystem::LoadFile", "Failed to open file %s", path.c_str());
        return std::string();
    }
    const auto size = static_cast<uint32_t>(file->GetSize());
    std::string bytes(size, '\0');
    // An empty file skips the read, and a short read discards what arrived, so callers never get
    // part of a file.
    if (size != 0 && file->Read(bytes.data(), size) != static_cast<int32_t>(size)) {
        QV_LOG(LL_Error, "FileSystem", "FileSystem::LoadFile", "Failed to read %u bytes from file %s", size,
               path.c_str());
        return std::string();
    }
    return bytes;
}

bool FileSystem::SaveFile(const std::string& path, const std::string& bytes) {
    FileSystem* fileSystem = GetInstance();
    if (fileSystem == nullptr) {
        QV_LOG(LL_Error, "FileSystem", "FileSystem::SaveFile", "FileSystem singleton is NULL.");
        return false;
    }
    SharedPointer<FileAbstract> file = fileSystem->Open(path, 1, 1);
    if (!file) {
        QV_LOG(LL_Error, "FileSystem", "FileSystem::SaveFile", "Failed to open file %s", path.c_str());
        return false;
    }
    const auto size = static_cast<uint32_t>(bytes.size());
    file->Seek(0);
    // The size check catches text too long for 32 bits: 4294967301 bytes would be cut to a count
    // of 5, so nothing is written and the result is false.
    const bool written = size == bytes.size() &&
                         (size == 0 || file->Write(bytes.data(), size) == static_cast<int32_t>(size));
    // Cuts at the position the write left, so saving 40 bytes over a file that still holds 100
    // leaves no old tail. It runs after a failed write too.
    file->Truncate();
    if (!written) {
        QV_LOG(LL_Error, "FileSystem", "FileSystem::SaveFile", "Failed to write %u bytes into file %s", size,
               path.c_str());
    }
    return written;
}

bool FileSystem::MakeRelativePath(const std::string& base, const std::string& path, std::string& out, bool dot) {
    std::string b = base;
    NormalizeDirectoryPath(b);
    std::string p = path;
    NormalizeSlashes(p);
    // Case is ignored in the comparison, but the output keeps the spelling of `path`. With base
    // "a/b/" and path "A/b/c.txt" the result is "c.txt", or "./c.txt" with `dot`. An empty base
    // matches any path.
    if (StrNCompareNoCase(p.c_str(), b.c_str(), b.size()) == 0) {
        out = (dot ? "./" : "") + p.substr(std::min(b.size(), p.size()));
        return true;
    }
    // Drops the closing slash, so that the first rfind below finds the parent and not the base
    // folder itself.
    if (!b.empty()) b.pop_back();
    std::string prefix;
    // Climbs one folder per turn and adds one "../" each time. For base "a/b/c/" and path
    // "a/d/e.txt", "a/b/" doesn't match, then "a/" does, which gives "../../d/e.txt". When no
    // slash is left there is no common folder, and `out` stays untouched.
    for (;;) {
        const size_t slash = b.rfind('/');
        if (slash == std::string::npos) return false;
        b.resize(slash);
        prefix += "../";
        // The common folder must end at a whole component of the path.
        const std::string folder = b + "/";
        if (StrNCompareNoCase(p.c_str(), folder.c_str(), folder.size()) == 0) break;
    }
    // The extra 1 skips the slash after the common folder, which `b` no longer holds.
    out = prefix + p.substr(b.size() + 1);
    return true;
}
