/*
 * Moves bit fields in and out of a byte buffer through one cursor, kept as a byte pointer plus a
 * bit offset. Reads and writes first settle alignment and room, then hand the bits to CopyBitsIn
 * or CopyBitsOut, which test no bounds themselves. Growth runs from ValidateBuffer or ExpandBuffer
 * into SetInternalBuffer, which replaces the storage and rebuilds the three pointers. Byte fields
 * and counts are layered on the same bit routines. The default buffer changes hands by swapping
 * strings, so its storage is with the thread or with one iterator at a time.
 */
#include "Core/Common/Utility/BitIterator/BitIterator.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "Core/Common/Debug/Assert.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// The thread's default buffer. Its string is sized once, on the thread's
// first growable iterator, and keeps its storage for the thread's life.
struct DefaultBuffer {
    bool inUse = false;
    std::string buffer;
};

DefaultBuffer& ThreadDefaultBuffer() {
    thread_local DefaultBuffer defaultBuffer;
    // While the buffer is lent out, the string here is the borrower's empty one. Testing inUse
    // first keeps that placeholder from being sized to 32 KB for nothing.
    if (!defaultBuffer.inUse && defaultBuffer.buffer.size() != BitIterator::kDefaultBufferSize) {
        defaultBuffer.buffer.assign(BitIterator::kDefaultBufferSize, '\0');
    }
    return defaultBuffer;
}

// Shifting instead of copying memory gives the same bytes on every host: 0x1234 with a count of 2
// becomes 0x34, 0x12.
void StoreLittleEndian(uint8_t* bytes, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t LoadLittleEndian(const uint8_t* bytes, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return value;
}

}  // namespace

BitIterator::BitIterator(uint32_t flags) : m_flags(flags) {
    DefaultBuffer& defaultBuffer = ThreadDefaultBuffer();
    if (!defaultBuffer.inUse) {
        defaultBuffer.inUse = true;
        m_borrowed = 1;
        m_owned.swap(defaultBuffer.buffer);
        // Taken after the swap, because the pointers must refer to the string this iterator now
        // holds.
        m_start = m_cursor = reinterpret_cast<uint8_t*>(m_owned.data());
        // m_end is the last usable byte, not one past it; the size arithmetic below adds or
        // subtracts 1 for that reason.
        m_end = m_start + (kDefaultBufferSize - 1);
        return;
    }
    if (!SetInternalBuffer(0, kInitialBufferSize)) {
        AssertFailed("!SetInternalBuffer(0, INITIAL_BUFFER_SIZE)", __FILE__, __LINE__);
    }
}

BitIterator::BitIterator(void* start, void* end, int32_t offset, int32_t add, uint32_t flags)
    : m_flags(flags) {
    if (!Set(start, end, offset, add)) {
        AssertFailed("!Set( pStart, pEnd, nOffset, nAdd )", __FILE__, __LINE__);
    }
}

BitIterator::BitIterator(void* start, int32_t size, int32_t offset, int32_t add, uint32_t flags)
    : m_flags(flags) {
    uint8_t* end = start ? static_cast<uint8_t*>(start) + ((size > 0 ? size : 1) - 1) : nullptr;
    if (!Set(start, end, offset, add)) {
        AssertFailed("!Set( pStart, (byte *)pStart + (nSize - 1), nOffset, nAdd )", __FILE__, __LINE__);
    }
}

BitIterator::BitIterator(const std::string& text, uint32_t flags) : m_flags(flags) {
    // Reading only: the iterator never writes through these pointers.
    char* characters = const_cast<char*>(text.c_str());
    // The result needs no check: c_str() is not null and the end is not before the start.
    Set(characters, characters + text.size(), 0, 0);
}

BitIterator::~BitIterator() { Clear(); }

// A cursor that has just consumed the last byte stands at m_end + 1 and so counts as outside.
bool BitIterator::CursorInBuffer() const {
    return m_start != nullptr && m_cursor >= m_start && m_cursor <= m_end;
}

int32_t BitIterator::GetBufferSize() const {
    return m_start ? static_cast<int32_t>(m_end - m_start + 1) : 0;
}

int32_t BitIterator::GetWrittenLength() const {
    if (!m_start) return 0;
    return static_cast<int32_t>(m_cursor - m_start) + (m_bitOffset != 0 ? 1 : 0);
}

int64_t BitIterator::GetBitsLeft() const {
    if (!CursorInBuffer()) return 0;
    // The + 8 counts the byte at m_end itself. In a 2-byte buffer with the cursor at bit 1, this
    // is 1 * 8 - 1 + 8 = 15.
    return static_cast<int64_t>(m_end - m_cursor) * 8 - m_bitOffset + 8;
}

// Leaves m_start, m_end and m_cursor pointing into the storage just given back, so both callers
// reset or rebuild them right afterwards. It has to run on the borrowing thread, since it looks up
// the buffer of the current one.
void BitIterator::ReturnDefaultBuffer() {
    if (!m_borrowed) return;
    DefaultBuffer& defaultBuffer = ThreadDefaultBuffer();
    m_owned.swap(defaultBuffer.buffer);
    defaultBuffer.inUse = false;
    m_borrowed = 0;
}

void BitIterator::ResetState() {
    m_start = m_end = m_cursor = nullptr;
    m_bitOffset = 0;
    m_readPastEnd = 0;
}

void BitIterator::Clear() {
    // Must come before the owned string is emptied; otherwise the thread's 32 KB storage would be
    // freed here and an empty string handed back.
    ReturnDefaultBuffer();
    std::string().swap(m_owned);
    ResetState();
}

bool BitIterator::Set(void* start, void* end, int32_t offset, int32_t add) {
    // Runs before the arguments are checked, so null or reversed pointers leave the iterator
    // without a buffer. A cursor out of range also gives false, but then the new pointers stay
    // set.
    Clear();
    if (start == nullptr || end == nullptr || end < start) return false;
    m_start = static_cast<uint8_t*>(start);
    m_end = static_cast<uint8_t*>(end);
    // Added in 64 bits so that two large arguments cannot overflow. Offsets 13 and 6 make 19 bits,
    // which is byte 2, bit 3.
    const int64_t bits = static_cast<int64_t>(offset) + add;
    m_cursor = m_start + bits / 8;
    m_bitOffset = static_cast<int32_t>(bits % 8);
    return CursorInBuffer();
}

// Leaves m_bitOffset alone, so a buffer that grows while the cursor is inside a byte goes on at
// the same bit.
bool BitIterator::SetInternalBuffer(int32_t offset, int32_t size) {
    if (GetBufferSize() >= size) {
        AssertFailed("static_cast<unsigned>(GetBufferSize()) >= a_nSize", __FILE__, __LINE__);
    }
    if (size <= 0 || offset < 0) return false;
    try {
        if (m_borrowed) {
            // The new storage is allocated and filled before the default buffer goes back. If the
            // allocation throws, the iterator still has its old buffer, pointers and content.
            std::string fresh(static_cast<size_t>(size), '\0');
            const int32_t inUse = std::min(GetWrittenLength(), size);
            if (inUse > 0) std::memcpy(fresh.data(), m_start, static_cast<size_t>(inUse));
            ReturnDefaultBuffer();
            m_owned = std::move(fresh);
        } else {
            // Keeps the old bytes and zero-fills the added ones, but may move the storage, hence
            // the new pointers below.
            m_owned.resize(static_cast<size_t>(size));
        }
    } catch (const std::bad_alloc&) {
        QV_LOG(LL_Error, "CORE_SEER", "BitIterator::SetInternalBuffer", "Allocation error!");
        return false;
    }
    m_start = reinterpret_cast<uint8_t*>(m_owned.data());
    m_end = m_start + (size - 1);
    m_cursor = m_start + offset;
    return true;
}

bool BitIterator::ExpandBuffer(int32_t bits) {
    // Only borrowed or owned storage can grow. An iterator over caller memory has neither, and
    // this is where its writes past the end are refused.
    if (!IsGrowable()) return false;
    const int64_t current = m_end - m_start;
    // As current is the size less one, this is the size plus the requested bits rounded up to
    // whole bytes. For 32768 bytes and 8 more bits it gives 32769, while doubling gives 65536 and
    // wins.
    const int64_t needed = (static_cast<int64_t>(bits) + current * 8 + 15) / 8;
    const int64_t doubled = 2 * current + 2;
    const int64_t size = std::max(needed, doubled);
    if (size > kWarningSize) {
        QV_LOG(LL_Warning, "CORE_SEER", "BitIterator::ExpandBuffer", "Internal buffer exceeding %d",
               kWarningSize);
    }
    // Checked before the casts below, which could not hold a larger size.
    if (size > INT32_MAX) {
        QV_LOG(LL_Error, "CORE_SEER", "BitIterator::SetInternalBuffer", "Allocation error!");
        return false;
    }
    // The cursor is passed as an offset because the old pointers may no longer be valid once the
    // storage is replaced.
    return SetInternalBuffer(static_cast<int32_t>(m_cursor - m_start), static_cast<int32_t>(size));
}

bool BitIterator::ValidateBuffer() {
    if (CursorInBuffer()) return true;
    if (IsGrowable()) return ExpandBuffer(8);
    QV_LOG(LL_Error, "CORE_SEER", "BitIterator::ValidateBuffer", "Hit the end of the buffer!");
    return false;
}

bool BitIterator::AlignToByte() {
    if (m_bitOffset > 0) {
        ++m_cursor;
        m_bitOffset = 0;
        // The step may have left the last byte: a growable buffer then grows, a fixed one reports
        // failure.
        return ValidateBuffer();
    }
    return true;
}

// Each round moves the longest run that stays within one source byte and one target byte. Reading
// 8 bits from bit 5 of 0xE0, 0x1F takes 3 bits (0x07), then 5 bits (0x1F shifted up by 3), which
// makes 0xFF. The caller must have checked that the bits are there.
void BitIterator::CopyBitsIn(uint8_t* destination, int32_t bits) {
    int32_t done = 0;
    while (done < bits) {
        const int32_t targetBit = done & 7;
        const int32_t count = std::min({8 - m_bitOffset, 8 - targetBit, bits - done});
        const unsigned mask = (1u << count) - 1;
        const unsigned chunk = (static_cast<unsigned>(*m_cursor) >> m_bitOffset) & mask;
        uint8_t& target = destination[done >> 3];
        // Target bits outside the run are kept, so a caller reading fewer bits than its variable
        // holds must zero it first.
        target = static_cast<uint8_t>((target & ~(mask << targetBit)) | (chunk << targetBit));
        done += count;
        m_bitOffset += count;
        if (m_bitOffset == 8) {
            m_bitOffset = 0;
            ++m_cursor;
        }
    }
}

// The mirror of CopyBitsIn. Stream bits outside the run keep their value, which lets a field be
// rewritten in the middle of written data without harming its neighbours.
void BitIterator::CopyBitsOut(const uint8_t* source, int32_t bits) {
    int32_t done = 0;
    while (done < bits) {
        const int32_t sourceBit = done & 7;
        const int32_t count = std::min({8 - m_bitOffset, 8 - sourceBit, bits - done});
        const unsigned mask = (1u << count) - 1;
        const unsigned chunk = (static_cast<unsigned>(source[done >> 3]) >> sourceBit) & mask;
        *m_cursor = static_cast<uint8_t>((*m_cursor & ~(mask << m_bitOffset)) | (chunk << m_bitOffset));
        done += count;
        m_bitOffset += count;
        if (m_bitOffset == 8) {
            m_bitOffset = 0;
            ++m_cursor;
        }
    }
}

int64_t BitIterator::GetBitPosition() const {
    if (!m_start) return 0;
    return static_cast<int64_t>(m_cursor - m_start) * 8 + m_bitOffset;
}

bool BitIterator::SetBitPosition(int64_t position) {
    if (!m_start || position < 0) return false;
    const int64_t size = GetBufferSize();
    // The end of a fixed buffer is a valid place: everything has been read.
    if (position / 8 >= size && !(position == size * 8 && !IsGrowable())) {
        if (!IsGrowable() || position / 8 >= INT32_MAX) return false;
        // The bits missing up to and including the target byte. Position 262156 is in byte 32769,
        // so a 32768-byte buffer lacks 2 bytes, or 16 bits.
        const int64_t bits = (position / 8 + 1 - size) * 8;
        m_cursor = m_end;
        m_bitOffset = 0;
        if (!ExpandBuffer(static_cast<int32_t>(bits))) return false;
    }
    m_cursor = m_start + position / 8;
    m_bitOffset = static_cast<int32_t>(position % 8);
    return true;
}

int32_t BitIterator::ReadBits(void* destination, int32_t bits, bool align) {
    if (destination == nullptr || bits <= 0) return 0;
    if (align && m_bitOffset > 0) {
        ++m_cursor;
        m_bitOffset = 0;
        if (!ValidateBuffer()) return 0;
    }
    // Tested before anything is copied, so a refused read leaves the destination untouched. A
    // cursor past the end has 0 bits left and is caught here too.
    if (GetBitsLeft() < bits) {
        m_readPastEnd = 1;
        return 0;
    }
    auto* target = static_cast<uint8_t*>(destination);
    int32_t done = 0;
    if (align) {
        // Stops short of the last buffer byte, which CopyBitsIn then takes. Reading 5 bytes from a
        // 5-byte buffer copies 4 here and 1 there.
        const int32_t whole = static_cast<int32_t>(std::min<int64_t>(bits / 8, m_end - m_cursor));
        if (whole > 0) {
            std::memcpy(target, m_cursor, static_cast<size_t>(whole));
            m_cursor += whole;
            done = whole * 8;
        }
    }
    CopyBitsIn(target + done / 8, bits - done);
    return bits;
}

int32_t BitIterator::WriteBits(const void* source, int32_t bits, bool align) {
    if (source == nullptr || bits <= 0) return 0;
    // After a write that filled the buffer exactly, the cursor stands past the end; this makes
    // room before the byte under it is used.
    if (!ValidateBuffer()) return 0;
    if (align && !AlignToByte()) return 0;
    const int64_t left = GetBitsLeft();
    // Asks only for the shortfall. The cursor is rebuilt by the growth, so it must not be cached
    // across this call.
    if (left < bits && !ExpandBuffer(static_cast<int32_t>(bits - left))) return 0;
    const auto* bytes = static_cast<const uint8_t*>(source);
    int32_t done = 0;
    if (align) {
        const int32_t whole = static_cast<int32_t>(std::min<int64_t>(bits / 8, m_end - m_cursor));
        if (whole > 0) {
            std::memcpy(m_cursor, bytes, static_cast<size_t>(whole));
            m_cursor += whole;
            done = whole * 8;
        }
    }
    CopyBitsOut(bytes + done / 8, bits - done);
    return bits;
}

int32_t BitIterator::ReadBytes(void* destination, int32_t bytes) {
    if (bytes == 0) {
        // An empty field was written with its alignment (WriteBytes aligns
        // for a count of 0 too): take the same alignment so that the fields
        // after it stay in step.
        if (m_bitOffset > 0) {
            ++m_cursor;
            m_bitOffset = 0;
            ValidateBuffer();
        }
        return 0;
    }
    // The upper limit keeps bytes * 8 within an int32_t.
    if (bytes < 0 || bytes > INT32_MAX / 8) return 0;
    return ReadBits(destination, bytes * 8, true) / 8;
}

int32_t BitIterator::WriteBytes(const void* source, int32_t bytes) {
    // Done before the count is looked at, so an empty field still aligns the stream. The result 0
    // therefore stands for an empty field as well as for a failure.
    if (!ValidateBuffer() || !AlignToByte()) return 0;
    if (source == nullptr || bytes <= 0 || bytes > INT32_MAX / 8) return 0;
    return WriteBits(source, bytes * 8, true) / 8;
}

uint32_t BitIterator::ReadCompactU32() {
    // Zeroed because a 7-bit read leaves the bits above it alone, and because a failed read must
    // give 0. In the compact form, HasReadPastEnd tells that 0 from a stored one.
    uint8_t bytes[4] = {};
    if (IsCompact()) {
        uint8_t large = 0;
        ReadBits(&large, 1, false);
        ReadBits(bytes, large ? 31 : 7, false);
        return LoadLittleEndian(bytes, 4);
    }
    if (ReadBytes(bytes, 4) != 4) return 0;
    return LoadLittleEndian(bytes, 4);
}

uint32_t BitIterator::ReadCompactU16() {
    // The compact form is the same for both widths.
    if (IsCompact()) return ReadCompactU32();
    uint8_t bytes[2] = {};
    if (ReadBytes(bytes, 2) != 2) return 0;
    return LoadLittleEndian(bytes, 2);
}

int32_t BitIterator::WriteCompactU32(uint32_t value) {
    uint8_t bytes[4];
    StoreLittleEndian(bytes, value, 4);
    if (IsCompact()) {
        // The value follows its flag bit directly: 128 is stored as a 1 bit and 31 bits, so its
        // bit 7 lands in stream bit 8, the lowest bit of the second byte.
        const uint8_t large = value > 127 ? 1 : 0;
        return WriteBits(&large, 1, false) + WriteBits(bytes, large ? 31 : 7, false);
    }
    return WriteBytes(bytes, 4);
}

int32_t BitIterator::WriteCompactU16(uint32_t value) {
    if (IsCompact()) return WriteCompactU32(value);
    uint8_t bytes[2];
    StoreLittleEndian(bytes, value, 2);
    return WriteBytes(bytes, 2);
}
