#pragma once
// The file storage base of the table storages and its stream.
//
// CrossPlatformFile reads and writes a file (C stdio, close-on-exec, always
// binary: the format writes "\n" line ends only) or a caller's memory block
// with the same operations; it also lists folders and moves and deletes
// files. Byte-wise reading goes through a 2048-byte read buffer; at the end
// of the data ReadByte yields 0 without advancing, GetByte -1.
//
// FileBased is the part of a DMLStorage that both table storages share: the
// root folder, the database name, the full path (root + name), the layout (1
// one file per database, 2 one folder with a file per table) and the stream.
//
// Threads: a storage and its stream belong to one thread.
//
// Ownership: a memory block is the caller's; the stream neither copies nor
// frees it and forgets it at Close. A file is open from a storage's access
// start to its access end.
//
// Failure: the stream reports by result and by the texts it prints to
// standard output; writes keep a sticky error (a short or failed write,
// flush, sync or close) that the storages look at before they put a saved
// file in place.

#include <cstdint>
#include <cstdio>
#include <string>

#include "Platform/QVCommon/libUtils/DataLayer/QVDataLayer.h"

namespace QV_OS {
struct FindRecord;
}

class CrossPlatformFile {
public:
    CrossPlatformFile() = default;
    ~CrossPlatformFile();
    CrossPlatformFile(const CrossPlatformFile&) = delete;
    CrossPlatformFile& operator=(const CrossPlatformFile&) = delete;

    // Works on the caller's block from now on; opening then opens nothing.
    void SetMemoryBuffer(void* data, int32_t size);
    // A block that is only read: writes into it fail.
    void SetMemoryBuffer(const void* data, int32_t size);
    bool IsMemoryMode() const { return m_memoryMode; }
    // 1 text mode (the default), anything else binary; both open the file
    // the same way on Linux.
    void SetTextMode(int32_t mode) { m_textMode = mode; }
    int32_t GetTextMode() const { return m_textMode; }

    // mode 1 "r", 3 "a+", anything else "w+". 0 opened, 1 failed.
    int Open(const std::string& path, int mode);
    int Close();
    bool IsOpen() const { return m_file != nullptr; }
    bool AtEnd() const;
    int8_t ReadByte();
    // The next byte (0 to 255), or -1 at the end of the data.
    int GetByte();
    // Steps back over the byte just read.
    void UnreadByte();
    int32_t Read(void* destination, int32_t count);
    int Refill(bool force);
    int WriteData(const void* data, int32_t count);
    // Flushes written bytes to the file and to the disk.
    bool Sync();
    // A write, flush, sync or close failed since the stream was opened.
    bool HasWriteError() const { return m_writeError; }

    static bool FileExists(const std::string& path);
    bool ListBegin(const std::string& folder, const std::string& pattern);
    bool ListNext(std::string& name);
    int ListEnd();

    static void SplitExtension(const std::string& name, std::string& base, std::string& extension);
    static bool WildcardMatches(const std::string& pattern, const std::string& name);
    static bool DeleteFile(const std::string& path);
    // With replace one rename(2) puts the file in place atomically; without,
    // an existing target is never replaced.
    static bool MoveFile(const std::string& from, const std::string& to, bool replace);

private:
    bool Fill();

    std::FILE* m_file = nullptr;
    char* m_readBuffer = nullptr;
    const char* m_buffer = nullptr;
    char* m_writable = nullptr;
    int32_t m_position = 0;
    int32_t m_count = 0;
    int32_t m_bufferSize = 2048;
    int32_t m_textMode = 1;
    bool m_memoryMode = false;
    bool m_writeError = false;
    bool m_listFirst = false;
    QV_OS::FindRecord* m_list = nullptr;
};

class FileBased : public DMLStorage {
public:
    FileBased() = default;

    const char* GetStorageType() const override { return "UNDEFINED"; }
    int Open(const std::string& root, const std::string& name, const std::string& third,
             const std::string& fourth) override;
    int SetName(const std::string& name) override;
    virtual bool WriteText(const std::string& bytes);
    virtual bool WriteFieldText(const char* channel, const char* label, const DMLField& field);

    const std::string& GetName() const { return m_name; }
    const std::string& GetRoot() const { return m_root; }
    const std::string& GetFullPath() const { return m_fullPath; }
    int32_t GetLayout() const { return m_layout; }
    void SetLayout(int32_t layout) { m_layout = layout; }
    CrossPlatformFile& GetStream() { return m_stream; }

    // One record per entry of the full path's folder, its "Name" the entry's
    // name without extension; 1 when the folder cannot be listed.
    int GetDirectoryListing(DMLTable& table);
    bool RootExists();
    static std::string StripExtension(const std::string& name);

protected:
    // Table names become file names in layout 2: nothing may lead out of
    // the database's folder (no empty name, ".", "..", separator or zero).
    static bool SafeTableName(const std::string& name);
    // Puts a saved file in place: synced, closed and renamed over the old
    // one; after any failed write the temporary file is removed and the old
    // file stays (1, logged in "CORE_SEER" at `place`). An empty temporary
    // name means the file was written in place.
    int FinishSave(const std::string& temporary, const std::string& target, const char* place);

    std::string m_root;
    std::string m_name;
    std::string m_fullPath;
    int32_t m_layout = 2;
    CrossPlatformFile m_stream;
};
