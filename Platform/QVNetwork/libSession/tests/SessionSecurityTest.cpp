/*
 * Runs the encryption handshake of SessionSecurity in both roles without a network, passing the
 * blocks from one object to the other by hand. The server makes an offer, the client accepts it
 * and yields a key block, and the server processes that block; after this both sides have filters
 * for their data. The first tests use empty key stores, the later ones the fixture stores, which
 * KeyedHandshake builds and resets around each test. Helpers build or re-sign blocks so that one
 * fault at a time reaches the check it is meant for.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "Platform/QVNetwork/libSession/SessionDecryptFilter.h"
#include "Platform/QVNetwork/libSession/SessionEncryptFilter.h"
#include "Platform/QVNetwork/libSession/SessionKeyStore.h"
#include "Platform/QVNetwork/libSession/SessionSecurity.h"
#include "Platform/QVNetwork/libSession/ThreadRandom.h"
#include "Testing/SessionServer/keys/KeyStoreWriter.h"
#include "Testing/Support/ScopedTimeSource.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Empty bytes give a block of length zero, which is a different input from having no block at all.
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
    // Only the pointers are recorded, with no hold on the filters. They are compared by address,
    // and a null entry means that a filter was taken out.
    void SetReceiveFilter(MessageFilter* filter) override { receive.push_back(filter); }
    void SetTransmitFilter(MessageFilter* filter) override { transmit.push_back(filter); }
    std::vector<MessageFilter*> receive;
    std::vector<MessageFilter*> transmit;
};

TEST(KeyStores, TheDefaultStoresHoldNoKeys) {
    // The stores are shared by the process, so the empty state is set here instead of being
    // assumed.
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
    // Without keys the client can go on only in clear text, so an offer that just requires
    // encryption is refused. The optional bit wins when both bits are set. The accepted optional
    // offers give 0x60: 0x20, which a keyed accept sets as well, and 0x40 for clear text by
    // agreement.
    for (const Case& c : cases) {
        SessionSecurity client;
        CountedRef<MsgBuffer> block = Block(c.offer);
        EXPECT_EQ(client.AcceptOffer(c.hasBlock ? block.Get() : nullptr), c.goesOn) << c.name;
        EXPECT_EQ(client.Flags(), c.flags) << c.name;
        EXPECT_FALSE(client.IsOfferMade());
        if (!c.goesOn) continue;
        EXPECT_EQ(KeyBlock(client), Bytes({0x00})) << c.name;  // the accept carries no key
        FilterTarget target;
        // With nothing encrypted there is no filter to install: the call returns false and must
        // leave the target alone.
        EXPECT_FALSE(client.InstallFilters(&target)) << c.name;
        EXPECT_TRUE(target.receive.empty());
    }
}

TEST(NoKeysHandshake, TheServerOffersAndTakesNoKeys) {
    SessionSecurity server;
    EXPECT_TRUE(server.SetEncryptionRequired());
    EXPECT_EQ(server.Flags(), 0x01);
    EXPECT_TRUE(server.SetEncryptionOptional());
    // The two settings replace each other, so this is 0x02 and not 0x03.
    EXPECT_EQ(server.Flags(), 0x02);
    EXPECT_TRUE(server.SelectKey(0));
    // SelectKey returns true as long as no offer has been made, even for an index the store lacks;
    // KeyIndex tells whether a key was really found.
    EXPECT_EQ(server.KeyIndex(), SessionSecurity::kNoKeyIndex);  // no entry 0 in an empty store
    CountedRef<MsgBuffer> offer;
    ASSERT_TRUE(server.MakeOfferBlock(&offer));
    // Without keys the offer shrinks to a single zero byte, although the optional setting is on.
    EXPECT_EQ(Bytes(offer->Data(), offer->Data() + offer->Length()), Bytes({0x00}));
    EXPECT_TRUE(server.IsOfferMade());
    // Making the offer fixes the terms: settings and key can no longer change, and the refused
    // calls leave the flags at 0x02 plus 0x10 for the offer.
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
        // A missing block and a block of zero must count the same, as a client without a key. The
        // casts give both list elements one type. The second pass runs on the same server, so the
        // flags must also survive a repeat.
        for (const MsgBuffer* block : {static_cast<const MsgBuffer*>(zero.Get()), static_cast<const MsgBuffer*>(nullptr)}) {
            if (c.throws) {
                try {
                    server.ProcessKeyBlock(block);
                    ADD_FAILURE() << "no throw";
                } catch (SEC::EncryptionFailureCodes code) {
                    // A refusal leaves the flags as they were, at 1; with the optional setting the
                    // clear-text bit is added, 0x02 + 0x40 = 0x42.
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
    // The leading 1 announces a key. The byte behind it is no real ciphertext, but the empty store
    // is noticed before the content matters.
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
    // Accepting gave 0x60, and making an offer on the same object adds 0x10.
    EXPECT_EQ(client.Flags(), 0x70);
    FilterTarget target;
    client.RemoveFilters(&target);
    EXPECT_EQ(client.Flags(), 0x00);
    EXPECT_TRUE(target.receive.empty());  // there were no filters to take out
    // Removing the filters also clears the offer mark, so the settings can be changed again, as on
    // a new object.
    EXPECT_TRUE(client.SetEncryptionOptional());
}

// ---------------------------------------------------------------------------
// The keyed handshake, both roles on the fixture stores.

constexpr uint64_t kNow = 1800000000000ull;  // a wall clock in ms
// 1024 bits are 128 bytes. The encrypted part of a key block has the same length, so the constant
// serves for that too.
constexpr size_t kSignatureLength = 128;     // the fixture's 1024-bit keys

// The parts of an offer block.
struct Offer {
    explicit Offer(const Bytes& block) : bytes(block) {
        mode = block.at(0);
        keyIndex = block.at(1);
        unscramble = block.at(2);
        // Byte 3 is the length of the proof challenge, which starts at byte 4. With 17 bytes it
        // ends at 20, the four challenge bytes are 21 to 24, and the signature starts at 25.
        proofChallenge.assign(block.begin() + 4, block.begin() + 4 + block.at(3));
        const size_t at = 4 + proofChallenge.size();
        challenge.assign(block.begin() + at, block.begin() + at + 4);
    }
    Bytes bytes;
    uint8_t mode, keyIndex, unscramble;
    Bytes proofChallenge, challenge;
};

Bytes Pattern(size_t length) {
    Bytes bytes(length);
    // i * 7 alone repeats after 256 bytes; the slowly growing second term shifts the repeats. Byte
    // 0 is 0 but byte 256 is 1792 + 1, cut to 1, so swapped or lost pieces show.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

Bytes Contents(const MsgBuffer& buffer) { return Bytes(buffer.Data(), buffer.Data() + buffer.Length()); }

CryptoPP::RSA::PrivateKey ServerKey(uint8_t index) {
    Bytes der;
    EXPECT_TRUE(ServerKeyStore().GetEntry(index, &der, nullptr));
    CryptoPP::RSA::PrivateKey key;
    CryptoPP::ArraySource source(der.data(), der.size(), true);
    key.Load(source);
    return key;
}

CryptoPP::RSA::PublicKey ClientKey(uint8_t index) {
    Bytes der;
    EXPECT_TRUE(ClientKeyStore().GetEntry(index, &der, nullptr));
    // The client store keeps its keys scrambled. In a handshake the byte comes with the offer;
    // here it is taken from the fixture.
    der = keystore::Xor(der, keystore::kFixtureUnscramble[index]);
    CryptoPP::RSA::PublicKey key;
    CryptoPP::ArraySource source(der.data(), der.size(), true);
    key.Load(source);
    return key;
}

// Signs an offer again after the test changed it, so that only the change
// is at fault.
Bytes Resigned(Bytes offer, uint8_t keyIndex) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(ServerKey(keyIndex));
    // The old signature is cut off first, because the new one has to cover exactly the bytes
    // before it.
    offer.resize(offer.size() - kSignatureLength);
    Bytes signature(signer.MaxSignatureLength());
    signature.resize(signer.SignMessage(rng, offer.data(), offer.size(), signature.data()));
    offer.insert(offer.end(), signature.begin(), signature.end());
    return offer;
}

// The plaintext a client puts in its key block, built by the test.
struct KeyPlain {
    Bytes proof;
    Bytes challenge;
    uint32_t time = static_cast<uint32_t>(kNow / 1000);
    Bytes key = Bytes(16, 0x4B);
    Bytes iv = Bytes(16, 0x49);
    // The order is proof length, proof, challenge, time in seconds with the low byte first, key
    // and vector. With a 32-byte proof that is 1 + 32 + 4 + 4 + 16 + 16 = 73 bytes. The length
    // byte follows the actual proof, so a shortened proof is still encoded consistently.
    Bytes Encode() const {
        Bytes out{static_cast<uint8_t>(proof.size())};
        out.insert(out.end(), proof.begin(), proof.end());
        out.insert(out.end(), challenge.begin(), challenge.end());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(time >> (8 * i)));
        out.insert(out.end(), key.begin(), key.end());
        out.insert(out.end(), iv.begin(), iv.end());
        return out;
    }
};

Bytes EncryptKeyBlock(const Bytes& plain, uint8_t keyIndex) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(ClientKey(keyIndex));
    // The leading 1 marks a block with a key. OAEP with SHA-1 leaves 128 - 42 = 86 bytes for the
    // plaintext under a 1024-bit key, enough for the 73.
    Bytes block(1 + encryptor.CiphertextLength(plain.size()));
    block[0] = 1;
    encryptor.Encrypt(rng, plain.data(), plain.size(), block.data() + 1);
    return block;
}

int32_t ServerCode(SessionSecurity& server, const Bytes& keyBlock) {
    CountedRef<MsgBuffer> block = Block(keyBlock);
    try {
        server.ProcessKeyBlock(block.Get());
    } catch (SEC::EncryptionFailureCodes code) {
        return code;
    }
    // Zero means that no failure code was thrown; the codes in the table of cases start at 2.
    return 0;
}

Bytes Through(MessageFilter* filter, const Bytes& input) {
    Bytes copy = input;
    uint8_t* data = copy.data();
    uint32_t length = static_cast<uint32_t>(copy.size());
    // The filter works in place and may move the start and change the length, so the result is
    // read through the two variables afterwards and not from the whole copy. The caller's input
    // stays unchanged and can be used again.
    filter->ProcessInPlace(&data, &length);
    return Bytes(data, data + length);
}

// `plain` sent through `transmit` in chunks and received through `receive`.
Bytes Carried(MessageFilter* transmit, MessageFilter* receive, const Bytes& plain) {
    Bytes out;
    // The chunks go through the same two filters in order, so whatever state these carry from
    // chunk to chunk must stay in step on both sides. 7000 bytes make four chunks of 1500 and one
    // of 1000.
    for (size_t at = 0; at < plain.size(); at += 1500) {
        const Bytes chunk(plain.begin() + at, plain.begin() + std::min(plain.size(), at + 1500));
        const Bytes back = Through(receive, Through(transmit, chunk));
        out.insert(out.end(), back.begin(), back.end());
    }
    return out;
}

class KeyedHandshake : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(keystore::BuildFixtureStores()); }
    void TearDown() override { SessionKeyStore::Reset(); }

    Bytes MakeOffer(SessionSecurity& server) {
        CountedRef<MsgBuffer> offer;
        EXPECT_TRUE(server.MakeOfferBlock(&offer));
        // A failed offer gives empty bytes, since a helper that returns a value cannot use the
        // ASSERT macros.
        return offer ? Contents(*offer) : Bytes();
    }
    // A client's answer to an offer: whether it goes on, and its key block.
    bool Accept(SessionSecurity& client, const Bytes& offer, Bytes* keyBlock = nullptr) {
        CountedRef<MsgBuffer> block = Block(offer);
        const bool accepted = client.AcceptOffer(block.Get());
        // The key block is taken after a refusal as well, so a test can see that a refusing client
        // hands out no key.
        if (keyBlock != nullptr) *keyBlock = KeyBlock(client);
        return accepted;
    }

    // The key block carries the client's time and the server compares it with its own, so the wall
    // clock is held still and moved only by the tests about clock skew.
    qvtest::ScopedWallClock m_clock{kNow};
};

TEST_F(KeyedHandshake, BothRolesAgreeAndTheFiltersCarryDataBothWays) {
    for (uint8_t index : {0, 1}) {
        SessionSecurity server;
        ASSERT_TRUE(server.SetEncryptionRequired());
        ASSERT_TRUE(server.SelectKey(index));
        const Offer offer(MakeOffer(server));
        // 0x01 for encryption required and 0x10 for the offer made.
        EXPECT_EQ(server.Flags(), 0x11);

        // Layout: mode, key index, unscramble byte, proof challenge, challenge,
        // signature over everything before it.
        EXPECT_EQ(offer.mode, 1);
        EXPECT_EQ(offer.keyIndex, index);
        EXPECT_EQ(offer.unscramble, keystore::kFixtureUnscramble[index]);
        EXPECT_EQ(offer.proofChallenge.size(), 17u);
        // The whole offer is 4 + 17 + 4 + 128 = 153 bytes.
        ASSERT_EQ(offer.bytes.size(), 4 + 17 + 4 + kSignatureLength);
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(ClientKey(index));
        const size_t signedLength = offer.bytes.size() - kSignatureLength;
        EXPECT_TRUE(verifier.VerifyMessage(offer.bytes.data(), signedLength, offer.bytes.data() + signedLength,
                                           kSignatureLength));

        SessionSecurity client;
        Bytes keyBlock;
        ASSERT_TRUE(Accept(client, offer.bytes, &keyBlock));
        EXPECT_EQ(client.Flags(), 0x20);
        ASSERT_EQ(keyBlock.size(), 1 + kSignatureLength);
        EXPECT_EQ(keyBlock[0], 1);

        // The server's own decryption of the key block, done raw.
        CryptoPP::AutoSeededRandomPool rng;
        // Opening the block with Crypto++ alone checks its layout independently of the server's
        // code: proof length at 0, proof from 1, challenge from 33, time from 37, key from 41,
        // vector from 57, end at 73.
        CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(ServerKey(index));
        Bytes plain(decryptor.FixedMaxPlaintextLength());
        const CryptoPP::DecodingResult result =
            decryptor.Decrypt(rng, keyBlock.data() + 1, keyBlock.size() - 1, plain.data());
        ASSERT_TRUE(result.isValidCoding);
        ASSERT_EQ(result.messageLength, 73u);
        Bytes proof;
        ASSERT_TRUE(AnswerProofChallenge(offer.proofChallenge.data(), offer.proofChallenge.size(), &proof));
        EXPECT_EQ(plain[0], 32);
        EXPECT_EQ(Bytes(plain.begin() + 1, plain.begin() + 33), proof);
        EXPECT_EQ(Bytes(plain.begin() + 33, plain.begin() + 37), offer.challenge);
        EXPECT_EQ(Bytes(plain.begin() + 37, plain.begin() + 41), Bytes({0x00, 0xD2, 0x49, 0x6B}));  // 1800000000 s
        const Bytes key(plain.begin() + 41, plain.begin() + 57), iv(plain.begin() + 57, plain.begin() + 73);

        EXPECT_EQ(ServerCode(server, keyBlock), 0);
        EXPECT_TRUE(server.IsEncrypted());

        // The client's records open with the key and vector of the key block.
        const Bytes data = Pattern(20000);
        // A separate filter made from the decrypted key and vector reads the client's data. It has
        // its own state, so the same bytes can go through the server's filter afterwards and must
        // open there too.
        CountedRef<SessionDecryptFilter> raw(new SessionDecryptFilter(key.data(), 16, iv.data(), 16, 256));
        const Bytes sent = Through(client.TransmitFilter(), data);
        EXPECT_EQ(Through(raw.Get(), sent), data);
        EXPECT_EQ(Through(server.ReceiveFilter(), sent), data);

        // Both pairs, both ways.
        EXPECT_EQ(Carried(server.TransmitFilter(), client.ReceiveFilter(), Pattern(150000)), Pattern(150000));
        // These two filters have already carried the 20000 bytes above, so this also checks that
        // they are still in step after earlier use.
        EXPECT_EQ(Carried(client.TransmitFilter(), server.ReceiveFilter(), Pattern(7000)), Pattern(7000));

        FilterTarget target;
        EXPECT_TRUE(client.InstallFilters(&target));
        ASSERT_EQ(target.receive.size(), 1u);
        EXPECT_EQ(target.receive[0], client.ReceiveFilter());
        EXPECT_EQ(target.transmit[0], client.TransmitFilter());
        client.RemoveFilters(&target);
        EXPECT_EQ(client.Flags(), 0);
        // Taking the filters out is done by setting null, so the last entry recorded must be null.
        EXPECT_EQ(target.receive.back(), nullptr);
    }
}

TEST_F(KeyedHandshake, TheServerChoosesAKeyWhenNoneWasSelected) {
    std::vector<int> chosen(2);
    // The choice is random. If both keys are equally likely, 40 offers miss one of them with a
    // chance of 2 in 2^40.
    for (int i = 0; i < 40; ++i) {
        SessionSecurity server;
        server.SetEncryptionOptional();
        const Offer offer(MakeOffer(server));
        EXPECT_EQ(offer.mode, 2);
        ASSERT_LT(offer.keyIndex, 2);
        // The key is chosen while the offer is made and has to be remembered, since the client
        // encrypts its answer for that key.
        EXPECT_EQ(server.KeyIndex(), offer.keyIndex);
        ++chosen[offer.keyIndex];
    }
    EXPECT_GT(chosen[0], 0);
    EXPECT_GT(chosen[1], 0);
}

TEST_F(KeyedHandshake, TheClientRefusesOffersThatDoNotCheckOut) {
    SessionSecurity server;
    server.SetEncryptionRequired();
    // Key 1 is selected so that index 0 can serve as the wrong but existing one.
    server.SelectKey(1);
    const Bytes good = MakeOffer(server);
    // With re-signing the signature fits the changed bytes, so the refusal must come from the
    // changed field; without it the signature check itself is tested.
    auto changed = [&](size_t at, uint8_t value, bool resign) {
        Bytes offer = good;
        offer[at] = value;
        return resign ? Resigned(offer, 1) : offer;
    };
    // Byte 1 is the key index, byte 2 the unscramble byte, and byte 4 the material index that
    // opens the proof challenge; the fixture has materials 0 and 1 only. The last signed byte
    // belongs to the challenge. The cut at 22 leaves one challenge byte of four, as the challenge
    // starts at 21.
    const struct {
        const char* name;
        Bytes offer;
    } cases[] = {
        {"a signature byte", changed(good.size() - 1, good.back() ^ 0x01, false)},
        {"a signed byte", changed(good.size() - kSignatureLength - 1, good[good.size() - kSignatureLength - 1] ^ 1, false)},
        {"a wrong unscramble byte", changed(2, keystore::kFixtureUnscramble[0], true)},
        {"the other key's index", changed(1, 0, true)},
        {"a key index the store lacks", changed(1, 9, true)},
        {"a proof challenge naming no material", changed(4, 5, true)},
        {"cut before the challenge", Bytes(good.begin(), good.begin() + 22)},
        {"without the signature", Bytes(good.begin(), good.end() - kSignatureLength)},
        {"the mode byte alone", Bytes({0x01})},
    };
    for (const auto& c : cases) {
        SessionSecurity client;
        Bytes keyBlock;
        EXPECT_FALSE(Accept(client, c.offer, &keyBlock)) << c.name;
        EXPECT_EQ(client.Flags(), 0) << c.name;
        // A refusal leaves the client as if no offer had come: no flags, and a key block of a
        // single zero.
        EXPECT_EQ(keyBlock, Bytes({0x00})) << c.name;
    }
    SessionSecurity client;
    // The control for the re-signed cases: with nothing changed, such an offer is accepted, so
    // re-signing causes none of the refusals.
    EXPECT_TRUE(Accept(client, Resigned(good, 1)));  // re-signing alone changes nothing
}

TEST_F(KeyedHandshake, EachServerCodeFromItsCase) {
    // A server that made a real offer, and the plaintext a good client sends.
    auto offered = [&](SessionSecurity& server, KeyPlain* plain) {
        server.SetEncryptionOptional();
        // The cases encrypt their key block for key 0, so the server has to offer that one.
        server.SelectKey(0);
        const Offer offer(MakeOffer(server));
        ASSERT_TRUE(AnswerProofChallenge(offer.proofChallenge.data(), offer.proofChallenge.size(), &plain->proof));
        plain->challenge = offer.challenge;
    };
    const Bytes garbage = [] {
        // The length and the leading 1 are those of a real key block, so it gets past the outward
        // checks and shows which later one stops it.
        Bytes bytes(1 + kSignatureLength, 0x77);
        bytes[0] = 1;
        return bytes;
    }();
    // Each setUp brings a fresh server into its state and returns the key block to process. The
    // later faults leave the earlier checks satisfied, so a code also shows the order in which the
    // server looks.
    const struct {
        const char* name;
        int32_t code;
        std::function<Bytes(SessionSecurity&)> setUp;
    } cases[] = {
        {"no key selected", 2,
         [&](SessionSecurity& server) {
             server.SetEncryptionOptional();
             // The store has no entry 9, so the server is left without a key index although its
             // store is filled.
             server.SelectKey(9);
             return garbage;
         }},
        {"required but no key block", 3,
         [&](SessionSecurity& server) {
             server.SetEncryptionRequired();
             return Bytes{0x00};
         }},
        {"no keys in the server's store", 4,
         [&](SessionSecurity& server) {
             server.SetEncryptionOptional();
             // The server has no selected key here either, yet the answer is 4 and not 2: the
             // empty store is noticed first.
             SessionKeyStore::Reset();
             return garbage;
         }},
        {"no encryption setting", 5, [&](SessionSecurity&) { return garbage; }},
        {"a block that does not decrypt", 6,
         [&](SessionSecurity& server) {
             KeyPlain plain;
             offered(server, &plain);
             return garbage;
         }},
        {"a block of the wrong length", 6,
         [&](SessionSecurity& server) {
             KeyPlain plain;
             offered(server, &plain);
             // One byte less than a real block is reported with the same code as a failed
             // decryption.
             return Bytes(garbage.begin(), garbage.end() - 1);
         }},
        {"a plaintext one byte short", 7,
         [&](SessionSecurity& server) {
             KeyPlain plain;
             offered(server, &plain);
             Bytes bytes = plain.Encode();
             // The block is encrypted properly and opens, but its 72 bytes are one short of what
             // the declared proof length calls for.
             bytes.pop_back();
             return EncryptKeyBlock(bytes, 0);
         }},
        {"a wrong proof", 8,
         [&](SessionSecurity& server) {
             KeyPlain plain;
             offered(server, &plain);
             plain.proof[0] ^= 1;
             return EncryptKeyBlock(plain.Encode(), 0);
         }},
        {"a short proof", 8,
         [&](SessionSecurity& server) {
             KeyPlain plain;
             offered(server, &plain);
             // Encode writes 31 as the proof length, so the plaintext is 72 bytes as in the code 7
             // case, but consistent in itself. It fails as a proof, not as a layout.
             plain.proof.pop_back();
             return EncryptKeyBlock(plain.Encode(), 0);
         }},
        {"a wrong challenge", 9,
         [&](SessionSecurity& server) {
             KeyPlain plain;
             offered(server, &plain);
             // The proof is right, so the block gets as far as the comparison of the four
             // challenge bytes.
             plain.challenge[3] ^= 0x80;
             return EncryptKeyBlock(plain.Encode(), 0);
         }},
        {"a client clock 43201 s ahead", 10,
         [&](SessionSecurity& server) {
             KeyPlain plain;
             offered(server, &plain);
             // 43200 s are twelve hours; one second more is outside the limit.
             plain.time += 43201;
             return EncryptKeyBlock(plain.Encode(), 0);
         }},
        {"a sound block", 0,
         [&](SessionSecurity& server) {
             KeyPlain plain;
             offered(server, &plain);
             return EncryptKeyBlock(plain.Encode(), 0);
         }},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case, because one of them empties the stores and the next would
        // otherwise fail for the wrong reason.
        ASSERT_TRUE(keystore::BuildFixtureStores());
        SessionSecurity server;
        const Bytes keyBlock = c.setUp(server);
        EXPECT_EQ(ServerCode(server, keyBlock), c.code) << c.name;
        EXPECT_EQ(server.IsEncrypted(), c.code == 0) << c.name;
    }
}

TEST_F(KeyedHandshake, AClientClockHalfADayBehindIsTheLimit) {
    for (uint64_t behind : {43200u, 43201u}) {
        SessionSecurity server;
        server.SetEncryptionRequired();
        const Bytes offer = MakeOffer(server);
        SessionSecurity client;
        Bytes keyBlock;
        // The clock is set back only while the client writes its time into the key block, then
        // restored before the server compares. At 43200 s behind the block still passes; 43201 s
        // is too much.
        m_clock.Set(kNow - behind * 1000);
        ASSERT_TRUE(Accept(client, offer, &keyBlock));
        m_clock.Set(kNow);
        EXPECT_EQ(ServerCode(server, keyBlock), behind == 43200 ? 0 : int32_t{SEC::kClockSkew}) << behind;
    }
}

TEST_F(KeyedHandshake, NoRandomSourceNoHandshake) {
    SessionSecurity server;
    server.SetEncryptionRequired();
    // Made while the random source still works, so the client has a sound offer to refuse.
    const Bytes offer = MakeOffer(server);
    // On a thread whose generator cannot be made: the client refuses, the
    // server's offer throws.
    OSRandomSource previous = SetOSRandomSource([](uint8_t*, size_t) { return false; });
    // Both start at the value that fails the test, so a thread that did nothing cannot pass for
    // success.
    bool accepted = true, offerThrew = false;
    // The generator belongs to the thread, and this thread's was already made for the offer above;
    // a new thread has to make its own and meets the failing source.
    std::thread([&] {
        SessionSecurity client;
        accepted = Accept(client, offer);
        SessionSecurity otherServer;
        otherServer.SetEncryptionRequired();
        CountedRef<MsgBuffer> block;
        try {
            otherServer.MakeOfferBlock(&block);
        } catch (const CryptoPP::Exception&) {
            offerThrew = true;
        }
    }).join();
    // Put back after the join and before the checks, so later tests get random data again and the
    // thread has finished using the replacement.
    SetOSRandomSource(previous);
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(offerThrew);
}

TEST_F(KeyedHandshake, AnOptionalOfferWithKeysIsStillSigned) {
    SessionSecurity server;
    server.SetEncryptionOptional();
    const Bytes offer = MakeOffer(server);
    EXPECT_EQ(offer[0], 2);
    SessionSecurity client;
    Bytes keyBlock;
    ASSERT_TRUE(Accept(client, offer, &keyBlock));
    // Optional encryption is used when the client can open the offer; clear text is only the other
    // permitted outcome.
    EXPECT_TRUE(client.IsEncrypted());
    EXPECT_FALSE(client.IsUnencryptedByAgreement());
    // A server whose client sent no key accepts it in clear text.
    EXPECT_EQ(ServerCode(server, {0x00}), 0);
    EXPECT_TRUE(server.IsUnencryptedByAgreement());
}

}  // namespace
