/*
 * Checks the SHA-512 and MD5 classes against known digests. Each vector is hashed whole and again
 * in pieces, so block buffering and padding are exercised along with the hashing itself. The other
 * tests pin the object's life: what a digest request does before there is data, how a short or
 * null output buffer is refused, and that asking again repeats the first answer. Tests share no
 * state, since each builds its own hash objects.
 */
#include "Core/Common/Utility/Digest.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string Repeat(char c, size_t n) { return std::string(n, c); }

}  // namespace

TEST(Sha512Test, MatchesTheStandardVectors) {
    struct Case {
        // Held as a std::string so that the generated long messages fit the same table and the
        // length travels with the bytes.
        std::string message;
        const char* digest;
    };
    // SHA-512 works on 128-byte blocks and ends the message with one 0x80 byte and a 16-byte
    // length. So 111 bytes fill one block exactly (111 + 1 + 16), 112 push the padding into a
    // second block, 128 leave a block of pure padding, and 129 carry one message byte over.
    const Case cases[] = {
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
             "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        // Lengths around the one-or-two-block padding boundary.
        {Repeat('a', 111), "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760b4beff48404df811b953828274461673c68d04e297b0eb7b2b4d60fc6b566a2"},
        {Repeat('a', 112), "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568b88fd2d970929b719ecbb152f58f130a407c8830604b70ca"},
        {Repeat('a', 128), "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a243667807ed300314b95cacdd579f3e33abdfbe351909519a846d465c59582f321"},
        {Repeat('a', 129), "4f681e0bd53cda4b5a2041cc8a06f2eabde44fb16c951fbd5b87702f07aeab611565b19c47fde30587177ebb852e3971bbd8d3fd30da18d71037dfbd98420429"},
        {Repeat('a', 1000000), "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
                               "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const Case& c : cases) {
        Sha512 whole(c.message.data(), c.message.size());
        EXPECT_EQ(whole.GetHexDigest(), c.digest) << c.message.size() << " bytes";

        // The same bytes fed in uneven pieces.
        Sha512 pieces;
        size_t at = 0;
        // Piece sizes run 1, 4, 13, 40, 121, 364 and so on, out of step with the block size, and
        // the last one is trimmed to what is left: 129 bytes go in as 1, 4, 13, 40 and 71.
        for (size_t step = 1; at < c.message.size(); step = step * 3 + 1) {
            size_t n = std::min(step, c.message.size() - at);
            pieces.Update(c.message.data() + at, n);
            at += n;
        }
        // The empty message never enters the loop, so this call is what makes its digest
        // available. For the longer ones it shows that a zero-byte update changes nothing.
        pieces.Update(nullptr, 0);
        EXPECT_EQ(pieces.GetHexDigest(), c.digest) << c.message.size() << " bytes in pieces";
    }
    EXPECT_EQ(Sha512("abc").GetDigestBase64(),
              "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==");
}

TEST(Sha512Test, RefusesWithoutDataOrRoom) {
    Sha512 empty;
    unsigned char digest[64];
    // An object that has seen no update at all is not the same as one that hashed an empty
    // message: the first refuses, and its text forms are empty strings.
    EXPECT_FALSE(empty.GetDigest(digest, sizeof digest));
    EXPECT_EQ(empty.GetDigestBase64(), "");
    EXPECT_EQ(empty.GetHexDigest(), "");

    // A zero-byte Update makes the empty message's digest available.
    empty.Update(nullptr, 0);
    EXPECT_EQ(empty.GetHexDigest().substr(0, 16), "cf83e1357eefb8bd");

    Sha512 abc("abc");
    // The first byte is a marker; a refused request must leave it in place.
    unsigned char small[64] = {0x5A};
    EXPECT_FALSE(abc.GetDigest(small, 63));
    EXPECT_EQ(small[0], 0x5A);  // nothing written
    EXPECT_FALSE(abc.GetDigest(nullptr, 64));
    // The refused requests do not spoil the object, which still yields the digest of abc, from dd
    // to 9f.
    ASSERT_TRUE(abc.GetDigest(digest, sizeof digest));
    EXPECT_EQ(digest[0], 0xDD);
    EXPECT_EQ(digest[63], 0x9F);
}

TEST(Sha512Test, RepeatedRequestsGiveTheSameDigest) {
    Sha512 hash("abc");
    // The first request finishes the hash. Later ones must repeat that result and not pad the data
    // a second time.
    const std::string first = hash.GetHexDigest();
    EXPECT_EQ(hash.GetHexDigest(), first);
    unsigned char digest[64];
    ASSERT_TRUE(hash.GetDigest(digest, sizeof digest));
    EXPECT_EQ(digest[0], 0xDD);
    hash.UpdateString("more");  // the object is finished: ignored
    EXPECT_EQ(hash.GetHexDigest(), first);
}

TEST(Md5Test, MatchesTheStandardVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // MD5 has 64-byte blocks and an 8-byte length, so 55 bytes fill one block with the padding (55
    // + 1 + 8) and 56 need a second.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Lengths around the one-or-two-block padding boundary.
        {Repeat('a', 55), "ef1772b6dff9a122358552954ad0df65"},
        {Repeat('a', 56), "3b0c8ac703f828b04c6c197006d17218"},
        {Repeat('a', 63), "b06521f39153d618550606be297466d5"},
        {Repeat('a', 64), "014842d480b571495a4a0363793f7367"},
        {Repeat('a', 65), "c743a45e0d2e6a95cb859adae0248435"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Md5(c.message.data(), c.message.size()).GetHexDigest(), c.digest) << c.message;
        // This constructor gets no length and has to stop at the terminator, which works because
        // no message here contains a zero byte.
        EXPECT_EQ(Md5(c.message.c_str()).GetHexDigest(), c.digest) << c.message;
        // For the empty message the loop below makes no call, yet the digest is still expected:
        // unlike Sha512, an Md5 object answers without any update.
        Md5 pieces;
        for (char ch : c.message) pieces.Update(&ch, 1);
        EXPECT_EQ(pieces.GetHexDigest(), c.digest) << c.message;
        EXPECT_EQ(pieces.GetHexDigest(), c.digest) << "asked twice";
    }
    EXPECT_EQ(Md5("abc").GetDigestBase64(), "kAFQmDzST7DWlj99KOF/cg==");
    unsigned char digest[16];
    Md5 abc("abc");
    EXPECT_FALSE(abc.GetDigest(digest, 15));
    ASSERT_TRUE(abc.GetDigest(digest, 16));
    EXPECT_EQ(digest[0], 0x90);
}

TEST(Md5Test, RandomHexDigestIsTheDigestOfOneByte) {
    // A random result has no fixed value to compare with, so the test collects the digests of the
    // 256 possible single bytes and requires each draw to be among them.
    std::set<std::string> byteDigests;
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        byteDigests.insert(Md5(&c, 1).GetHexDigest());
    }
    for (int i = 0; i < 20; ++i) {
        std::string digest = Md5::RandomHexDigest();
        EXPECT_EQ(digest.size(), 32u);
        EXPECT_EQ(byteDigests.count(digest), 1u) << digest;
    }
}
