#pragma once
// VolumeDSA: a tree of files kept inside one archive file of 2048-byte
// sectors, opened through FileSystem::Open (so it usually lies on a
// directory volume).
//
// Archive layout, little-endian: "_ASD", the sector count M, the M sectors,
// then the file table (count N; per file: 16-bit name length, name,
// created, modified, user value 1, user value 2, first sector, size) and the
// chain table (M again; per sector -1 free, -2 last of its chain, else the
// next sector of the same file). Every file owns at least its first sector.
// An empty archive file is an archive without files; a writable volume
// writes its 16-byte empty form at mount (and creates a missing archive).
//
// Each open file has a handle with one sector buffer, written back whenever
// the handle leaves its sector or closes. The tables live in memory and
// reach the archive at dismount, and before the archive's first sector past
// the tables on disk is written: the tables then move to their new place
// first, so the archive on disk always holds complete tables (a copy taken
// at any time mounts). Positions inside the archive are computed in 64 bits;
// the archive never grows past 4 GiB (an allocation that would fails the
// write or seek that needs it).
//
// A mounted archive is outside input checked at mount: the counts must
// agree, the sectors and tables must lie inside the file, every chain entry
// must be -1, -2 or a sector, every file's chain must start inside the
// table, end with -2, be long enough for its size, and share no sector with
// another chain. Anything else fails the mount.
//
// Names are matched exactly; Delete, Rename and IsDirectory act on the entry
// of exactly that name and the entries below it as a folder ("a" and "a/x",
// never "ab"). A file with an open handle can't be deleted.
//
// Threads: one lock guards the tables, the open files and the archive's
// position for every operation, the path queries included (handles change
// the tables outside the file system's lock).
// Times come from the OS layer's wall clock, in seconds since 1970.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Core/Common/FileLayer/FileAbstract.h"
#include "Core/Common/FileLayer/Volumes/Volume.h"
#include "Platform/QVCommon/libKal/QVLock.h"

class VolumeDSA : public Volume {
public:
    static constexpr uint32_t kSectorSize = 2048;
    static constexpr uint32_t kMagic = 0x4453415f;  // "_ASD"
    static constexpr int32_t kFree = -1;
    static constexpr int32_t kLast = -2;
    // Sectors added at once when none is free.
    static constexpr uint32_t kGrowth = 128;

    explicit VolumeDSA(const std::string& archivePath);
    ~VolumeDSA() override;

    RegisteredClass* GetClassType() const override;
    // Opens the archive (read-write when writable) and loads its tables.
    bool OnMount(int32_t priority, const std::string& mountPath, int32_t writable) override;
    // Closes every handle and writes the tables; false (still mounted, the
    // tables kept) when a write came up short.
    bool OnDismount() override;
    bool FileExists(const std::string& path) override;
    // `access` other than 0 opens for writing; a writable volume creates a
    // missing file then.
    Handle Open(const std::string& path, int32_t access, int32_t flags) override;
    Handle Duplicate(Handle handle) override;
    uint32_t Read(Handle handle, void* buffer, uint32_t count) override;
    // The bytes that reached the archive's sectors (or the handle's buffer).
    uint32_t Write(Handle handle, const void* buffer, uint32_t count) override;
    // False when the entry is gone or a sector write came up short.
    bool Close(Handle handle) override;
    uint32_t Truncate(Handle handle) override;
    uint32_t GetFileSize(const std::string& path) override;
    uint32_t GetSize(Handle handle) override;
    // The new position; all bits set when the sectors it needs can't be had.
    uint32_t Seek(Handle handle, uint32_t position) override;
    uint32_t Tell(Handle handle) override;
    bool SetUserValue1(Handle handle, uint32_t value) override;
    uint32_t GetUserValue1(Handle handle) override;
    bool SetUserValue2(Handle handle, uint32_t value) override;
    uint32_t GetUserValue2(Handle handle) override;
    bool FindFiles(PathSet& result, const std::string& directory, const std::string& pattern,
                   bool recursive) override;
    uint32_t GetModifiedTime(Handle handle) override;
    uint32_t GetModifiedTimeByPath(const std::string& path) override;
    uint32_t GetCreatedTimeByPath(const std::string& path) override;
    bool IsDirectory(const std::string& path) override;
    bool CreateDirectory(const std::string&) override { return true; }
    bool FindDirectories(PathSet& result, const std::string& directory, bool recursive) override;
    bool Delete(const std::string& path, bool force) override;
    bool Rename(const std::string& oldPath, const std::string& newPath) override;

    static RegisteredClass* StaticClass();

    // The archive's byte position of a sector.
    static uint64_t SectorOffset(uint64_t sector) { return 8 + kSectorSize * sector; }

    // For tests: the chain table and the first sector of a file (-1 when
    // absent).
    std::vector<int32_t> GetChainTable() const {
        CriticalSectionLock guard(m_lock);
        return m_chain;
    }
    int64_t GetFirstSector(const std::string& path) const;

private:
    struct Entry {
        std::string name;
        uint32_t created = 0;
        uint32_t modified = 0;
        uint32_t userValue1 = 0;
        uint32_t userValue2 = 0;
        uint32_t firstSector = 0;
        uint32_t size = 0;
        // Made by a handle that has not closed yet: not in the tables written.
        bool pending = false;
    };
    struct FileHandle;

    bool LoadTable();
    // Writes the tables, never over the ones the header names (see
    // FlushTable in the source); false when a write came up short.
    bool FlushTable();
    // The file and chain tables for a chain of `sectors` entries.
    std::vector<uint8_t> TableBytes(uint32_t sectors) const;
    // The tables at their place for `sectors`, then the header naming them.
    bool WriteTablesAt(uint32_t sectors, const std::vector<uint8_t>& bytes);
    // A free sector or a new one, marked last; -1 when the archive would
    // grow past its limit.
    int64_t AllocateSector();
    void RebuildIndex();
    std::vector<std::string> Names() const;
    void FreeChain(uint32_t first);
    // Calls `visit` for each sector of the chain from `first`, bounded by the
    // table's size whatever the links say.
    template <class Visit>
    void WalkChain(uint32_t first, Visit visit) const;
    // A new chain holding the first `size` bytes of the chain from `first`
    // (at least one sector); -1 when a sector could not be had or written.
    int64_t CopyChain(uint32_t first, uint32_t size);
    const Entry* FindEntry(const std::string& path) const;
    Entry* FindEntry(const std::string& path);
    FileHandle* FindHandle(Handle handle);
    bool LoadSector(FileHandle& file);
    bool FlushSector(FileHandle& file);
    bool CloseLocked(Handle handle);
    // Locked access to one field of a handle (setting needs write access).
    bool SetHandleField(Handle handle, uint32_t FileHandle::*field, uint32_t value);
    uint32_t GetHandleField(Handle handle, uint32_t FileHandle::*field);

    std::string m_archivePath;
    bool m_open = false;
    bool m_canWrite = false;
    SharedPointer<FileAbstract> m_archive;
    // Recursive; path queries take it too, as handle operations change the
    // tables outside the file system's lock.
    mutable CriticalSection m_lock;
    std::vector<Entry> m_entries;
    std::unordered_map<std::string, size_t> m_index;
    std::vector<int32_t> m_chain;
    std::map<Handle, SharedPointer<FileHandle>> m_files;
    bool m_tableDirty = false;
    // The sector count of the tables on disk: sectors from there on lie where
    // those tables are, and are never read from the archive.
    uint64_t m_sectorsOnDisk = 0;
    // No free sector lies before this index.
    size_t m_freeHint = 0;
    // Where the tables the header names lie in the archive (0, 0: none).
    uint64_t m_tableStart = 0;
    uint64_t m_tableEnd = 0;
    // Sectors freed since the tables last reached the archive: those tables
    // still give them to their old files.
    std::unordered_set<uint32_t> m_freedSinceFlush;
};
