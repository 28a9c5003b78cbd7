#pragma once
// WadFile: the table of a WAD package (one file holding many named elements,
// each stored as is or as one zlib stream) and the loading of element data.
//
// Package layout, little-endian: "QVWAD", version (32-bit, at least 1),
// element count (32-bit), a flags byte in version 2 only, then one entry per
// element (WadElement). A package's ".utd" side file (path + ".utd") names
// the elements the patcher vouches for; a compressed element it does not
// vouch for loads as zeros.
//
// A WadFile is made with its path (nothing is read) and loaded by Open, or
// by LoadWadHeader on a file the caller opened; a reload replaces every
// element (pointers to old elements stay valid). Element data are loaded on
// demand and stay in their element.
//
// Threads: with the locking flag, the table is guarded by the package's lock
// (FindElement, GetElements, ClearElements, the table load); without it the
// caller serialises. LoadWadBody and the cursor walk never lock: a walking
// caller holds Lock/Unlock itself. Each element's data load is serialised by
// the element; reads through the attached file take the file's own lock.
//
// Outside input: package headers come from download servers. Nothing is
// sized from the element count; an entry that names data beyond the file
// still opens (download engines fill such work files in later), and its
// element's load is refused before anything is allocated.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Core/Common/FileLayer/FileAbstract.h"
#include "Core/Common/FileLayer/WadElement.h"
#include "Core/Common/Utility/SharedPointer/SharedPointer.h"
#include "Platform/QVCommon/libKal/QVLock.h"

class WadFile {
public:
    enum OpenMode : int {
        kLoadAlways = 0,     // always reads the table
        kKeepLoaded = 1,     // keeps a table already loaded
        kKeepUnchanged = 2,  // keeps it while the file's write time is the load time
    };
    static constexpr uint32_t kFixedHeaderSize = 13;

    using ElementTable = std::unordered_map<std::string, SharedPointer<WadElement>>;
    using Cursor = ElementTable::const_iterator;
    // Opens a package's file by its bare name in the mounted file system;
    // `flag` is the package flags' bit 0, passed on unchanged.
    using FileSystemOpener = std::function<SharedPointer<FileAbstract>(const std::string& fileName, int flag)>;

    // The file system sets its opener when it is made and clears it (an empty
    // function) when it goes; without one, packages attach no file.
    static void SetFileSystemOpener(FileSystemOpener opener);

    WadFile(const std::string& path, const std::string& folder, bool locking);
    virtual ~WadFile();
    WadFile(const WadFile&) = delete;
    WadFile& operator=(const WadFile&) = delete;

    // Empties the table; the next Open reads it again.
    virtual void ClearElements();

    // Loads the table as `mode` asks, from the attached file or the package
    // path (search list on).
    bool Open(int mode);
    // Reads header and table from an open file.
    bool LoadWadHeader(FileAbstract& file, int mode);

    // Null when no element has that exact name.
    SharedPointer<WadElement> FindElement(const std::string& name);
    // Finds the element (stored in `element`) and loads its data, opening the
    // package once for it unless a file is attached.
    bool LoadElement(const std::string& name, SharedPointer<WadElement>& element);
    // The same through a file the caller holds open.
    bool LoadElementData(FileAbstract& file, const std::string& name, SharedPointer<WadElement>& element);
    // Loads every element without data (all: every element) through `file`;
    // stops at the first failure.
    bool LoadWadBody(FileAbstract& file, bool all);
    // Adds the table's elements to `elements` (same names are replaced).
    void GetElements(std::map<std::string, SharedPointer<WadElement>>& elements);
    // Walks the table without locking; null at the end.
    SharedPointer<WadElement> GetFirstElement(Cursor& cursor) const;
    SharedPointer<WadElement> GetNextElement(Cursor& cursor) const;

    // Drops the attached file.
    void ReleaseFile();
    // Writers: version 2 when any flag is set, else 1.
    void UpdateVersion();

    // The package lock, for callers that walk the table (taken only with the
    // locking flag).
    void Lock();
    void Unlock();

    const std::string& GetPath() const { return m_path; }
    const std::string& GetFolder() const { return m_folder; }
    uint32_t GetVersion() const { return m_version; }
    uint8_t GetFlags() const { return m_flags; }
    void SetFlags(uint8_t flags) { m_flags = flags; }
    bool IsUtdPresent() const { return m_utdPresent; }
    // The position behind the entry table; 0 while no table is loaded.
    uint32_t GetHeaderEnd() const { return m_headerEnd.load(); }
    uint64_t GetLoadTime() const { return m_loadTime.load(); }
    size_t GetElementCount() const { return m_elements.size(); }
    SharedPointer<FileAbstract> GetAttachedFile();

protected:
    // Package writers change the table through these; each takes the lock
    // when the package was made with the locking flag.
    // Puts the element in under its name, replacing a same-named one.
    void InsertElement(const SharedPointer<WadElement>& element);
    // Takes the named element out of the table; null when none has the name.
    SharedPointer<WadElement> EraseElement(const std::string& name);
    // Calls `visit` for every element in table order, holding the lock.
    void WalkElements(const std::function<void(const SharedPointer<WadElement>&)>& visit);
    // Names the file that the next Open or a writer's save uses.
    void SetPath(const std::string& path) { m_path = path; }

private:
    bool TableIsCurrent(FileAbstract& file, int mode);
    void AttachFromFileSystem();

    std::string m_path;
    std::string m_folder;
    uint32_t m_version = 1;
    ElementTable m_elements;
    QVCriticalSection m_lock;
    bool m_locking = false;
    std::atomic<uint32_t> m_headerEnd{0};
    std::atomic<uint64_t> m_loadTime{0};
    bool m_utdPresent = false;
    uint8_t m_flags = 0;
    SharedPointer<FileAbstract> m_attachedFile;
    // Serialises reads through the attached file.
    std::mutex m_attachedFileLock;
};
