#pragma once
// MsgData and MsgBuffer: how one message travels through the network layer.
//
// A MsgData is one heap block: a small header (capacity, length, offset)
// followed by the bytes. The data start is `offset` bytes into them; bytes
// before it are headroom (a received message starts after its session
// header). A MsgBuffer couples a block with a cursor and the message's
// header fields (type, control flag, source and destination ids) and may
// chain to further buffers; the whole chain is one message, sent as one
// gather list.
//
// Both are reference counted (atomic counts, so references may be dropped
// on any thread); the last reference to a buffer releases its chain and its
// block. The contents are not locked: a buffer is used by one thread at a
// time. A buffer built for sending is written from cursor 0, committed, then
// only read; a received one is only read. Writes and reads that do not fit
// fail with -1 and change nothing. A buffer whose block could not be
// allocated has none, and every write to it fails.

#include <cstdint>

#include "Platform/QVCommon/libKal/CountedRef.h"

class MsgData : public RefCounted {
public:
    // A block of `capacity` bytes (length 0, offset 0, no references yet),
    // or null when memory is exhausted.
    static MsgData* Create(uint32_t capacity);
    static void operator delete(void* block);

    uint32_t Capacity() const { return m_capacity; }
    uint32_t Length() const { return m_length; }
    uint32_t Offset() const { return m_offset; }
    // Room from the data start to the end of the block.
    uint32_t Room() const { return m_capacity - m_offset; }
    uint8_t* Base() { return Storage() + m_offset; }
    const uint8_t* Base() const { return Storage() + m_offset; }
    uint8_t* Storage() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* Storage() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    // Callers keep length <= capacity - offset.
    void SetLength(uint32_t length) { m_length = length; }
    void SetOffset(uint32_t offset) { m_offset = offset; }

private:
    explicit MsgData(uint32_t capacity) : m_capacity(capacity) {}

    uint32_t m_capacity;
    uint32_t m_length = 0;
    uint32_t m_offset = 0;
};

class MsgBuffer : public RefCounted {
public:
    MsgBuffer() = default;
    // A buffer with a new block of `capacity` bytes (none when allocation
    // fails).
    explicit MsgBuffer(uint32_t capacity);
    // A buffer sharing `block`.
    explicit MsgBuffer(MsgData* block);
    ~MsgBuffer() override;

    uint8_t* Data() { return m_spData ? m_spData->Base() : nullptr; }
    const uint8_t* Data() const { return m_spData ? m_spData->Base() : nullptr; }
    uint32_t Length() const { return m_spData ? m_spData->Length() : 0; }
    // Sums of the lengths and of the capacities along the chain.
    uint32_t TotalLength() const;
    uint32_t TotalSize() const;
    CountedRef<MsgBuffer> Next() const { return m_pChain; }
    MsgData* Block() const { return m_spData.Get(); }

    // Copies at the cursor and advances it: 0, or -1 when it does not fit.
    int32_t Write(const void* source, uint32_t count);
    // Copies from the cursor and advances it: 0, or -1 past the length.
    int32_t Read(void* destination, uint32_t count);
    int32_t SetLength(uint32_t length);
    // The length becomes the cursor (when it fits); returns the length.
    uint32_t Commit();
    // Chains `next`; with `keepRest` it takes over this buffer's old
    // continuation (an insertion), otherwise that is released.
    void SetNext(MsgBuffer* next, bool keepRest);
    // Replaces the block and resets the cursor; null clears the data.
    void SetBlock(MsgData* block);
    // A new buffer sharing the block, with the same header and cursor; the
    // chain copied the same way.
    CountedRef<MsgBuffer> Copy() const;
    // A new buffer with a private copy of the block: `compact` copies the
    // valid bytes only (capacity = length, offset 0), otherwise the whole
    // block. Null when memory is exhausted.
    CountedRef<MsgBuffer> Clone(bool compact) const;
    virtual void Dump() const;

    uint32_t m_dataOffset = 0;
    uint8_t m_msgType = 0;
    uint16_t m_srcId = 0;
    uint16_t m_destId = 0;
    uint8_t m_control = 0;

private:
    void CopyHeaderFrom(const MsgBuffer& other);

    CountedRef<MsgData> m_spData;
    CountedRef<MsgBuffer> m_pChain;
};
