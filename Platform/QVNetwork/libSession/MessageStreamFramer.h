#pragma once
// MessageStreamFramer: the stream framer of a session's TCP handler, one
// per direction. It frames MsgBuffer chains behind kind-0 session headers
// and turns each received frame into a MsgBuffer whose data start is the
// payload (type, control flag and ids taken from the header).
//
// Sending: SetMessage loads a message (its chain is sent block by block and
// released as it goes). Receiving: after ReadCurrent returned 2,
// TakeMessage moves the message out. Used on the handler's thread only.

#include <cstdint>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVNetwork/libSession/MsgBuffer.h"
#include "Platform/QVNetwork/libTransport/QVStreamFramerImpl.h"
#include "Platform/QVNetwork/libTransport/QVTcpSocket.h"

template <class Socket>
class MessageStreamFramerOf : public QVStreamFramer<Socket> {
public:
    using Item = CountedRef<MsgBuffer>;

    // False for a null message.
    bool SetMessage(Item&& message);
    void TakeMessage(Item* out) { *out = std::move(m_message); }
    const Item& CurrentMessage() const { return m_message; }

    void Reset() override;
    uint8_t* AllocateReceiveBuffer(uint32_t size) override;
    uint32_t WriteHeader(uint8_t* destination) override;
    bool CompleteMessage() override;
    const uint8_t* NextBlock(uint32_t* length) override;

private:
    Item m_message;
};

using MessageStreamFramer = MessageStreamFramerOf<QVTcpSocket>;

// Shared by every instantiation: the session-header parts.
namespace message_stream_detail {
uint32_t WriteHeader(const MsgBuffer& message, uint8_t* destination);
bool Complete(MsgBuffer& message);
CountedRef<MsgBuffer> MakeReceiveBuffer(uint32_t size);
}  // namespace message_stream_detail

template <class Socket>
bool MessageStreamFramerOf<Socket>::SetMessage(Item&& message) {
    if (!message) return false;
    m_message = std::move(message);
    this->LoadMessage(m_message->Data(), m_message->Length(), m_message->TotalLength());
    return true;
}

template <class Socket>
void MessageStreamFramerOf<Socket>::Reset() {
    QVStreamFramer<Socket>::Reset();
    m_message.Reset();
}

template <class Socket>
uint8_t* MessageStreamFramerOf<Socket>::AllocateReceiveBuffer(uint32_t size) {
    m_message = message_stream_detail::MakeReceiveBuffer(size);
    return m_message ? m_message->Data() : nullptr;
}

template <class Socket>
uint32_t MessageStreamFramerOf<Socket>::WriteHeader(uint8_t* destination) {
    return message_stream_detail::WriteHeader(*m_message, destination);
}

template <class Socket>
bool MessageStreamFramerOf<Socket>::CompleteMessage() {
    return m_message && message_stream_detail::Complete(*m_message);
}

template <class Socket>
const uint8_t* MessageStreamFramerOf<Socket>::NextBlock(uint32_t* length) {
    if (!m_message) return nullptr;
    Item next = m_message->Next();
    m_message = std::move(next);
    if (!m_message) return nullptr;
    *length = m_message->Length();
    // A buffer without a block still counts as a (empty) block.
    static const uint8_t kNothing = 0;
    return m_message->Data() != nullptr ? m_message->Data() : &kNothing;
}
