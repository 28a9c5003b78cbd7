/*
 * Builds appending, inserting, removing and whole-file transfer on a file's virtual operations.
 * All of them work through the object's single position, so the order of seeks, reads and writes
 * decides which bytes are touched. Insert and Remove hold the bytes behind the edit in memory
 * while they move them. A failing step ends the operation with false, and whatever earlier steps
 * wrote stays in the file.
 */
#include "Core/Common/FileLayer/FileAbstract.h"

#include <cstdlib>
#include <memory>

FileAbstract::~FileAbstract() = default;

RegisteredClass* FileAbstract::StaticClass() {
    return RegisterClassOnce<FileAbstract>("FileAbstract", nullptr);
}

RegisteredClass* FileAbstract::GetClassType() const { return StaticClass(); }

// A null buffer fails even for a count of 0, while a count of 0 with a buffer succeeds without
// moving the position.
bool FileAbstract::Append(const void* buffer, uint32_t count) {
    if (buffer == nullptr || !CanWrite()) return false;
    if (count == 0) return true;
    const uint64_t size = GetSize();
    if (size == static_cast<uint64_t>(-1) || Seek(static_cast<uint32_t>(size)) < 0) return false;
    return Write(buffer, count) == static_cast<int32_t>(count);
}

bool FileAbstract::Insert(const void* buffer, uint32_t count) {
    if (buffer == nullptr || !CanWrite()) return false;
    if (count == 0) return true;
    const uint64_t position = Tell();
    const uint64_t size = GetSize();
    if (position == static_cast<uint64_t>(-1) || size == static_cast<uint64_t>(-1)) return false;
    // The tail must be read before anything is written over it. Inserting 3 bytes at position 2 of
    // a 6-byte file reads 4 bytes, writes them at 5, and then puts the new bytes at 2. At or
    // beyond the end there is no tail and a plain write is enough.
    if (position < size) {
        const auto tailLength = static_cast<uint32_t>(size - position);
        std::unique_ptr<char[]> tail(new (std::nothrow) char[tailLength]);
        if (!tail) return false;
        if (Read(tail.get(), tailLength) != static_cast<int32_t>(tailLength)) return false;
        if (Seek(static_cast<uint32_t>(position + count)) < 0) return false;
        if (Write(tail.get(), tailLength) != static_cast<int32_t>(tailLength)) return false;
        if (Seek(static_cast<uint32_t>(position)) < 0) return false;
    }
    return Write(buffer, count) == static_cast<int32_t>(count);
}

bool FileAbstract::Remove(uint32_t count) {
    if (count == 0) return true;
    const uint64_t position = Tell();
    const uint64_t size = GetSize();
    if (position == static_cast<uint64_t>(-1) || size == static_cast<uint64_t>(-1)) return false;
    if (position >= size) return true;
    // With size 10, position 2 and count 3, the 5 bytes from position 5 are written at 2. The
    // position is then 7, where Truncate ends the file, and the last seek returns to 2.
    if (position + count < size) {
        const auto tailLength = static_cast<uint32_t>(size - position - count);
        std::unique_ptr<char[]> tail(new (std::nothrow) char[tailLength]);
        if (!tail) return false;
        if (Seek(static_cast<uint32_t>(position + count)) < 0) return false;
        if (Read(tail.get(), tailLength) != static_cast<int32_t>(tailLength)) return false;
        if (Seek(static_cast<uint32_t>(position)) < 0) return false;
        if (Write(tail.get(), tailLength) != static_cast<int32_t>(tailLength)) return false;
        Truncate();
        return Seek(static_cast<uint32_t>(position)) >= 0;
    }
    Truncate();
    return true;
}

// The text is resized before the read, so its old content is lost even when the read fails.
bool FileAbstract::ReadAll(std::string& out) {
    if (!CanRead()) return false;
    const uint64_t size = GetSize();
    if (size == static_cast<uint64_t>(-1) || Seek(0) < 0) return false;
    out.resize(size);
    if (size == 0) return true;
    return Read(out.data(), static_cast<uint32_t>(size)) == static_cast<int32_t>(size);
}

bool FileAbstract::WriteAll(const std::string& text) {
    if (!CanWrite()) return false;
    if (Seek(0) < 0) return false;
    if (!text.empty() && Write(text.data(), static_cast<uint32_t>(text.size())) != static_cast<int32_t>(text.size())) {
        return false;
    }
    // Cuts off what is left of a longer old content; for an empty text the position is still 0 and
    // the whole file goes.
    Truncate();
    return true;
}
