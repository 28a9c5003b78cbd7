/*
 * Passes each operation to the shared file through File(), which turns a missing file into an
 * Error. The writer's constructors and destructor pair BeginAccess with EndAccess around its life.
 * The little-endian helpers at the end do the byte work for the integer operators and turn a short
 * transfer into an Error.
 */
#include "Core/Common/FileLayer/Stream.h"

#include <utility>

Stream::Stream(SharedPointer<FileAbstract> file, uint32_t flags) : m_file(std::move(file)), m_flags(flags) {}

Stream::~Stream() = default;

uint32_t Stream::SetFlags(uint32_t flags) {
    return std::exchange(m_flags, flags);
}

FileAbstract& Stream::File() const {
    if (!m_file) throw Error();
    return *m_file;
}

uint32_t Stream::Read(void* buffer, uint32_t count) {
    const int32_t got = File().Read(buffer, count);
    // The sign is tested before the cast: -1 would become 4294967295 and pass for a full read of
    // that many bytes.
    if (got < 0 || static_cast<uint32_t>(got) != count) throw Error();
    return count;
}

int32_t Stream::Write(const void* buffer, uint32_t count) {
    return File().Write(buffer, count);
}

int32_t Stream::Seek(uint32_t position) {
    return File().Seek(position);
}

uint64_t Stream::Tell() {
    return File().Tell();
}

void Stream::Flush() {
    File().Flush();
}

uint64_t Stream::Truncate() {
    return File().Truncate();
}

void Stream::Rewind() {
    if (m_file) m_file->Seek(0);
}

StreamWriter::StreamWriter(SharedPointer<FileAbstract> file, uint32_t flags) : Stream(std::move(file), flags) {
    // With no file, File() throws before BeginAccess; the object was never built, so its
    // destructor doesn't run and no EndAccess goes unpaired.
    File().BeginAccess();
}

StreamWriter::StreamWriter(SharedPointer<FileAbstract> file, const void* buffer, uint32_t count, uint32_t flags)
    : StreamWriter(std::move(file), flags) {
    const int32_t written = Write(buffer, count);
    if (written < 0 || static_cast<uint32_t>(written) != count) {
        // The destructor of a delegating constructor's object runs when the
        // body throws, and it ends the access.
        throw Error();
    }
}

StreamWriter::StreamWriter(const StreamWriter& other) : Stream(other) {
    File().BeginAccess();
}

StreamWriter::~StreamWriter() {
    // Tests the pointer instead of calling File(), whose throw would end the process from a
    // destructor.
    if (GetFile() != nullptr) GetFile()->EndAccess();
}

namespace stream_detail {

void ReadLittleEndian(Stream& stream, uint64_t& value, unsigned size) {
    uint8_t bytes[8] = {};
    stream.Read(bytes, size);
    value = 0;
    // Goes from the last byte down: bytes 34 12 (hex) with size 2 give 0x12, then 0x1234. `size`
    // must not exceed 8, the length of the buffer.
    for (unsigned i = size; i-- > 0;) value = (value << 8) | bytes[i];
}

void WriteLittleEndian(Stream& stream, uint64_t value, unsigned size) {
    uint8_t bytes[8] = {};
    for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    if (stream.Write(bytes, size) != static_cast<int32_t>(size)) throw Stream::Error();
}

}  // namespace stream_detail
