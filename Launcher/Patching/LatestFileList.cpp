// The latest file list: whether the local copy is current, its load and the
// reading of one file record.

#include "Launcher/Patching/LatestFileList.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "Core/Common/FileLayer/WadElement.h"
#include "Core/Common/StorageAbstraction/FileBinary.h"
#include "Platform/QVCommon/libKal/OSFile.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"

namespace {

constexpr const char* kCategory = "CORE_PATCH_SYS";

// A missing field reads as 0, so callers cannot tell it from a stored zero.
uint32_t UIntField(DMLRecord& record, const char* name) {
    const DMLField* field = record.GetField(name);
    return field != nullptr ? field->GetUInt() : 0;
}

std::string TextField(DMLRecord& record, const char* name) {
    const DMLField* field = record.GetField(name);
    return field != nullptr ? field->ToStr() : std::string();
}

// Entries per entry block, and the size of a text block (a longer pair of
// names gets a block of its own size).
constexpr uint32_t kEntriesPerBlock = 4096;
constexpr size_t kTextBlockSize = 256 * 1024;

// The package rows that become file records: every table but "About".
bool IsPackageTable(const DMLTable& table) { return table.GetName() != "About"; }

// The eight fields of a file record, as the list gives them.
void ReadRecord(DMLRecord& record, FileListEntry& entry) {
    entry.srcFileName = TextField(record, "SrcFileName");
    entry.tarFileName = TextField(record, "TarFileName");
    entry.fileType = UIntField(record, "FileType");
    entry.size = UIntField(record, "Size");
    entry.headerSize = UIntField(record, "HeaderSize");
    entry.compressedHeaderSize = UIntField(record, "CompressedHeaderSize");
    entry.crc = UIntField(record, "CRC");
    entry.headerCrc = UIntField(record, "HeaderCRC");
}

}  // namespace

// ---- The list's database ------------------------------------------------------

void FileListDatabase::ClearAll() {
    // The entries refer to text blocks by index and the runs refer to entries by index, so all
    // these stores have to be emptied together.
    Clear();
    m_entryBlocks.clear();
    m_entryCount = 0;
    m_textBlocks.clear();
    m_tables.clear();
    m_listedTables = 0;
    m_tooManyTables = false;
}

// Moves a package row out of its record into compact storage: numbers and name positions go to an
// entry, both names to a shared text block. True means the row was dealt with here, stored or
// dropped; false leaves it to the caller.
bool FileListDatabase::TakeRow(DMLTable& table, DMLRecord& row) {
    if (GetTable(table.GetName()) != &table) {
        // A row of the stored table list: a name past the bound is dropped.
        if (m_listedTables == kMaxTables) {
            // The row is only dropped here; the flag is what later makes Load refuse the whole
            // list.
            m_tooManyTables = true;
            return true;
        }
        ++m_listedTables;
        return false;
    }
    // The count stops at UINT32_MAX, because one more entry would wrap it to 0 and break the block
    // arithmetic below.
    if (!IsPackageTable(table) || m_entryCount == UINT32_MAX) {
        return false;
    }
    FileListEntry read;
    ReadRecord(row, read);
    const size_t length = read.srcFileName.size() + read.tarFileName.size();
    if (length > UINT32_MAX) {
        return false;
    }
    // Both names of a row must lie in one block, since the entry holds a single block index. With
    // a capacity of 262144 and 262100 characters used, 44 are left, so a pair of 60 characters
    // opens a new block.
    if (m_textBlocks.empty() || m_textBlocks.back().capacity() - m_textBlocks.back().size() < length) {
        m_textBlocks.emplace_back().reserve(std::max(length, kTextBlockSize));
    }
    std::string& text = m_textBlocks.back();
    // A block is added exactly when the previous one is full: entry 4095 takes the last slot of
    // block 0, and entry 4096 opens block 1 at slot 0.
    if (m_entryCount % kEntriesPerBlock == 0) {
        m_entryBlocks.push_back(std::make_unique<Entry[]>(kEntriesPerBlock));
    }
    Entry& entry = m_entryBlocks.back()[m_entryCount % kEntriesPerBlock];
    // The offset is the text size before the names are appended, so this has to come before the
    // two additions below. The order of the six numbers is the one ReadEntry relies on.
    entry = {{read.fileType, read.size, read.headerSize, read.compressedHeaderSize, read.crc, read.headerCrc},
             static_cast<uint32_t>(m_textBlocks.size() - 1),
             static_cast<uint32_t>(text.size()),
             static_cast<uint32_t>(read.srcFileName.size()),
             static_cast<uint32_t>(read.tarFileName.size())};
    text += read.srcFileName;
    text += read.tarFileName;

    TableEntries& entries = m_tables[table.GetName()];
    // A run is a stretch of one table's rows that are neighbours in the global entry order. If
    // table A fills entries 0 to 2, B fills 3 and 4, and A gets another row, A's run would
    // continue at 0 + (3 - 0) = 3, but the next entry is 5, so a new run {5, 3} starts.
    const bool follows = !entries.runs.empty() &&
                         entries.runs.back().firstEntry + (entries.count - entries.runs.back().firstIndex) ==
                             m_entryCount;
    if (!follows) {
        entries.runs.push_back({m_entryCount, entries.count});
    }
    ++entries.count;
    ++m_entryCount;
    return true;
}

bool FileListDatabase::TableRead(DMLTable& table) {
    if (IsPackageTable(table)) {
        table.ClearTemplate();
    }
    // A list without a table list names its tables only as it holds them:
    // they are counted as they are made, the table just read among them.
    if (GetTableCount() > kMaxTables) {
        m_tooManyTables = true;
        return false;
    }
    return true;
}

// There is no bounds check, so the index must be below m_entryCount. Index 5000 lands in block 1,
// slot 904.
const FileListDatabase::Entry& FileListDatabase::EntryAt(uint32_t index) const {
    return m_entryBlocks[index / kEntriesPerBlock][index % kEntriesPerBlock];
}

uint32_t FileListDatabase::EntryCount(const DMLTable& table) const {
    auto found = m_tables.find(table.GetName());
    return found != m_tables.end() ? found->second.count : 0;
}

// Translates a table's own row index into a global entry by way of its runs, then rebuilds the
// record from the stored numbers and text. On false the entry is left unchanged.
bool FileListDatabase::ReadEntry(const DMLTable& table, uint32_t index, FileListEntry& entry) const {
    auto found = m_tables.find(table.GetName());
    if (found == m_tables.end() || index >= found->second.count) {
        return false;
    }
    const std::vector<Run>& runs = found->second.runs;
    // The last run that starts at or before the index.
    auto run = std::upper_bound(runs.begin(), runs.end(), index,
                                [](uint32_t value, const Run& r) { return value < r.firstIndex; });
    // The step back always lands on a run, because a table's first run starts at index 0 and so
    // never lies past the index. With runs {0, 0} and {5, 3}, index 2 gives entry 2 and index 3
    // gives entry 5.
    --run;
    const Entry& stored = EntryAt(run->firstEntry + (index - run->firstIndex));
    const std::string& text = m_textBlocks[stored.block];
    entry.srcFileName.assign(text, stored.offset, stored.srcLength);
    // The target name follows the source name directly, with no separator, so only the stored
    // lengths tell them apart.
    entry.tarFileName.assign(text, stored.offset + stored.srcLength, stored.tarLength);
    entry.fileType = stored.numbers[0];
    entry.size = stored.numbers[1];
    entry.headerSize = stored.numbers[2];
    entry.compressedHeaderSize = stored.numbers[3];
    entry.crc = stored.numbers[4];
    entry.headerCrc = stored.numbers[5];
    return true;
}

// ---- The list -----------------------------------------------------------------

LatestFileList::LatestFileList(MessageManager* catalogue) : m_catalogue(catalogue) {}

// The separator itself belongs to neither part: "Data/List.xml" gives "Data" and "List.xml".
void LatestFileList::SplitPath(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos) {
        m_folder.clear();
        m_fileName = path;
    } else {
        m_folder = path.substr(0, separator);
        m_fileName = path.substr(separator + 1);
    }
}

// Only notes the file's place, size and checksum. Nothing is opened or loaded, and type and
// version stay as they were.
void LatestFileList::TakeFile(const std::string& path, uint32_t size, uint32_t crc) {
    SplitPath(path);
    m_size = size;
    m_crc = crc;
}

// The list counts as current only if type, size, checksum, version and name all match. A list
// already loaded is compared by its remembered values; otherwise the cached file is measured and
// loaded first, because the version is known only from its contents.
bool LatestFileList::IsCurrent(const std::string& cacheFolder, uint32_t type, const std::string& name,
                               uint32_t size, uint32_t crc, uint32_t version) {
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (!IsSafeRelativeName(relative)) {
        QV_LOG(LL_Error, kCategory, "Patcher::LatestFileList::IsCurrent", "Unsafe latest file list name (%s)",
               name.c_str());
        m_loaded = false;
        m_type = type;
        return false;
    }
    if (!m_loaded) {
        const std::string path = cacheFolder + "/" + relative;
        OSFile file;
        if (file.Open(path.c_str(), QV_OS::kFileRead) == 0) {
            uint32_t fileCrc = 0;
            const bool summed = QV_OS::ChecksumFile(file.GetHandle(), &fileCrc) == 0;
            const uint64_t fileSize = file.GetSize();
            file.Close();
            // Load builds its path from the folder and file name and picks its reader by m_type,
            // so these members must be set before it runs.
            SplitPath(path);
            m_type = type;
            m_size = static_cast<uint32_t>(fileSize);
            m_crc = fileCrc;
            // m_size holds only 32 bits, so a file of 4 GiB plus 10 bytes would be remembered as
            // 10 bytes; such a file is never loaded.
            if (summed && fileSize <= UINT32_MAX) {
                Load();
            }
        }
    }
    if (m_loaded && m_type == type && m_size == size && m_crc == crc && m_version == version &&
        m_fileName == relative) {
        m_timeStamp = static_cast<uint64_t>(std::time(nullptr));
        return true;
    }
    // Clearing the flag makes the next call measure the file on disk again, while the requested
    // type stays set for a later Load.
    m_loaded = false;
    m_type = type;
    return false;
}

// Reads the file named by m_folder and m_fileName into the database and takes the version from its
// About record. The loaded flag is cleared first and set last, so every early return leaves the
// list marked as not loaded.
bool LatestFileList::Load() {
    m_loaded = false;
    m_database.ClearAll();
    std::unique_ptr<FileBased> storage;
    if (m_type == kTypeBinary) {
        auto binary = std::make_unique<FileBinary>(m_catalogue);
        binary->SetLayout(1);
        storage = std::move(binary);
    } else if (m_type == kTypeXml) {
        auto xml = std::make_unique<FileXML>();
        xml->SetLayout(1);
        storage = std::move(xml);
    } else {
        QV_LOG(LL_Error, kCategory, "Patcher::LatestFileList::Load", "Unknown latest file list type %u", m_type);
        return false;
    }
    // Only the last extension is cut off, so "a.b.xml" becomes "a.b".
    const size_t dot = m_fileName.find_last_of('.');
    const std::string baseName = dot == std::string::npos ? m_fileName : m_fileName.substr(0, dot);
    const std::string root = m_folder.empty() ? std::string() : m_folder + "/";
    // The list is held whole in memory: one larger than the bound is refused
    // before a byte of it is read.
    OSFile file;
    // A file that cannot be opened here is not refused yet; the result of opening the storage
    // decides.
    if (file.Open((root + m_fileName).c_str(), QV_OS::kFileRead) == 0) {
        const uint64_t size = file.GetSize();
        file.Close();
        if (size > m_sizeLimit) {
            QV_LOG(LL_Error, kCategory, "Patcher::LatestFileList::Load",
                   "Latest file list (%s) of %llu bytes is past %u bytes", m_fileName.c_str(),
                   static_cast<unsigned long long>(size), m_sizeLimit);
            return false;
        }
    }
    const bool loaded = m_database.OpenStorage(storage.get(), root, baseName, "", "") && m_database.LoadStorage();
    // The database was handed a raw pointer, so it has to let go of the storage before the storage
    // is destroyed.
    m_database.DetachStorage();
    storage.reset();

    // This comes before the general check so that the log gives the real reason. ClearAll also
    // resets the flag for the next load.
    if (m_database.HasTooManyTables()) {
        QV_LOG(LL_Error, kCategory, "Patcher::LatestFileList::Load", "Latest file list (%s) names more than %u tables",
               m_fileName.c_str(), FileListDatabase::kMaxTables);
        m_database.ClearAll();
        return false;
    }
    DMLTable* about = m_database.GetTable("About");
    DMLRecord* first = about != nullptr ? about->GetRecord(0) : nullptr;
    // A failed load may have left some rows behind, so the database is emptied even when an About
    // record was found.
    if (!loaded || first == nullptr) {
        QV_LOG(LL_Error, kCategory, "Patcher::LatestFileList::Load", "No About record in latest file list (%s)",
               m_fileName.c_str());
        m_database.ClearAll();
        return false;
    }
    // An About record without a Version field still loads, as version 0.
    m_version = UIntField(*first, "Version");
    m_loaded = true;
    return true;
}

DMLTable* LatestFileList::GetTable(const std::string& packageName) {
    return m_database.GetTable(packageName);
}

// Returns 0 when the entry was filled and 1 when the table has no such row.
int LatestFileList::ReadEntry(DMLTable& table, uint32_t index, FileListEntry& entry) {
    // A table of a list's database holds its rows as file records; any other
    // table as records.
    if (const auto* list = dynamic_cast<const FileListDatabase*>(table.GetDatabase())) {
        if (!list->ReadEntry(table, index, entry)) {
            return 1;
        }
    } else if (DMLRecord* record = table.GetRecord(index)) {
        ReadRecord(*record, entry);
    } else {
        return 1;
    }
    // A row may leave out the target name when it equals the source name; callers then get the
    // source name in both fields.
    if (entry.tarFileName.empty()) {
        entry.tarFileName = entry.srcFileName;
    }
    return 0;
}

// Makes the same choice as ReadEntry, so the indexes below this count are the ones it can read. A
// list's package rows live in the entry blocks, which is why the count is taken from there.
uint32_t LatestFileList::EntryCount(DMLTable& table) {
    const auto* list = dynamic_cast<const FileListDatabase*>(table.GetDatabase());
    return list != nullptr ? list->EntryCount(table) : table.Size();
}
