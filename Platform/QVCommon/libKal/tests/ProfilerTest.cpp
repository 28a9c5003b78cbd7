/*
 * Runs the profiler on a clock the tests set, so that each time in its section trees can be worked
 * out by hand. The fixture switches on kinds 0 and 1 and empties this thread's stack and root for
 * both; a test then opens and closes sections through Open and Close and reads the tree from Root,
 * or compares its XML text. The timer source and the switches outlast a test, so TearDown puts
 * them back.
 */
#include "Platform/QVCommon/libKal/Profiler.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Testing/Support/TempDir.h"

namespace {

// Shared by the whole fixture: Open and Close set it to the time they also pass in, so the
// profiler gets the same time from either.
uint64_t g_now = 0;
uint64_t FakeTimer() { return g_now; }

// Both kinds switched on, on a clock the test sets, with empty trees.
class ProfilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = Profiler::SetTimerSource(&FakeTimer);
        Profiler::SetEnabled(0, true);
        Profiler::SetEnabled(1, true);
        g_now = 1000;
        for (int kind : {0, 1}) {
            // The next lines use GetThreadData() without a null check, so setup stops here if this
            // thread has no section.
            ASSERT_NE(Profiler::GetCurrentSection(kind), nullptr);
            Profiler::GetThreadData()->stacks[kind].clear();
            Profiler::GetThreadData()->roots[kind].Reset(kind, true);
        }
    }
    void TearDown() override {
        Profiler::SetEnabled(0, false);
        Profiler::SetEnabled(1, false);
        Profiler::SetTimerSource(m_previous);
    }
    ProfilerSection& Root(int kind) { return Profiler::GetThreadData()->roots[kind]; }
    void Open(const char* name, uint64_t at, int kind = 0) {
        g_now = at;
        ASSERT_TRUE(Profiler::BeginSection(name, "Loop.cpp", "Loop::Pass", 7, at, kind));
    }
    void Close(uint64_t at, int kind = 0) {
        g_now = at;
        Profiler::EndSection(at, kind);
    }

    Profiler::TimerSource m_previous = nullptr;
};

TEST_F(ProfilerTest, ASectionOpenedThreeTimesKeepsHitsTotalAndExtremes) {
    static const char* const kName = "step";
    uint64_t at = 2000;
    // The sections run 2000 to 2010, 2100 to 2130 and 2200 to 2220: total 60, shortest 10, longest
    // 30, all in one child because the name is the same.
    for (uint64_t elapsed : {10u, 30u, 20u}) {
        Open(kName, at);
        Close(at + elapsed);
        at += 100;
    }
    ProfilerSection* step = Root(0).Child(kName);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->Hits(), 3);
    EXPECT_EQ(step->Total(), 60u);
    EXPECT_EQ(step->Minimum(), 10u);
    EXPECT_EQ(step->Maximum(), 30u);
    EXPECT_EQ(step->FullName(), "Loop::Pass::step");
    EXPECT_EQ(Root(0).Hits(), 1) << "the root starts timing with its first child";
}

TEST_F(ProfilerTest, ClosingWithNothingOpenClosesTheRoot) {
    Open("first", 100);
    Close(150);
    EXPECT_EQ(Profiler::GetCurrentSection(0), &Root(0));
    // The only opened section is closed already, so this close lands on the root: 400 less its
    // start at 100 is 300.
    Close(400);
    EXPECT_EQ(Root(0).Total(), 300u) << "from the root's start at 100";
    EXPECT_EQ(Profiler::GetCurrentSection(0), &Root(0));
    EXPECT_EQ(Root(0).ChildCount(), 1u);
}

TEST_F(ProfilerTest, SwitchedOffNothingIsMeasuredAndNoThreadDataIsMade) {
    Profiler::SetEnabled(0, false);
    EXPECT_FALSE(Profiler::BeginSection("off", "f", "g", 1, 0, 0));
    EXPECT_EQ(Root(0).ChildCount(), 0u);

    Profiler::SetEnabled(1, false);
    // Starts true, so the test fails if the thread never gets to the check that clears it.
    bool made = true;
    std::thread other([&] {
        QVThread* thread = QVThread::Current();
        thread->RunOnce(false, false);
        { ProfilerScope scope("scope", "f", "g", 1); }
        // Peek looks for the thread's data without making it, which asking for the data in the
        // usual way could do.
        made = Profiler::PerThreadData().Peek() != nullptr;
    });
    other.join();
    EXPECT_FALSE(made);
}

TEST_F(ProfilerTest, KindOneCallsTheEndOfFrameCallbackWhenItsStackEmpties) {
    int frames = 0;
    Profiler::GetThreadData()->endOfFrame = [](void* user) { ++*static_cast<int*>(user); };
    Profiler::GetThreadData()->endOfFrameUser = &frames;
    Open("frame", 10, 1);
    Open("draw", 20, 1);
    // "frame" is still open below "draw", so the stack isn't empty and the callback must wait for
    // the next close.
    Close(30, 1);
    EXPECT_EQ(frames, 0);
    Close(40, 1);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(Root(0).ChildCount(), 0u) << "the kinds keep separate trees";
    // The thread's data outlives this test, while the callback's counter is a local of it.
    Profiler::GetThreadData()->endOfFrame = nullptr;
}

TEST_F(ProfilerTest, TheXmlDumpWritesTheTreeWithOneTabPerLevel) {
    Open("outer", 100);
    Open("middle", 110);
    // "middle" is the open section here, so both values belong to it and are written inside its
    // element.
    Profiler::GetCurrentSection(0)->SetFloatValue("load", 0.5f);
    Profiler::GetCurrentSection(0)->SetStringValue("phase", "idle");
    Open("inner", 115);
    Close(125);
    Close(140);
    Close(200);
    qvtest::TempDir folder;
    // The root has run since "outer" opened at 100, so a dump at 260 shows 160 for it although it
    // was never closed.
    g_now = 260;
    Profiler::DumpToFile(folder.File("profile.xml").c_str(), 0);

    const std::string expected =
        "<Section name=\"root\" file=\"\" function=\"\" line=\"0\" time=\"160\" hits=\"1\" overhead=\"0\" "
        "min=\"160\" max=\"160\" >\n"
        "\t<Section name=\"outer\" file=\"Loop.cpp\" function=\"Loop::Pass\" line=\"7\" time=\"100\" hits=\"1\" "
        "overhead=\"0\" min=\"100\" max=\"100\" >\n"
        "\t\t<Section name=\"middle\" file=\"Loop.cpp\" function=\"Loop::Pass\" line=\"7\" time=\"30\" hits=\"1\" "
        "overhead=\"0\" min=\"30\" max=\"30\" >\n"
        "\t\t\t<Value name=\"load\" type=\"float\">0.500000</Value>\n"
        "\t\t\t<Value name=\"phase\" type=\"string\">idle</Value>\n"
        "\t\t\t<Section name=\"inner\" file=\"Loop.cpp\" function=\"Loop::Pass\" line=\"7\" time=\"10\" hits=\"1\" "
        "overhead=\"0\" min=\"10\" max=\"10\" >\n"
        "\t\t\t</Section>\n"
        "\t\t</Section>\n"
        "\t</Section>\n"
        "</Section>\n";
    EXPECT_EQ(folder.Read("profile.xml"), expected);
    EXPECT_EQ(Root(0).Hits(), 2) << "a dump counts as a hit of the dumped section";
}

TEST_F(ProfilerTest, CycleCountsAreWrittenWholeAsSixtyFourBitNumbers) {
    Open("long", 0);
    // 2^40 is 1099511627776; cut to 32 bits it would be 0.
    Close(uint64_t{1} << 40);
    std::string text;
    Root(0).WriteXml(text, 0);
    EXPECT_NE(text.find("time=\"1099511627776\""), std::string::npos) << text;
}

TEST_F(ProfilerTest, TheLoopMarksEachStepOfAPass) {
    // A real pass of this thread's loop fills the tree. The clock stands still meanwhile, so only
    // the section names are checked, not their times or nesting.
    ASSERT_EQ(QVThread::Current()->RunOnce(false, false), 0);
    std::string text;
    Root(0).WriteXml(text, 0);
    for (const char* step : {"QVThread::RunOnceInternal", "BlockUntilEvent", "WaitForInput", "TickTimers",
                             "ProcessEvents", "HitWatchdog", "WaitForMultipleObjects", "While_True"}) {
        EXPECT_NE(text.find(std::string("name=\"") + step + "\""), std::string::npos) << step;
    }
}

}  // namespace
