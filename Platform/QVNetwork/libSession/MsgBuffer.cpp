/*
 * Keeps a message as a chain of counted buffers, each pointing at a counted block that other
 * buffers may share. Write fills a block at the cursor and Commit turns the cursor into the
 * length, which bounds Read. The length lives in the block and the cursor in the buffer, so
 * sharers see the same length but move separately. Copy shares blocks along the chain, while Clone
 * duplicates them.
 */
#include "Platform/QVNetwork/libSession/MsgBuffer.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "Platform/QVCommon/libLog/Log.h"

namespace {
// Spare bytes behind every block, so a reader that looks one word past the
// last byte stays inside the allocation.
constexpr size_t kSpareBytes = 4;
// Appends `link` to the chain whose head and last buffer are given.
void Append(CountedRef<MsgBuffer>* head, MsgBuffer** tail, const CountedRef<MsgBuffer>& link) {
    // The raw tail pointer holds no reference; the chain from head keeps that buffer alive.
    if (*tail == nullptr) {
        *head = link;
    } else {
        (*tail)->SetNext(link.Get(), false);
    }
    *tail = link.Get();
}

}  // namespace

MsgData* MsgData::Create(uint32_t capacity) {
    // Header and bytes share one allocation, so Storage is simply the address after the header.
    void* memory = ::operator new(sizeof(MsgData) + capacity + kSpareBytes, std::nothrow);
    if (memory == nullptr) return nullptr;
    return new (memory) MsgData(capacity);
}

void MsgData::operator delete(void* block) { ::operator delete(block); }

MsgBuffer::MsgBuffer(uint32_t capacity) { m_spData.Assign(MsgData::Create(capacity)); }

MsgBuffer::MsgBuffer(MsgData* block) { m_spData.Assign(block); }

MsgBuffer::~MsgBuffer() {
    // A long chain is released link by link, not by recursion.
    CountedRef<MsgBuffer> next = std::move(m_pChain);
    // A count of 1 means only next holds the link, so its continuation is moved out before it
    // goes. A shared link ends the loop, since its other holders still need the rest.
    while (next && next->RefCount() == 1) {
        CountedRef<MsgBuffer> after = std::move(next->m_pChain);
        next = std::move(after);
    }
}

uint32_t MsgBuffer::TotalLength() const {
    uint32_t total = 0;
    for (const MsgBuffer* buffer = this; buffer != nullptr; buffer = buffer->m_pChain.Get()) {
        total += buffer->Length();
    }
    return total;
}

// Counts whole capacities, headroom included; a block shared by two links counts twice.
uint32_t MsgBuffer::TotalSize() const {
    uint32_t total = 0;
    for (const MsgBuffer* buffer = this; buffer != nullptr; buffer = buffer->m_pChain.Get()) {
        if (buffer->m_spData) total += buffer->m_spData->Capacity();
    }
    return total;
}

int32_t MsgBuffer::Write(const void* source, uint32_t count) {
    // With room 10 and the cursor at 8, 3 bytes are refused and 2 fit. No block means room 0.
    uint32_t room = m_spData ? m_spData->Room() : 0;
    // Compared with what remains, so a huge count cannot wrap past the test.
    if (m_dataOffset > room || count > room - m_dataOffset) return -1;
    if (count != 0) std::memcpy(m_spData->Base() + m_dataOffset, source, count);
    m_dataOffset += count;
    return 0;
}

// Bounded by the length, not the room, so written bytes cannot be read before Commit or SetLength
// covers them. The cursor is shared with Write and must be set back first.
int32_t MsgBuffer::Read(void* destination, uint32_t count) {
    uint32_t length = Length();
    if (m_dataOffset > length || count > length - m_dataOffset) return -1;
    if (count != 0) std::memcpy(destination, m_spData->Base() + m_dataOffset, count);
    m_dataOffset += count;
    return 0;
}

int32_t MsgBuffer::SetLength(uint32_t length) {
    if (!m_spData || length > m_spData->Room()) return -1;
    m_spData->SetLength(length);
    return 0;
}

uint32_t MsgBuffer::Commit() {
    if (!m_spData) return 0;
    // A cursor set past the room leaves the old length in place.
    if (m_dataOffset <= m_spData->Room()) m_spData->SetLength(m_dataOffset);
    return m_spData->Length();
}

void MsgBuffer::SetNext(MsgBuffer* next, bool keepRest) {
    // Must run before Assign lets go of the old continuation: first to last becomes first to next
    // to last, and whatever next was chained to before is dropped.
    if (keepRest && next != nullptr) next->m_pChain = std::move(m_pChain);
    m_pChain.Assign(next);
}

void MsgBuffer::SetBlock(MsgData* block) {
    m_spData.Assign(block);
    m_dataOffset = 0;
}

void MsgBuffer::CopyHeaderFrom(const MsgBuffer& other) {
    m_dataOffset = other.m_dataOffset;
    m_msgType = other.m_msgType;
    m_srcId = other.m_srcId;
    m_destId = other.m_destId;
    m_control = other.m_control;
}

CountedRef<MsgBuffer> MsgBuffer::Copy() const {
    CountedRef<MsgBuffer> head;
    MsgBuffer* tail = nullptr;
    for (const MsgBuffer* source = this; source != nullptr; source = source->m_pChain.Get()) {
        // No bytes are copied: a later write through either buffer shows in both.
        CountedRef<MsgBuffer> copy(new MsgBuffer(source->m_spData.Get()));
        copy->CopyHeaderFrom(*source);
        Append(&head, &tail, copy);
    }
    return head;
}

CountedRef<MsgBuffer> MsgBuffer::Clone(bool compact) const {
    CountedRef<MsgBuffer> head;
    MsgBuffer* tail = nullptr;
    for (const MsgBuffer* source = this; source != nullptr; source = source->m_pChain.Get()) {
        CountedRef<MsgBuffer> copy(new (std::nothrow) MsgBuffer());
        if (!copy) return {};
        if (const MsgData* block = source->m_spData.Get()) {
            // A block with capacity 100, offset 12 and length 50 becomes capacity 50, offset 0
            // when compact, and keeps 100 and 12 otherwise.
            MsgData* fresh = MsgData::Create(compact ? block->Length() : block->Capacity());
            // Returning drops head, which releases the links cloned so far.
            if (fresh == nullptr) return {};
            if (compact) {
                std::memcpy(fresh->Storage(), block->Base(), block->Length());
            } else {
                std::memcpy(fresh->Storage(), block->Storage(), block->Capacity());
                fresh->SetOffset(block->Offset());
            }
            fresh->SetLength(block->Length());
            copy->m_spData.Assign(fresh);
        }
        copy->CopyHeaderFrom(*source);
        Append(&head, &tail, copy);
    }
    return head;
}

void MsgBuffer::Dump() const {
    const char* place = "MsgBuffer::Dump";
    QV_LOG(LL_Status, "PLAT_NET", place, "MsgBuffer this=%p", static_cast<const void*>(this));
    QV_LOG(LL_Status, "PLAT_NET", place, "         m_pChain = %p", static_cast<const void*>(m_pChain.Get()));
    QV_LOG(LL_Status, "PLAT_NET", place, "     m_dataOffset = %u", m_dataOffset);
    QV_LOG(LL_Status, "PLAT_NET", place, "         m_spData = %p", static_cast<const void*>(m_spData.Get()));
    QV_LOG(LL_Status, "PLAT_NET", place, " m_spData->Base() = %p", static_cast<const void*>(Data()));
    QV_LOG(LL_Status, "PLAT_NET", place, " m_spData.use_cnt = %ld",
           static_cast<long>(m_spData ? m_spData->RefCount() : 0));
    QV_LOG(LL_Status, "PLAT_NET", place, "        m_msgType = %u", unsigned(m_msgType));
    QV_LOG(LL_Status, "PLAT_NET", place, "        m_control = %u", unsigned(m_control));
    QV_LOG(LL_Status, "PLAT_NET", place, "          m_srcId = %u (0x%0x)", unsigned(m_srcId), unsigned(m_srcId));
    QV_LOG(LL_Status, "PLAT_NET", place, "         m_destId = %u (0x%0x)", unsigned(m_destId), unsigned(m_destId));
    QV_LOG(LL_Status, "PLAT_NET", place, "        Length () = %u", Length());
    QV_LOG(LL_Status, "PLAT_NET", place, "   TotalLength () = %u", TotalLength());
    if (m_spData && Length() != 0) {
        QV_LOG(LL_Status, "PLAT_NET", place, "  Data = ");
        char line[256];
        size_t used = 0;
        int groups = 0;
        const uint8_t* bytes = Data();
        for (uint32_t i = 0; i < Length(); ++i) {
            // Three characters a byte make 48 for a group of 16, well inside the line.
            used += static_cast<size_t>(std::snprintf(line + used, sizeof(line) - used, "%02X ", bytes[i]));
            if (++groups == 16) {
                QV_LOG(LL_Status, "PLAT_NET", place, "%s", line);
                used = 0;
                groups = 0;
            }
        }
        // Ends a partial line; after an exact multiple of 16 bytes the line logged below is empty.
        line[used] = '\0';
        QV_LOG(LL_Status, "PLAT_NET", place, "%s", line);
    }
    if (m_pChain) {
        QV_LOG(LL_Status, "PLAT_NET", place, "  Chained To ....");
        m_pChain->Dump();
    }
}
