#pragma once
// A launcher object in a temporary install, bound to the scripted Portico
// stand-in: the install's folders, its configuration file, the stand-in's
// record, and a launcher whose patch-client operations only record their
// calls.

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Launcher/PatchClientUI.h"
#include "Launcher/PatchInterface.h"
#include "Launcher/PorticoImports.h"
#include "Launcher/tests/LogCapture.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"

namespace launchertest {

// What a test puts where a start-up file belongs.
enum class Entry { kFolder, kFifo, kFile };

// Puts a folder, a FIFO or a file of `contents` at `path` (nothing there
// before); false when it could not.
inline bool PlaceEntry(Entry entry, const std::string& path, const std::string& contents = {}) {
    switch (entry) {
        case Entry::kFolder: return QV_OS::MakeDirectory(path.c_str()) == 0;
        case Entry::kFifo: return mkfifo(path.c_str(), 0644) == 0;
        // A file needs an open, write and close, done below the switch.
        case Entry::kFile: break;
    }
    const QV_OS::FileHandle file = QV_OS::OpenFile(path.c_str(), QV_OS::kFileWrite, 1);
    if (file == QV_OS::kInvalidFileHandle) return false;
    const bool written = QV_OS::WriteFile(file, contents.data(), static_cast<uint32_t>(contents.size())) ==
                         contents.size();
    // The close comes first in the expression so that the handle is released even after a short
    // write. Unlike the folder and delete calls, CloseFile reports success as non-zero.
    return QV_OS::CloseFile(file) != 0 && written;
}

// Removes what PlaceEntry put there.
inline bool RemoveEntry(Entry entry, const std::string& path) {
    return (entry == Entry::kFolder ? QV_OS::RemoveDirectory(path.c_str()) : QV_OS::DeleteFile(path.c_str())) == 0;
}

// The configuration file of the tests' install.
inline std::string ConfigXml(const std::string& homeUrl = "https://example.com/") {
    // homeUrl goes into the attribute as written, so a value with & or a double quote must arrive
    // already escaped.
    return "<root>\n"
           "  <PatchServerHostname host=\"patch.example.com\" />\n"
           "  <PatchServerPort port=\"9001\" />\n"
           "  <LoginHostname host=\"login.example.com\" />\n"
           "  <LoginPort port=\"9002\" />\n"
           "  <GameClientExecutable file=\"Bin/Tamberlyn.exe\" />\n"
           "  <NewsURL path=\"https://example.com/news\" />\n"
           "  <EulaURL path=\"https://example.com/eula\" />\n"
           "  <HomeURL path=\"" + homeUrl + "\" />\n"
           "  <RegistrationURL path=\"https://example.com/register\" />\n"
           "  <MyAccountURL path=\"https://example.com/account\" />\n"
           "  <FallBackURL path=\"https://example.com/fallback\" />\n"
           "  <AppStartRegistryKey key=\"AppStart\" />\n"
           "  <GameSpecificRegistry registry=\"Tamberlyn\" />\n"
           "</root>\n";
}

// Records the calls that reach the patch client and the other launcher parts.
class RecordingLauncher : public CPatchInterface {
public:
    // While the base constructor runs, virtual calls do not reach the overrides below, so calls
    // holds only what happens after construction.
    RecordingLauncher(const std::string& programPath, const LaunchOptions& options)
        : CPatchInterface(programPath, options) {}

    void InitializePatchClient(const std::string& appStartValueName, const LaunchOptions& options) override {
        // A flag is written as a digit: "AppStart" with restarted true gives
        // "InitializePatchClient(AppStart,1)".
        calls.push_back("InitializePatchClient(" + appStartValueName + "," + std::to_string(options.restarted) + ")");
    }
    bool Start(const std::string& userName, const std::string& password) override {
        calls.push_back("Start(" + userName + "," + password + ")");
        return startResult;
    }
    bool Stop() override {
        calls.push_back("Stop");
        // Unlike Start, this goes on to real code. The qualified name bypasses virtual dispatch,
        // so the call cannot come back here and be recorded twice.
        return PatchClientBC::Stop();
    }
    void ChangeLocale(const std::string& code) override {
        calls.push_back("ChangeLocale(" + code + ")");
        // The call is recorded before the hook runs, so calls made by the hook appear after it.
        // Calling an empty std::function would throw, hence the test.
        if (onChangeLocale) onChangeLocale(code);
    }
    // A fixed path with a trailing slash, unrelated to the fixture's BankFolder(), and not
    // recorded.
    std::string GetRunningBankFolder() const override { return "/game/PatchClient/BankA/"; }
    void OnDisplayErrorMessage(uint32_t code, uint32_t, const std::string&) override {
        calls.push_back("OnDisplayErrorMessage(" + std::to_string(code) + ")");
    }
    void ProbeLoginServer() override { calls.push_back("ProbeLoginServer"); }
    void RunDiagnostics() override { calls.push_back("RunDiagnostics"); }
    void ShowFirstPage(bool reload) override { calls.push_back("ShowFirstPage(" + std::to_string(reload) + ")"); }
    void Play() override { calls.push_back("Play"); }
    void SendUserClosedReport() override { calls.push_back("SendUserClosedReport"); }

    void SetState(PatchClientState state) { m_state = state; }
    void SetNeverRunGame(bool never) { m_neverRunGame = never; }

    std::vector<std::string> calls;
    bool startResult = true;
    std::function<void(const std::string&)> onChangeLocale;
};

class LauncherFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QV_OS::MakeDirectories(BankFolder().c_str(), 0), 0);
        m_game.Write("PatchClient/BankA/PatchConfig.xml", ConfigXml());
        m_game.Write("Lang.txt", "de");
        setenv("QV_PORTICO_RECORD", m_game.File("record.txt").c_str(), 1);
        setenv("QV_PORTICO_SCRIPT", m_game.File("script.txt").c_str(), 1);
        PorticoImport::SetLibraryName(QV_PORTICO_STANDIN);
        // Must precede the chdir, since TearDown returns to this folder.
        ASSERT_NE(getcwd(m_previousFolder, sizeof(m_previousFolder)), nullptr);
        ASSERT_EQ(chdir(BankFolder().c_str()), 0);
        m_app.SetProgramPath(BankFolder() + "/Gatehouse");
        // m_app was constructed before SetUp wrote the configuration, so it is loaded here, once
        // the program path is set.
        m_app.ReloadConfiguration();
        LaunchOptions options;
        options.restarted = true;
        m_launcher = std::make_unique<RecordingLauncher>(BankFolder() + "/Gatehouse", options);
    }
    void TearDown() override {
        m_launcher.reset();
        PorticoImport::SetLibraryName("libPortico.so");
        unsetenv("QV_PORTICO_RECORD");
        unsetenv("QV_PORTICO_SCRIPT");
        EXPECT_EQ(chdir(m_previousFolder), 0);
    }

    std::string BankFolder() const { return m_game.File("PatchClient/BankA"); }
    // The stand-in's record lines, then forgets them.
    std::vector<std::string> TakeRecord() {
        std::vector<std::string> lines = qvtest::Lines(m_game.Read("record.txt"));
        // Removing the file makes the next call return only lines recorded since this one.
        unlink(m_game.File("record.txt").c_str());
        return lines;
    }
    uint8_t Execute(const char* text, uint8_t before = 0xAB) {
        ExeParams params;
        params.command = text;
        // A command that leaves the result alone returns before, so 0xAB tells "not written" from
        // an answer of 0 or 1.
        params.result = before;
        m_launcher->Execute(params);
        return params.result;
    }

    // Declared first and so destroyed last: the folder object outlives the app and the launcher
    // that use its paths.
    qvtest::TempDir m_game;
    LogCapture m_log;
    CPatchClientUIApp m_app{CrashFilterChoice::kLeave};
    std::unique_ptr<RecordingLauncher> m_launcher;
    char m_previousFolder[4096] = {};
};

}  // namespace launchertest
