/*
 * Tests assertions and the debug output channel with a recording function in place of a user.
 * AssertFailed and DebugOutput::Report reach Record, which notes each question and returns the
 * answer the test has chosen in g_answer. The questions, the answer and the installed functions
 * are process-wide, so tests set them up before use and restore the defaults afterwards.
 * Remembered places are not cleared between tests, which is why each test uses line numbers of its
 * own.
 */
#include "Core/Common/Debug/AskUser.h"
#include "Core/Common/Debug/Assert.h"
#include "Core/Common/Debug/DebugOutput.h"
#include "Core/Common/Debug/Debugger.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Question {
    std::string text;
    std::string caption;
    AskButtons buttons;
};

std::vector<Question> g_questions;
AskAnswer g_answer = AskAnswer::kIgnore;
bool g_nestedWhileAsking = false;
bool g_busyWhileAsking = false;

AskAnswer Record(const char* text, const char* caption, AskButtons buttons) {
    g_questions.push_back(Question{text, caption, buttons});
    // Sampled during the question because the busy state has ended again by the time AssertFailed
    // returns to the test.
    g_busyWhileAsking = IsInAssert();
    if (g_nestedWhileAsking) {
        AssertFailed("nested", __FILE__, __LINE__);  // turned away: neither asked nor remembered
    }
    return g_answer;
}

// Starts each test with kIgnore, the answer after which AssertFailed returns to its caller. Abort
// and Retry would end the test process.
class AssertTest : public testing::Test {
protected:
    void SetUp() override {
        g_questions.clear();
        g_answer = AskAnswer::kIgnore;
        g_nestedWhileAsking = false;
        SetAskUserFunction(&Record);
    }
    void TearDown() override { SetAskUserFunction(nullptr); }
};

// Each place passes its own file text, as __FILE__ does at every site.
const char kFileA[] = "a.cpp";
// Equal characters in a separate array, hence another address. This lets a test show that places
// are told apart by the file pointer and not by its contents.
const char kFileB[] = "a.cpp";

TEST_F(AssertTest, AsksAbortRetryIgnoreWithThePlace) {
    AssertFailed("x > 0", kFileA, 10);
    ASSERT_EQ(g_questions.size(), 1u);
    EXPECT_EQ(g_questions[0].text, "x > 0, File: a.cpp, Line: 10");
    EXPECT_EQ(g_questions[0].caption, "Error");
    EXPECT_EQ(g_questions[0].buttons, AskButtons::kAbortRetryIgnore);
    EXPECT_TRUE(g_busyWhileAsking);
    EXPECT_FALSE(IsInAssert());
    EXPECT_EQ(GetAssertChannel().GetName(), "ERROR");
    EXPECT_EQ(GetAssertChannel().GetFlags(), 0u);
}

TEST_F(AssertTest, AnIgnoredPlaceNeverAsksAgain) {
    AssertFailed("x", kFileA, 20);
    AssertFailed("x", kFileA, 20);
    EXPECT_EQ(g_questions.size(), 1u);
    // Another line, or another file text with the same contents, still asks.
    AssertFailed("x", kFileA, 21);
    AssertFailed("x", kFileB, 20);
    EXPECT_EQ(g_questions.size(), 3u);
}

TEST_F(AssertTest, AnAssertionDuringAnotherIsTurnedAway) {
    g_nestedWhileAsking = true;
    AssertFailed("outer", kFileA, 30);
    // Record stores the outer question before it raises the nested one, so a size of 1 proves the
    // nested call did not come back into Record. Had it been asked, Record would have called
    // itself again.
    EXPECT_EQ(g_questions.size(), 1u);
    g_nestedWhileAsking = false;
    // The nested place was not remembered: it asks now.
    AssertFailed("nested", __FILE__, 28);
    EXPECT_EQ(g_questions.size(), 2u);
}

TEST_F(AssertTest, TheMacroAsksOnlyWhenTheExpressionFails) {
    const int value = 3;
    QV_ASSERT(value == 3);
    EXPECT_TRUE(g_questions.empty());
    QV_ASSERT(value == 4);
    ASSERT_EQ(g_questions.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // text depends on the path and line at which the macro stands.
    EXPECT_EQ(g_questions[0].text.rfind("value == 4, File: ", 0), 0u) << g_questions[0].text;
    EXPECT_NE(g_questions[0].text.find("AssertTest.cpp, Line: "), std::string::npos);
}

using AssertDeathTest = AssertTest;

TEST_F(AssertDeathTest, AbortAndRetryWithoutADebuggerExitWith7) {
    for (AskAnswer answer : {AskAnswer::kAbort, AskAnswer::kRetry}) {
        g_answer = answer;
        EXPECT_EXIT(AssertFailed("x", kFileA, 40), testing::ExitedWithCode(7), "");
    }
    // Without a display the default answer is Abort.
    SetAskUserFunction(nullptr);
    // The default function writes the question to standard error before it answers, so the
    // expected pattern can be matched against the child's output.
    EXPECT_EXIT(AssertFailed("x", kFileA, 41), testing::ExitedWithCode(7), "Error: x, File: a.cpp, Line: 41");
}

// ---------------------------------------------------------------------------

std::string g_assertDebuggerText;

void RecordDebugger(const char* text) {
    g_assertDebuggerText += text;
}

// Goes through one channel in three states: all four outputs, the debugger alone, and no flags.
// Capturing has to begin before Report, or the text would escape to the real streams.
TEST(DebugOutputTest, FlagsChooseTheOutputs) {
    g_assertDebuggerText.clear();
    SetDebuggerOutputFunction(&RecordDebugger);
    g_questions.clear();
    g_answer = AskAnswer::kOk;
    SetAskUserFunction(&Record);

    DebugOutput channel(DebugOutput::kDebugger | DebugOutput::kMessageBox | DebugOutput::kStandardError |
                            DebugOutput::kStandardOutput,
                        "CHAN");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = channel.Report("hello");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_assertDebuggerText, "CHAN : hello\n");
    ASSERT_EQ(g_questions.size(), 1u);
    EXPECT_EQ(g_questions[0].text, "hello");
    EXPECT_EQ(g_questions[0].caption, "CHAN");
    EXPECT_EQ(g_questions[0].buttons, AskButtons::kOk);
    EXPECT_EQ(err, "CHAN : hello\n");
    EXPECT_EQ(out, "CHAN : hello\n");
    // "CHAN : hello" and its newline make 13 characters, so Report returns 13 here. With only the
    // debugger flag, or with no flags, the checks below expect 0.
    EXPECT_EQ(result, static_cast<int>(out.size()));  // the last output made

    channel.Set(DebugOutput::kDebugger, "OTHER");
    g_assertDebuggerText.clear();
    EXPECT_EQ(channel.Report("x"), 0);
    EXPECT_EQ(g_assertDebuggerText, "OTHER : x\n");

    channel.Clear();
    EXPECT_EQ(channel.GetFlags(), 0u);
    EXPECT_EQ(channel.GetName(), "");
    g_assertDebuggerText.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(channel.Report("only the log"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_assertDebuggerText, "");

    SetDebuggerOutputFunction(nullptr);
    SetAskUserFunction(nullptr);
}

}  // namespace

namespace {

// The sink's own level decides what arrives: at LL_Status the channel's LL_DebugMed entry is
// dropped, and after the level is changed the same kind of call is recorded. The log is reset at
// both ends so that the sink does not stay installed for other tests.
TEST(DebugOutputLogTest, AChannelWithoutFlagsOnlyLogsAtDebugMedOrBelow) {
    logtest::ResetLog();
    CountedRef<logtest::RecordingSink> sink(new logtest::RecordingSink("RECORD", LL_Status));
    ASSERT_EQ(AddLogSink(sink.Get()), 0);
    DebugOutput channel(0, "CHAN");

    channel.Report("filtered");  // the threshold is LL_Status
    EXPECT_TRUE(sink->Texts().empty());

    sink->SetLevel(LL_DebugMed);
    channel.Report("logged");
    const auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0]->text, "CHAN: logged");
    EXPECT_STREQ(entries[0]->category, "CORE_SEER");
    EXPECT_EQ(entries[0]->level, LL_DebugMed);
    EXPECT_STREQ(entries[0]->function, "DebugOutput::Report");

    // The assertion channel logs its report the same way.
    SetAskUserFunction(&Record);
    // This test has no fixture, and an earlier one may have left kOk here, so the answer must be
    // set before the assertion.
    g_answer = AskAnswer::kIgnore;
    AssertFailed("y", kFileA, 50);
    SetAskUserFunction(nullptr);
    // The log joins name and text with ": ", unlike the " : " of the debugger and stream outputs.
    EXPECT_EQ(sink->Texts().back(), "ERROR: y, File: a.cpp, Line: 50");
    logtest::ResetLog();
}

}  // namespace
