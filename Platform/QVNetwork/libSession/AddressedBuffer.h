#pragma once
// AddressedBuffer: one datagram between a UDP session and its service
// handler: the peer address, the message and the session id of its header.
// A plain value holding a counted reference to the message.

#include <cstdint>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVNetwork/libSession/MsgBuffer.h"
#include "Platform/QVNetwork/libSocket/QVInetAddress.h"

struct AddressedBuffer {
    QVInetAddress address;
    CountedRef<MsgBuffer> message;
    uint16_t sessionId = 0;
};
