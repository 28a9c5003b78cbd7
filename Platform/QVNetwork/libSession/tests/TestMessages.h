#pragma once
// Messages for the session tests.

#include <cstdint>
#include <vector>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVNetwork/libSession/MsgBuffer.h"

namespace sessiontest {

// A committed message holding `payload`.
inline CountedRef<MsgBuffer> Message(const std::vector<uint8_t>& payload, uint8_t type = 7, uint8_t control = 0) {
    CountedRef<MsgBuffer> message(new MsgBuffer(static_cast<uint32_t>(payload.size())));
    message->Write(payload.data(), static_cast<uint32_t>(payload.size()));
    message->Commit();
    message->m_msgType = type;
    message->m_control = control;
    return message;
}

}  // namespace sessiontest
