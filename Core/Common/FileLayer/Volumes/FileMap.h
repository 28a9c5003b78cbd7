#pragma once
// FileMap: a read-only FileAbstract over a disk file mapped into memory. The
// directory volume serves large files opened for reading with it, so reads
// are copies from memory without a system call.
//
// The mapping (the open file and its view) is a MappedFile record shared
// through SharedPointer: a Clone reads the same bytes with the same size and
// position and keeps the mapping alive, and each object releases only its
// own reference. The size is the file's size when it was mapped (low 32
// bits); writes, SetSize and Truncate do nothing. One thread uses an object
// at a time; clones may be used on other threads.

#include <cstdint>
#include <string>

#include "Core/Common/FileLayer/FileAbstract.h"

// The system side of a mapping: open, map, size, time, unmap.
struct MappedFile;

class FileMap : public FileAbstract {
public:
    FileMap() = default;
    ~FileMap() override;
    FileMap& operator=(const FileMap&) = delete;

    RegisteredClass* GetClassType() const override;
    // A new FileMap sharing the mapping, at the same position.
    FileAbstract* Clone() const override;
    bool IsOpen() const override { return static_cast<bool>(m_mapping); }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return false; }
    uint64_t Tell() override { return m_position; }
    uint64_t GetSize() override { return m_size; }
    // At most the bytes left before the end; 0 at the end.
    int32_t Read(void* buffer, uint32_t count) override;
    int32_t Write(const void*, uint32_t) override { return 0; }
    // Stops at the size.
    int32_t Seek(uint32_t position) override;
    uint64_t SetSize(uint32_t) override { return 0; }
    uint64_t Truncate() override { return 0; }
    // The mapped file's last-write time in milliseconds since 1970; 0 when
    // not open.
    uint64_t GetModifiedTime() override;

    static RegisteredClass* StaticClass();

    // Maps an existing file; false (and closed) when any step fails.
    bool Open(const std::string& path);
    void Close();
    const uint8_t* GetData() const { return m_view; }
    const std::string& GetPath() const { return m_path; }

private:
    FileMap(const FileMap& other) = default;

    std::string m_path;
    SharedPointer<MappedFile> m_mapping;
    const uint8_t* m_view = nullptr;
    uint32_t m_size = 0;
    uint32_t m_position = 0;
};
