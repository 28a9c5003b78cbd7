/*
 * Keeps a package's table in memory, keyed by element name, and finds the file from which element
 * data are read. Open has LoadWadHeader check the header and fill the table through TableReader;
 * LoadElement then looks a name up and lets the element read itself. Reads go through the attached
 * file if there is one, else through the path, opened anew. m_lock guards the table in packages
 * made with locking, and m_attachedFileLock guards the attached file and its position. Open takes
 * m_attachedFileLock before m_lock, so code needing both must keep that order.
 */
#include "Core/Common/FileLayer/WadFile.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/UtdTable.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// One opener serves all packages of the process; the lock covers replacing and copying it.
struct OpenerSlot {
    std::mutex lock;
    WadFile::FileSystemOpener opener;
};

OpenerSlot& Opener() {
    // Created on first use and never deleted, so it is still there for code that runs while static
    // objects are being destroyed.
    static OpenerSlot* const slot = new OpenerSlot;
    return *slot;
}

// Header bytes come from outside: the log shows them, but only printable.
char Printable(uint8_t byte) { return (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '?'; }

// Reads a package's table in large pieces and hands its entries out of
// memory, so that a table costs a few reads instead of two per entry. It
// stands for the package from the table's start on: Tell counts what was
// handed out, and a short read means the package ended there.
class TableReader : public FileAbstract {
public:
    static constexpr uint32_t kPiece = 256 * 1024;

    TableReader(FileAbstract& file, uint64_t start) : m_file(file), m_start(start) {}

    FileAbstract* Clone() const override { return nullptr; }
    bool IsOpen() const override { return m_file.IsOpen(); }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return false; }
    // The underlying file is usually further on, since whole pieces are read ahead; this gives the
    // place a reader without a buffer would have reached.
    uint64_t Tell() override { return m_start + m_handedOut; }
    uint64_t GetSize() override { return m_file.GetSize(); }
    int32_t Write(const void*, uint32_t) override { return -1; }
    // Bytes are handed out strictly in order and dropped afterwards, so there is no way back.
    int32_t Seek(uint32_t) override { return -1; }
    uint64_t SetSize(uint32_t) override { return 0; }
    uint64_t Truncate() override { return 0; }
    uint64_t GetModifiedTime() override { return m_file.GetModifiedTime(); }

    // Gives fewer bytes than asked for only when the package has ended, which LoadEntry takes as a
    // failed entry.
    int32_t Read(void* buffer, uint32_t count) override {
        if (m_bytes.size() - m_position < count) Refill(count);
        const auto given = static_cast<uint32_t>(std::min<size_t>(count, m_bytes.size() - m_position));
        if (given > 0) std::memcpy(buffer, m_bytes.data() + m_position, given);
        m_position += given;
        m_handedOut += given;
        return static_cast<int32_t>(given);
    }

private:
    // Keeps what is left and reads on until `wanted` bytes are held or the
    // package ends.
    void Refill(uint32_t wanted) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_position));
        m_position = 0;
        const size_t held = m_bytes.size();
        m_bytes.resize(held + std::max(kPiece, wanted));
        size_t filled = held;
        // Counts the new bytes alone: with 10 held and 21 wanted it reads until 31 are there or
        // the file ends. One read usually brings far more, as the buffer has room for a whole
        // piece.
        while (!m_ended && filled - held < wanted) {
            const int32_t read = m_file.Read(m_bytes.data() + filled, static_cast<uint32_t>(m_bytes.size() - filled));
            if (read <= 0) {
                // Remembered for good, so later calls do not try the ended file again.
                m_ended = true;
                break;
            }
            filled += static_cast<size_t>(read);
        }
        // Cuts off the part that was not filled, because Read takes the vector's size as the
        // number of valid bytes.
        m_bytes.resize(filled);
    }

    FileAbstract& m_file;
    uint64_t m_start;
    uint64_t m_handedOut = 0;
    std::vector<uint8_t> m_bytes;
    size_t m_position = 0;
    bool m_ended = false;
};

// Takes the package lock only when the package was made with locking.
class TableGuard {
public:
    // A null pointer stands for no locking, and later for already released.
    TableGuard(QVCriticalSection& lock, bool locking) : m_lock(locking ? &lock : nullptr) {
        if (m_lock != nullptr) m_lock->Lock();
    }
    ~TableGuard() { Release(); }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;
    void Release() {
        if (m_lock != nullptr) m_lock->Unlock();
        // Clearing the pointer keeps the destructor from unlocking a second time after an early
        // Release.
        m_lock = nullptr;
    }

private:
    QVCriticalSection* m_lock;
};

}  // namespace

// Applies to later attachments; packages that already have an attached file keep it. An empty
// function turns attaching off.
void WadFile::SetFileSystemOpener(FileSystemOpener opener) {
    std::lock_guard<std::mutex> guard(Opener().lock);
    Opener().opener = std::move(opener);
}

WadFile::WadFile(const std::string& path, const std::string& folder, bool locking)
    : m_path(path), m_folder(folder), m_locking(locking) {}

WadFile::~WadFile() {
    WadFile::ClearElements();
    ReleaseFile();
}

void WadFile::ClearElements() {
    TableGuard guard(m_lock, m_locking);
    m_elements.clear();
    // A header end of 0 marks the table as not loaded, so the next Open reads it again even with
    // kKeepLoaded.
    m_headerEnd = 0;
}

void WadFile::Lock() {
    if (m_locking) m_lock.Lock();
}

void WadFile::Unlock() {
    if (m_locking) m_lock.Unlock();
}

SharedPointer<FileAbstract> WadFile::GetAttachedFile() {
    // The lock covers copying the pointer, not what the caller does with the file afterwards.
    std::lock_guard<std::mutex> guard(m_attachedFileLock);
    return m_attachedFile;
}

bool WadFile::Open(int mode) {
    if (mode == kKeepLoaded && m_headerEnd != 0) return true;
    bool loaded;
    {
        // Held during the whole load, since reading the header and table moves the attached file's
        // position, which LoadElement uses too.
        std::unique_lock<std::mutex> use(m_attachedFileLock);
        if (m_attachedFile) {
            loaded = LoadWadHeader(*m_attachedFile, mode);
        } else {
            // The file opened here has its own position, so other threads need not wait for it.
            use.unlock();
            FileDisk file(m_path, FileDisk::kRead);
            if (!file.IsOpen()) return false;
            loaded = LoadWadHeader(file, mode);
        }
    }
    // Comes after the block above has given up m_attachedFileLock, because AttachFromFileSystem
    // takes the same mutex and a std::mutex must not be locked twice by one thread.
    if (loaded && (m_flags & 0x3) != 0) AttachFromFileSystem();
    return loaded;
}

// With kKeepUnchanged the table counts as current while the file's modification time equals the
// one noted at loading; a noted time of 0 means unknown and forces a reload. Modes other than the
// two tested here reload each time.
bool WadFile::TableIsCurrent(FileAbstract& file, int mode) {
    if (m_headerEnd == 0) return false;
    if (mode == kKeepLoaded) return true;
    if (mode == kKeepUnchanged) return m_loadTime != 0 && m_loadTime == file.GetModifiedTime();
    return false;
}

bool WadFile::LoadWadHeader(FileAbstract& file, int mode) {
    if (TableIsCurrent(file, mode)) return true;
    // Taken before the content is read, so a change made during the load shows up as a different
    // time at the next check.
    const uint64_t modified = file.GetModifiedTime();
    // Stays 0 until the load has succeeded, so that a failed one is not taken for an unchanged
    // table.
    m_loadTime = 0;
    if (file.Seek(0) != 0) {
        QV_LOG(LL_Error, "WAD_FILE", "WadFile::LoadWadHeader", "WadFile not opened (%s)", m_path.c_str());
        return false;
    }
    uint8_t header[kFixedHeaderSize];
    if (file.Read(header, kFixedHeaderSize) != static_cast<int32_t>(kFixedHeaderSize)) {
        QV_LOG(LL_Error, "WAD_FILE", "WadFile::LoadWadHeader", "Failed loading WadFile fixed header (%s)",
               m_path.c_str());
        return false;
    }
    // The header starts with the five bytes QVWAD, followed by the version at 5 and the entry
    // count at 9.
    const uint32_t version = GetLE32(header + 5);
    const uint32_t count = GetLE32(header + 9);
    if (std::memcmp(header, "QVWAD", 5) != 0 || version == 0) {
        QV_LOG(LL_Error, "WAD_FILE", "WadFile::LoadWadHeader",
               "Bad WadFile fixed header (%s), header.m_headerStr = %c%c%c%c%c, version = %u", m_path.c_str(),
               Printable(header[0]), Printable(header[1]), Printable(header[2]), Printable(header[3]),
               Printable(header[4]), version);
        return false;
    }
    uint8_t flags = 0;
    // Only version 2 has a flag byte behind the fixed header; if it cannot be read, the flags
    // count as 0.
    if (version == 2 && file.Read(&flags, 1) != 1) flags = 0;

    TableGuard guard(m_lock, m_locking);
    // Another thread may have filled the table while this one read the header, so the check is
    // repeated under the lock.
    if (m_locking && TableIsCurrent(file, mode)) return true;
    m_elements.clear();
    // From here until the end the table counts as not loaded, so leaving early cannot pass off an
    // incomplete one as current.
    m_headerEnd = 0;
    UtdTable utd;
    m_utdPresent = utd.Load(m_path + ".utd");
    // Entries are read one by one until the count is reached or the file
    // ends: the count sizes nothing.
    const uint64_t tableStart = file.Tell();
    TableReader table(file, tableStart);
    // Room for the entries the file can hold at most (one takes 22 bytes or
    // more), so that the table is not rehashed as it fills.
    const uint64_t fileSize = file.GetSize();
    if (fileSize != static_cast<uint64_t>(-1) && tableStart < fileSize) {
        // With 2200 bytes behind the header at most 100 entries fit, so a count in the billions
        // still reserves room for just 100.
        m_elements.reserve(static_cast<size_t>(
            std::min<uint64_t>(count, (fileSize - tableStart) / (WadElement::kEntryFixedSize + 1))));
    }
    for (uint32_t i = 0; i < count; ++i) {
        SharedPointer<WadElement> element(new WadElement);
        if (tableStart == static_cast<uint64_t>(-1) || !element->LoadEntry(table, version)) {
            // One bad entry drops the whole table; a package is never left with part of its
            // elements.
            m_elements.clear();
            return false;
        }
        element->SetNotCurrent(!utd.IsElementCurrent(*element));
        // If a name occurs twice, the later entry replaces the earlier one.
        m_elements[element->GetName()] = element;
    }
    m_version = version;
    m_flags = flags;
    guard.Release();

    // The file is left right behind the table, as entry by entry reading
    // leaves it.
    const uint64_t end = table.Tell();
    if (end <= 0xFFFFFFFFu) file.Seek(static_cast<uint32_t>(end));
    // An end that does not fit into 32 bits is noted as 0: the elements stay usable, but the next
    // Open loads the table again.
    m_headerEnd = (end != static_cast<uint64_t>(-1) && end > 0 && end <= 0xFFFFFFFFu) ? static_cast<uint32_t>(end) : 0;
    m_loadTime = modified;
    return true;
}

void WadFile::AttachFromFileSystem() {
    // A package with its side file beside it keeps reading from its own path.
    if (m_utdPresent) return;
    FileSystemOpener opener;
    {
        std::lock_guard<std::mutex> guard(Opener().lock);
        // Working on a copy means the opener runs without the slot's lock, so a slow call does not
        // hold up SetFileSystemOpener.
        opener = Opener().opener;
    }
    if (!opener) return;
    std::lock_guard<std::mutex> use(m_attachedFileLock);
    // Another thread may have attached a file since Open released the lock.
    if (m_attachedFile) return;
    const size_t slash = m_path.find_last_of('/');
    // The opener gets the bare file name: "data/pack/a.wad" becomes "a.wad".
    const std::string name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    const int flag = m_flags & 0x1;
    // Runs with m_attachedFileLock held, so the opener must not call back into this package's
    // methods that take it. If nothing is found with flag 1, the name is tried once more with 0;
    // an empty result leaves the package reading from its path.
    SharedPointer<FileAbstract> file = opener(name, flag);
    if (!file && flag != 0) file = opener(name, 0);
    m_attachedFile = file;
}

SharedPointer<WadElement> WadFile::FindElement(const std::string& name) {
    TableGuard guard(m_lock, m_locking);
    auto found = m_elements.find(name);
    return found == m_elements.end() ? SharedPointer<WadElement>() : found->second;
}

// element is set as soon as the name is found, so after a false result it may still hold an
// element without data.
bool WadFile::LoadElement(const std::string& name, SharedPointer<WadElement>& element) {
    element = FindElement(name);
    if (!element) return false;
    {
        // Held while the element loads, because its seek and read must not be separated by another
        // thread using the same file.
        std::lock_guard<std::mutex> use(m_attachedFileLock);
        if (m_attachedFile) return element->LoadData(*m_attachedFile);
    }
    FileDisk file(m_path, FileDisk::kRead);
    if (!file.IsOpen()) return false;
    return element->LoadData(file);
}

// Reads from the caller's file and takes no lock for it, so the caller must keep other threads
// from moving its position.
bool WadFile::LoadElementData(FileAbstract& file, const std::string& name, SharedPointer<WadElement>& element) {
    if (!file.IsOpen()) {
        QV_LOG(LL_Error, "WAD_FILE", "WadFile::LoadElementData", "WadFile not opened (%s)", m_path.c_str());
        return false;
    }
    element = FindElement(name);
    if (!element) return false;
    return element->LoadData(file);
}

// Stops at the first element that fails; those loaded before it keep their data. The table is
// walked without taking the lock, so it must not change meanwhile.
bool WadFile::LoadWadBody(FileAbstract& file, bool all) {
    if (!file.IsOpen()) {
        QV_LOG(LL_Error, "WAD_FILE", "WadFile::LoadWadBody", "WadFile not opened (%s)", m_path.c_str());
        return false;
    }
    for (auto& [name, element] : m_elements) {
        if (!all && element->GetData() != nullptr) continue;
        if (!element->LoadData(file)) {
            QV_LOG(LL_Error, "WAD_FILE", "WadFile::LoadWadBody", "Fail to load element in Wad file: %s",
                   m_path.c_str());
            return false;
        }
    }
    return true;
}

void WadFile::GetElements(std::map<std::string, SharedPointer<WadElement>>& elements) {
    TableGuard guard(m_lock, m_locking);
    // Adds to what the map already holds and replaces equal names, so calls for several packages
    // in a row let the last one win.
    for (const auto& [name, element] : m_elements) elements[name] = element;
}

// The cursor is an iterator into the table and no lock is taken; inserting or reloading during the
// walk can make it invalid.
SharedPointer<WadElement> WadFile::GetFirstElement(Cursor& cursor) const {
    cursor = m_elements.begin();
    return cursor == m_elements.end() ? SharedPointer<WadElement>() : cursor->second;
}

SharedPointer<WadElement> WadFile::GetNextElement(Cursor& cursor) const {
    // A finished cursor stays at the end, since moving an end iterator on is not allowed.
    if (cursor == m_elements.end()) return SharedPointer<WadElement>();
    ++cursor;
    return cursor == m_elements.end() ? SharedPointer<WadElement>() : cursor->second;
}

// An element already stored under the same name is replaced. The pointer must not be null, as the
// key is read from the element.
void WadFile::InsertElement(const SharedPointer<WadElement>& element) {
    TableGuard guard(m_lock, m_locking);
    m_elements[element->GetName()] = element;
}

SharedPointer<WadElement> WadFile::EraseElement(const std::string& name) {
    TableGuard guard(m_lock, m_locking);
    auto found = m_elements.find(name);
    if (found == m_elements.end()) return SharedPointer<WadElement>();
    // Copied before the erase, which makes the iterator invalid; the caller receives the element
    // that was removed.
    SharedPointer<WadElement> element = found->second;
    m_elements.erase(found);
    return element;
}

// visit runs with the table lock held in a locking package. It must not add or remove elements,
// which would break the loop, nor call what takes m_attachedFileLock, which would reverse the
// order used by Open.
void WadFile::WalkElements(const std::function<void(const SharedPointer<WadElement>&)>& visit) {
    TableGuard guard(m_lock, m_locking);
    for (const auto& [name, element] : m_elements) visit(element);
}

// Waits for a LoadElement that is using the attached file; later loads open the path instead.
void WadFile::ReleaseFile() {
    std::lock_guard<std::mutex> use(m_attachedFileLock);
    m_attachedFile.reset();
}

// Flags need version 2, the only one for which LoadWadHeader reads the flag byte; without flags
// version 1 is enough.
void WadFile::UpdateVersion() { m_version = m_flags != 0 ? 2 : 1; }
