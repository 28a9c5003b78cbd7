#pragma once
// BitIterator: the bit cursor under every binary encoding of the object model.
//
// An iterator runs over a byte buffer that it either owns and grows (a
// writer), or borrows from the caller (a memory range or a string, for
// reading). Bits are taken from and stored into each byte least significant
// bit first, so a value written at any bit position forms a little-endian bit
// stream: bit i of the value lands at stream position p + i, whatever the host.
//
// Each thread owns one 32 KB default buffer. A new growable iterator borrows
// it when it is free and moves to a buffer of its own (taking its content)
// the first time it needs more; the default buffer returns to its thread when
// the iterator is cleared, re-pointed, moves away or is destroyed.
//
// Failure: every operation returns 0 (or false) when it fails. A read that
// asks for more bits than remain consumes nothing (beyond a requested
// alignment) and sets the read-past-end flag, which reads never clear.
//
// Threads: an iterator belongs to one thread, the thread that made it (it
// may hold that thread's default buffer). Iterators over caller memory do not
// own it; the memory must outlive them.

#include <cstdint>
#include <string>

class BitIterator {
public:
    // Flags given at construction.
    static constexpr uint32_t kCompactCounts = 2;  // counts in the compact form

    static constexpr int32_t kInitialBufferSize = 8192;
    static constexpr int32_t kDefaultBufferSize = 0x8000;
    static constexpr int32_t kWarningSize = 0x4000000;

    // A growable writer, on the thread's default buffer when that is free.
    explicit BitIterator(uint32_t flags = 0);
    // Over caller memory from `start` to `end` inclusive; the cursor starts
    // `offset + add` bits in.
    BitIterator(void* start, void* end, int32_t offset, int32_t add, uint32_t flags);
    // Over `size` bytes of caller memory (one byte when size is not positive).
    BitIterator(void* start, int32_t size, int32_t offset, int32_t add, uint32_t flags);
    // Over a string for reading: its terminating zero is the last readable
    // byte, so length + 1 bytes can be read.
    BitIterator(const std::string& text, uint32_t flags);
    ~BitIterator();

    BitIterator(const BitIterator&) = delete;
    BitIterator& operator=(const BitIterator&) = delete;

    // Re-points the iterator at caller memory (giving back a borrowed default
    // buffer first). False for null pointers or end < start; otherwise true
    // when the cursor lies within the buffer.
    bool Set(void* start, void* end, int32_t offset, int32_t add);
    // Gives back a borrowed default buffer, empties the owned one and zeroes
    // the cursor state.
    void Clear();

    // Makes the owned buffer `size` bytes with the cursor `offset` bytes in.
    bool SetInternalBuffer(int32_t offset, int32_t size);
    // Grows a growable buffer by at least `bits`, at least doubling it.
    bool ExpandBuffer(int32_t bits);
    // True when the cursor lies within the buffer, growing a growable one by
    // a byte when it does not.
    bool ValidateBuffer();
    // Moves to the next byte boundary when inside a byte.
    bool AlignToByte();
    // The cursor as a bit count from the start of the buffer.
    int64_t GetBitPosition() const;
    // Puts the cursor `position` bits from the start. A growable buffer grows
    // to hold the position; a fixed one takes positions up to its end (just
    // past its last byte), and refuses one beyond it or a negative one,
    // leaving the cursor where it was.
    bool SetBitPosition(int64_t position);

    // Bit counts in and out; `align` first moves to a byte boundary and
    // copies whole bytes at once.
    int32_t ReadBits(void* destination, int32_t bits, bool align);
    int32_t WriteBits(const void* source, int32_t bits, bool align);
    // Byte counts in and out, always byte-aligned (also for a count of 0).
    int32_t ReadBytes(void* destination, int32_t bytes);
    int32_t WriteBytes(const void* source, int32_t bytes);

    // Counts: 4 or 2 bytes little-endian, or with kCompactCounts one bit
    // (value above 127) then 7 or 31 bits, the same for both widths (so a
    // compact "16-bit" count carries up to 31 bits; the plain one keeps the
    // low 16). Readers give 0 on failure; writers give the bits written in
    // the compact form, else the bytes written.
    uint32_t ReadCompactU32();
    uint32_t ReadCompactU16();
    int32_t WriteCompactU32(uint32_t value);
    int32_t WriteCompactU16(uint32_t value);

    uint32_t GetFlags() const { return m_flags; }
    bool IsCompact() const { return (m_flags & kCompactCounts) != 0; }
    uint8_t* GetStart() const { return m_start; }
    uint8_t* GetEnd() const { return m_end; }
    uint8_t* GetCursor() const { return m_cursor; }
    int32_t GetBitOffset() const { return m_bitOffset; }
    // end - start + 1; 0 while no buffer is set.
    int32_t GetBufferSize() const;
    // Bytes written so far: up to the cursor, plus the byte it is inside.
    int32_t GetWrittenLength() const;
    // Bits left from the cursor to the end of the buffer.
    int64_t GetBitsLeft() const;
    bool HasReadPastEnd() const { return m_readPastEnd != 0; }
    // For readers that find a field longer than what remains.
    void SetReadPastEnd() { m_readPastEnd = 1; }
    bool IsBorrowingDefaultBuffer() const { return m_borrowed != 0; }
    bool IsGrowable() const { return m_borrowed != 0 || !m_owned.empty(); }

private:
    bool CursorInBuffer() const;
    void ReturnDefaultBuffer();
    void ResetState();
    void CopyBitsIn(uint8_t* destination, int32_t bits);
    void CopyBitsOut(const uint8_t* source, int32_t bits);

    uint32_t m_flags = 0;
    uint8_t* m_start = nullptr;
    uint8_t* m_end = nullptr;
    uint8_t* m_cursor = nullptr;
    int32_t m_bitOffset = 0;
    uint8_t m_readPastEnd = 0;
    uint8_t m_borrowed = 0;
    std::string m_owned;
};
