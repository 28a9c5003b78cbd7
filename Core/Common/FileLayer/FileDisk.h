#pragma once
// FileDisk: a file on disk through the OS layer, and the process-wide disk
// utilities the system uses without making an object (attributes, times,
// move, copy, delete, folders, whole-file load and save, file-name matching).
//
// Access modes: 0 read (the file must exist), 1 write (created, or emptied
// when it exists), 2 read-write (created when missing, content kept). Every
// handle is close-on-exec. Linux has no sharing modes: other handles may
// always read and write the same file.
//
// Read-only means "no owner write bit" and is enforced here, whoever runs the
// process (root included): a write open of a read-only file fails, and
// Delete without force refuses one. Hidden means a name starting with '.'.
//
// An open that fails retries once per folder of the process-wide search
// list (empty unless AddSearchPath filled it) with that folder in front.
//
// Threads: one object is used by one thread at a time. The utilities are
// re-entrant; the search list and base folder are process-wide and guarded.
// Buffers returned by the Load utilities come from malloc: free them.

#include <cstdint>
#include <string>

#include "Core/Common/FileLayer/FileAbstract.h"

class FileDisk : public FileAbstract {
public:
    enum Access : int {
        kRead = 0,
        kWrite = 1,
        kReadWrite = 2,
    };

    FileDisk() = default;
    // Opens with the search list on; stays closed when that fails.
    FileDisk(const char* path, int access);
    FileDisk(const std::string& path, int access);
    // Same mode and path, on a duplicate of the handle (one shared position).
    FileDisk(const FileDisk& other);
    FileDisk& operator=(const FileDisk&) = delete;
    ~FileDisk() override;

    RegisteredClass* GetClassType() const override;
    FileAbstract* Clone() const override;
    bool IsOpen() const override { return m_handle != -1; }
    bool CanRead() const override { return m_access == kRead || m_access == kReadWrite; }
    bool CanWrite() const override { return m_access == kWrite || m_access == kReadWrite; }
    uint64_t Tell() override;
    uint64_t GetSize() override;
    int32_t Read(void* buffer, uint32_t count) override;
    int32_t Write(const void* buffer, uint32_t count) override;
    int32_t Seek(uint32_t position) override;
    uint64_t SetSize(uint32_t size) override;
    uint64_t Truncate() override;
    uint64_t GetModifiedTime() override;

    static RegisteredClass* StaticClass();

    // Closes any file held, then opens `path`. A null path or an access
    // above 2 gives false with nothing else changed.
    bool Open(const char* path, int access, bool searchPath);
    bool Open(const std::string& path, int access, bool searchPath) {
        return Open(path.c_str(), access, searchPath);
    }
    void Close();
    int GetHandle() const { return m_handle; }
    int GetAccess() const { return m_access; }
    const std::string& GetPath() const { return m_path; }
    // Sets the last-write time (0: now); false without a file.
    bool SetModifiedTime(uint64_t msSince1970);

    // ---- Process-wide utilities (true for success) ----------------------

    static bool Exists(const char* path);
    static bool IsReadOnly(const char* path);
    static bool IsHidden(const char* path);
    static bool IsDirectory(const char* path);
    // Read-only: removes every write bit, or gives the owner's back.
    static bool SetReadOnly(const char* path, bool readOnly);
    // Hidden is the name's leading dot, so this only reports whether the
    // name already has the state asked for.
    static bool SetHidden(const char* path, bool hidden);
    // Last-write time in milliseconds since 1970; 0 when nothing is found.
    static uint64_t GetFileModifiedTime(const char* path);
    // The same in seconds, lowest bit cleared (even seconds).
    static uint64_t GetFileModifiedSeconds(const char* path);
    // Creation time in even seconds since 1970; 0 when nothing is found.
    static uint32_t GetFileCreatedSeconds(const char* path);
    // Low 32 bits of the size; 0 when nothing is found.
    static uint32_t GetFileLength(const char* path);
    // Sets an existing file's last-write time (0: now).
    static bool SetFileModifiedSeconds(const char* path, int32_t seconds);
    // Fails when the target exists.
    static bool Move(const char* from, const char* to);
    // Moves a file over an existing one in one rename (QV_OS::ReplaceFile).
    static bool Replace(const char* from, const char* to);
    // Replaces an existing target, unless that one is read-only.
    static bool Copy(const char* from, const char* to);
    // With force, a read-only file is made writable first.
    static bool Delete(const char* path, bool force);
    // True when the folder exists already; its parent must exist.
    static bool MakeDirectory(const char* path);
    // Creates every missing folder of the path (logs the one that fails).
    static bool CreateDirectoryRecurse(const char* path);
    // Removes a folder; recursive removes what it holds first, a symbolic
    // link as a link (never what it points to).
    static bool DeleteDirectory(const char* path, bool recursive);
    // The whole file in a buffer of size + 1 bytes ending in 0, or null.
    // `size` is written whenever the file opened; `time` (optional) gets the
    // last-write time.
    static uint8_t* LoadFile(const char* path, uint32_t* size, uint64_t* time);
    // Creates or empties the file and writes the bytes; true when all were
    // written.
    static bool SaveFile(const char* path, const void* buffer, uint32_t count);
    static char* LoadTextFile(const char* path);
    // The first `limit` bytes (or fewer) of a regular file into `bytes`, and
    // its whole size into `size`, for small files that come from outside
    // (configuration, the language code). A folder, a FIFO, a device or a
    // socket is refused without waiting on it; false when the path names no
    // regular file that can be read.
    static bool LoadRegularFile(const char* path, uint32_t limit, std::string* bytes, uint64_t* size);
    static bool SaveTextFile(const char* path, const char* text);
    // UTF-16 little-endian text behind the mark FF FE: one wchar_t per
    // 2-byte unit, ending in a 0 character; null without the mark.
    static wchar_t* LoadUnicodeTextFile(const char* path);
    // Writes FF FE and each character as one unit (a value above 0xFFFF as
    // its surrogate pair); true when every byte was written.
    static bool SaveUnicodeTextFile(const char* path, const wchar_t* text);
    // Splits at the last '.' of the whole text (extension without the dot).
    static void SplitExtension(const std::string& path, std::string& base, std::string& extension);
    // Base names must match by wildcard; extensions too when the pattern has
    // one ("Root" matches "Root.wad").
    static bool MatchFileName(const char* pattern, const char* name);

    static void AddSearchPath(const char* folder);
    static void ClearSearchPaths();
    static void SetBaseFolder(const std::string& folder);
    static std::string GetBaseFolder();
    static std::string GetCurrentFolderText() { return "./"; }
    // While on, a failed open prints its path, error and mode to the
    // standard output.
    static void SetOpenDiagnostics(bool on);

private:
    bool OpenOnce(const std::string& path);

    int m_handle = -1;
    int m_access = kRead;
    std::string m_path;
    // A read-only handle asks the file's size once per open (packages ask
    // it before every element read); kept as all ones until asked.
    uint64_t m_readOnlySize = static_cast<uint64_t>(-1);
};
