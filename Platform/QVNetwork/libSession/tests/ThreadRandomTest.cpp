/*
 * Checks that each thread gets one random generator of its own, that a failing system source
 * surfaces as an exception, and that drawn words cover their range. Failure tests run in a new
 * thread, because a thread that already has its generator would not need the source again.
 */
#include <gtest/gtest.h>

#include <thread>

#include <cryptopp/cryptlib.h>

#include "Platform/QVNetwork/libSession/ThreadRandom.h"

namespace {

bool FailingSource(uint8_t*, size_t) { return false; }

// Replaces the operating system's source for its scope.
class ScopedOSRandom {
public:
    // Setting a source returns the one it replaces, which the destructor puts back, so scopes can
    // nest.
    explicit ScopedOSRandom(OSRandomSource source) : m_previous(SetOSRandomSource(source)) {}
    ~ScopedOSRandom() { SetOSRandomSource(m_previous); }

private:
    OSRandomSource m_previous;
};

TEST(ThreadRandom, OneGeneratorPerThread) {
    CryptoPP::RandomNumberGenerator* first = &GetThreadRandom();
    EXPECT_EQ(&GetThreadRandom(), first);
    CryptoPP::RandomNumberGenerator* other = nullptr;
    CryptoPP::RandomNumberGenerator* otherAgain = nullptr;
    std::thread([&] {
        other = &GetThreadRandom();
        // Only the addresses leave the thread; neither generator is used after it ends.
        otherAgain = &GetThreadRandom();
    }).join();
    EXPECT_NE(other, first);
    EXPECT_EQ(other, otherAgain);
}

TEST(ThreadRandom, AFailingOSSourceMakesNoGenerator) {
    ScopedOSRandom failing(&FailingSource);
    bool threw = false;
    bool threwAgain = false;
    std::thread([&] {
        try {
            GetThreadRandom();
        } catch (const CryptoPP::Exception&) {
            threw = true;
        }
        try {
            // The second attempt must fail too: a failed first use may not leave a half-made
            // generator behind.
            RandomWord32(0, 10);
        } catch (const CryptoPP::Exception&) {
            threwAgain = true;
        }
    }).join();
    EXPECT_TRUE(threw);
    EXPECT_TRUE(threwAgain);
    uint8_t byte = 0;
    EXPECT_FALSE(ReadOSRandom(&byte, 1));
    EXPECT_THROW(ReadOSRandomOrThrow(&byte, 1), CryptoPP::Exception);
}

TEST(ThreadRandom, AThreadWhoseSourceRecoversGetsAGenerator) {
    bool made = false;
    std::thread([&] {
        {
            // The inner block restores the real source before the same thread tries again.
            ScopedOSRandom failing(&FailingSource);
            EXPECT_THROW(GetThreadRandom(), CryptoPP::Exception);
        }
        made = &GetThreadRandom() != nullptr;
    }).join();
    EXPECT_TRUE(made);
}

TEST(ThreadRandom, WordsStayInTheirRange) {
    bool sawLow = false, sawHigh = false;
    for (int i = 0; i < 2000; ++i) {
        // Both bounds are included. With four possible values, 2000 draws practically cannot miss
        // either end.
        uint32_t value = RandomWord32(5, 8);
        ASSERT_GE(value, 5u);
        ASSERT_LE(value, 8u);
        sawLow |= value == 5;
        sawHigh |= value == 8;
    }
    EXPECT_TRUE(sawLow);
    EXPECT_TRUE(sawHigh);
    EXPECT_EQ(RandomWord32(7, 7), 7u);
}

}  // namespace
