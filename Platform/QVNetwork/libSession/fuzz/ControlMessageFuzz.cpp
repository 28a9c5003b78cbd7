// Reads the input as every control message the client reads, and as a
// session offer through the whole chain (id, times, encryption block, the
// no-keys acceptance).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/QVNetwork/libSession/Session.h"
#include "Platform/QVNetwork/libSession/SessionSecurity.h"

namespace {

// Each call copies the input into a new committed buffer with the read offset at its start, so one
// reader's progress never carries over into the next check.
CountedRef<MsgBuffer> Received(const uint8_t* data, size_t size) {
    CountedRef<MsgBuffer> message(new MsgBuffer(static_cast<uint32_t>(size)));
    message->Write(data, static_cast<uint32_t>(size));
    message->Commit();
    message->m_dataOffset = 0;
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint16_t id = 0;
    uint32_t a = 0, b = 0, c = 0, d = 0;
    Session::ReadId(*Received(data, size), &id);
    Session::ReadOfferTimes(*Received(data, size), &a, &b);
    Session::ReadPong(*Received(data, size), &id, &a);
    std::string first, second;
    uint16_t value16 = 0;
    // Both texts and 14 further bytes have to fit in the input: 20 bytes can yield at most 6
    // characters in all.
    if (Session::ReadTextPair(*Received(data, size), &first, &a, &second, &value16) &&
        first.size() + second.size() + 14 > size) {
        std::abort();
    }
    TimeValue time;
    Session::ReadTimeReport(*Received(data, size), &time, &a, &b, &c, &d, &id);

    CountedRef<MsgBuffer> offer = Received(data, size);
    CountedRef<MsgBuffer> block;
    uint32_t length = 0;
    // These readers share one buffer, since each goes on where the one before it stopped.
    if (Session::ReadId(*offer, &id) && Session::ReadOfferTimes(*offer, &a, &b)) {
        bool parsed = Session::ParseEncryption(*offer, &block, &length);
        // An offer has 2 bytes of id, 12 of times and 4 of length ahead of its block, hence 18.
        if (parsed && (block->Length() != length || length + 18 > size)) std::abort();
        SessionSecurity security;
        security.AcceptOffer(parsed ? block.Get() : nullptr);
        CountedRef<MsgBuffer> accept;
        // An acceptance must be buildable whatever AcceptOffer decided, also after a null block.
        if (!Session::BuildAccept(&accept, 0, id, a, b, security)) std::abort();
    }
    return 0;
}
