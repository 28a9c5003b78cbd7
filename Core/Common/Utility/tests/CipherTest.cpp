/*
 * Checks the Twofish block cipher, its key class and the output-feedback stream built on them.
 * Single blocks are compared with known ciphertexts, and the stream with the Crypto++
 * implementation of the same mode. The stream tests share a fixture with a fixed key, vector and
 * input; its OneCall result is the yardstick for split and altered runs. Bytes are mostly compared
 * as upper-case hexadecimal text, so a failure prints readable values.
 */
#include "Core/Common/Utility/Cipher.h"

#include <crypto++/modes.h>
#include <crypto++/twofish.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Takes two digits per byte, so "9F58" gives 0x9F and 0x58. Testing i + 1 rather than size() - 1
// avoids unsigned wrap-around on an empty string; a last odd digit is dropped.
std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const unsigned char* bytes, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

// Encrypts one block from a fresh cipher object, so two keys can be compared by the ciphertext
// they give for the same plaintext.
std::string Encrypt(const TwofishKey& key, const std::vector<unsigned char>& plain) {
    Twofish block(plain.data(), plain.size());
    block.Encrypt(key, 1);
    return ToHex(block.Data(), 16);
}

}  // namespace

TEST(TwofishTest, ReproducesThePublishedVectors) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    // Keys of 32, 48 and 64 digits cover 16, 24 and 32 bytes. The first three rows form a chain:
    // each plaintext after the first is the ciphertext of the row before, and the third key is the
    // first row's ciphertext.
    const Case cases[] = {
        {"00000000000000000000000000000000", "00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
        {"00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A", "D491DB16E7B1C39E86CB086B789F5419"},
        {"9F589F5CF6122C32B6BFEC2F2AE8C35A", "D491DB16E7B1C39E86CB086B789F5419", "019F9809DE1711858FAAC3A3BA20FBC3"},
        {"0123456789ABCDEFFEDCBA98765432100011223344556677", "00000000000000000000000000000000",
         "CFD1D2E5A9BE9CDF501F13B892BD2248"},
        {"000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
         "EFA71F788965BD4453F860178FC19101"},
        {"0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF", "00000000000000000000000000000000",
         "37527BE0052334B89F0CFCCAE87CFA20"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
         "57FF739D4DC92C1BD7FC01700CC8216F"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> keyBytes = FromHex(c.key);
        TwofishKey key(keyBytes.data(), keyBytes.size());
        EXPECT_EQ(key.KeyLength(), static_cast<int>(keyBytes.size()));
        std::vector<unsigned char> plain = FromHex(c.plain);
        Twofish block(plain.data(), plain.size());
        block.Encrypt(key, 1);
        EXPECT_EQ(ToHex(block.Data(), 16), c.cipher) << c.key;
        // Works in place on the ciphertext that Encrypt has just left in the block, with the same
        // key object, so one key must serve both directions.
        block.Decrypt(key, 1);
        EXPECT_EQ(ToHex(block.Data(), 16), c.plain) << c.key;
    }
}

TEST(TwofishKeyTest, PadsAndCutsTheKey) {
    const std::vector<unsigned char> plain = FromHex("00112233445566778899AABBCCDDEEFF");
    // The array is 16 bytes long with zeros after the tenth, so the 16-byte key spells out the
    // padding that the 10-byte key must receive.
    unsigned char ten[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(Encrypt(TwofishKey(ten, 10), plain), Encrypt(TwofishKey(ten, 16), plain));
    EXPECT_EQ(TwofishKey(ten, 10).KeyLength(), 16);

    unsigned char forty[40];
    // The bytes run 1, 8, 15 and on, wrapping at index 37, where 260 becomes 4. None of the forty
    // is zero, so none can be mistaken for padding.
    for (int i = 0; i < 40; ++i) forty[i] = static_cast<unsigned char>(i * 7 + 1);
    EXPECT_EQ(Encrypt(TwofishKey(forty, 40), plain), Encrypt(TwofishKey(forty, 32), plain));
    EXPECT_EQ(TwofishKey(forty, 40).Length(), 32);

    // Lengths between the key sizes round up: 20 bytes become 24 here, and 25 become 32 below.
    EXPECT_EQ(TwofishKey(forty, 20).KeyLength(), 24);
    unsigned char twenty[24] = {};
    std::copy(forty, forty + 20, twenty);
    EXPECT_EQ(Encrypt(TwofishKey(forty, 20), plain), Encrypt(TwofishKey(twenty, 24), plain));
    EXPECT_EQ(TwofishKey(forty, 25).KeyLength(), 32);

    EXPECT_EQ(Encrypt(TwofishKey(nullptr, 0), plain), Encrypt(TwofishKey(), plain));
    EXPECT_EQ(TwofishKey().KeyLength(), 16);

    TwofishKey original(forty, 32);
    TwofishKey copy(original);
    TwofishKey assigned;
    assigned = original;
    EXPECT_EQ(Encrypt(copy, plain), Encrypt(original, plain));
    EXPECT_EQ(Encrypt(assigned, plain), Encrypt(original, plain));
}

TEST(TwofishTest, BlockConstructorsFillLittleEndianWords) {
    // The lowest byte of each word comes first in memory: 0x03020100 is stored as 00 01 02 03.
    Twofish words(0x03020100u, 0x07060504u, 0x0B0A0908u, 0x0F0E0D0Cu);
    EXPECT_EQ(ToHex(words.Data(), 16), "000102030405060708090A0B0C0D0E0F");
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
    Twofish longer(bytes, 20);
    EXPECT_EQ(ToHex(longer.Data(), 16), ToHex(bytes, 16));
    // The block still holds A0 to AF from the constructor, so this also shows that a short input
    // clears the other 13 bytes instead of leaving old ones.
    longer.SetData(bytes, 3);
    EXPECT_EQ(ToHex(longer.Data(), 16), "A0A1A200000000000000000000000000");
    EXPECT_EQ(Twofish().BlockSize(), 16);
}

class BlockCipherStreamTest : public testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 32; ++i) m_iv[i] = static_cast<unsigned char>(0x30 + i);
        // A fixed seed gives the same input on each run. The 300 bytes are 18 blocks and 12 bytes,
        // so a full pass ends inside a block.
        std::mt19937 rng(3);
        m_plain.resize(300);
        for (auto& b : m_plain) b = static_cast<unsigned char>(rng());
    }

    // Uses a new cipher and stream, so the output starts at the beginning of the keystream. The
    // length must not exceed the 300 bytes of m_plain.
    std::vector<unsigned char> OneCall(size_t length) {
        Twofish cipher;
        BlockCipherStream stream(cipher, m_key, m_iv);
        std::vector<unsigned char> out(length);
        EXPECT_EQ(stream.Process(m_plain.data(), length, out.data(), 1), length);
        return out;
    }

    unsigned char m_keyBytes[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    // Built from m_keyBytes, which must stay declared above it because members are initialised in
    // declaration order.
    TwofishKey m_key{m_keyBytes, sizeof m_keyBytes};
    unsigned char m_iv[32];
    std::vector<unsigned char> m_plain;
};

TEST_F(BlockCipherStreamTest, IsStandardOutputFeedback) {
    CryptoPP::OFB_Mode<CryptoPP::Twofish>::Encryption reference(m_keyBytes, sizeof m_keyBytes, m_iv);
    std::vector<unsigned char> expected(m_plain.size());
    reference.ProcessData(expected.data(), m_plain.data(), m_plain.size());
    EXPECT_EQ(OneCall(m_plain.size()), expected);
}

TEST_F(BlockCipherStreamTest, OutputDoesNotDependOnHowTheInputIsSplit) {
    const std::vector<unsigned char> whole = OneCall(40);
    // Each row adds up to 40 bytes. In 15, 17, 8 the first call leaves one keystream byte of its
    // block unused; the second must begin with that byte, then use a whole block and stop at 32.
    const std::vector<std::vector<size_t>> splits = {{16, 1, 23}, {1, 1, 1, 37}, {15, 17, 8}, {0, 40}, {32, 8}};
    for (const auto& split : splits) {
        Twofish cipher;
        BlockCipherStream stream(cipher, m_key, m_iv);
        std::vector<unsigned char> out(40);
        size_t at = 0;
        for (size_t n : split) {
            stream.Process(m_plain.data() + at, n, out.data() + at, 1);
            at += n;
        }
        EXPECT_EQ(out, whole);
    }

    // Random splits over a longer text, processed in place.
    const std::vector<unsigned char> longWhole = OneCall(m_plain.size());
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        Twofish cipher;
        BlockCipherStream stream(cipher, m_key, m_iv);
        std::vector<unsigned char> data = m_plain;
        for (size_t at = 0; at < data.size();) {
            // Lengths run from 0 to 49, capped at what is left; a zero length leaves the position
            // alone and the loop draws again.
            size_t n = std::min<size_t>(rng() % 50, data.size() - at);
            stream.Process(data.data() + at, n, data.data() + at, 1);
            at += n;
        }
        EXPECT_EQ(data, longWhole);
    }
}

TEST_F(BlockCipherStreamTest, ResetThenProcessingAgainRestoresTheInput) {
    Twofish cipher;
    BlockCipherStream stream(cipher, m_key, m_iv);
    std::vector<unsigned char> data(m_plain.begin(), m_plain.begin() + 40);
    stream.Process(data.data(), data.size(), data.data(), 1);
    // Without this check, a stream that leaves its data unchanged would pass the round trip.
    EXPECT_NE(data, std::vector<unsigned char>(m_plain.begin(), m_plain.begin() + 40));
    // Output feedback xors the data with a keystream, so the same operation undoes it, but only
    // from the same starting point. Without the reset the second pass would go on with the
    // keystream after byte 40.
    stream.Reset();
    BlockCipherBase& base = stream;
    // The second pass goes through the base class, so the virtual entry must work on the same
    // stream state as Process.
    base.ProcessVirtual(data.data(), data.size(), data.data(), 1);
    EXPECT_EQ(data, std::vector<unsigned char>(m_plain.begin(), m_plain.begin() + 40));
}

TEST_F(BlockCipherStreamTest, DiffersWithKeyAndInitialisationVector) {
    const std::vector<unsigned char> base = OneCall(32);
    Twofish cipher;
    unsigned char otherIv[32] = {};
    BlockCipherStream other(cipher, m_key, otherIv);
    std::vector<unsigned char> out(32);
    other.Process(m_plain.data(), 32, out.data(), 1);
    EXPECT_NE(out, base);

    // Only the first block of the 32-byte vector reaches a 16-byte cipher.
    std::copy(m_iv, m_iv + 16, otherIv);
    BlockCipherStream sameBlock(cipher, m_key, otherIv);
    sameBlock.Process(m_plain.data(), 32, out.data(), 1);
    EXPECT_EQ(out, base);
}
