#include "Platform/QVCommon/libKal/QVOS.h"
#include "Testing/Support/ScopedTimeSource.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>

namespace {

using qvtest::ScopedRandomSource;

TEST(QVOSRandomTest, TheKernelSourceGivesDifferentBytesEachDraw) {
    // More than getrandom(2) hands out in one call.
    std::string first(1000, '\0');
    std::string second(1000, '\0');
    ASSERT_EQ(QV_OS::GetSystemRandomBytes(first.data(), first.size()), 0);
    ASSERT_EQ(QV_OS::GetSystemRandomBytes(second.data(), second.size()), 0);
    EXPECT_NE(first, second);
    EXPECT_NE(first.substr(900), std::string(100, '\0'));
}

TEST(QVOSRandomTest, KeysComeFromTheInstalledSourceAndOverridesNest) {
    ScopedRandomSource outer(ScopedRandomSource::Answer::kSystem);
    std::array<unsigned char, 16> key{};
    QV_OS::GetRandomKey(key.data(), key.size());
    EXPECT_EQ(outer.Calls(), 1u);
    {
        ScopedRandomSource inner(ScopedRandomSource::Answer::kFail);
        QV_OS::GetRandomKey(key.data(), key.size());
        EXPECT_EQ(inner.Calls(), 1u);
        EXPECT_EQ(outer.Calls(), 1u);
    }
    QV_OS::GetRandomKey(key.data(), key.size());
    EXPECT_EQ(outer.Calls(), 2u);
}

// When the source fails, each key still differs from every other, and fills
// exactly the bytes asked for, whatever their count.
TEST(QVOSRandomTest, AFailingSourceStillGivesDistinctKeysOfTheSizeAsked) {
    ScopedRandomSource failing(ScopedRandomSource::Answer::kFail);
    for (const size_t size : {1u, 7u, 8u, 16u, 33u}) {
        SCOPED_TRACE(size);
        constexpr int kKeys = 1000;
        std::set<std::string> keys;
        for (int i = 0; i < kKeys; ++i) {
            // Guard bytes after the key stay as they were.
            std::string key(size + 8, '\x5a');
            QV_OS::GetRandomKey(key.data(), size);
            ASSERT_EQ(key.substr(size), std::string(8, '\x5a'));
            keys.insert(key.substr(0, size));
        }
        if (size == 1) {
            // One byte has 256 values: a thousand keys cover most of them.
            EXPECT_GT(keys.size(), 200u);
        } else {
            EXPECT_EQ(keys.size(), static_cast<size_t>(kKeys));
        }
    }
    EXPECT_EQ(failing.Calls(), 5u * 1000u);
}

}  // namespace
