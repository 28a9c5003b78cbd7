#pragma once
// FileSystem: the process-wide virtual file system: a root folder and the
// mounted volumes, each answering for the paths that begin with its mount
// path. Every path operation is put to the volumes in priority order
// (highest first; among equal priorities the one mounted first).
// Operations that return a result stop at the first volume that gives one;
// the listings ask every volume. No volume is reserved for writing: a write
// opening goes to the first covering volume whose Open accepts it.
//
// The constructor makes the object the singleton (GetInstance) and lets the
// WAD reader open packages through Open; the destructor dismounts every
// volume, clears the singleton and the reader's opener. Start mounts the
// volumes of a mount table.
//
// Threads: one recursive lock serialises every operation, including the
// volume calls made under it; a volume that opens its container through
// Open while it is mounted takes the same lock again on the same thread.
// LoadFile and SaveFile hold it only while opening. A File returned by Open
// holds a reference to its volume, so a dismounted volume lives on until its
// last file is released.
//
// Paths: Open, CreateDirectory and the listings turn '\\' into '/'; the
// other queries take the path as given, so a backslash after a mount path
// matches no volume there.

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Common/FileLayer/FileAbstract.h"
#include "Core/Common/FileLayer/Volumes/Volume.h"
#include "Platform/QVCommon/libKal/QVLock.h"

class FileSystem {
public:
    // The kinds of volume a mount entry builds.
    enum VolumeType : int32_t {
        kDisk = 1,  // VolumeDisk over a folder
        kDSA = 2,   // VolumeDSA over an archive file
        kWAD = 3,   // VolumeWAD over a package
    };

    // One entry of a mount table; `present` false stands for a null entry.
    struct MountEntry {
        bool present = true;
        int32_t volumeType = 0;
        std::string option;  // folder, archive or package, relative to the root
        int32_t priority = 0;
        std::string mount;
        bool writable = false;
    };

    FileSystem();
    virtual ~FileSystem();
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    // The file system that exists, or null.
    static FileSystem* GetInstance();

    // Sets the root and mounts the volumes of the mount table `tableName`
    // (relative to the root; null mounts nothing). False when the table does
    // not load or an entry fails; what was mounted before stays mounted.
    bool Start(const char* root, const char* tableName);
    // Mounts the entries in order under the root set by Start; false (with a
    // log line) at the first entry that is null, of no valid kind, or fails.
    bool MountEntries(const std::vector<MountEntry>& entries);

    // Normalises the mount path as a directory path and mounts; false when
    // the volume's OnMount fails.
    bool Mount(const SharedPointer<Volume>& volume, int32_t priority, const std::string& mountPath, bool writable);
    // False when the volume is not mounted here or its OnDismount fails (it
    // then stays mounted).
    bool Dismount(Volume* volume);
    // Dismounts from the lowest priority up; volumes that refuse stay.
    bool DismountAll();
    int GetVolumeCount();
    const std::string& GetRoot() const { return m_root; }

    // A File on the first covering volume that opens the path, or null.
    SharedPointer<FileAbstract> Open(const std::string& path, int32_t access, int32_t flags);
    bool FileExists(const std::string& path);
    uint32_t GetFileSize(const std::string& path);
    uint32_t GetModifiedTime(const std::string& path);
    uint32_t GetCreatedTime(const std::string& path);
    // True when a mapping volume says so, or when the path leads (by whole
    // components) to a volume's mount path.
    bool IsDirectory(const std::string& path);
    bool CreateDirectory(const std::string& path);
    bool Delete(const std::string& path, bool force);
    bool Rename(const std::string& oldPath, const std::string& newPath);
    // Volume::Replace by the first volume that maps both paths and can.
    bool Replace(const std::string& oldPath, const std::string& newPath);
    // Full paths of the matching files of every volume; true when any.
    bool FindFiles(Volume::PathSet& result, const std::string& directory, const std::string& pattern,
                   bool recursive);
    // Full paths of the volumes' folders, plus the pieces of mount paths below
    // `directory` (relative to it); true when any.
    bool FindDirectories(Volume::PathSet& result, const std::string& directory, bool recursive);

    // The whole file through the singleton; empty on any failure.
    static std::string LoadFile(const std::string& path);
    // Writes the bytes from the start and ends the file after them.
    static bool SaveFile(const std::string& path, const std::string& bytes);

    // `path` relative to the folder `base` (compared without case, by whole
    // components): below it, the rest ("./" in front with `dot`); beside it,
    // "../" for each folder up. False when they share no leading folder.
    static bool MakeRelativePath(const std::string& base, const std::string& path, std::string& out, bool dot);

private:
    // The first non-zero answer of the volumes that map `path`, or 0.
    template <class Query>
    uint32_t FirstAnswer(const std::string& path, Query query);

    QVCriticalSection m_lock;
    std::string m_root;
    std::vector<SharedPointer<Volume>> m_volumes;
};
