/*
 * Checks the bounded copy of a category and the level check at the call site, the latter by what
 * reaches standard error.
 */
#include "Platform/QVCommon/libLog/Log.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(LogCallTest, CopyLogCategoryKeepsAtMostFifteenCharactersInZeroedBytes) {
    char buffer[kLogCategorySize];
    // A non-zero fill shows that the copy clears the whole tail, not just one terminator.
    std::memset(buffer, 'x', sizeof buffer);
    CopyLogCategory(buffer, "PLAT_Timer", 15);
    EXPECT_STREQ(buffer, "PLAT_Timer");
    for (size_t i = std::strlen("PLAT_Timer"); i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0) << i;

    CopyLogCategory(buffer, "ABCDEFGHIJKLMNOPQRST", 15);
    EXPECT_EQ(std::string(buffer), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(buffer[15], 0);
}

TEST(LogCallTest, TheCallSiteWritesOnlyAtOrAboveTheThreshold) {
    // The level is shared by the whole process, so it goes back before the checks.
    const int32_t previous = GetLogLevel();
    SetLogLevel(LL_Warning);
    ::testing::internal::CaptureStderr();
    QV_LOG(LL_Status, "TEST", "LogCallTest::Site", "filtered %d", 1);
    QV_LOG(LL_Error, "TEST", "LogCallTest::Site", "written %d", 2);
    const std::string text = ::testing::internal::GetCapturedStderr();
    SetLogLevel(previous);
    EXPECT_EQ(text.find("filtered"), std::string::npos);
    EXPECT_NE(text.find("written 2"), std::string::npos);
}

}  // namespace
