#pragma once
// Patcher: brings one package up to date. This part holds what the patcher
// keeps on disk between runs, in its cache folder: the version file of a
// package ("VER_<package>.dat", one u32) and its CRC cache
// ("CRC_<package>.dat", 24-byte records of files known good), and the latest
// file list it downloaded (LatestFileList).
//
// File names: every '/' and '\\' of the package name becomes '-'. The version
// file is always folder + "/VER_" + name + ".dat"; the CRC cache is folder +
// "CRC_" + name + ".dat" when the folder text ends in '\\', else folder +
// "/CRC_" + name + ".dat".
//
// The CRC cache lets a file count as good by its size and write time: records
// [0, start) are confirmed in this run, records [start, start + count) were
// loaded and are not matched yet. Only the confirmed region is saved.
//
// Threads: a Patcher and its caches belong to the thread that owns the
// patcher. Failure: results 0 / 1 as each operation says, with log lines in
// "CORE_PATCH_SYS".

#include <cstdint>
#include <memory>
#include <string>

#include "Launcher/Patching/LatestFileList.h"

class Patcher {
public:
    // The CRC cache of one package.
    class CrcCache {
    public:
        static constexpr uint32_t kMaxRecords = 8000;
        static constexpr uint32_t kRecordSize = 24;

        struct Record {
            uint32_t nameHash = 0;
            uint32_t size = 0;
            uint32_t crc = 0;
            uint32_t reserved = 0;
            uint64_t writeTime = 0;  // milliseconds since 1970
        };

        CrcCache();
        ~CrcCache();
        CrcCache(const CrcCache&) = delete;
        CrcCache& operator=(const CrcCache&) = delete;

        // Empties the cache, then loads every record of the package's file as
        // unconfirmed; 0 loaded, 1 not (missing, unreadable, misaligned or
        // above 8000 records: the cache stays empty).
        int LoadCacheFile(const std::string& packageName, const std::string& folder);
        // Replaces the package's file with the confirmed records; 0 saved, 1
        // not. A write that fails part-way leaves no file.
        int SaveCacheFile(const std::string& packageName, const std::string& folder);

        // The index of the first unconfirmed record with these three fields,
        // or -1.
        int32_t Find(uint32_t nameHash, uint32_t size, uint32_t crc) const;
        // Moves the unconfirmed record at `index` to the front of the
        // unconfirmed region and makes it the last confirmed one.
        void Confirm(uint32_t index);
        // Records a file as good (confirmed); nothing changes when 8000 are
        // confirmed already.
        void Add(uint32_t nameHash, uint32_t size, uint32_t crc, uint64_t writeTime);
        void DropUnconfirmed() { m_count = 0; }

        uint32_t GetStart() const { return m_start; }
        uint32_t GetCount() const { return m_count; }
        const Record& GetRecord(uint32_t index) const { return m_records[index]; }

        static std::string FilePath(const std::string& packageName, const std::string& folder);

    private:
        std::unique_ptr<Record[]> m_records;
        uint32_t m_start = 0;
        uint32_t m_count = 0;
    };

    static constexpr uint32_t kNoVersion = 0xFFFFFFFF;

    Patcher() = default;
    virtual ~Patcher() = default;
    Patcher(const Patcher&) = delete;
    Patcher& operator=(const Patcher&) = delete;

    // The folder of the version and CRC cache files and of the list.
    void SetCacheFolder(const std::string& folder) { m_cacheFolder = folder; }
    const std::string& GetCacheFolder() const { return m_cacheFolder; }

    // The stored version, or kNoVersion when the file cannot be opened or
    // holds fewer than 4 bytes.
    uint32_t LoadVersion(const std::string& packageName);
    // 0 written, 1 failed.
    int StoreVersion(const std::string& packageName, uint32_t version);
    // QV_OS::DeleteFile's result: 0 deleted.
    int EraseStoredVersion(const std::string& packageName);

    CrcCache& GetCrcCache() { return m_crcCache; }
    LatestFileList& GetLatestList() { return m_latestList; }

    // The package name with every '/' and '\\' turned into '-'.
    static std::string SafePackageName(const std::string& packageName);
    static std::string VersionFilePath(const std::string& packageName, const std::string& folder);

protected:
    std::string m_cacheFolder;
    CrcCache m_crcCache;
    LatestFileList m_latestList;
};
