#pragma once
// FileAbstract: the one interface through which the system reads and writes
// files, whatever holds them (a disk file, a file of a mounted volume).
//
// An object is shared through SharedPointer<FileAbstract> (it carries the
// SharedObject block) and is used by one thread at a time; implementations
// hold no lock. Positions and sizes are bytes; Seek and SetSize take 32-bit
// positions, so files of 4 GiB and more are not supported. Failure shows in
// the result: -1 (all bits set for the unsigned 64-bit results), 0, false or
// null, and the object stays usable.
//
// The utilities below the virtual operations (Append, Insert, Remove,
// ReadAll, WriteAll) are built on those operations only, so they work on
// every implementation.

#include <cstdint>
#include <string>

#include "Core/Common/Utility/ClassRegistry/ClassRegistry.h"
#include "Core/Common/Utility/SharedPointer/SharedPointer.h"

class FileAbstract : public SharedObject {
public:
    FileAbstract() = default;
    FileAbstract(const FileAbstract&) = default;
    FileAbstract& operator=(const FileAbstract&) = delete;

    // The record of the object's dynamic class.
    virtual RegisteredClass* GetClassType() const;
    virtual ~FileAbstract();
    // A new object on the same file (owned by the caller), or null.
    virtual FileAbstract* Clone() const = 0;
    virtual bool IsOpen() const = 0;
    virtual bool CanRead() const = 0;
    virtual bool CanWrite() const = 0;
    // The position, or -1.
    virtual uint64_t Tell() = 0;
    // The size, or -1.
    virtual uint64_t GetSize() = 0;
    // -1 without a file or a buffer, 0 for a count of 0, else the bytes
    // transferred (0 when the transfer fails).
    virtual int32_t Read(void* buffer, uint32_t count) = 0;
    virtual int32_t Write(const void* buffer, uint32_t count) = 0;
    virtual void Flush() {}
    // Moves to an absolute position (beyond the end too); the new position
    // or -1.
    virtual int32_t Seek(uint32_t position) = 0;
    // Cuts or grows the file to `size`; returns GetSize.
    virtual uint64_t SetSize(uint32_t size) = 0;
    // Ends the file at the position; returns GetSize, 0 on failure.
    virtual uint64_t Truncate() = 0;
    // Called when a stream writer starts and ends its work on the file.
    virtual void BeginAccess() {}
    virtual void EndAccess() {}
    // Last-write time in milliseconds since 1970-01-01 UTC; 0 without a file.
    virtual uint64_t GetModifiedTime() = 0;

    static RegisteredClass* StaticClass();

    // Writes at the end; false without a buffer or write access.
    bool Append(const void* buffer, uint32_t count);
    // Writes at the position, moving what follows behind the new bytes; the
    // position ends behind them.
    bool Insert(const void* buffer, uint32_t count);
    // Removes `count` bytes at the position (all that follows when fewer
    // remain); the position stays.
    bool Remove(uint32_t count);
    // The whole file into `out`; the position ends at the end.
    bool ReadAll(std::string& out);
    // Replaces the whole content with `text`.
    bool WriteAll(const std::string& text);
};

// The class of a file for DynamicCast.
inline const RegisteredClass* DynamicClassOf(const FileAbstract* file) { return file->GetClassType(); }
