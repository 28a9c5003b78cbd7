/*
 * Exercises the process-wide log core through a recording sink: threshold, entry fields, counters,
 * folding, name lookups and the sink table. A call must pass the threshold, may then be folded
 * into the one before it, and otherwise reaches the sink, where the tests read it back. Repeats
 * are held back per thread and written with their count once a different call, a pause or a full
 * run ends them. The fixture resets the core and adds a fresh sink, so entries and counts start
 * from none.
 */
#include "Platform/QVCommon/libLog/LogCore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libLog/LogEntry.h"
#include "Platform/QVCommon/libLog/LogSink.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/ScopedTimeSource.h"

namespace {

using logtest::RecordingSink;

// Resets the core on both sides of a test, because sinks, threshold and counters belong to the
// process and would carry over into the next one.
class LogCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        logtest::ResetLog();
        m_sink.Assign(new RecordingSink);
        ASSERT_EQ(AddLogSink(m_sink.Get()), 0);
    }
    void TearDown() override { logtest::ResetLog(); }

    // One call site, so that repeats come from the same file and line.
    static void LogFromOneSite(const std::string& text) {
        // The text travels as an argument, so a percent sign in it is not read as a format. File,
        // line and format are then the same for each call, and only the text can tell two calls
        // apart.
        QV_LOG(LL_Status, "CORE", "LogCoreTest::LogFromOneSite", "%s", text.c_str());
    }

    // Folding looks at the time between repeats: a fixed clock keeps a
    // stalled test machine from splitting a run of repeats.
    qvtest::ScopedWallClock m_clock{1700000000000ULL};
    // The test's own reference keeps the sink and its entries readable after the table has let go
    // of it.
    CountedRef<RecordingSink> m_sink;
};

TEST_F(LogCoreTest, ThresholdFollowsSinksAndFiltersAtCallSite) {
    EXPECT_EQ(GetLogLevel(), LL_All);
    m_sink->SetDefaultLevel(LL_Status);
    EXPECT_EQ(GetLogLevel(), LL_Status);

    LogStatistics& statistics = GetLogStatistics();
    // Reset after the level change, so that the counts below belong to these calls alone.
    statistics.Reset();
    QV_LOG(LL_DebugMed, "CORE", "Test::Filtered", "below the threshold");
    // A call turned away still counts as a call: `calls` includes `filtered`.
    EXPECT_EQ(statistics.calls.load(), 1u);
    EXPECT_EQ(statistics.filtered.load(), 1u);
    EXPECT_TRUE(m_sink->Entries().empty());

    QV_LOG(LL_Status, "CORE", "Test::Passed", "at the threshold %d", 100);
    EXPECT_EQ(statistics.calls.load(), 2u);
    EXPECT_EQ(statistics.filtered.load(), 1u);
    EXPECT_EQ(statistics.dispatched.load(), 1u);
    ASSERT_EQ(m_sink->Texts(), std::vector<std::string>{"at the threshold 100"});

    const LogEntry& entry = *m_sink->Entries()[0];
    EXPECT_EQ(entry.level, LL_Status);
    EXPECT_STREQ(entry.category, "CORE");
    EXPECT_STREQ(entry.function, "Test::Passed");
    EXPECT_STREQ(entry.sourceFile, "LogCoreTest.cpp");
    // The hash is taken from the format, not from the finished text, so calls that differ only in
    // their arguments share it.
    EXPECT_EQ(entry.formatHash, HashLogFormat("at the threshold %d"));
    // The size includes the terminator: 20 characters and the zero make 21.
    EXPECT_EQ(entry.textSize, std::strlen("at the threshold 100") + 1);
    EXPECT_EQ(entry.processId, QV_OS::GetCurrentProcessId());
    EXPECT_STREQ(entry.location, "Local");
    EXPECT_EQ(entry.Kind(), LogEntry::kKindLogWrite);

    // SetLogLevel holds until the sinks' levels are recomputed.
    SetLogLevel(LL_Error);
    EXPECT_EQ(GetLogLevel(), LL_Error);
    // Recomputing takes the sink's LL_Status again and discards the LL_Error set by hand.
    EXPECT_EQ(RecomputeLogLevel(), LL_Status);
}

TEST_F(LogCoreTest, EntryTimeComesFromWallClock) {
    // Past 2038: seconds no longer fit 32 bits.
    qvtest::ScopedWallClock clock(4102444800123ULL);  // 2100-01-01 00:00:00.123
    LogFromOneSite("late");
    const LogEntry& entry = *m_sink->Entries().at(0);
    // 4102444800123 ms splits into 4102444800 whole seconds and a rest of 123 ms; a signed 32-bit
    // count ends at 2147483647.
    EXPECT_EQ(entry.seconds, 4102444800LL);
    EXPECT_EQ(entry.milliseconds, 123);
}

TEST_F(LogCoreTest, CategoryKeepsFifteenCharacters) {
    QV_LOG(LL_Status, "ABCDEFGHIJKLMNOPQRST", "Test::Long", "x");
    EXPECT_STREQ(m_sink->Entries().at(0)->category, "ABCDEFGHIJKLMNO");

    char buffer[kLogCategorySize];
    std::memset(buffer, 'z', sizeof buffer);
    CopyLogCategory(buffer, "AB", 15);
    // The explicit length of 16 matters: without it the expected string would end at its first
    // zero and the tail would go unchecked.
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("AB\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    // A limit below the buffer size cuts sooner: 3 of 8 characters stay and the other 13 bytes are
    // zero.
    CopyLogCategory(buffer, "ABCDEFGH", 3);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("ABC\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
}

TEST_F(LogCoreTest, LongTextIsCutTo1023Characters) {
    const std::string text(2000, 'q');
    LogFromOneSite(text);
    const LogEntry& entry = *m_sink->Entries().at(0);
    EXPECT_EQ(std::string(entry.text), text.substr(0, 1023));
    // A size of 0 marks a text that was cut, so it cannot be used as the length of the text.
    EXPECT_EQ(entry.textSize, 0u);

    // The longest text that is not cut: 1023 characters and the terminator give a size of 1024.
    const std::string fits(1023, 'r');
    LogFromOneSite(fits);
    EXPECT_EQ(std::string(m_sink->Entries().at(1)->text), fits);
    EXPECT_EQ(m_sink->Entries().at(1)->textSize, 1024u);
}

// Filtered calls count in cells of each thread's own; the counts still add
// up exactly once the threads are done.
TEST_F(LogCoreTest, FilteredCallsOnManyThreadsAreCountedExactly) {
    m_sink->SetDefaultLevel(LL_Status);
    LogStatistics& statistics = GetLogStatistics();
    statistics.Reset();
    constexpr int kThreads = 8;
    constexpr int kCalls = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kCalls; ++i) QV_LOG(LL_Trace, "CORE", "Test::Filtered", "filtered %d", i);
        });
    }
    // The counts are exact only once the threads have ended: 8 * 100000 = 800000 filtered calls,
    // and the passing call below makes 800001 calls in all.
    for (std::thread& thread : threads) thread.join();
    QV_LOG(LL_Status, "CORE", "Test::Passed", "one that passes");
    EXPECT_EQ(statistics.filtered.load(), static_cast<uint32_t>(kThreads * kCalls));
    EXPECT_EQ(statistics.calls.load(), static_cast<uint32_t>(kThreads * kCalls + 1));
    EXPECT_EQ(statistics.dispatched.load(), 1u);
    EXPECT_EQ(m_sink->Texts(), std::vector<std::string>{"one that passes"});
}

// Half the threads end while the others still hold counts of their own; a
// reset in between starts every count from zero, and what the living threads
// add afterwards is all that is counted.
TEST_F(LogCoreTest, CountsStayExactWhenThreadsEndMidwayAndAfterAReset) {
    m_sink->SetDefaultLevel(LL_Status);
    LogStatistics& statistics = GetLogStatistics();
    statistics.Reset();
    constexpr int kThreads = 8;
    constexpr int kCalls = 20000;
    // Only the four odd threads count down; the even ones return first and are joined instead.
    std::latch firstRoundDone(kThreads / 2);
    std::latch resume(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const bool endsMidway = t % 2 == 0;
        threads.emplace_back([&, endsMidway] {
            for (int i = 0; i < kCalls; ++i) QV_LOG(LL_Trace, "CORE", "Test::Filtered", "filtered %d", i);
            if (endsMidway) return;
            firstRoundDone.count_down();
            resume.wait();
            for (int i = 0; i < kCalls; ++i) QV_LOG(LL_Trace, "CORE", "Test::Filtered", "filtered %d", i);
        });
    }
    for (int t = 0; t < kThreads; t += 2) threads[t].join();
    // Together with the joins this puts every first-round call before the reads: 8 * 20000 =
    // 160000, with the counts of the ended threads included.
    firstRoundDone.wait();
    EXPECT_EQ(statistics.filtered.load(), static_cast<uint32_t>(kThreads * kCalls));
    EXPECT_EQ(statistics.calls.load(), static_cast<uint32_t>(kThreads * kCalls));

    // The four living threads wait at `resume`, so no call can slip in between the reset and the
    // two checks for zero.
    statistics.Reset();
    EXPECT_EQ(statistics.filtered.load(), 0u);
    EXPECT_EQ(statistics.calls.load(), 0u);
    resume.count_down();
    for (int t = 1; t < kThreads; t += 2) threads[t].join();
    // Only the second round of the four odd threads is left: 4 * 20000 = 80000. A count kept from
    // before the reset would show here.
    EXPECT_EQ(statistics.filtered.load(), static_cast<uint32_t>(kThreads / 2 * kCalls));
    EXPECT_EQ(statistics.calls.load(), static_cast<uint32_t>(kThreads / 2 * kCalls));
    EXPECT_EQ(statistics.dispatched.load(), 0u);
}

TEST_F(LogCoreTest, NoSinkMeansCountedAndDropped) {
    logtest::ResetLog();
    // With the level wide open, only the missing sink can keep the entry from being dispatched.
    SetLogLevel(LL_All);
    EXPECT_EQ(LogWrite("CORE", LT_Application, LL_Status, 0, 0, 1, "f", "x.cpp", "text"), 1);
    // No Reset is called here, so the exact count relies on ResetLog having cleared the counters.
    EXPECT_EQ(GetLogStatistics().calls.load(), 1u);
    EXPECT_EQ(GetLogStatistics().dispatched.load(), 0u);
}

struct FoldCase {
    const char* name;
    int equal;  // equal entries from one site, then one different entry
    std::vector<std::pair<std::string, int>> written;  // text and repeat count, in order
    // Repeats held back by their own call. The repeat that fills a run of 300 is written at once
    // and not counted, so 301 equal calls give 299, and 303 give 299 + 2 = 301.
    uint32_t folded;
};

// GoogleTest finds this overload by argument lookup and prints the name instead of the raw bytes
// of the case.
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class LogFoldingTest : public LogCoreTest, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(LogFoldingTest, RepeatsAreCountedAndWrittenWithTheirCount) {
    const FoldCase& c = GetParam();
    GetLogStatistics().Reset();
    for (int i = 0; i < c.equal; ++i) LogFromOneSite("same");
    // Ends the run: repeats still held back are written first, then this entry.
    LogFromOneSite("different");

    std::vector<std::pair<std::string, int>> written;
    for (const auto& entry : m_sink->Entries()) written.emplace_back(entry->text, entry->repeatCount);
    // The repeat counts add up to the calls made: for 303 equal ones and the different one, 1 +
    // 300 + 2 + 1 = 304.
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(GetLogStatistics().folded.load(), c.folded);
}

// The cases sit around the limits: a single held repeat, a run that is exactly full with nothing
// left over, and a full run with two more. The names become part of the test names, so they must
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Runs, LogFoldingTest,
    ::testing::Values(FoldCase{"Three", 3, {{"same", 1}, {"same", 2}, {"different", 1}}, 2},
                      FoldCase{"Two", 2, {{"same", 1}, {"same", 1}, {"different", 1}}, 1},
                      FoldCase{"ThreeHundredOne", 301, {{"same", 1}, {"same", 300}, {"different", 1}}, 299},
                      FoldCase{"ThreeHundredThree",
                               303,
                               {{"same", 1}, {"same", 300}, {"same", 2}, {"different", 1}},
                               301}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogCoreTest, FoldingWindowRunsFromRepeatToRepeat) {
    qvtest::ScopedWallClock clock(1700000000000ULL);
    LogFromOneSite("tick");
    for (int i = 0; i < 5; ++i) {
        // Five steps make 4500 ms, so a window measured from the first entry would have split this
        // run.
        clock.Advance(900);  // each repeat within a second of the one before
        LogFromOneSite("tick");
    }
    clock.Advance(1000);  // a full window later: not a repeat
    LogFromOneSite("tick");
    std::vector<int> counts;
    for (const auto& entry : m_sink->Entries()) counts.push_back(entry->repeatCount);
    // The first tick is written at once, the five repeats are held back, and the tick after the
    // pause writes them as one entry of 5 before its own.
    EXPECT_EQ(counts, (std::vector<int>{1, 5, 1}));
}

TEST_F(LogCoreTest, FoldingCanBeTurnedOff) {
    SetLogRepeatFolding(0, 1000, 300);
    for (int i = 0; i < 3; ++i) LogFromOneSite("same");
    EXPECT_EQ(m_sink->Entries().size(), 3u);

    // Folding is on here, but with a longest run of 1 each repeat fills its run at once and is
    // written, so nothing is ever held back.
    SetLogRepeatFolding(1, 1000, 1);
    for (int i = 0; i < 3; ++i) LogFromOneSite("same");
    EXPECT_EQ(m_sink->Entries().size(), 6u);
    EXPECT_EQ(GetLogStatistics().folded.load(), 0u);
}

TEST_F(LogCoreTest, ContentEntriesNeverFold) {
    for (int i = 0; i < 3; ++i) {
        // File, line and text are the same each time, so it is the type LT_Content that keeps
        // these apart.
        LogWrite("CORE", LT_Content, LL_Status, 0, 0, 7, "f", "same.cpp", "content");
    }
    EXPECT_EQ(m_sink->Entries().size(), 3u);
}

TEST_F(LogCoreTest, ThreadsFoldOnlyTheirOwnRepeats) {
    LogFromOneSite("shared");
    std::thread other([] { LogFromOneSite("shared"); });
    // Joined before this thread logs again, which fixes the order of the entries.
    other.join();
    LogFromOneSite("shared");  // folded into this thread's first entry
    LogFromOneSite("end");
    std::vector<int> counts;
    for (const auto& entry : m_sink->Entries()) counts.push_back(entry->repeatCount);
    // The third "shared" is this thread's held repeat, written when "end" arrives. The other
    // thread's entry in between did not break the run.
    EXPECT_EQ(m_sink->Texts(), (std::vector<std::string>{"shared", "shared", "shared", "end"}));
    EXPECT_EQ(counts, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(GetLogStatistics().folded.load(), 1u);
}

TEST_F(LogCoreTest, EntriesCarryThreadAndApplicationNames) {
    setenv("NETPM_APPLICATION_NAME", "Gatehouse.exe", 1);
    // The variable is set before this thread starts and cleared after it is joined, because
    // changing the environment while another thread reads it is a data race.
    std::thread other([] { LogFromOneSite("from a thread"); });
    other.join();
    unsetenv("NETPM_APPLICATION_NAME");
    const LogEntry& entry = *m_sink->Entries().at(0);
    EXPECT_STREQ(entry.applicationName, "Gatehouse.exe");
    // A plain std::thread carries this name too, so "Main" does not prove that an entry came from
    // the main thread.
    EXPECT_STREQ(entry.threadName, "Main");
}

TEST(LogCoreNames, ApplicationNameIsProgramFileNameByDefault) {
    logtest::ResetLog();
    CountedRef<RecordingSink> sink(new RecordingSink);
    ASSERT_EQ(AddLogSink(sink.Get()), 0);
    unsetenv("NETPM_APPLICATION_NAME");
    std::thread other([] { QV_LOG(LL_Status, "CORE", "f", "x"); });
    other.join();
    // Holds only while the test program's file is called qv_log_tests; renaming the target means
    // changing this text.
    EXPECT_STREQ(sink->Entries().at(0)->applicationName, "qv_log_tests");
    logtest::ResetLog();
}

TEST(LogCoreNames, HashOfFormat) {
    // Empty and null formats give 0, not the starting value 5381.
    EXPECT_EQ(HashLogFormat(""), 0u);
    EXPECT_EQ(HashLogFormat(nullptr), 0u);
    EXPECT_EQ(HashLogFormat("a"), 177670u);           // 5381 * 33 + 97
    EXPECT_EQ(HashLogFormat("ab"), 5863208u);         // 177670 * 33 + 98
    // As a signed byte 0xE9 is -23, which gives 177573 - 23 = 177550; read as unsigned it would
    // give 177806.
    EXPECT_EQ(HashLogFormat("\xE9"), (5381u * 33u - 23u) & 0x7fffffffu);  // signed byte
    // Wraps at 32 bits and keeps 31.
    uint32_t h = 5381;
    for (char c : std::string("a fairly long format text %s %d")) h = h * 33 + static_cast<uint32_t>(c);
    EXPECT_EQ(HashLogFormat("a fairly long format text %s %d"), h & 0x7fffffffu);
}

TEST(LogCoreNames, LevelAndTypeNames) {
    EXPECT_STREQ(LogLevelName(LL_Error), "LL_Error");
    EXPECT_STREQ(LogLevelName(LL_None), "LL_None");
    // A value without a name gives null, so a caller must check before printing it.
    EXPECT_EQ(LogLevelName(30), nullptr);
    EXPECT_STREQ(LogTypeName(LT_Content), "LT_Content");
    EXPECT_EQ(LogTypeName(7), nullptr);

    // No name stands for -5, so a failed lookup that wrote to the output would be noticed.
    int32_t value = -5;
    EXPECT_EQ(LogLevelFromName("LL_DebugMed", &value), 0);
    EXPECT_EQ(value, 60);
    // Names are matched by case, and a failed lookup leaves the earlier 60 in place.
    EXPECT_EQ(LogLevelFromName("ll_debugmed", &value), 1);
    EXPECT_EQ(value, 60);
    EXPECT_EQ(LogTypeFromName("LT_All", &value), 0);
    EXPECT_EQ(value, 255);
    value = -5;
    EXPECT_EQ(LogTypeFromName("LT_Nothing", &value), 1);
    EXPECT_EQ(LogTypeFromName("", &value), 1);
    EXPECT_EQ(value, -5);
}

TEST(LogCoreTable, NinthSinkIsStartedAndStoppedAgain) {
    logtest::ResetLog();
    std::vector<CountedRef<RecordingSink>> sinks;
    for (int i = 0; i < 9; ++i) {
        sinks.emplace_back(new RecordingSink(("S" + std::to_string(i)).c_str(), 100 + i));
    }
    // The table has eight slots; the ninth sink below finds none free.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(AddLogSink(sinks[i].Get()), 0);
    EXPECT_EQ(AddLogSink(sinks[8].Get()), 1);
    // The sink is started even though there is no slot for it, so it has to be stopped again
    // before the call returns.
    EXPECT_EQ(sinks[8]->starts, 1);
    EXPECT_EQ(sinks[8]->stops, 1);
    EXPECT_EQ(GetLogSinkCount(), 8);
    // The threshold is the lowest level among the sinks in the table, here the 100 of S0, so that
    // no sink misses an entry it wants. Once S0 is removed it rises to the 101 of S1.
    EXPECT_EQ(GetLogLevel(), 100);

    // A sink that does not start is not added.
    CountedRef<RecordingSink> refusing(new RecordingSink("NO"));
    refusing->startResult = 1;
    // Frees a slot first, so that the refusal below can only come from the failed start and not
    // from a full table.
    EXPECT_EQ(RemoveLogSink("S3")->GetName(), "S3");
    EXPECT_EQ(AddLogSink(refusing.Get()), 1);
    EXPECT_EQ(GetLogSinkCount(), 7);

    // The walk sees the slots in order and skips the empty one.
    std::vector<std::string> names;
    // GetNextLogSink takes no argument: the place in the walk is kept by the core, and
    // GetFirstLogSink sets it back to the start.
    for (CountedRef<LogSink> s = GetFirstLogSink(); s; s = GetNextLogSink()) names.push_back(s->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"S0", "S1", "S2", "S4", "S5", "S6", "S7"}));

    EXPECT_EQ(sinks[3]->stops, 1);
    EXPECT_FALSE(RemoveLogSink("S3"));
    EXPECT_EQ(FindLogSink("S5").Get(), sinks[5].Get());
    EXPECT_FALSE(FindLogSink("nothing"));
    EXPECT_EQ(SetLogSinkLayout("S5", 2), 0);
    EXPECT_EQ(SetLogSinkLayout("nothing", 2), 1);

    RemoveLogSink("S0");
    EXPECT_EQ(GetLogLevel(), 101);
    EXPECT_EQ(RemoveAllLogSinks(), LL_None);
    EXPECT_EQ(GetLogSinkCount(), 0);
    // S0 and S3 were removed earlier, so a count of 1 also shows that the final removal did not
    // stop them twice.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sinks[i]->stops, 1) << i;
    EXPECT_FALSE(GetFirstLogSink());
    // The table's references are gone: only ours remain.
    EXPECT_EQ(sinks[1]->RefCount(), 1);
}

}  // namespace
