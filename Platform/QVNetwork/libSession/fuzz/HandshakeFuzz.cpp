// The keyed handshake on outside bytes, with the fixture key stores: the
// input as a server's offer block (the client's AcceptOffer) and as a
// client's key block (the server's ProcessKeyBlock after a real offer).
// Refusals and failure codes are results; anything else that escapes, or a
// keyed acceptance without its key block, is a fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Platform/QVNetwork/libSession/SessionKeyStore.h"
#include "Platform/QVNetwork/libSession/SessionSecurity.h"
#include "Testing/SessionServer/keys/KeyStoreWriter.h"

namespace {

CountedRef<MsgBuffer> Received(const uint8_t* data, size_t size) {
    CountedRef<MsgBuffer> block(new MsgBuffer(static_cast<uint32_t>(size)));
    block->Write(data, static_cast<uint32_t>(size));
    block->Commit();
    block->m_dataOffset = 0;
    return block;
}

// One server that made a real offer with key 0; a refused key block leaves
// it as it was, so every input meets the same server.
SessionSecurity& OfferingServer() {
    static SessionSecurity* server = [] {
        if (!keystore::BuildFixtureStores()) std::abort();
        auto* made = new SessionSecurity;
        made->SetEncryptionOptional();
        made->SelectKey(0);
        CountedRef<MsgBuffer> offer;
        if (!made->MakeOfferBlock(&offer)) std::abort();
        return made;
    }();
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SessionSecurity& server = OfferingServer();

    SessionSecurity client;
    CountedRef<MsgBuffer> offer = Received(data, size);
    if (client.AcceptOffer(offer.Get()) && client.IsEncrypted() && !client.IsUnencryptedByAgreement()) {
        CountedRef<MsgBuffer> keyBlock;
        client.TakeKeyBlock(&keyBlock);
        if (keyBlock->Length() != 129 || keyBlock->Data()[0] != 1 || client.ReceiveFilter() == nullptr) std::abort();
    }

    CountedRef<MsgBuffer> keyBlock = Received(data, size);
    try {
        server.ProcessKeyBlock(keyBlock.Get());
    } catch (SEC::EncryptionFailureCodes) {
    }
    return 0;
}
