#include <gtest/gtest.h>

#include <vector>

#include "Platform/QVNetwork/libSession/SessionKeyStore.h"
#include "Platform/QVNetwork/libSession/SessionSecurity.h"

namespace {

using Bytes = std::vector<uint8_t>;

CountedRef<MsgBuffer> Block(const Bytes& bytes) {
    CountedRef<MsgBuffer> block(new MsgBuffer(static_cast<uint32_t>(bytes.size())));
    block->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    block->Commit();
    block->m_dataOffset = 0;
    return block;
}

Bytes KeyBlock(SessionSecurity& security) {
    CountedRef<MsgBuffer> block;
    security.TakeKeyBlock(&block);
    return Bytes(block->Data(), block->Data() + block->Length());
}

// Records what a handler would be given.
struct FilterTarget : ServiceFilterInterface {
    void SetReceiveFilter(MessageFilter* filter) override { receive.push_back(filter); }
    void SetTransmitFilter(MessageFilter* filter) override { transmit.push_back(filter); }
    std::vector<MessageFilter*> receive;
    std::vector<MessageFilter*> transmit;
};

TEST(KeyStores, TheDefaultStoresHoldNoKeys) {
    SessionKeyStore::Reset();
    for (const SessionKeyStore* store : {&ServerKeyStore(), &ClientKeyStore()}) {
        EXPECT_FALSE(store->HasKeys());
        EXPECT_EQ(store->EntryCount(), 0u);
        std::vector<uint8_t> key;
        uint8_t unscramble = 0;
        EXPECT_FALSE(store->GetEntry(0, &key, &unscramble));
    }
}

TEST(NoKeysHandshake, TheClientSideOfEachOffer) {
    struct Case {
        const char* name;
        bool hasBlock;
        Bytes offer;
        bool goesOn;
        uint8_t flags;
    } cases[] = {
        {"no block", false, {}, true, 0},
        {"empty block", true, {}, true, 0},
        {"mode 0", true, {0x00}, true, 0},
        {"optional", true, {0x02}, true, 0x60},
        {"both bits", true, {0x03}, true, 0x60},
        {"required", true, {0x01}, false, 0},
    };
    for (const Case& c : cases) {
        SessionSecurity client;
        CountedRef<MsgBuffer> block = Block(c.offer);
        EXPECT_EQ(client.AcceptOffer(c.hasBlock ? block.Get() : nullptr), c.goesOn) << c.name;
        EXPECT_EQ(client.Flags(), c.flags) << c.name;
        EXPECT_FALSE(client.IsOfferMade());
        if (!c.goesOn) continue;
        EXPECT_EQ(KeyBlock(client), Bytes({0x00})) << c.name;  // the accept carries no key
        FilterTarget target;
        EXPECT_FALSE(client.InstallFilters(&target)) << c.name;
        EXPECT_TRUE(target.receive.empty());
    }
}

TEST(NoKeysHandshake, TheServerOffersAndTakesNoKeys) {
    SessionSecurity server;
    EXPECT_TRUE(server.SetEncryptionRequired());
    EXPECT_EQ(server.Flags(), 0x01);
    EXPECT_TRUE(server.SetEncryptionOptional());
    EXPECT_EQ(server.Flags(), 0x02);
    EXPECT_TRUE(server.SelectKey(0));
    EXPECT_EQ(server.KeyIndex(), SessionSecurity::kNoKeyIndex);  // no entry 0 in an empty store
    CountedRef<MsgBuffer> offer;
    ASSERT_TRUE(server.MakeOfferBlock(&offer));
    EXPECT_EQ(Bytes(offer->Data(), offer->Data() + offer->Length()), Bytes({0x00}));
    EXPECT_TRUE(server.IsOfferMade());
    EXPECT_FALSE(server.SetEncryptionRequired());
    EXPECT_FALSE(server.SetEncryptionOptional());
    EXPECT_FALSE(server.SelectKey(0));
    EXPECT_EQ(server.Flags(), 0x12);
}

TEST(NoKeysHandshake, AKeyBlockOfZero) {
    struct Case {
        uint8_t settings;
        bool throws;
        uint8_t flags;
    } cases[] = {{0, false, 0}, {1, true, 1}, {2, false, 0x42}};
    for (const Case& c : cases) {
        SessionSecurity server;
        if (c.settings == 1) server.SetEncryptionRequired();
        if (c.settings == 2) server.SetEncryptionOptional();
        CountedRef<MsgBuffer> zero = Block({0x00});
        for (const MsgBuffer* block : {static_cast<const MsgBuffer*>(zero.Get()), static_cast<const MsgBuffer*>(nullptr)}) {
            if (c.throws) {
                try {
                    server.ProcessKeyBlock(block);
                    ADD_FAILURE() << "no throw";
                } catch (SEC::EncryptionFailureCodes code) {
                    EXPECT_EQ(code, SEC::kKeyBlockRequired);
                }
            } else {
                EXPECT_TRUE(server.ProcessKeyBlock(block));
            }
            EXPECT_EQ(server.Flags(), c.flags);
        }
    }
    // A key block when the server has no keys.
    SessionSecurity server;
    server.SetEncryptionOptional();
    CountedRef<MsgBuffer> keyed = Block({0x01, 0xAA});
    try {
        server.ProcessKeyBlock(keyed.Get());
        ADD_FAILURE() << "no throw";
    } catch (SEC::EncryptionFailureCodes code) {
        EXPECT_EQ(code, SEC::kNoKeys);
    }
}

TEST(NoKeysHandshake, RemoveFiltersClearsTheNegotiation) {
    SessionSecurity client;
    CountedRef<MsgBuffer> optional = Block({0x02});
    ASSERT_TRUE(client.AcceptOffer(optional.Get()));
    CountedRef<MsgBuffer> offer;
    ASSERT_TRUE(client.MakeOfferBlock(&offer));
    EXPECT_EQ(client.Flags(), 0x70);
    FilterTarget target;
    client.RemoveFilters(&target);
    EXPECT_EQ(client.Flags(), 0x00);
    EXPECT_TRUE(target.receive.empty());  // there were no filters to take out
    EXPECT_TRUE(client.SetEncryptionOptional());
}

}  // namespace
