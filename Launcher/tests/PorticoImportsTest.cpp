#include "Launcher/PorticoImports.h"

#include "Core/Common/Debug/AskUser.h"
#include "Launcher/tests/LogCapture.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Global because the question hook is a plain function with no argument for a test's own data;
// SetUp empties it.
std::vector<std::string> g_asked;

double MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Keeps each question as "caption|text|buttons" and answers at once, so no test waits for a user.
AskAnswer RecordQuestion(const char* text, const char* caption, AskButtons buttons) {
    g_asked.push_back(std::string(caption) + "|" + text + "|" + std::to_string(static_cast<int>(buttons)));
    return AskAnswer::kOk;
}

class PorticoImportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_asked.clear();
        m_previousAsk = SetAskUserFunction(&RecordQuestion);
        setenv("QV_PORTICO_RECORD", m_dir.File("record.txt").c_str(), 1);
        SetLogLevel(LL_All);
    }
    void TearDown() override {
        SetAskUserFunction(m_previousAsk);
        // Without this a later test in the same process would start with this one's library, and
        // the test of the default name would fail.
        PorticoImport::SetLibraryName("libPortico.so");
        unsetenv("QV_PORTICO_RECORD");
    }

    qvtest::TempDir m_dir;
    launchertest::LogCapture m_log;
    AskUserFunction m_previousAsk = nullptr;
};

TEST_F(PorticoImportsTest, TheLibraryIsLibPorticoByDefault) {
    EXPECT_EQ(PorticoImport::GetLibraryName(), "libPortico.so");
}

// One missing library, two outcomes: a guarded call logs the error and shows the same text in a
// box, while an unguarded one logs "skipped" and carries on, IFnGotoPage answering false. So four
// calls leave four error lines but only two questions.
TEST_F(PorticoImportsTest, MissingLibraryShowsTheErrorBoxInGuardedCallsOnly) {
    const std::string library = m_dir.File("libPortico.so");  // no such file
    PorticoImport::SetLibraryName(library);
    SetLogLevel(LL_All);
    EXPECT_EQ(PorticoImport::IFnInitialize("Gatehouse", "en-US"), PorticoImport::GuardedResult::kLibraryMissing);
    EXPECT_EQ(PorticoImport::IFnAlreadyRunning(), PorticoImport::GuardedResult::kLibraryMissing);
    // Unguarded calls only log.
    EXPECT_FALSE(PorticoImport::IFnGotoPage("https://example.com/", true));
    PorticoImport::IFnTick();
    const int ok = static_cast<int>(AskButtons::kOk);
    EXPECT_EQ(g_asked, (std::vector<std::string>{
                           "ERROR|Initialize: Dll " + library + " was not found|" + std::to_string(ok),
                           "ERROR|Already Running: Dll " + library + " was not found|" + std::to_string(ok),
                       }));
    EXPECT_EQ(m_log.AtOrAbove(LL_Error), (std::vector<std::string>{
                                             "140|Initialize: Dll " + library + " was not found",
                                             "140|Already Running: Dll " + library + " was not found",
                                             "140|IFnGotoPage skipped: Dll " + library + " was not found",
                                             "140|IFnTick skipped: Dll " + library + " was not found",
                                         }));
}

// Here the library loads and the lookup of the name fails, which must be told apart from a missing
// library: the result is kFunctionMissing and the text names both function and library.
TEST_F(PorticoImportsTest, MissingFunctionNamesFunctionAndLibrary) {
    // A library that exists but exports none of the functions.
    PorticoImport::SetLibraryName("libm.so.6");
    EXPECT_EQ(PorticoImport::IFnInitialize("Gatehouse", "en-US"), PorticoImport::GuardedResult::kFunctionMissing);
    PorticoImport::IFnReloadUILocale();
    EXPECT_EQ(g_asked, std::vector<std::string>{"ERROR|Initialize: Function IFnInitialize was not found in libm.so.6|" +
                                                std::to_string(static_cast<int>(AskButtons::kOk))});
    EXPECT_EQ(m_log.AtOrAbove(LL_Error),
              (std::vector<std::string>{
                  "140|Initialize: Function IFnInitialize was not found in libm.so.6",
                  "140|IFnReloadUILocale skipped: Function IFnReloadUILocale was not found in libm.so.6",
              }));
}

// A record line is the function's name and its arguments joined by "|", with a bool as 1 or 0:
// ("Base.wad", 40, true) becomes "IFnReportFileProgress|Base.wad|40|1". Distinct arguments such as
// a, b, c, d would show any two that were swapped.
TEST_F(PorticoImportsTest, CallsReachTheLibraryWithTheirArguments) {
    PorticoImport::SetLibraryName(QV_PORTICO_STANDIN);
    EXPECT_EQ(PorticoImport::IFnAlreadyRunning(), PorticoImport::GuardedResult::kCalled);
    EXPECT_EQ(PorticoImport::IFnInitialize("Gatehouse", "de"), PorticoImport::GuardedResult::kCalled);
    EXPECT_TRUE(PorticoImport::IFnGotoPage("https://example.com/a", false));
    PorticoImport::IFnReportFileProgress("Base.wad", 40, true);
    PorticoImport::IFnReportTotalProgress(75);
    PorticoImport::IFnLaunchingGameClient(true);
    PorticoImport::IFnReloadBrowserLocale("a", "b", "c", "d");
    PorticoImport::IFnHideWindow();
    PorticoImport::IFnReadyToPlay();
    PorticoImport::IFnConnectToLogin();
    PorticoImport::IFnPatchingPatchClient();
    PorticoImport::IFnLaunchingNewPatchClient();
    PorticoImport::IFnHomeButtonFocus();
    PorticoImport::IFnShowLoginControls();
    PorticoImport::IFnShowProgressControls();
    EXPECT_TRUE(g_asked.empty());
    EXPECT_EQ(qvtest::Lines(m_dir.Read("record.txt")), (std::vector<std::string>{
                                                           "IFnAlreadyRunning",
                                                           "IFnInitialize|Gatehouse|de",
                                                           "IFnGotoPage|https://example.com/a|0",
                                                           "IFnReportFileProgress|Base.wad|40|1",
                                                           "IFnReportTotalProgress|75",
                                                           "IFnLaunchingGameClient|1",
                                                           "IFnReloadBrowserLocale|a|b|c|d",
                                                           "IFnHideWindow",
                                                           "IFnReadyToPlay",
                                                           "IFnConnectToLogin",
                                                           "IFnPatchingPatchClient",
                                                           "IFnLaunchingNewPatchClient",
                                                           "IFnHomeButtonFocus",
                                                           "IFnShowLoginControls",
                                                           "IFnShowProgressControls",
                                                       }));
    // Credentials come back as UTF-16 units; the password is never recorded.
    const std::string script = m_dir.Write("script.txt", "user Player One\npassword s3cret\n");
    // Set for this one call and removed straight after, since TearDown does not clear it. The name
    // runs to the end of its line, so "Player One" keeps its space.
    setenv("QV_PORTICO_SCRIPT", script.c_str(), 1);
    std::wstring user;
    std::wstring password;
    PorticoImport::IFnGetUserNameAndPassword(user, password);
    unsetenv("QV_PORTICO_SCRIPT");
    EXPECT_EQ(user, L"Player One");
    EXPECT_EQ(password, L"s3cret");
    EXPECT_EQ(m_dir.Read("record.txt").find("s3cret"), std::string::npos);
}

// With "clock" in the script every line, the first included, ends with the
// monotonic time of its call, which a benchmark subtracts; without it the
// lines are plain again.
TEST_F(PorticoImportsTest, ClockedRecordLinesEndWithTheTimeOfTheirCall) {
    PorticoImport::SetLibraryName(QV_PORTICO_STANDIN);
    setenv("QV_PORTICO_SCRIPT", m_dir.Write("script.txt", "clock\n").c_str(), 1);
    // The two readings enclose the three clocked calls, so each stamp has to lie between them.
    const double before = MonotonicSeconds();
    EXPECT_EQ(PorticoImport::IFnInitialize("Gatehouse", "de"), PorticoImport::GuardedResult::kCalled);
    PorticoImport::IFnTick();
    PorticoImport::IFnLaunchingGameClient(false);
    const double after = MonotonicSeconds();
    // The variable still points at the script, now empty; the fourth record line shows that the
    // change is noticed without loading the library again.
    m_dir.Write("script.txt", "");
    PorticoImport::IFnInitialize("Gatehouse", "de");
    unsetenv("QV_PORTICO_SCRIPT");

    const std::vector<std::string> lines = qvtest::Lines(m_dir.Read("record.txt"));
    // Has to stop the test on failure, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::string> calls = {"IFnInitialize|Gatehouse|de", "IFnTick", "IFnLaunchingGameClient|0"};
    double previous = before - 1e-6;  // the record keeps whole microseconds
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // rfind from position 0 can match only at the start, so this is a prefix test.
        ASSERT_EQ(lines[i].rfind(calls[i] + "|@", 0), 0u);
        // The 2 skips "|@". For "IFnTick|@12.345678" the stamp starts at 7 + 2 = 9 and is
        // "12.345678"; its length 9 less the point's position 2 gives the 7 checked next, the
        // point and six digits.
        const std::string stamp = lines[i].substr(calls[i].size() + 2);
        ASSERT_EQ(stamp.size() - stamp.find('.'), 7u);  // seconds and six decimals
        const double at = std::stod(stamp);
        // Equal stamps are allowed, as two calls can fall within the same microsecond.
        EXPECT_GE(at, previous);
        EXPECT_LE(at, after);
        previous = at;
    }
    EXPECT_EQ(lines[3], "IFnInitialize|Gatehouse|de");
}

}  // namespace
