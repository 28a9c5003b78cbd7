/*
 * Checks the building of the server and client key stores from a blob, and the proof challenges
 * that rest on the same blob. The fixture blob is read and decrypted a second time here, with
 * Crypto++ directly, and the two results are compared. Damaged blobs must be refused and leave the
 * stores empty. The stores are shared by the whole process, so a test that builds them has to
 * reset them afterwards.
 */
#include <gtest/gtest.h>

#include <cryptopp/aria.h>
#include <cryptopp/camellia.h>
#include <cryptopp/hmac.h>
#include <cryptopp/lea.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/seed.h>
#include <cryptopp/sha.h>
#include <cryptopp/speck.h>

#include <set>

#include "Platform/QVNetwork/libSession/SessionKeyStore.h"
#include "Testing/SessionServer/keys/KeyStoreWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One entry of the fixture as the blob holds it, read by the test itself.
struct RawEntry {
    uint8_t role, unscramble, cipher;
    Bytes key, iv, ciphertext;
    uint16_t plainLength;
};

std::vector<RawEntry> ReadRawEntries(const Bytes& blob) {
    std::vector<RawEntry> entries;
    // The entry count is at bytes 6 and 7, low byte first, and the entries begin at byte 8. This
    // reader is meant for the well-formed fixture.
    const uint16_t count = static_cast<uint16_t>(blob[6] | blob[7] << 8);
    size_t at = 8;
    for (uint16_t i = 0; i < count; ++i) {
        RawEntry entry;
        entry.role = blob[at];
        entry.unscramble = blob[at + 1];
        entry.cipher = blob[at + 2];
        // An entry holds role, unscramble byte and cipher, then a 16-byte key, a 16-byte vector, a
        // 2-byte plain length, the ciphertext and four closing bytes.
        entry.key.assign(blob.begin() + at + 3, blob.begin() + at + 19);
        entry.iv.assign(blob.begin() + at + 19, blob.begin() + at + 35);
        entry.plainLength = static_cast<uint16_t>(blob[at + 35] | blob[at + 36] << 8);
        // The entry stores only the plain length, and the ciphertext is that rounded up to whole
        // 16-byte blocks: 40 becomes 55 / 16 * 16 = 48, while 32 stays 32.
        const size_t cipherLength = (entry.plainLength + 15u) / 16 * 16;
        entry.ciphertext.assign(blob.begin() + at + 37, blob.begin() + at + 37 + cipherLength);
        at += 37 + cipherLength + 4;
        entries.push_back(entry);
    }
    return entries;
}

template <class Cipher>
Bytes RawCbc(const RawEntry& entry) {
    typename CryptoPP::CBC_Mode<Cipher>::Decryption cbc(entry.key.data(), entry.key.size(), entry.iv.data());
    Bytes plain(entry.ciphertext.size());
    cbc.ProcessData(plain.data(), entry.ciphertext.data(), plain.size());
    // Decryption runs over whole blocks, so the filling at the end is cut off by the stored
    // length.
    plain.resize(entry.plainLength);
    return plain;
}

Bytes RawUnwrap(const RawEntry& entry) {
    switch (entry.cipher) {
        case SessionKeyStore::kAria: return RawCbc<CryptoPP::ARIA>(entry);
        case SessionKeyStore::kCamellia: return RawCbc<CryptoPP::Camellia>(entry);
        case SessionKeyStore::kSeed: return RawCbc<CryptoPP::SEED>(entry);
        case SessionKeyStore::kLea128: return RawCbc<CryptoPP::LEA>(entry);
        case SessionKeyStore::kSpeck128: return RawCbc<CryptoPP::SPECK128>(entry);
        // An unknown cipher gives empty bytes, which then fail the comparison with the store's
        // key.
        default: return {};
    }
}

class KeyStoreTest : public ::testing::Test {
protected:
    // Without this a later test in the same process would find the keys of this one.
    void TearDown() override { SessionKeyStore::Reset(); }
};

// Looks at both stores and at the proof list, since a failed build or a reset has to clear the
// three together. The text names the case in a failure message.
void ExpectEmpty(const char* what) {
    for (const SessionKeyStore* store : {&ServerKeyStore(), &ClientKeyStore()}) {
        EXPECT_FALSE(store->HasKeys()) << what;
        EXPECT_EQ(store->EntryCount(), 0u) << what;
        Bytes key;
        EXPECT_FALSE(store->GetEntry(0, &key, nullptr)) << what;
    }
    Bytes challenge, expected;
    EXPECT_FALSE(MakeProofChallenge(&challenge, &expected)) << what;
}

TEST_F(KeyStoreTest, TheFixtureBuildsAndEachEntryUnwrapsAsRawCryptoppDoes) {
    const Bytes blob = keystore::FixtureBlob();
    ASSERT_FALSE(blob.empty());
    ASSERT_TRUE(SessionKeyStore::Build(blob.data(), blob.size()));
    ASSERT_EQ(ServerKeyStore().EntryCount(), 2u);
    ASSERT_EQ(ClientKeyStore().EntryCount(), 2u);

    std::set<uint8_t> ciphers;
    // The stores number their entries per role, so each role has its own counter. Server entry 0
    // and client entry 0 share the same fixture unscramble byte.
    uint8_t serverIndex = 0, clientIndex = 0;
    CryptoPP::AutoSeededRandomPool rng;
    for (const RawEntry& raw : ReadRawEntries(blob)) {
        ciphers.insert(raw.cipher);
        const Bytes plain = RawUnwrap(raw);
        // Proof material is not reached through GetEntry. Its cipher was recorded above before
        // this skip, so it still counts towards the five ciphers expected at the end.
        if (raw.role == SessionKeyStore::kProofMaterial) continue;
        Bytes key;
        // The marker 0xEE makes sure that GetEntry really writes the byte; for client entries the
        // expected value is 0, which a zeroed variable would hide.
        uint8_t unscramble = 0xEE;
        if (raw.role == SessionKeyStore::kServerPrivateKey) {
            ASSERT_TRUE(ServerKeyStore().GetEntry(serverIndex, &key, &unscramble));
            EXPECT_EQ(unscramble, keystore::kFixtureUnscramble[serverIndex]);
            EXPECT_EQ(key, plain);
            CryptoPP::RSA::PrivateKey privateKey;
            CryptoPP::ArraySource source(key.data(), key.size(), true);
            privateKey.Load(source);
            EXPECT_TRUE(privateKey.Validate(rng, 2));
            EXPECT_EQ(privateKey.GetModulus().BitCount(), 1024u);
            ++serverIndex;
        } else {
            ASSERT_TRUE(ClientKeyStore().GetEntry(clientIndex, &key, &unscramble));
            // The client store has no unscramble byte to give; the client learns it from the
            // server's offer.
            EXPECT_EQ(unscramble, 0);
            EXPECT_EQ(key, plain);
            // Still scrambled: the offer's byte makes it an X.509 key.
            const Bytes der = keystore::Xor(key, keystore::kFixtureUnscramble[clientIndex]);
            CryptoPP::RSA::PublicKey publicKey;
            CryptoPP::ArraySource source(der.data(), der.size(), true);
            publicKey.Load(source);
            EXPECT_TRUE(publicKey.Validate(rng, 2));
            ++clientIndex;
        }
    }
    EXPECT_EQ(ciphers, (std::set<uint8_t>{1, 2, 3, 4, 5}));
    // Two entries have the indexes 0 and 1, so 2 is the first one past the end.
    EXPECT_FALSE(ServerKeyStore().GetEntry(2, nullptr, nullptr));
}

TEST_F(KeyStoreTest, TheProofIsAnHmacOfTheChallenge) {
    ASSERT_TRUE(keystore::BuildFixtureStores());
    const std::vector<RawEntry> raw = ReadRawEntries(keystore::FixtureBlob());
    std::vector<Bytes> materials;
    for (const RawEntry& entry : raw) {
        // The first byte of a challenge is an index into this list, so the materials must be kept
        // in the order of the blob.
        if (entry.role == SessionKeyStore::kProofMaterial) materials.push_back(RawUnwrap(entry));
    }
    ASSERT_EQ(materials.size(), 2u);

    std::set<uint8_t> picked;
    // The material is picked anew for each challenge. If both are equally likely, 64 rounds miss
    // one of them with a chance of 2 in 2^64.
    for (int i = 0; i < 64; ++i) {
        Bytes challenge, expected, proof;
        ASSERT_TRUE(MakeProofChallenge(&challenge, &expected));
        ASSERT_EQ(challenge.size(), 17u);
        picked.insert(challenge[0]);
        ASSERT_TRUE(AnswerProofChallenge(challenge.data(), challenge.size(), &proof));
        EXPECT_EQ(proof, expected);
        Bytes hmac(32);
        // The HMAC covers the whole 17-byte challenge, including the index byte that names the
        // material.
        CryptoPP::HMAC<CryptoPP::SHA256>(materials[challenge[0]].data(), materials[challenge[0]].size())
            .CalculateDigest(hmac.data(), challenge.data(), challenge.size());
        EXPECT_EQ(proof, hmac);
        EXPECT_TRUE(CheckProof(expected, proof.data(), proof.size()));
        // One flipped bit in the last byte must be noticed. The first 31 bytes are still right, so
        // the shortened proof after it can fail only by its length.
        proof[31] ^= 1;
        EXPECT_FALSE(CheckProof(expected, proof.data(), proof.size()));
        EXPECT_FALSE(CheckProof(expected, proof.data(), 31));
    }
    EXPECT_EQ(picked, (std::set<uint8_t>{0, 1}));
    // Index 2 is past the two materials; a challenge of length 0 does not even have an index byte.
    const uint8_t unknown[17] = {2};
    Bytes proof;
    EXPECT_FALSE(AnswerProofChallenge(unknown, sizeof unknown, &proof));
    EXPECT_FALSE(AnswerProofChallenge(unknown, 0, &proof));
}

keystore::EntrySpec Spec(uint8_t role, uint8_t cipher, Bytes plain) {
    keystore::EntrySpec spec;
    spec.role = role;
    spec.cipher = cipher;
    // Key and vector are fixed because the damage cases turn on the structure of the blob, not on
    // key values.
    spec.key.fill(0x11);
    spec.iv.fill(0x22);
    spec.plain = std::move(plain);
    return spec;
}

TEST_F(KeyStoreTest, DamagedBlobsLeaveBothStoresEmpty) {
    const Bytes fixture = keystore::FixtureBlob();
    // 40 plain bytes take 48 of ciphertext, so the encoded entry is 37 + 48 + 4 = 89 bytes long.
    const keystore::EntrySpec good = Spec(SessionKeyStore::kClientPublicKey, SessionKeyStore::kSeed, Bytes(40, 7));
    const Bytes goodEntry = keystore::EncodeEntry(good);

    // The blob is taken by value, so the fixture itself stays intact for the other cases.
    auto flipped = [](Bytes blob, size_t at) {
        blob[at] ^= 0x01;
        return blob;
    };
    // An entry whose own checksum no longer matches, in a blob whose checksum
    // does.
    Bytes badEntry = goodEntry;
    // Byte 40 lies in the ciphertext, which starts at byte 37.
    badEntry[40] ^= 0x01;
    // An entry whose plain length reaches past the end of the blob.
    Bytes longEntry = goodEntry;
    // The plain length becomes 0x0FF0, or 4080, in an entry of 89 bytes.
    longEntry[35] = 0xF0;
    longEntry[36] = 0x0F;
    keystore::EntrySpec unknownCipher = good;
    unknownCipher.cipher = 9;
    keystore::EntrySpec unknownRole = good;
    unknownRole.role = 7;
    keystore::EntrySpec empty = good;
    empty.plain.clear();
    Bytes leftOver = goodEntry;
    leftOver.push_back(0);
    Bytes tooManyServerKeys;
    // The entries are encoded like well-formed ones and the count matches, leaving their number
    // for one role as the thing to refuse.
    for (int i = 0; i < 256; ++i) {
        const Bytes entry = keystore::EncodeEntry(Spec(SessionKeyStore::kServerPrivateKey, 1, Bytes(1, 1)));
        tooManyServerKeys.insert(tooManyServerKeys.end(), entry.begin(), entry.end());
    }

    const struct {
        const char* name;
        Bytes blob;
    } cases[] = {
        {"blob checksum", flipped(fixture, fixture.size() - 1)},
        {"a byte of an entry", flipped(fixture, 60)},
        {"entry checksum", keystore::Seal(1, badEntry)},
        {"length past the end", keystore::Seal(1, longEntry)},
        {"unknown cipher", keystore::Seal(1, keystore::EncodeEntry(unknownCipher))},
        {"unknown role", keystore::Seal(1, keystore::EncodeEntry(unknownRole))},
        {"empty entry", keystore::Seal(1, keystore::EncodeEntry(empty))},
        {"count above the entries", keystore::Seal(2, goodEntry)},
        {"count the blob cannot hold", keystore::Seal(0xFFFF, goodEntry)},
        {"bytes left over", keystore::Seal(1, leftOver)},
        {"256 keys of one role", keystore::Seal(256, tooManyServerKeys)},
        {"version", keystore::Seal(1, goodEntry, 2)},
        {"magic", flipped(keystore::Seal(1, goodEntry), 0)},
        {"cut short", Bytes(fixture.begin(), fixture.begin() + 11)},
        {"nothing", Bytes()},
    };
    for (const auto& c : cases) {
        // The stores are filled before each damaged blob, so the check also shows that a failed
        // build throws out the keys that were there, not just that it adds none.
        ASSERT_TRUE(keystore::BuildFixtureStores());
        EXPECT_FALSE(SessionKeyStore::Build(c.blob.data(), c.blob.size())) << c.name;
        ExpectEmpty(c.name);
    }
    // The well-formed single entry itself builds.
    const Bytes single = keystore::Seal(1, goodEntry);
    // This is the control for the cases above: the entry they were made from is accepted, so their
    // refusal comes from the damage.
    EXPECT_TRUE(SessionKeyStore::Build(single.data(), single.size()));
    EXPECT_EQ(ClientKeyStore().EntryCount(), 1u);
    EXPECT_FALSE(ServerKeyStore().HasKeys());
}

TEST_F(KeyStoreTest, ResetEmptiesBothStoresAndTheProofList) {
    ASSERT_TRUE(keystore::BuildFixtureStores());
    const SessionKeyStore& before = ServerKeyStore();
    SessionKeyStore::Reset();
    ExpectEmpty("after reset");
    // A store handed out before stays readable.
    EXPECT_EQ(before.EntryCount(), 2u);
}

}  // namespace
