#include "Core/Common/FileLayer/WadFile.h"

#include <cstring>
#include <utility>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/UtdTable.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

struct OpenerSlot {
    std::mutex lock;
    WadFile::FileSystemOpener opener;
};

OpenerSlot& Opener() {
    static OpenerSlot* const slot = new OpenerSlot;
    return *slot;
}

// Header bytes come from outside: the log shows them, but only printable.
char Printable(uint8_t byte) { return (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '?'; }

// Takes the package lock only when the package was made with locking.
class TableGuard {
public:
    TableGuard(QVCriticalSection& lock, bool locking) : m_lock(locking ? &lock : nullptr) {
        if (m_lock != nullptr) m_lock->Lock();
    }
    ~TableGuard() { Release(); }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;
    void Release() {
        if (m_lock != nullptr) m_lock->Unlock();
        m_lock = nullptr;
    }

private:
    QVCriticalSection* m_lock;
};

}  // namespace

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
    m_headerEnd = 0;
}

void WadFile::Lock() {
    if (m_locking) m_lock.Lock();
}

void WadFile::Unlock() {
    if (m_locking) m_lock.Unlock();
}

SharedPointer<FileAbstract> WadFile::GetAttachedFile() {
    std::lock_guard<std::mutex> guard(m_attachedFileLock);
    return m_attachedFile;
}

bool WadFile::Open(int mode) {
    if (mode == kKeepLoaded && m_headerEnd != 0) return true;
    bool loaded;
    {
        std::unique_lock<std::mutex> use(m_attachedFileLock);
        if (m_attachedFile) {
            loaded = LoadWadHeader(*m_attachedFile, mode);
        } else {
            use.unlock();
            FileDisk file(m_path, FileDisk::kRead);
            if (!file.IsOpen()) return false;
            loaded = LoadWadHeader(file, mode);
        }
    }
    if (loaded && (m_flags & 0x3) != 0) AttachFromFileSystem();
    return loaded;
}

bool WadFile::TableIsCurrent(FileAbstract& file, int mode) {
    if (m_headerEnd == 0) return false;
    if (mode == kKeepLoaded) return true;
    if (mode == kKeepUnchanged) return m_loadTime != 0 && m_loadTime == file.GetModifiedTime();
    return false;
}

bool WadFile::LoadWadHeader(FileAbstract& file, int mode) {
    if (TableIsCurrent(file, mode)) return true;
    const uint64_t modified = file.GetModifiedTime();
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
    if (version == 2 && file.Read(&flags, 1) != 1) flags = 0;

    TableGuard guard(m_lock, m_locking);
    if (m_locking && TableIsCurrent(file, mode)) return true;
    m_elements.clear();
    m_headerEnd = 0;
    UtdTable utd;
    m_utdPresent = utd.Load(m_path + ".utd");
    // Entries are read one by one until the count is reached or the file
    // ends: the count sizes nothing.
    for (uint32_t i = 0; i < count; ++i) {
        SharedPointer<WadElement> element(new WadElement);
        if (!element->LoadEntry(file, version)) {
            m_elements.clear();
            return false;
        }
        element->SetNotCurrent(!utd.IsElementCurrent(*element));
        m_elements[element->GetName()] = element;
    }
    m_version = version;
    m_flags = flags;
    guard.Release();

    const uint64_t end = file.Tell();
    m_headerEnd = (end != static_cast<uint64_t>(-1) && end > 0 && end <= 0xFFFFFFFFu) ? static_cast<uint32_t>(end) : 0;
    m_loadTime = modified;
    return true;
}

void WadFile::AttachFromFileSystem() {
    if (m_utdPresent) return;
    FileSystemOpener opener;
    {
        std::lock_guard<std::mutex> guard(Opener().lock);
        opener = Opener().opener;
    }
    if (!opener) return;
    std::lock_guard<std::mutex> use(m_attachedFileLock);
    if (m_attachedFile) return;
    const size_t slash = m_path.find_last_of('/');
    const std::string name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    const int flag = m_flags & 0x1;
    SharedPointer<FileAbstract> file = opener(name, flag);
    if (!file && flag != 0) file = opener(name, 0);
    m_attachedFile = file;
}

SharedPointer<WadElement> WadFile::FindElement(const std::string& name) {
    TableGuard guard(m_lock, m_locking);
    auto found = m_elements.find(name);
    return found == m_elements.end() ? SharedPointer<WadElement>() : found->second;
}

bool WadFile::LoadElement(const std::string& name, SharedPointer<WadElement>& element) {
    element = FindElement(name);
    if (!element) return false;
    {
        std::lock_guard<std::mutex> use(m_attachedFileLock);
        if (m_attachedFile) return element->LoadData(*m_attachedFile);
    }
    FileDisk file(m_path, FileDisk::kRead);
    if (!file.IsOpen()) return false;
    return element->LoadData(file);
}

bool WadFile::LoadElementData(FileAbstract& file, const std::string& name, SharedPointer<WadElement>& element) {
    if (!file.IsOpen()) {
        QV_LOG(LL_Error, "WAD_FILE", "WadFile::LoadElementData", "WadFile not opened (%s)", m_path.c_str());
        return false;
    }
    element = FindElement(name);
    if (!element) return false;
    return element->LoadData(file);
}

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
    for (const auto& [name, element] : m_elements) elements[name] = element;
}

SharedPointer<WadElement> WadFile::GetFirstElement(Cursor& cursor) const {
    cursor = m_elements.begin();
    return cursor == m_elements.end() ? SharedPointer<WadElement>() : cursor->second;
}

SharedPointer<WadElement> WadFile::GetNextElement(Cursor& cursor) const {
    if (cursor == m_elements.end()) return SharedPointer<WadElement>();
    ++cursor;
    return cursor == m_elements.end() ? SharedPointer<WadElement>() : cursor->second;
}

void WadFile::InsertElement(const SharedPointer<WadElement>& element) {
    TableGuard guard(m_lock, m_locking);
    m_elements[element->GetName()] = element;
}

SharedPointer<WadElement> WadFile::EraseElement(const std::string& name) {
    TableGuard guard(m_lock, m_locking);
    auto found = m_elements.find(name);
    if (found == m_elements.end()) return SharedPointer<WadElement>();
    SharedPointer<WadElement> element = found->second;
    m_elements.erase(found);
    return element;
}

void WadFile::WalkElements(const std::function<void(const SharedPointer<WadElement>&)>& visit) {
    TableGuard guard(m_lock, m_locking);
    for (const auto& [name, element] : m_elements) visit(element);
}

void WadFile::ReleaseFile() {
    std::lock_guard<std::mutex> use(m_attachedFileLock);
    m_attachedFile.reset();
}

void WadFile::UpdateVersion() { m_version = m_flags != 0 ? 2 : 1; }
