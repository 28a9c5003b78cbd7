/*
 * Keeps many named files in one archive: an 8-byte header, then fixed-size sectors, then tables
 * that name the files and link sectors into chains. LoadTable checks the tables at mount and holds
 * them in memory as m_entries and m_chain, with m_index leading from name to entry. A handle works
 * through one buffered sector at a time, and a writer to an existing file works on a private copy
 * of its chain. CloseLocked makes that copy the file's, and FlushTable records it in the archive.
 * Calls from outside take m_lock, and the helpers rely on it being held.
 */
#include "Core/Common/FileLayer/Volumes/VolumeDSA.h"

#include <algorithm>
#include <cstring>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/Volumes/FileSystem.h"
#include "Core/Common/FileLayer/Volumes/NameTree.h"
#include "Core/Common/FileLayer/Volumes/TableBytes.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// Positions are 32-bit: nothing of the archive may lie at or past 4 GiB.
constexpr uint64_t kArchiveLimit = 0xFFFFFFFFull;
// The bytes of a file entry besides its name.
constexpr uint64_t kEntryFixedSize = 26;
// The longest name the 16-bit length field holds.
constexpr size_t kMaxNameLength = 0xFFFF;

// Divides before narrowing, so the milliseconds are never cut to 32 bits: 1999 ms gives 1.
uint32_t NowSeconds() { return static_cast<uint32_t>(QV_OS::GetWallTimeMs() / 1000); }

// Seeks the archive to a 64-bit position below the limit.
bool SeekArchive(FileAbstract& archive, uint64_t position) {
    // The limit is tested before the cast. Without that, a position of 4 GiB + 8 would wrap to 8
    // and land just behind the header.
    return position < kArchiveLimit &&
           static_cast<uint32_t>(archive.Seek(static_cast<uint32_t>(position))) == static_cast<uint32_t>(position);
}

}  // namespace

// State of one open handle. The buffer holds the sector named by `sector`, so moving to another
// sector means FlushSector first and LoadSector after. CopyChain also uses one as a plain copy
// buffer.
struct VolumeDSA::FileHandle : public SharedObject {
    std::string name;
    // The chain this handle reads and writes. A writable handle has a chain
    // of its own (a copy of the file's, or the new file's) that becomes the
    // file's when it closes.
    uint32_t firstSector = 0;
    // The sector now in the buffer, a member of the chain that begins at firstSector.
    uint32_t sector = 0;
    // Place inside the buffer, from 0 to kSectorSize inclusive. The upper end means the sector is
    // used up and the next one is not loaded yet.
    uint32_t offset = 0;
    uint32_t position = 0;
    // The size as this handle sees it. Like the user values, it reaches the entry only in
    // CloseLocked.
    uint32_t size = 0;
    uint32_t userValue1 = 0;
    uint32_t userValue2 = 0;
    // Set from the access asked for, even on a volume that can't be written, so the changing calls
    // test IsWritable() as well.
    bool writable = false;
    bool sectorDirty = false;
    // A sector of this handle did not reach the archive.
    bool failed = false;
    uint8_t buffer[kSectorSize] = {};
};

VolumeDSA::VolumeDSA(const std::string& archivePath) : m_archivePath(archivePath) {}

VolumeDSA::~VolumeDSA() = default;

RegisteredClass* VolumeDSA::StaticClass() { return RegisterClassOnce<VolumeDSA>("VolumeDSA", Volume::StaticClass()); }

RegisteredClass* VolumeDSA::GetClassType() const { return StaticClass(); }

// Only the value 1 opens the archive for writing. A second mount while open is refused, and a
// failed load empties the tables again so that a later mount starts afresh.
bool VolumeDSA::OnMount(int32_t priority, const std::string& mountPath, int32_t writable) {
    CriticalSectionLock guard(m_lock);
    if (m_open) return false;
    FileSystem* fileSystem = FileSystem::GetInstance();
    if (fileSystem == nullptr) return false;
    m_canWrite = writable == 1;
    m_archive = fileSystem->Open(m_archivePath, m_canWrite ? 2 : 0, 1);
    if (!m_archive) return false;
    if (!LoadTable()) {
        m_archive.reset();
        m_entries.clear();
        m_chain.clear();
        m_index.clear();
        return false;
    }
    m_open = true;
    return Volume::OnMount(priority, mountPath, writable);
}

// Reads the tables into local vectors and moves them into the members only after each check has
// passed, so a damaged archive leaves no half-loaded state.
bool VolumeDSA::LoadTable() {
    const uint64_t archiveSize = m_archive->GetSize();
    // An empty file becomes a new archive. With both table bounds at 0, FlushTable sees nothing to
    // protect and writes a header and two zero counts, or on a read-only archive just keeps the
    // empty tables in memory.
    if (archiveSize == 0) {
        m_sectorsOnDisk = 0;
        m_tableStart = m_tableEnd = 0;
        m_tableDirty = true;
        return FlushTable();
    }
    if (archiveSize >= kArchiveLimit) return false;
    uint8_t header[8];
    if (!SeekArchive(*m_archive, 0) || m_archive->Read(header, 8) != 8 || GetLE32(header) != kMagic) return false;
    const uint64_t sectors = GetLE32(header + 4);
    const uint64_t tableOffset = SectorOffset(sectors);
    // The sectors and at least the two counts must lie inside the file.
    if (tableOffset + 8 > archiveSize) return false;
    std::vector<uint8_t> table(archiveSize - tableOffset);
    if (!SeekArchive(*m_archive, tableOffset) ||
        m_archive->Read(table.data(), static_cast<uint32_t>(table.size())) != static_cast<int32_t>(table.size())) {
        return false;
    }

    TableReader reader(table.data(), table.size());
    uint32_t count = 0;
    // An entry takes at least 26 bytes: a 2-byte name length and six 4-byte fields. Bounding the
    // count by the bytes left keeps a bad count from causing a huge allocation: with 100 bytes
    // left, a count of 4 is refused, since 100 / 26 is 3.
    if (!reader.U32(count) || count > reader.Left() / kEntryFixedSize) return false;
    std::vector<Entry> entries(count);
    for (Entry& entry : entries) {
        uint16_t nameLength = 0;
        if (!reader.U16(nameLength) || !reader.Bytes(entry.name, nameLength) || !reader.U32(entry.created) ||
            !reader.U32(entry.modified) || !reader.U32(entry.userValue1) || !reader.U32(entry.userValue2) ||
            !reader.U32(entry.firstSector) || !reader.U32(entry.size)) {
            return false;
        }
    }
    uint32_t chainCount = 0;
    // The chain has exactly one link per sector, so its count must repeat the one in the header.
    if (!reader.U32(chainCount) || chainCount != sectors || chainCount > reader.Left() / 4) return false;
    std::vector<int32_t> chain(chainCount);
    for (int32_t& link : chain) {
        uint32_t value = 0;
        // This read can't run short, because chainCount was checked against the bytes left above.
        reader.U32(value);
        link = static_cast<int32_t>(value);
        if (link != kFree && link != kLast && (link < 0 || static_cast<uint32_t>(link) >= chainCount)) return false;
    }

    // Every chain starts inside the table, ends with -2 without running into
    // a free sector, covers its file's size, and shares no sector.
    std::vector<bool> owned(chainCount, false);
    for (const Entry& entry : entries) {
        uint64_t length = 0;
        // Marking sectors as owned also catches loops: in a chain 3, 5, 3 the second visit to 3
        // finds it owned and the load fails. Even an empty file must own one sector.
        for (uint32_t sector = entry.firstSector;;) {
            if (sector >= chainCount || owned[sector]) return false;
            owned[sector] = true;
            ++length;
            const int32_t next = chain[sector];
            if (next == kLast) break;
            if (next == kFree) return false;
            sector = static_cast<uint32_t>(next);
        }
        if (entry.size > length * kSectorSize) return false;
    }

    m_entries = std::move(entries);
    m_chain = std::move(chain);
    m_sectorsOnDisk = sectors;
    m_tableStart = tableOffset;
    // Bytes behind the last link don't belong to the tables, so they are left out of the range
    // FlushTable protects.
    m_tableEnd = archiveSize - reader.Left();
    m_freedSinceFlush.clear();
    m_freeHint = 0;
    RebuildIndex();
    m_tableDirty = false;
    return true;
}

// Builds the tables in the order LoadTable reads them: file count, entries, sector count, links.
// `sectors` may exceed the chain in memory when FlushTable places a copy further back, and the
// link count must still equal the one in that copy's header.
std::vector<uint8_t> VolumeDSA::TableBytes(uint32_t sectors) const {
    // What the tables name is what closed handles left: the chains of
    // writes still open are free there, so a crash shows no half-written
    // version of any file.
    std::unordered_set<uint32_t> unclosed;
    auto mark = [&](uint32_t first) { WalkChain(first, [&](uint32_t sector) { unclosed.insert(sector); }); };
    uint32_t named = 0;
    for (const Entry& entry : m_entries) {
        if (entry.pending) {
            mark(entry.firstSector);
        } else {
            ++named;
        }
    }
    for (const auto& [handle, file] : m_files) {
        // A writable handle whose first sector differs from its entry's holds a private copy, and
        // one without an entry has lost its name. Neither chain is named by the tables yet. Chains
        // of new files are marked through their pending entries above.
        const Entry* entry = FindEntry(file->name);
        if (file->writable && (entry == nullptr || entry->firstSector != file->firstSector)) mark(file->firstSector);
    }
    TableWriter table;
    table.U32(named);
    for (const Entry& entry : m_entries) {
        if (entry.pending) continue;
        table.U16(static_cast<uint16_t>(entry.name.size()));
        table.Bytes(entry.name.data(), entry.name.size());
        for (uint32_t field : {entry.created, entry.modified, entry.userValue1, entry.userValue2, entry.firstSector,
                               entry.size}) {
            table.U32(field);
        }
    }
    // Sectors past the chain in memory are free.
    table.U32(sectors);
    for (uint32_t sector = 0; sector < sectors; ++sector) {
        const bool used = sector < m_chain.size() && unclosed.count(sector) == 0;
        table.U32(static_cast<uint32_t>(used ? m_chain[sector] : kFree));
    }
    return table.Result();
}

// The range written must not touch the tables now in force, which FlushTable arranges.
// m_tableStart and m_tableEnd change only once the new header is out, so after a failure they
// still describe the tables last put in force.
bool VolumeDSA::WriteTablesAt(uint32_t sectors, const std::vector<uint8_t>& bytes) {
    const uint64_t tableOffset = SectorOffset(sectors);
    const uint64_t end = tableOffset + bytes.size();
    uint8_t header[8];
    PutLE32(header, kMagic);
    PutLE32(header + 4, sectors);
    // The tables first, then the header that names them: until the header
    // is written, the archive still names the tables it had.
    if (end >= kArchiveLimit || !SeekArchive(*m_archive, tableOffset) ||
        m_archive->Write(bytes.data(), static_cast<uint32_t>(bytes.size())) != static_cast<int32_t>(bytes.size())) {
        return false;
    }
    m_archive->Flush();
    if (!SeekArchive(*m_archive, 0) || m_archive->Write(header, 8) != 8) return false;
    m_archive->Flush();
    m_tableStart = tableOffset;
    m_tableEnd = end;
    return true;
}

// Writes the tables behind the last sector in m_chain and cuts the archive off after them. On
// failure m_tableDirty and m_freedSinceFlush stay as they were, so a later call tries again and
// freed sectors remain held back.
bool VolumeDSA::FlushTable() {
    if (!m_tableDirty) return true;
    if (!m_canWrite) {
        // The archive is open for reading only: changes stay in memory.
        m_tableDirty = false;
        m_freedSinceFlush.clear();
        return true;
    }
    // The tables never overwrite the tables the header names: a write cut
    // short (a full disk, a kill) leaves those whole. When their new place
    // overlaps the old tables, a copy goes behind both first and the header
    // names it while the tables are written at their place.
    const auto sectors = static_cast<uint32_t>(m_chain.size());
    const std::vector<uint8_t> bytes = TableBytes(sectors);
    const uint64_t place = SectorOffset(sectors);
    bool written = true;
    // Two ranges overlap when each begins before the other ends. With an unchanged sector count
    // the new place is exactly m_tableStart, so an ordinary update takes the detour through the
    // copy.
    if (place < m_tableEnd && place + bytes.size() > m_tableStart) {
        const uint64_t behind = std::max(m_tableEnd, place + bytes.size());
        // Rounds up to whole sectors after the 8 header bytes: if `behind` lies 2 sectors and 1
        // byte past the header, the copy goes behind 3 sectors.
        const uint64_t copySectors = (behind - 8 + kSectorSize - 1) / kSectorSize;
        // The count is tested first, so no oversized table is built for a place the archive can't
        // reach.
        written = copySectors < kArchiveLimit / kSectorSize &&
                  WriteTablesAt(static_cast<uint32_t>(copySectors), TableBytes(static_cast<uint32_t>(copySectors)));
    }
    // The order matters: WriteTablesAt has updated m_tableEnd by the time the seek reads it, and
    // the old tables or the copy are cut off only after the header names the final ones.
    written = written && WriteTablesAt(sectors, bytes) && SeekArchive(*m_archive, m_tableEnd) &&
              m_archive->Truncate() == m_tableEnd;
    if (!written) {
        QV_LOG(LL_Error, "CORE", "VolumeDSA::FlushTable", "Failed to write sector table!");
        return false;
    }
    m_tableDirty = false;
    m_freedSinceFlush.clear();
    m_sectorsOnDisk = sectors;
    return true;
}

// Hands out a sector already marked kLast, so the caller only has to link it behind its
// predecessor. Returns -1 when the tables can't be flushed or the archive would pass its limit.
int64_t VolumeDSA::AllocateSector() {
    for (;;) {
        // Every sector before the hint is in use.
        auto free = std::find(m_chain.begin() + static_cast<ptrdiff_t>(std::min(m_freeHint, m_chain.size())),
                              m_chain.end(), kFree);
        if (free == m_chain.end()) break;
        const auto sector = static_cast<uint32_t>(free - m_chain.begin());
        if (m_freedSinceFlush.count(sector) != 0) {
            // The tables on disk still give this sector to the file that
            // freed it: they go first, or a crash would leave that file
            // naming another file's bytes.
            m_tableDirty = true;
            if (!FlushTable()) return -1;
            // The flush emptied m_freedSinceFlush, so the next round finds the same sector and
            // takes it.
            continue;
        }
        *free = kLast;
        m_tableDirty = true;
        m_freeHint = sector + 1;
        return sector;
    }
    const uint64_t first = m_chain.size();
    // Grows by kGrowth sectors at once, takes the first and leaves the others free. The tables on
    // disk don't move yet; FlushSector sees to that when a new sector is first written.
    const uint64_t grown = first + kGrowth;
    // 8 bytes for the two counts and 4 for each link, then the entries. The limit is checked
    // before m_chain grows, so a refusal changes nothing.
    uint64_t tableBytes = 8 + 4 * grown;
    for (const Entry& entry : m_entries) tableBytes += kEntryFixedSize + entry.name.size();
    if (SectorOffset(grown) + tableBytes >= kArchiveLimit) return -1;
    m_chain.resize(grown, kFree);
    m_chain[first] = kLast;
    m_freeHint = first + 1;
    m_tableDirty = true;
    return static_cast<int64_t>(first);
}

// Needed after entries change places or names, since m_index holds positions in m_entries. If two
// entries share a name, the later one is found.
void VolumeDSA::RebuildIndex() {
    m_index.clear();
    for (size_t i = 0; i < m_entries.size(); ++i) m_index[m_entries[i].name] = i;
}

// Calls visit for each sector in order. The link is read before the call and the size again after
// it, so the visitor may allocate sectors and even make m_chain grow, as CopyChain does. The step
// count stops a looped chain.
template <class Visit>
void VolumeDSA::WalkChain(uint32_t first, Visit visit) const {
    uint64_t sector = first;
    for (size_t steps = 0; sector < m_chain.size() && steps < m_chain.size(); ++steps) {
        const int32_t next = m_chain[sector];
        visit(static_cast<uint32_t>(sector));
        if (next < 0) break;
        sector = static_cast<uint64_t>(next);
    }
}

// Copies a chain sector by sector in the archive and returns the new first sector, or -1 after
// freeing what it had copied. Only the sectors that the size needs are taken.
int64_t VolumeDSA::CopyChain(uint32_t first, uint32_t size) {
    FileHandle copy;
    int64_t head = -1;
    int64_t previous = -1;
    // An empty file still gets one sector. A size of kSectorSize + 1 copies two: `left` goes from
    // there to 1 and then to 0, and later sectors are skipped.
    uint64_t left = std::max<uint64_t>(size, 1);
    bool good = true;
    WalkChain(first, [&](uint32_t sector) {
        if (!good || left == 0) return;
        const int64_t added = AllocateSector();
        if (added < 0) {
            good = false;
            return;
        }
        // Linked as soon as it is allocated, so that FreeChain(head) reaches each sector taken so
        // far if a later step fails.
        if (previous >= 0) m_chain[static_cast<size_t>(previous)] = static_cast<int32_t>(added);
        if (head < 0) head = added;
        previous = added;
        copy.sector = sector;
        LoadSector(copy);
        copy.sector = static_cast<uint32_t>(added);
        copy.sectorDirty = true;
        good = FlushSector(copy);
        left -= std::min<uint64_t>(left, kSectorSize);
    });
    if (!good || head < 0) {
        if (head >= 0) FreeChain(static_cast<uint32_t>(head));
        return -1;
    }
    return head;
}

void VolumeDSA::FreeChain(uint32_t first) {
    // Bounded by the table's size, whatever the links say.
    uint64_t sector = first;
    for (size_t steps = 0; sector < m_chain.size() && steps < m_chain.size(); ++steps) {
        const int32_t next = m_chain[sector];
        m_chain[sector] = kFree;
        // The tables on disk may still give this sector to a file, so AllocateSector must flush
        // them before handing it out again.
        m_freedSinceFlush.insert(static_cast<uint32_t>(sector));
        // Keeps the rule AllocateSector searches by: no free sector lies before the hint.
        m_freeHint = std::min(m_freeHint, static_cast<size_t>(sector));
        m_tableDirty = true;
        if (next < 0) break;
        sector = static_cast<uint64_t>(next);
    }
}

const VolumeDSA::Entry* VolumeDSA::FindEntry(const std::string& path) const {
    auto found = m_index.find(path);
    return found == m_index.end() ? nullptr : &m_entries[found->second];
}

// The pointer leads into m_entries and may dangle once an entry is added or removed.
VolumeDSA::Entry* VolumeDSA::FindEntry(const std::string& path) {
    auto found = m_index.find(path);
    return found == m_index.end() ? nullptr : &m_entries[found->second];
}

// The wider return type leaves -1 free to mean "no such file" beside all 32-bit sector numbers.
int64_t VolumeDSA::GetFirstSector(const std::string& path) const {
    CriticalSectionLock guard(m_lock);
    const Entry* entry = FindEntry(path);
    return entry == nullptr ? -1 : entry->firstSector;
}

// Finds nothing while the volume is not open, which makes the calls on handles fail after a
// dismount. The pointer is borrowed from m_files and ends with its entry there.
VolumeDSA::FileHandle* VolumeDSA::FindHandle(Handle handle) {
    if (!m_open) return nullptr;
    auto found = m_files.find(handle);
    return found == m_files.end() ? nullptr : found->second.get();
}

// Overwrites the buffer, so unwritten bytes must go through FlushSector first. After a short or
// failed read the rest of the buffer is zeros.
bool VolumeDSA::LoadSector(FileHandle& file) {
    size_t got = 0;
    // A sector at or past the tables on disk was never written.
    if (file.sector < m_sectorsOnDisk && SeekArchive(*m_archive, SectorOffset(file.sector))) {
        const int32_t read = m_archive->Read(file.buffer, kSectorSize);
        got = read > 0 ? static_cast<size_t>(read) : 0;
    }
    // Allocated sectors beyond the archive's end read as zeros.
    std::memset(file.buffer + got, 0, kSectorSize - got);
    return true;
}

bool VolumeDSA::FlushSector(FileHandle& file) {
    if (!file.sectorDirty) return true;
    // Cleared before the attempt, so a failed write isn't repeated. The `failed` flag remembers it
    // until the handle closes.
    file.sectorDirty = false;
    // A sector past the tables on disk would overwrite them: move them first.
    if (file.sector >= m_sectorsOnDisk) {
        // Set so that FlushTable doesn't return early. It then moves the tables behind all sectors
        // in m_chain and raises m_sectorsOnDisk to match.
        m_tableDirty = true;
        if (!FlushTable()) {
            file.failed = true;
            return false;
        }
    }
    if (!SeekArchive(*m_archive, SectorOffset(file.sector)) ||
        m_archive->Write(file.buffer, kSectorSize) != static_cast<int32_t>(kSectorSize)) {
        file.failed = true;
        return false;
    }
    return true;
}



// Counts files that were created but not closed yet, because their pending entries are in
// m_entries already.
bool VolumeDSA::FileExists(const std::string& path) {
    CriticalSectionLock guard(m_lock);
    return FindEntry(path) != nullptr;
}

// Any access other than 0 asks for writing. A missing file is created only for a writer; 0 is
// returned when the file can't be opened.
VolumeDSA::Handle VolumeDSA::Open(const std::string& path, int32_t access, int32_t) {
    CriticalSectionLock guard(m_lock);
    if (!m_open) return 0;
    const bool write = access != 0;
    Entry* entry = FindEntry(path);
    if (entry == nullptr) {
        if (!IsWritable() || !write || path.size() > kMaxNameLength) return 0;
        const int64_t first = AllocateSector();
        if (first < 0) return 0;
        Entry created;
        created.name = path;
        created.created = NowSeconds();
        created.firstSector = static_cast<uint32_t>(first);
        // Pending keeps the new file out of the written tables until a writer closes it.
        created.pending = true;
        m_entries.push_back(created);
        m_index[path] = m_entries.size() - 1;
        entry = &m_entries.back();
    }
    uint32_t firstSector = entry->firstSector;
    // A pending file has no earlier version to protect, so its writers work directly on the
    // entry's chain.
    if (write && IsWritable() && !entry->pending) {
        // Writes go into a copy: the file stays whole as it was until the
        // handle closes and its chain becomes the file's.
        const int64_t copy = CopyChain(entry->firstSector, entry->size);
        if (copy < 0) return 0;
        entry = FindEntry(path);
        firstSector = static_cast<uint32_t>(copy);
    }
    if (write) {
        // The time changes on opening for write, whether or not anything is written later.
        entry->modified = NowSeconds();
        m_tableDirty = true;
    }
    SharedPointer<FileHandle> file(new FileHandle());
    file->name = entry->name;
    file->firstSector = firstSector;
    file->sector = firstSector;
    file->size = entry->size;
    file->userValue1 = entry->userValue1;
    file->userValue2 = entry->userValue2;
    file->writable = write;
    // From here on the buffer matches file->sector, which Read and Write count on.
    LoadSector(*file);
    const Handle handle = HandleOf(file.get());
    m_files[handle] = file;
    return handle;
}

// The new handle shares the chain but then moves on its own. It starts with a clean buffer flag:
// unwritten bytes copied along with the buffer are still the original's to write.
VolumeDSA::Handle VolumeDSA::Duplicate(Handle handle) {
    CriticalSectionLock guard(m_lock);
    FileHandle* original = FindHandle(handle);
    if (original == nullptr) return 0;
    SharedPointer<FileHandle> copy(new FileHandle());
    copy->name = original->name;
    copy->firstSector = original->firstSector;
    copy->sector = original->sector;
    copy->offset = original->offset;
    copy->position = original->position;
    copy->size = original->size;
    copy->userValue1 = original->userValue1;
    copy->userValue2 = original->userValue2;
    copy->writable = original->writable;
    std::memcpy(copy->buffer, original->buffer, kSectorSize);
    const Handle duplicate = HandleOf(copy.get());
    m_files[duplicate] = copy;
    return duplicate;
}

uint32_t VolumeDSA::Read(Handle handle, void* buffer, uint32_t count) {
    CriticalSectionLock guard(m_lock);
    FileHandle* file = FindHandle(handle);
    if (file == nullptr || buffer == nullptr) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t copied = 0;
    while (copied < count) {
        // The step to the next sector waits until more bytes are wanted, so a read that ends on a
        // sector's last byte leaves offset at kSectorSize. The flush keeps bytes that this handle
        // wrote before the buffer is replaced.
        if (file->offset == kSectorSize) {
            if (!FlushSector(*file)) break;
            const int32_t next = m_chain[file->sector];
            if (next < 0) break;
            file->sector = static_cast<uint32_t>(next);
            file->offset = 0;
            LoadSector(*file);
        }
        const uint32_t left = file->size > file->position ? file->size - file->position : 0;
        // The smallest of buffer, request and file decides. With 10 bytes left in the sector, 100
        // asked for and 25 left in the file, the rounds copy 10, then 15, then 0, and 25 is
        // returned.
        const uint32_t n = std::min({kSectorSize - file->offset, count - copied, left});
        if (n == 0) break;
        std::memcpy(out + copied, file->buffer + file->offset, n);
        file->offset += n;
        file->position += n;
        copied += n;
    }
    return copied;
}

uint32_t VolumeDSA::Write(Handle handle, const void* buffer, uint32_t count) {
    CriticalSectionLock guard(m_lock);
    FileHandle* file = FindHandle(handle);
    if (file == nullptr || buffer == nullptr || !IsWritable() || !file->writable) return 0;
    // Positions are 32-bit.
    count = std::min(count, UINT32_MAX - file->position);
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint32_t written = 0;
    // Bytes of this call in the sector buffer, not yet in the archive.
    uint32_t pending = 0;
    while (written < count) {
        if (file->offset == kSectorSize) {
            // The bytes of this call that were in the lost buffer don't count: if 100 bytes filled
            // the sector and its flush fails, the result is 0.
            if (!FlushSector(*file)) return written - pending;
            pending = 0;
            int32_t next = m_chain[file->sector];
            if (next == kLast) {
                const int64_t added = AllocateSector();
                // The full sector is in the archive by now, so everything counted in `written`
                // holds.
                if (added < 0) return written;
                next = static_cast<int32_t>(added);
                m_chain[file->sector] = next;
            }
            // A chain freed under this handle by another one ends here.
            if (next < 0) return written;
            file->sector = static_cast<uint32_t>(next);
            file->offset = 0;
            // FlushSector writes whole sectors, so the present content is loaded first to keep the
            // bytes this write doesn't cover.
            LoadSector(*file);
        }
        const uint32_t n = std::min(kSectorSize - file->offset, count - written);
        std::memcpy(file->buffer + file->offset, in + written, n);
        file->sectorDirty = true;
        file->offset += n;
        file->position += n;
        written += n;
        pending += n;
        file->size = std::max(file->size, file->position);
    }
    // The last bytes may still be only in the buffer. If writing them fails later, Close reports
    // it.
    return written;
}

bool VolumeDSA::Close(Handle handle) {
    CriticalSectionLock guard(m_lock);
    return CloseLocked(handle);
}

// Ends a handle, and for a writer makes its chain, size and user values the file's. The caller
// holds m_lock.
bool VolumeDSA::CloseLocked(Handle handle) {
    FileHandle* file = FindHandle(handle);
    if (file == nullptr) return false;
    const bool flushed = FlushSector(*file) && !file->failed;
    Entry* entry = FindEntry(file->name);
    if (entry == nullptr) {
        // Renamed or gone under this handle: its own chain, unless an entry
        // took it, is nobody's.
        const bool taken = std::any_of(m_entries.begin(), m_entries.end(),
                                       [&](const Entry& e) { return e.firstSector == file->firstSector; });
        if (file->writable && !taken && IsWritable()) FreeChain(file->firstSector);
        // Freed once: the handle stays open until dismount, as a reader.
        file->writable = false;
        return false;
    }
    if (!file->writable || !IsWritable()) {
        m_files.erase(handle);
        return flushed;
    }
    if (!flushed) {
        // A version that did not reach the archive whole never becomes the file's.
        if (entry->firstSector != file->firstSector) FreeChain(file->firstSector);
        m_files.erase(handle);
        return false;
    }
    bool changed = entry->pending || entry->size != file->size || entry->userValue1 != file->userValue1 ||
                   entry->userValue2 != file->userValue2;
    if (entry->firstSector != file->firstSector) {
        // The old sectors are only marked free here. m_freedSinceFlush holds them back until the
        // tables naming the new chain are written, so a crash before that finds the old version
        // whole.
        FreeChain(entry->firstSector);
        entry->firstSector = file->firstSector;
        changed = true;
    }
    entry->pending = false;
    entry->size = file->size;
    entry->userValue1 = file->userValue1;
    entry->userValue2 = file->userValue2;
    // The handle object may end here, so its fields were copied to the entry first.
    m_files.erase(handle);
    if (!changed) return true;
    // The closed version is the file's from now on, in the archive too.
    m_tableDirty = true;
    return FlushTable();
}

// Cuts the file at the handle's position and frees the chain behind the current sector. That
// sector stays even at position 0, as each file keeps one. The result is 0 both for a refusal and
// for a file cut to nothing.
uint32_t VolumeDSA::Truncate(Handle handle) {
    CriticalSectionLock guard(m_lock);
    FileHandle* file = FindHandle(handle);
    if (file == nullptr || !IsWritable() || !file->writable) return 0;
    file->size = file->position;
    const int32_t next = m_chain[file->sector];
    if (next >= 0) {
        // The link is ended before the rest is freed; otherwise the chain would run on into free
        // sectors, which LoadTable rejects.
        m_chain[file->sector] = kLast;
        FreeChain(static_cast<uint32_t>(next));
        m_tableDirty = true;
    }
    return file->size;
}

// Gives the size of the last closed version, while GetSize includes what a handle has written
// since it was opened.
uint32_t VolumeDSA::GetFileSize(const std::string& path) {
    CriticalSectionLock guard(m_lock);
    const Entry* entry = FindEntry(path);
    return entry == nullptr ? 0 : entry->size;
}

uint32_t VolumeDSA::GetSize(Handle handle) { return GetHandleField(handle, &FileHandle::size); }

// Walks from the first sector. A writer may go past the end, which lengthens the chain and the
// size; any other handle is held to the size. When the walk fails it returns UINT32_MAX and the
// handle keeps its place.
uint32_t VolumeDSA::Seek(Handle handle, uint32_t position) {
    CriticalSectionLock guard(m_lock);
    FileHandle* file = FindHandle(handle);
    if (file == nullptr) return 0;
    const bool extend = file->writable && IsWritable();
    if (!extend) position = std::min(position, file->size);
    FlushSector(*file);
    if (FindEntry(file->name) == nullptr) return 0;
    uint32_t sector = file->firstSector;
    uint32_t rest = position;
    // The comparison is strict, so a position on a sector border stays in the earlier sector: 2 *
    // kSectorSize ends in the second sector with offset kSectorSize. Read and Write leave the same
    // state, and no sector is added before a byte needs it.
    while (rest > kSectorSize) {
        int32_t next = m_chain[sector];
        if (next == kLast && extend) {
            const int64_t added = AllocateSector();
            if (added < 0) return UINT32_MAX;
            next = static_cast<int32_t>(added);
            m_chain[sector] = next;
        }
        if (next < 0) return UINT32_MAX;
        sector = static_cast<uint32_t>(next);
        rest -= kSectorSize;
    }
    file->position = position;
    if (extend) file->size = std::max(file->size, position);
    file->sector = sector;
    file->offset = rest;
    LoadSector(*file);
    return position;
}

uint32_t VolumeDSA::Tell(Handle handle) { return GetHandleField(handle, &FileHandle::position); }

bool VolumeDSA::SetUserValue1(Handle handle, uint32_t value) {
    return SetHandleField(handle, &FileHandle::userValue1, value);
}

uint32_t VolumeDSA::GetUserValue1(Handle handle) { return GetHandleField(handle, &FileHandle::userValue1); }

bool VolumeDSA::SetUserValue2(Handle handle, uint32_t value) {
    return SetHandleField(handle, &FileHandle::userValue2, value);
}

uint32_t VolumeDSA::GetUserValue2(Handle handle) { return GetHandleField(handle, &FileHandle::userValue2); }

// The value stays in the handle and is seen by others only after CloseLocked copies it to the
// entry.
bool VolumeDSA::SetHandleField(Handle handle, uint32_t FileHandle::*field, uint32_t value) {
    CriticalSectionLock guard(m_lock);
    FileHandle* file = FindHandle(handle);
    if (file == nullptr || !IsWritable() || !file->writable) return false;
    file->*field = value;
    return true;
}

uint32_t VolumeDSA::GetHandleField(Handle handle, uint32_t FileHandle::*field) {
    CriticalSectionLock guard(m_lock);
    FileHandle* file = FindHandle(handle);
    return file == nullptr ? 0 : file->*field;
}

bool VolumeDSA::FindFiles(PathSet& result, const std::string& directory, const std::string& pattern,
                          bool recursive) {
    // Names() returns a copy made under the lock, so the listing runs without holding it.
    ListFilesByName(result, Names(), GetMountPath(), directory, pattern, recursive);
    return !result.empty();
}

uint32_t VolumeDSA::GetModifiedTime(Handle handle) {
    CriticalSectionLock guard(m_lock);
    FileHandle* file = FindHandle(handle);
    // Takes m_lock a second time on the same thread, so the lock must allow that.
    return file == nullptr ? 0 : GetModifiedTimeByPath(file->name);
}

uint32_t VolumeDSA::GetModifiedTimeByPath(const std::string& path) {
    CriticalSectionLock guard(m_lock);
    const Entry* entry = FindEntry(path);
    return entry == nullptr ? 0 : entry->modified;
}

uint32_t VolumeDSA::GetCreatedTimeByPath(const std::string& path) {
    CriticalSectionLock guard(m_lock);
    const Entry* entry = FindEntry(path);
    return entry == nullptr ? 0 : entry->created;
}

bool VolumeDSA::IsDirectory(const std::string& path) {
    CriticalSectionLock guard(m_lock);
    // Folders are not stored. One exists as long as some file name lies below it.
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [&](const Entry& entry) { return IsBelowFolder(entry.name, path); });
}

bool VolumeDSA::FindDirectories(PathSet& result, const std::string& directory, bool recursive) {
    ListFoldersByName(result, Names(), GetMountPath(), directory, recursive);
    return !result.empty();
}

std::vector<std::string> VolumeDSA::Names() const {
    CriticalSectionLock guard(m_lock);
    std::vector<std::string> names;
    names.reserve(m_entries.size());
    for (const Entry& entry : m_entries) names.push_back(entry.name);
    return names;
}

// Removes the file at the path or all files below it, and stops at the first one with an open
// handle. What was removed before stays removed, though the result is then false. The archive
// learns of it at the next table flush.
bool VolumeDSA::Delete(const std::string& path, bool) {
    CriticalSectionLock guard(m_lock);
    if (!m_open || !IsWritable()) return false;
    bool removed = false;
    bool stopped = false;
    for (size_t i = 0; i < m_entries.size();) {
        const std::string& name = m_entries[i].name;
        if (!IsAtOrBelow(name, path)) {
            ++i;
            continue;
        }
        const bool open = std::any_of(m_files.begin(), m_files.end(),
                                      [&](const auto& item) { return item.second->name == name; });
        if (open) {
            stopped = true;
            break;
        }
        FreeChain(m_entries[i].firstSector);
        // The last entry fills the gap, so i is not advanced and the moved entry is checked next.
        // m_index is stale until the rebuild after the loop.
        m_entries[i] = std::move(m_entries.back());
        m_entries.pop_back();
        m_tableDirty = true;
        removed = true;
    }
    if (removed) RebuildIndex();
    return removed && !stopped;
}

bool VolumeDSA::Rename(const std::string& oldPath, const std::string& newPath) {
    CriticalSectionLock guard(m_lock);
    if (!m_open || !IsWritable()) return false;
    std::vector<size_t> matches;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (!IsAtOrBelow(m_entries[i].name, oldPath)) continue;
        // All lengths are checked before any name changes, so a refusal leaves each name as it
        // was. A 10-character name with a 3-character old path and a 5-character new one becomes 5
        // + 10 - 3 = 12 long.
        if (newPath.size() + m_entries[i].name.size() - oldPath.size() > kMaxNameLength) return false;
        matches.push_back(i);
    }
    bool changed = false;
    for (size_t i : matches) {
        std::string name = newPath + m_entries[i].name.substr(oldPath.size());
        if (name != m_entries[i].name) {
            // Open handles keep the old name, so CloseLocked no longer finds their entry.
            m_entries[i].name = std::move(name);
            changed = true;
        }
    }
    if (changed) {
        m_tableDirty = true;
        RebuildIndex();
    }
    return changed;
}

bool VolumeDSA::OnDismount() {
    CriticalSectionLock guard(m_lock);
    if (!m_open) return false;
    bool clean = true;
    while (!m_files.empty()) {
        const Handle handle = m_files.begin()->first;
        FileHandle& file = *m_files.begin()->second;
        // Read before CloseLocked, which may end the handle. Its own result isn't used, because it
        // is also false for a handle that merely lost its name.
        if (!FlushSector(file) || file.failed) clean = false;
        // A handle whose entry was renamed or deleted is dropped.
        CloseLocked(handle);
        // CloseLocked leaves a handle without an entry in m_files; without this line the loop
        // would never end.
        m_files.erase(handle);
    }
    // Files whose handle lost its name still have what they had.
    for (Entry& entry : m_entries) {
        if (entry.pending) {
            entry.pending = false;
            m_tableDirty = true;
        }
    }
    // The flush comes first in the test, so the tables are written even when a handle failed.
    // After a false result the volume stays open with its tables marked dirty, and OnDismount can
    // be called again.
    if (!FlushTable() || !clean) {
        m_tableDirty = true;
        return false;
    }
    m_archive.reset();
    m_open = false;
    m_entries.clear();
    m_index.clear();
    m_chain.clear();
    return Volume::OnDismount();
}
