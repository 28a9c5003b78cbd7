// Why a road stopped, read from this run's part of the records and from the
// log of the bank whose launcher ran last.

#include "Testing/SampleRealm/FailureReport.h"

#include "Testing/SampleRealm/SampleRealm.h"
#include "Testing/Support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace samplerealm {
namespace {

std::string LogLine(const std::string& text) { return "12/16/26 09:00:00 [STAT] PATCH_CLIENT File.cpp 0001 " + text + "\n"; }

const std::string kSignalLine = LogLine("Signal 15 asks the launcher to quit");
const std::string kErrorPage =
    LogLine("CPatchInterface::OnDisplayErrorMessage() m_currentState='Error110'.") +
    LogLine("CPatchInterface::OnDisplayErrorMessage() GotoPage(http://127.0.0.1:4000/error/110?message=110,)");

class FailureReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* bank : {"BankA", "BankB"}) {
            std::filesystem::create_directories(m_folder.File(std::string("game/PatchClient/") + bank));
        }
        std::filesystem::create_directories(m_folder.File("records"));
        m_run.game = m_folder.File("game");
        m_run.records = m_folder.File("records");
        m_run.start = std::time(nullptr);
    }
    std::string Log(const std::string& bank) const { return "game/PatchClient/" + bank + "/Gatehouse.Log.txt"; }
    // Sets a file's time `seconds` after the run's start.
    void Touch(const std::string& file, long seconds) {
        const timespec times[2] = {{m_run.start + seconds, 0}, {m_run.start + seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, m_folder.File(file).c_str(), times, 0), 0);
    }

    qvtest::TempDir m_folder;
    RunFiles m_run;
};

// A window run after a text run on one install: the record holds the text
// run's pages (the last at "patchComplete", state "Authen"); the window run
// writes none and stopped at error 110, which its log names.
TEST_F(FailureReportTest, AnEarlierRunsRecordLinesAreNotThisRunsStop) {
    m_folder.Write("records/BankB.record",
                   "IFnShowProgressControls\n"
                   "IFnGotoPage|http://127.0.0.1:1/news/New/patchComplete?message=patchComplete,19,CurrentState,"
                   "Authen,FileProgress,0,|0\n"
                   "IFnReadyToPlay\n");
    m_run.recordFrom = {{"BankA", 0}, {"BankB", 3}};
    m_folder.Write(Log("BankB"), LogLine("User login failed") + kErrorPage);
    m_run.lastBank = "BankB";
    const std::string report = FailureReport(m_run);
    EXPECT_EQ(report.find("Authen"), std::string::npos) << report;
    EXPECT_EQ(report.find("patchComplete"), std::string::npos) << report;
    EXPECT_NE(report.find("The launcher in BankB stopped with error 110\n  which means: " + ErrorMeaning("110")),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("User login failed"), std::string::npos) << report;
}

// This run's record lines still tell where the stand-in's launcher stopped.
TEST_F(FailureReportTest, ThisRunsRecordLinesNameTheStateAndTheError) {
    m_folder.Write("records/BankA.record",
                   "IFnGotoPage|http://127.0.0.1:1/news/New?message=New,CurrentState,Unauthen,|0\n"
                   "IFnGotoPage|http://127.0.0.1:1/error/146?message=146,19,CurrentState,Error146,|1\n");
    m_run.recordFrom = {{"BankA", 1}, {"BankB", 0}};
    m_folder.Write(Log("BankA"), LogLine("Connecting to Login Server") + LogLine("[ERRO] no connection"));
    m_run.lastBank = "BankA";
    const std::string report = FailureReport(m_run);
    EXPECT_NE(report.find("The launcher in BankA stopped in state Error146 with error 146\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("  page http://127.0.0.1:1/error/146\n"), std::string::npos) << report;
}

// A road without a restart, ended by SIGTERM: BankA's launcher ran, and its
// lead copy put a copy of its log into BankB, written in this run too. The
// log shown is BankA's, whose last line says why the launcher ended, both
// when the realm saw which launcher ran last and, when it saw none, by the
// logs' times (the copy keeps the time of the log it copied).
TEST_F(FailureReportTest, TheLogShownIsTheLastLaunchersNotTheOtherBanksCopy) {
    const std::string before = LogLine("Lead copy the patch client files.") + LogLine("Start Patcher (PkgName: Many)");
    // The launcher logs on while its patch stops.
    std::string after;
    for (int i = 0; i < 20; ++i) after += LogLine("Done downloading  Data/Many/f" + std::to_string(i) + ".dat");
    m_folder.Write(Log("BankB"), before);
    m_folder.Write(Log("BankA"), before + kSignalLine + after);
    Touch(Log("BankA"), 2);
    Touch(Log("BankB"), 1);
    for (const char* lastBank : {"BankA", ""}) {
        SCOPED_TRACE(lastBank);
        m_run.lastBank = lastBank;
        const std::string report = FailureReport(m_run);
        EXPECT_NE(report.find("From " + m_folder.File(Log("BankA")) + ":\n"), std::string::npos) << report;
        EXPECT_NE(report.find("Signal 15 asks the launcher to quit"), std::string::npos) << report;
    }
}

// The realm's page never signed in (nobody pressed Login): the report says
// the launcher waited for a sign-in and on which page, not only that the
// road stopped.
TEST_F(FailureReportTest, ALauncherThatNeverGotASignInSaysSo) {
    m_folder.Write(Log("BankB"), LogLine("CPatchInterface::GenerateDiagnosticData() NeverRunGame 1, NeverLoggedIn 0") +
                                     LogLine("Visiting URL: http://127.0.0.1:4000") +
                                     LogLine("Web page http://127.0.0.1:4000/ document has completed loading"));
    m_run.lastBank = "BankB";
    const std::string report = FailureReport(m_run);
    EXPECT_NE(report.find("The launcher in BankB waited for a sign-in that never came; its first page was "
                          "http://127.0.0.1:4000\n"),
              std::string::npos)
        << report;
}

}  // namespace
}  // namespace samplerealm
