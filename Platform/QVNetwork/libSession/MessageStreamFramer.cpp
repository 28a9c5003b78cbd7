/*
 * Binds the stream framer to the session header format: encoding it for sending, decoding it after
 * receipt, and allocating the buffer a frame lands in.
 */
#include "Platform/QVNetwork/libSession/MessageStreamFramer.h"

#include <new>

#include "Platform/QVNetwork/libSession/SessionHeader.h"

namespace message_stream_detail {

uint32_t WriteHeader(const MsgBuffer& message, uint8_t* destination) {
    // TCP messages carry no session id.
    return SessionHeader::Encode(message, 0, destination);
}

bool Complete(MsgBuffer& message) {
    uint16_t ignored = 0;
    return SessionHeader::Decode(message, &ignored);
}

CountedRef<MsgBuffer> MakeReceiveBuffer(uint32_t size) {
    CountedRef<MsgBuffer> message(new (std::nothrow) MsgBuffer(size));
    // The buffer can exist without its block, so both are checked.
    if (!message || message->Block() == nullptr) return {};
    message->SetLength(size);
    return message;
}

}  // namespace message_stream_detail
