#pragma once
// Stream and StreamWriter: thin, copyable cursors over a shared file for
// code that reads or writes structured data and wants a short transfer to
// end the whole operation.
//
// `Stream::Read` delivers every byte asked for or throws `Stream::Error`, so
// a reader of a table or an object file needs one catch instead of a test
// per field. `Stream::Write` returns the count written and never throws for
// a short write: callers that need every byte compare the count. Every
// operation but `Rewind` throws `Stream::Error` when the stream has no file.
//
// A StreamWriter holds one "access" of its file for as long as it lives:
// its constructor calls `FileAbstract::BeginAccess` and its destructor
// `FileAbstract::EndAccess`; a copy takes an access of its own. A writer
// over a null file throws at construction and calls no hook.
//
// The stream operators below read and write integers little-endian, byte by
// byte, and return the stream by value (a writer so returned begins and ends
// an access of its own). `>>` throws on a short read; `<<` throws on a short
// write, since an operator has no count to hand back.
//
// Streams never open or close their file; copies share the file and its
// position. A stream is used by one thread at a time.

#include <cstdint>
#include <type_traits>

#include "Core/Common/FileLayer/FileAbstract.h"
#include "Core/Common/Utility/SharedPointer/SharedPointer.h"

class Stream {
public:
    // Thrown by a short read, and by any operation without a file.
    struct Error {};

    explicit Stream(SharedPointer<FileAbstract> file, uint32_t flags = 0);
    Stream(const Stream& other) = default;
    Stream& operator=(const Stream& other) = default;
    virtual ~Stream();

    // The flags word is carried for the stream's user, never interpreted.
    uint32_t GetFlags() const { return m_flags; }
    // Returns the previous flags.
    uint32_t SetFlags(uint32_t flags);

    FileAbstract* GetFile() const { return m_file.get(); }

    // Reads exactly `count` bytes and returns `count`. A short read throws
    // after the bytes read so far are in the buffer and the position moved.
    uint32_t Read(void* buffer, uint32_t count);
    // The count the file wrote (-1 without a buffer).
    int32_t Write(const void* buffer, uint32_t count);
    int32_t Seek(uint32_t position);
    uint64_t Tell();
    void Flush();
    // Ends the file at the position; the file's new size.
    uint64_t Truncate();
    // Back to position 0; does nothing (and never throws) without a file.
    void Rewind();

protected:
    FileAbstract& File() const;

private:
    SharedPointer<FileAbstract> m_file;
    uint32_t m_flags = 0;
};

class StreamWriter : public Stream {
public:
    explicit StreamWriter(SharedPointer<FileAbstract> file, uint32_t flags = 0);
    // Also writes `count` bytes at the file's position; a short write ends
    // the access and throws.
    StreamWriter(SharedPointer<FileAbstract> file, const void* buffer, uint32_t count, uint32_t flags = 0);
    StreamWriter(const StreamWriter& other);
    StreamWriter& operator=(const StreamWriter&) = delete;
    ~StreamWriter() override;
};

namespace stream_detail {
void ReadLittleEndian(Stream& stream, uint64_t& value, unsigned size);
void WriteLittleEndian(Stream& stream, uint64_t value, unsigned size);
}  // namespace stream_detail

template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
Stream operator>>(Stream stream, T& value) {
    uint64_t raw = 0;
    stream_detail::ReadLittleEndian(stream, raw, sizeof(T));
    value = static_cast<T>(raw);
    return stream;
}

template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
StreamWriter operator<<(StreamWriter writer, T value) {
    stream_detail::WriteLittleEndian(writer, static_cast<uint64_t>(value), sizeof(T));
    return writer;
}
