#pragma once
// VolumeWAD: the elements of one WAD package served as a writable folder.
// The package is opened through FileSystem::Open; its table is read at
// mount, element data on demand (inflated when stored compressed) and edited
// in memory. A changed package is written back whole at dismount, as a
// version-1 package with its elements in byte-wise name order, each
// compressed at zlib level 9 unless that does not pay (or "-c" asks to
// compress anyway) or its name matches the "-u" list of the option text
// ("-u *.ogg,*.mp3").
//
// The new package is written to "<package>.tmp" beside it and replaces the
// package only when complete; when anything fails, the old package stays as
// it was, the temporary file is removed and the dismount answers false (the
// volume stays mounted with its changes).
//
// Outside input: a package is checked at mount. Name fields are 1 to 256
// bytes and the name in them at most 255 (it is written back with its 0);
// sizes are at most 256 MiB and lie inside the package; a compressed
// element may not claim more than its stored bytes can inflate to. Writes
// and truncates past 256 MiB give 0. Versions other than 1 and 2 mount
// without elements.
//
// Threads: no lock of its own. FileSystem serialises the path operations;
// callers serialise handle operations on one volume.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Core/Common/FileLayer/FileAbstract.h"
#include "Core/Common/FileLayer/Volumes/Volume.h"

class FileSystem;

class VolumeWAD : public Volume {
public:
    // The largest element (256 MiB).
    static constexpr uint32_t kMaxElementSize = 0x10000000;
    // The longest name, counting its 0 byte.
    static constexpr uint32_t kMaxNameLength = 256;

    VolumeWAD(const std::string& packagePath, const std::string& options);
    ~VolumeWAD() override;

    RegisteredClass* GetClassType() const override;
    bool OnMount(int32_t priority, const std::string& mountPath, int32_t writable) override;
    // Writes the package back when changed; false (still mounted) when that
    // fails.
    bool OnDismount() override;
    bool FileExists(const std::string& path) override;
    // Access 1 on a writable volume creates a missing element; only access 1
    // gives a writable handle.
    Handle Open(const std::string& path, int32_t access, int32_t flags) override;
    Handle Duplicate(Handle handle) override;
    uint32_t Read(Handle handle, void* buffer, uint32_t count) override;
    uint32_t Write(Handle handle, const void* buffer, uint32_t count) override;
    bool Close(Handle handle) override;
    uint32_t Truncate(Handle handle) override;
    uint32_t GetFileSize(const std::string& path) override;
    uint32_t GetSize(Handle handle) override;
    // Any position; reads there give 0, writes grow the element.
    uint32_t Seek(Handle handle, uint32_t position) override;
    uint32_t Tell(Handle handle) override;
    bool SetUserValue1(Handle, uint32_t) override { return false; }
    uint32_t GetUserValue1(Handle) override { return 0; }
    bool SetUserValue2(Handle, uint32_t) override { return false; }
    uint32_t GetUserValue2(Handle) override { return 0; }
    bool FindFiles(PathSet& result, const std::string& directory, const std::string& pattern,
                   bool recursive) override;
    uint32_t GetModifiedTime(Handle handle) override;
    // Every element carries the package file's times.
    uint32_t GetModifiedTimeByPath(const std::string& path) override;
    uint32_t GetCreatedTimeByPath(const std::string& path) override;
    bool IsDirectory(const std::string& path) override;
    bool CreateDirectory(const std::string&) override { return true; }
    bool FindDirectories(PathSet& result, const std::string& directory, bool recursive) override;
    bool Delete(const std::string& path, bool force) override;
    bool Rename(const std::string&, const std::string&) override { return false; }

    static RegisteredClass* StaticClass();

    const std::string& GetPackagePath() const { return m_packagePath; }
    bool IsDirty() const { return m_dirty; }

private:
    struct Element;
    struct FileHandle;

    // Mounts "<package>.tmp" when the package is missing and the ".tmp"'s
    // table holds; false (nothing mounted) otherwise.
    bool TakeWholeTemporary(FileSystem& fileSystem, bool writable);
    bool ReadTable();
    bool LoadElement(Element& element, bool inflate);
    bool InflateElement(Element& element);
    bool PrepareElement(Element& element);
    bool SaveElement(FileAbstract& file, Element& element);
    bool CloseWAD();
    bool WritePackage(FileAbstract& file);
    FileHandle* FindHandle(Handle handle);
    std::vector<std::string> Names() const;

    std::string m_packagePath;
    std::string m_options;
    SharedPointer<FileAbstract> m_package;
    std::map<std::string, SharedPointer<Element>> m_elements;
    std::map<Handle, SharedPointer<FileHandle>> m_files;
    bool m_dirty = false;
    // While the package is written back: the volume takes no new files.
    bool m_closing = false;
    std::vector<std::string> m_noCompress;
    bool m_storeWhenNotSmaller = true;
};
