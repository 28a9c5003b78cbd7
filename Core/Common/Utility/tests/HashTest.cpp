/*
 * Checks the CRC-32, string hash, Base64 and random number functions against literal results,
 * independent recomputation and round trips. The CRC is compared with a reference routine over
 * random buffers, and the string id hash with its formula written out again. Random inputs come
 * from generators with fixed seeds, so a run can be repeated. Tests of the process-wide random
 * generator seed it first, because its state carries over from one test to the next.
 */
#include "Core/Common/Utility/Hash.h"
#include "Core/Common/Utility/tests/Crc32Reference.h"

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::string_literals;

// Crc32Update takes the running value as its start and inverts nothing, before or after. The usual
// CRC-32 therefore needs a start of 0xFFFFFFFF and an inverted result: "abc" gives 0xCADBBE3D,
// whose complement 0x352441C2 is checked below. Empty input hands the start back.
TEST(Crc32Test, KnownValues) {
    struct Case {
        std::string bytes;
        uint32_t start;
        uint32_t crc;
    };
    const Case cases[] = {
        {"abc", 0, 0xCA6598D0u},
        {"abc", 0xFFFFFFFFu, 0xCADBBE3Du},
        {"", 0x12345678u, 0x12345678u},
        {"123456789", 0xFFFFFFFFu, ~0xCBF43926u},  // the standard check value, inverted
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Crc32Update(c.bytes.data(), c.bytes.size(), c.start), c.crc) << c.bytes;
        EXPECT_EQ(Crc32UpdateString(c.bytes.c_str(), c.start), c.crc) << c.bytes;
    }
    EXPECT_EQ(~Crc32Update("abc", 3, 0xFFFFFFFFu), 0x352441C2u);
    // A null pointer with size 0 counts as empty input, so the start 7 comes back.
    EXPECT_EQ(Crc32Update(nullptr, 0, 7u), 7u);
    EXPECT_EQ(Crc32UpdateString(nullptr, 7u), 7u);
    // The string form stops at the first NUL, so "cd" does not enter the value.
    EXPECT_EQ(Crc32UpdateString("ab\0cd", 0), Crc32Update("ab", 2, 0));
}

TEST(Crc32Test, AgreesWithTheTableLoopOnRandomBuffers) {
    std::mt19937 rng(12345);
    // 70000 bytes cover the furthest read: offset 63 plus length 65536 ends at 65599.
    std::vector<unsigned char> data(70000);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    std::uniform_int_distribution<size_t> offset(0, 63);
    // Many of these lie on and beside powers of two, where a loop working in blocks changes over
    // to its leftover bytes.
    std::vector<size_t> lengths = {0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 257, 4095, 4096, 65536};
    std::uniform_int_distribution<size_t> anyLength(0, 5000);
    for (int i = 0; i < 200; ++i) lengths.push_back(anyLength(rng));
    for (size_t length : lengths) {
        size_t at = offset(rng);  // unaligned starts too
        uint32_t start = static_cast<uint32_t>(rng());
        ASSERT_EQ(Crc32Update(data.data() + at, length, start), qvtest::Crc32Reference(data.data() + at, length, start))
            << "length " << length << " offset " << at << " start " << start;
    }
}

TEST(Crc32Test, SplitUpdatesChain) {
    std::string text = "The quick brown fox jumps over the lazy dog";
    uint32_t whole = Crc32Update(text.data(), text.size(), 0);
    // The two outermost cuts leave one half empty, and an empty half must pass the running value
    // through.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        // The first result can serve directly as the next start because no final inversion is
        // applied.
        uint32_t first = Crc32Update(text.data(), cut, 0);
        EXPECT_EQ(Crc32Update(text.data() + cut, text.size() - cut, first), whole) << cut;
    }
}

// Each byte minus 32 is rotated left by five bits per position and XORed in, and the absolute
// value is returned. "AB" is 33 ^ (34 << 5) = 33 ^ 1088 = 1121. Bytes count as signed: 0xFF is -1,
// and -1 - 32 = -33 gives 33.
TEST(HashStringIdTest, KnownValues) {
    struct Case {
        const char* text;
        int hash;
    };
    const Case cases[] = {
        {"A", 33}, {"AB", 1121}, {"abc", 66561}, {"abcdefgh", 0x48730650}, {"\x01", 31},
        {"\xFF", 33}, {"", 0}, {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(HashStringId(c.text), c.hash) << (c.text ? c.text : "(null)");
    EXPECT_NE(HashStringId("Texture"), HashStringId("texture"));
    EXPECT_EQ(HashStringIdStd("abcdefgh"), 0x48730650);
    EXPECT_EQ(HashStringIdStd(""), 0);
}

TEST(HashStringIdTest, RotatesPrintableCharactersByFivePerPosition) {
    std::mt19937 rng(99);
    // For 32 to 126 the value left after subtracting 32 is 0 to 94, so no sign bits enter the
    // rotation.
    std::uniform_int_distribution<int> printable(32, 126);
    std::uniform_int_distribution<int> length(1, 40);
    for (int round = 0; round < 500; ++round) {
        std::string text;
        for (int i = length(rng); i > 0; --i) text.push_back(static_cast<char>(printable(rng)));
        uint32_t h = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            uint32_t v = static_cast<uint32_t>(text[i] - 32);
            // Position 7 rotates by 35 % 32 = 3. Position 32 comes out as 0 and is handled apart
            // below, since shifting a 32-bit value by 32 is undefined.
            unsigned r = (5 * i) % 32;
            h ^= r ? (v << r) | (v >> (32 - r)) : v;
        }
        int32_t expected = static_cast<int32_t>(h);
        // 0x80000000 has no positive counterpart in 32 bits, so it is left as it is; negating it
        // would overflow.
        if (expected < 0 && h != 0x80000000u) expected = -expected;
        ASSERT_EQ(HashStringId(text.c_str()), expected) << text;
    }
}

TEST(OtherStringHashTest, KnownValues) {
    // 5381 * 33 + 65 = 177638. An empty text gives 0, not the starting 5381.
    EXPECT_EQ(HashStringDjb2("A"), 177638);
    EXPECT_EQ(HashStringDjb2(""), 0);
    EXPECT_EQ(HashStringDjb2("hello"), static_cast<int>(261238937u & 0x7FFFFFFF));
    // 97 * 16 + 98 = 1650, and 1650 * 16 + 99 = 26499.
    EXPECT_EQ(HashStringElf("abc"), 26499);
    EXPECT_EQ(HashStringElf(""), 0);
    EXPECT_EQ(HashStringAP("A"), 65);
    EXPECT_EQ(HashStringAP(""), 0);
    // Hashes stay within 31 bits for long and high-byte texts.
    std::string long_text(1000, '\xF0');
    for (int h : {HashStringDjb2(long_text), HashStringAP(long_text), HashStringElf(long_text)}) EXPECT_GE(h, 0);
}

TEST(Base64Test, EncodesTheStandardVectors) {
    struct Case {
        std::string bytes, text;
    };
    // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, the last two letters of the
    // alphabet. The s suffix keeps three NUL bytes at which a plain literal would end.
    const Case cases[] = {
        {"", ""}, {"a", "YQ=="}, {"abc", "YWJj"}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"}, {"\0\0\0"s, "AAAA"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base64EncodeString(c.bytes), c.text);
        EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(Base64Encode(nullptr, 0), "");
}

TEST(Base64Test, DecodingStopsAtPaddingOrAnyOtherCharacter) {
    struct Case {
        std::string text, bytes;
    };
    // Leftover bits short of a full byte are dropped: "YQ" carries 12 bits and yields one byte,
    // "Y" carries 6 and yields none. Decoding does not resume after a stop, so a leading '=' gives
    // an empty result.
    const Case cases[] = {
        {"YQ==", "a"},          {"YQ", "a"},           {"Y", ""},         {"YWJj\nmore", "abc"},
        {"Zm9v YmFy", "foo"},   {"Zm9=v", "fo"},       {"YWJjZ", "abc"},  {"=YWJj", ""},
        {"Zm8", "fo"},          {"Zm9vYmFy==", "foobar"}, {"!abc", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;

    EXPECT_TRUE(IsBase64Char('A'));
    EXPECT_TRUE(IsBase64Char('z'));
    EXPECT_TRUE(IsBase64Char('0'));
    EXPECT_TRUE(IsBase64Char('+'));
    EXPECT_TRUE(IsBase64Char('/'));
    EXPECT_FALSE(IsBase64Char('='));
    EXPECT_FALSE(IsBase64Char('-'));
    // 0xC1 is 'A' with the top bit set; a lookup that masked it to seven bits would accept it.
    EXPECT_FALSE(IsBase64Char('\xC1'));
}

TEST(Base64Test, RoundTripsEveryLength) {
    std::mt19937 rng(5);
    for (size_t length = 0; length < 70; ++length) {
        std::string bytes;
        for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(rng()));
        std::string text = Base64EncodeString(bytes);
        // Four characters for each started group of three bytes: length 4 gives 6 / 3 * 4 = 8.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(Base64Decode(text), bytes);
    }
}

TEST(RandomTest, FollowsTheCongruentialSequence) {
    RandomGenerator rng(0);
    const int expected[] = {12, 30469, 16649, 6471, 27301};
    for (int value : expected) EXPECT_EQ(rng.Next(), value);
    // Seed 12345 yields the second value of the run from 0, so one step from 0 leaves the
    // generator where this seed puts it.
    rng.SetSeed(12345);
    EXPECT_EQ(rng.Next(), 30469);
    rng.Reset();
    EXPECT_EQ(rng.State(), 0u);
    EXPECT_EQ(rng.Next(), 12);
    EXPECT_EQ(RandomMax(), 0x7FFF);
}

TEST(RandomTest, RangesStayWithinTheirEnds) {
    RandomGenerator rng(42);
    int seen[7] = {};
    for (int i = 0; i < 2000; ++i) {
        int v = rng.NextInRange(-3, 3);
        ASSERT_GE(v, -3);
        ASSERT_LE(v, 3);
        // The asserts above keep this index within 0 to 6; with EXPECT a stray value would write
        // outside the array.
        ++seen[v + 3];
        float f = rng.NextFloat(1.5f, 2.5f);
        ASSERT_GE(f, 1.5f);
        ASSERT_LE(f, 2.5f);
        double d = rng.NextDouble(-1.0, 1.0);
        ASSERT_GE(d, -1.0);
        ASSERT_LE(d, 1.0);
    }
    for (int count : seen) EXPECT_GT(count, 0);

    EXPECT_EQ(rng.NextInRange(3, 3), 3);
    uint32_t before = rng.State();
    // b - a + 1 is 0 here, so there is nothing to draw from. The result is 0 even though that lies
    // outside both arguments.
    EXPECT_EQ(rng.NextInRange(5, 4), 0);
    EXPECT_EQ(rng.State(), before);  // not advanced
    EXPECT_GE(rng.NextInRange(10, 2), 10);  // a reversed range lands at or above a
    // This range has 2^32 values, one more than the largest 32-bit number.
    int wide = rng.NextInRange(INT_MIN, INT_MAX);
    (void)wide;  // any int is in range; the point is that nothing overflows
    EXPECT_GE(rng.NextInRange(INT_MAX - 5, INT_MAX), INT_MAX - 5);
}

TEST(RandomTest, ProcessWideGeneratorIsShared) {
    RandomSetSeed(0);
    EXPECT_EQ(RandomInRange(5, 4), 0);  // does not advance
    // 12 is the first value after seed 0, which shows that the call before it took no step.
    EXPECT_EQ(RandomNext(), 12);
    EXPECT_EQ(RandomInRange(3, 3), 3);
    float f = RandomFloat(0.0f, 1.0f);
    EXPECT_GE(f, 0.0f);
    EXPECT_LE(f, 1.0f);
    double d = RandomDouble(5.0, 6.0);
    EXPECT_GE(d, 5.0);
    EXPECT_LE(d, 6.0);
}

TEST(RandomTest, ConcurrentCallersShareOneSequenceWithoutLosingSteps) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 5000;
    RandomSetSeed(777);
    // Sized before the threads start, so the outer vector is not reallocated while each thread
    // appends to its own inner one.
    std::vector<std::vector<int>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&results, t] {
            for (int i = 0; i < kCalls; ++i) results[t].push_back(RandomNext());
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<int> all;
    for (auto& r : results) all.insert(all.end(), r.begin(), r.end());

    RandomGenerator sequential(777);
    std::vector<int> expected;
    for (int i = 0; i < kThreads * kCalls; ++i) expected.push_back(sequential.Next());
    // Which thread gets which step varies between runs, so the values are compared sorted. A step
    // lost or handed out twice would change the collection.
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}
