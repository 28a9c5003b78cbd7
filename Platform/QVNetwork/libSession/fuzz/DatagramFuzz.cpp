// Decodes the input as a received datagram and as a session header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Platform/QVNetwork/libSession/DatagramFramer.h"
#include "Platform/QVNetwork/libSession/SessionHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DatagramFramer* framer = new DatagramFramer();
    uint32_t length = static_cast<uint32_t>(size < DatagramFramer::kReceiveAreaSize ? size : DatagramFramer::kReceiveAreaSize);
    int32_t code = -1;
    int32_t result = framer->ProcessDatagram(data, length, &code);
    if (result == DatagramFramer::kReadMessage) {
        AddressedBuffer received;
        framer->TakeMessage(&received);
        // The payload must lie within the datagram, behind a whole header.
        uint32_t payload = received.message->Length();
        if (payload + 8 > length || received.message->Block()->Offset() + payload != length - 4) std::abort();
        if (code != 0) std::abort();
    } else if (result != DatagramFramer::kReadDropped || code < 2 || code > 6) {
        std::abort();
    }

    CountedRef<MsgBuffer> message(new MsgBuffer(length));
    message->Write(data, length);
    message->Commit();
    uint16_t sessionId = 0;
    if (SessionHeader::Decode(*message, &sessionId)) {
        uint32_t header = message->Block()->Offset();
        if ((header != 4 && header != 8) || message->Length() + header != length) std::abort();
        // What decodes encodes again to the same header, flags aside.
        uint8_t again[SessionHeader::kMaxLength];
        uint32_t encoded = SessionHeader::Encode(*message, sessionId, again);
        if (encoded > header || again[1] != data[1]) std::abort();
    }
    return 0;
}
