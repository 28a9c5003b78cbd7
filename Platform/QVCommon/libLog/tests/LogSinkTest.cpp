/*
 * Checks how a log sink decides between writing and filtering an entry, and how that choice
 * reaches the core. Most tests hand entries straight to a recording sink's Dispatch, so the result
 * depends on the sink's filters and default level alone. One test registers the sink with the core
 * and watches the global threshold follow it. The log state belongs to the whole process, so the
 * fixture resets it on both sides of a test.
 */
#include "Platform/QVCommon/libLog/LogSink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/QVCommon/libLog/LogCore.h"
#include "Platform/QVCommon/libLog/LogEntry.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace {

using logtest::RecordingSink;

CountedRef<LogEntry> MakeEntry(const char* category, int32_t level, LogType type = LT_Application) {
    CountedRef<LogEntry> entry(new LogEntry);
    CopyLogCategory(entry->category, category, kLogCategorySize - 1);
    entry->level = static_cast<uint8_t>(level);
    entry->type = type;
    return entry;
}

class LogSinkTest : public ::testing::Test {
protected:
    void SetUp() override { logtest::ResetLog(); }
    void TearDown() override { logtest::ResetLog(); }

    int Dispatch(const char* category, int32_t level) {
        CountedRef<LogEntry> entry = MakeEntry(category, level);
        return m_sink->Dispatch(entry.Get());
    }

    // With no filter set, this sink writes from level 140 upwards, which is the fallback the tests
    // below rely on.
    CountedRef<RecordingSink> m_sink{new RecordingSink("SINK", LL_Error)};
};

// The star matches by prefix, not by substring. PLAT_NET contains NET but does not begin with it,
// so it falls back to the default of 140: Status (100) is filtered and Error is written. NE is
// shorter than the prefix and falls back too.
TEST_F(LogSinkTest, PrefixFilterChoosesLevelForItsCategories) {
    ASSERT_EQ(m_sink->AddFilter("NET*", LL_DebugMed), 0);
    EXPECT_EQ(Dispatch("NETWORK", LL_DebugMed), kLogWritten);
    EXPECT_EQ(Dispatch("PLAT_NET", LL_Status), kLogFiltered);
    EXPECT_EQ(Dispatch("PLAT_NET", LL_Error), kLogWritten);
    EXPECT_EQ(Dispatch("NE", LL_Status), kLogFiltered);

    const LogSinkStatistics& statistics = m_sink->Statistics();
    EXPECT_EQ(statistics.offered.load(), 4u);
    EXPECT_EQ(statistics.written.load(), 2u);
    EXPECT_EQ(statistics.filtered.load(), 2u);
}

// Slots are tried in the order they were added, and the first match settles the level even when a
// later one is more lenient. PLAT_NET at 100 would pass slot 1 (20), yet slot 0 asks for 120. The
// lone star hides the default: CORE at 140 would pass that.
TEST_F(LogSinkTest, FirstMatchingSlotWins) {
    ASSERT_EQ(m_sink->AddFilter("PLAT_NET", LL_Warning), 0);
    ASSERT_EQ(m_sink->AddFilter("PLAT_*", LL_Trace), 0);
    ASSERT_EQ(m_sink->AddFilter("*", LL_Critical), 0);
    EXPECT_EQ(Dispatch("PLAT_NET", LL_Status), kLogFiltered);  // exact slot 0: 120
    EXPECT_EQ(Dispatch("PLAT_QVLOG", LL_Trace), kLogWritten);  // prefix slot 1: 20
    EXPECT_EQ(Dispatch("CORE", LL_Error), kLogFiltered);       // lone star: 160
    EXPECT_EQ(Dispatch("CORE", LL_Critical), kLogWritten);
}

TEST_F(LogSinkTest, FilterSlotsAreLimitedAndReusable) {
    EXPECT_EQ(m_sink->AddFilter("CAT", LL_Status), 0);
    EXPECT_EQ(m_sink->AddFilter("CAT", LL_Warning), 0);  // same text: only the level changes
    std::vector<LogFilterInfo> filters;
    m_sink->GetFilters(filters);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_STREQ(filters[0].category, "CAT");
    EXPECT_EQ(filters[0].level, LL_Warning);

    // CAT already holds slot 0, so the loop adds C1 to C15 and fills the 16 slots.
    for (int i = 1; i < LogSink::kMaxFilters; ++i) {
        EXPECT_EQ(m_sink->AddFilter(("C" + std::to_string(i)).c_str(), LL_Status), 0) << i;
    }
    EXPECT_EQ(m_sink->AddFilter("SEVENTEENTH", LL_Status), 1);
    EXPECT_EQ(m_sink->RemoveFilter("C5"), 0);
    EXPECT_EQ(m_sink->RemoveFilter("C5"), 1);
    EXPECT_EQ(m_sink->AddFilter("SEVENTEENTH", LL_Status), 0);
    m_sink->GetFilters(filters);
    EXPECT_EQ(filters.size(), 16u);
    // C5 was in slot 5, and the new filter takes that place instead of going to the end. This
    // matters because slot order decides which filter wins.
    EXPECT_STREQ(filters[5].category, "SEVENTEENTH");  // the freed slot

    m_sink->ClearFilters(true);
    m_sink->GetFilters(filters);
    EXPECT_TRUE(filters.empty());
    EXPECT_EQ(m_sink->GetEffectiveLevel(), LL_Error);
}

// The effective level is the lowest among the default and the filters: 80 from TIMING beats 140.
// The core picks up each change without the sink being added again.
TEST_F(LogSinkTest, EffectiveLevelFeedsCoreThreshold) {
    ASSERT_EQ(AddLogSink(m_sink.Get()), 0);
    EXPECT_EQ(GetLogLevel(), LL_Error);
    m_sink->AddFilter("TIMING", LL_DebugLow);
    EXPECT_EQ(m_sink->GetEffectiveLevel(), LL_DebugLow);
    EXPECT_EQ(GetLogLevel(), LL_DebugLow);
    m_sink->RemoveFilter("TIMING");
    EXPECT_EQ(GetLogLevel(), LL_Error);
    m_sink->SetDefaultLevel(LL_Trace);
    EXPECT_EQ(GetLogLevel(), LL_Trace);
}

TEST_F(LogSinkTest, SetLevelWalksFiltersUpToFirstAtNone) {
    // No filters: the default level changes.
    m_sink->SetLevel(LL_Status);
    EXPECT_EQ(m_sink->GetDefaultLevel(), LL_Status);

    // Filters before one at 255 take the level; meeting it sets the default.
    m_sink->AddFilter("A", LL_Warning);
    m_sink->AddFilter("B", LL_None);
    m_sink->AddFilter("C", LL_Critical);
    m_sink->SetLevel(LL_DebugHigh);
    std::vector<LogFilterInfo> filters;
    m_sink->GetFilters(filters);
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[0].level, LL_DebugHigh);
    EXPECT_EQ(filters[1].level, LL_None);
    EXPECT_EQ(filters[2].level, LL_Critical);
    EXPECT_EQ(m_sink->GetDefaultLevel(), LL_DebugHigh);

    // Without a filter at 255 the default keeps its value.
    m_sink->RemoveFilter("B");
    m_sink->SetLevel(LL_Abort);
    EXPECT_EQ(m_sink->GetDefaultLevel(), LL_DebugHigh);
    m_sink->GetFilters(filters);
    EXPECT_EQ(filters[0].level, LL_Abort);
    EXPECT_EQ(filters[1].level, LL_Abort);

    EXPECT_EQ(m_sink->SetLevelByName("LL_Bogus"), 1);
    EXPECT_EQ(m_sink->SetLevelByName(nullptr), 1);
    // Were A and C still present, the next call would change their levels and leave the default at
    // 40.
    m_sink->ClearFilters(false);
    EXPECT_EQ(m_sink->SetLevelByName("LL_Warning"), 0);
    EXPECT_EQ(m_sink->GetDefaultLevel(), LL_Warning);
}

TEST_F(LogSinkTest, ContentEntriesNeedAcceptance) {
    CountedRef<LogEntry> content = MakeEntry("ANY", LL_Trace, LT_Content);
    EXPECT_EQ(m_sink->Dispatch(content.Get()), kLogWritten);  // no level test for content
    m_sink->SetAcceptsContent(false);
    EXPECT_EQ(m_sink->Dispatch(content.Get()), kLogFiltered);
}

}  // namespace
