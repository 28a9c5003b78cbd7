#pragma once
// File: the FileAbstract that FileSystem::Open hands out, one open file of a
// mounted volume. It holds a reference to its volume and a handle, and
// forwards each file operation to the volume with that handle; the volume
// decides what is allowed (File does not test CanWrite before writing).
//
// The volume's 32-bit results become the 64-bit results of FileAbstract with
// a high half of 0. Operations on a File that is not open return 0 or false
// and touch no volume. Like every FileAbstract, a File is used by one thread
// at a time; the handle is closed when the File is closed, re-opened or
// destroyed.

#include <cstdint>
#include <string>

#include "Core/Common/FileLayer/FileAbstract.h"
#include "Core/Common/FileLayer/Volumes/Volume.h"

class File : public FileAbstract {
public:
    // Thrown by the constructors that open or attach when they fail.
    class FileSystemFileError {};

    File() = default;
    // Opens `path` on the volume (open flags 1); throws FileSystemFileError.
    File(const SharedPointer<Volume>& volume, const std::string& path, int32_t access);
    // Takes an open handle of the volume; throws FileSystemFileError when the
    // volume is null or the handle 0.
    File(const SharedPointer<Volume>& volume, Volume::Handle handle);
    ~File() override;
    File& operator=(const File&) = delete;

    RegisteredClass* GetClassType() const override;
    // A File on a duplicate of the handle; not open when this one is not or
    // the volume can't duplicate it. Never throws.
    FileAbstract* Clone() const override;
    bool IsOpen() const override { return m_handle != 0; }
    bool CanRead() const override { return m_volume && m_handle != 0; }
    bool CanWrite() const override { return CanRead() && m_volume->IsWritable(); }
    uint64_t Tell() override;
    uint64_t GetSize() override;
    int32_t Read(void* buffer, uint32_t count) override;
    int32_t Write(const void* buffer, uint32_t count) override;
    int32_t Seek(uint32_t position) override;
    // Seeks to `size`, then truncates; the truncate's result.
    uint64_t SetSize(uint32_t size) override;
    uint64_t Truncate() override;
    uint64_t GetModifiedTime() override;

    static RegisteredClass* StaticClass();

    // Closes what is open, then opens `path` on the volume; false for a null
    // volume or when the volume gives no handle.
    bool Open(const SharedPointer<Volume>& volume, const std::string& path, int32_t access);
    // Closes what is open, then takes the volume and handle; false for a null
    // volume or handle 0.
    bool Attach(const SharedPointer<Volume>& volume, Volume::Handle handle);
    void Close();
    bool SetUserValue1(uint32_t value);
    bool SetUserValue2(uint32_t value);

    const SharedPointer<Volume>& GetVolume() const { return m_volume; }
    Volume::Handle GetHandle() const { return m_handle; }

private:
    // The copy Clone makes: same volume, duplicated handle.
    File(const File& other);

    SharedPointer<Volume> m_volume;
    Volume::Handle m_handle = 0;
};
