#pragma once
// LatestFileList: the latest file list of the patch server, held by the
// patcher. The list is a table database (DMLDatabase) kept as an XML storage
// (type 1) or a binary storage (type 2); its table "About" gives the build
// version in the field Version of its first record, and every other table,
// named like a package, lists the package's files (FileListEntry).
//
// The object remembers the local list file (folder, name, size, whole-file
// CRC-32) and whether it is loaded. IsCurrent compares the local copy with
// what the server describes; Load reads the database through the storage of
// the list's type, which is created for the load and destroyed after it.
//
// The list's name comes from the server and becomes a path below the cache
// folder: a name that could lead out of it is never current.
//
// Memory: the list is bounded (SetSizeLimit, and at most
// FileListDatabase::kMaxTables tables, with a stored table list or without)
// and costs about its own size once loaded, at most twice it while loading.
// Its database keeps "About" as records; every other table's rows are taken
// as the storage reads them into compact file records (the numbers, and both
// names in shared blocks of text), so that no more than one row at a time
// exists as a record. A table that holds nothing is kept by its name alone
// until it is asked for, so an empty package costs about its name and is
// still found. A package table itself holds no rows: read it with ReadEntry
// and EntryCount.
//
// Threads: the object belongs to its patcher's thread. A binary list decodes
// through a message catalogue (the one given, else the process's), which
// needs the service 2 module; nothing else on that thread may rely on a
// received table description during a load.
//
// Failure: false or 1 as each operation says, with log lines in
// "CORE_PATCH_SYS".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/QVCommon/libUtils/DataLayer/QVDataLayer.h"

class MessageManager;

// One file of a package, as the list describes it.
struct FileListEntry {
    std::string srcFileName;  // name on the file server, below the URL prefix
    std::string tarFileName;  // path below the target folder (srcFileName when the list's is empty)
    uint32_t fileType = 0;    // 3 package by elements, 4 gzip file, 5 dynamic package, others whole
    uint32_t size = 0;
    uint32_t headerSize = 0;
    uint32_t compressedHeaderSize = 0;
    uint32_t crc = 0;
    uint32_t headerCrc = 0;
};

// The list's database: "About" as records, the package tables' rows as
// compact file records.
class FileListDatabase : public DMLDatabase, private DMLRowTaker {
public:
    FileListDatabase() { SetRowTaker(this); }

    // The most tables a list may hold ("About" among them), whether a stored
    // table list names them or the storage reads them one after another; a
    // list holding more is refused.
    static constexpr uint32_t kMaxTables = 16384;

    // Empties the tables and the file records.
    void ClearAll();
    // The list held more than kMaxTables tables. Names of a stored table
    // list past the bound were dropped as they were read; without one, the
    // load stopped at the first table past it. Either way no more than
    // kMaxTables + 1 tables were made.
    bool HasTooManyTables() const { return m_tooManyTables; }
    // The file records of a table of this database.
    uint32_t EntryCount(const DMLTable& table) const;
    bool ReadEntry(const DMLTable& table, uint32_t index, FileListEntry& entry) const;

private:
    // One file record: the numbers in FileListEntry's order, and where its
    // names lie (the source name, then the target name, in one text block).
    struct Entry {
        uint32_t numbers[6];
        uint32_t block;
        uint32_t offset;
        uint32_t srcLength;
        uint32_t tarLength;
    };
    // A run of a table's records that follow each other in the entry blocks;
    // a table read twice has more than one.
    struct Run {
        uint32_t firstEntry;  // index among all entries
        uint32_t firstIndex;  // index within the table
    };
    struct TableEntries {
        std::vector<Run> runs;
        uint32_t count = 0;
    };

    bool TakeRow(DMLTable& table, DMLRecord& row) override;
    // A package table's template (its description) is not needed once its
    // rows are taken: without it an empty package is kept by its name. A
    // table past the bound stops the load.
    bool TableRead(DMLTable& table) override;
    const Entry& EntryAt(uint32_t index) const;

    std::vector<std::unique_ptr<Entry[]>> m_entryBlocks;
    uint32_t m_entryCount = 0;
    std::vector<std::string> m_textBlocks;
    std::map<std::string, TableEntries, std::less<>> m_tables;
    // The names of the stored table list read so far, up to the bound.
    uint32_t m_listedTables = 0;
    bool m_tooManyTables = false;
};

class LatestFileList {
public:
    enum Type : uint32_t {
        kTypeXml = 1,
        kTypeBinary = 2,
    };

    explicit LatestFileList(MessageManager* catalogue = nullptr);
    LatestFileList(const LatestFileList&) = delete;
    LatestFileList& operator=(const LatestFileList&) = delete;

    // True only when the list is loaded and its type, size, CRC, version and
    // name are the ones given. An unloaded list first takes the file
    // cacheFolder + "/" + name when it exists, and loads it. When the answer
    // is false the list is left unloaded with the given type.
    bool IsCurrent(const std::string& cacheFolder, uint32_t type, const std::string& name, uint32_t size,
                   uint32_t crc, uint32_t version);
    // Takes a downloaded list file: folder and name split at the last
    // separator, with its size and CRC.
    void TakeFile(const std::string& path, uint32_t size, uint32_t crc);
    // Empties the database and loads it from the list file; the loaded flag.
    bool Load();

    // The package's table, or null.
    DMLTable* GetTable(const std::string& packageName);
    // The file record at index of a table; 0, or 1 past the table's end.
    static int ReadEntry(DMLTable& table, uint32_t index, FileListEntry& entry);
    // The number of file records of a table.
    static uint32_t EntryCount(DMLTable& table);

    // The largest list file loaded; a larger one leaves the list unloaded.
    void SetSizeLimit(uint32_t bytes) { m_sizeLimit = bytes; }
    bool IsLoaded() const { return m_loaded; }
    void SetType(uint32_t type) { m_type = type; }
    uint32_t GetType() const { return m_type; }
    uint32_t GetVersion() const { return m_version; }
    uint32_t GetSize() const { return m_size; }
    uint32_t GetCrc() const { return m_crc; }
    const std::string& GetFolder() const { return m_folder; }
    const std::string& GetFileName() const { return m_fileName; }
    DMLDatabase& GetDatabase() { return m_database; }
    // Seconds; set when the list is found current or downloaded.
    void SetTimeStamp(uint64_t seconds) { m_timeStamp = seconds; }
    uint64_t GetTimeStamp() const { return m_timeStamp; }
    void ClearTimeStamp() { m_timeStamp = 0; }

private:
    void SplitPath(const std::string& path);

    MessageManager* m_catalogue;
    bool m_loaded = false;
    uint32_t m_type = kTypeBinary;
    std::string m_fileName;
    std::string m_folder;
    uint32_t m_size = 0;
    uint32_t m_crc = 0;
    uint32_t m_version = 0;
    uint32_t m_sizeLimit = UINT32_MAX;
    uint64_t m_timeStamp = 0;
    FileListDatabase m_database;
};
