/*
 * Checks how a language change reaches the launcher's files, its login client and its batch
 * patcher. The fixture fills a game folder with per-language sources whose contents name their own
 * code, so a target file shows which language was copied into it. Tests change the language
 * directly or through a command string, then read the targets back or compare the recorded calls.
 * SetUp must empty that record last, so that a test sees only its own calls.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "Launcher/PatchClientConfig.h"
#include "Launcher/tests/GameLauncher.h"
#include "Launcher/tests/LauncherFixture.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"

namespace {

using launchertest::GameLauncher;
using launchertest::LauncherFixture;

class LocaleTest : public LauncherFixture {
protected:
    void SetUp() override {
        LauncherFixture::SetUp();
        m_player = std::make_unique<GameLauncher>(BankFolder() + "/Gatehouse", LaunchOptions());
        m_player->SetGameFolder(m_game.Path());
        ASSERT_EQ(QV_OS::MakeDirectories(m_game.File("Bin").c_str(), 0), 0);
        for (const char* code : {"en-US", "en-GB", "de", "fr", "gr"}) AddSources(code);
        // These old contents stay visible when a copy is skipped, which
        // MissingSourceKeepsItsTarget relies on.
        m_game.Write("Bin/EmbeddedBrowserConfig.xml", "browser old");
        m_game.Write("PatchClient/BankA/patchClientNew.gif", "gif old");
        TakeRecord();
    }
    void AddSources(const std::string& code) {
        const std::string bank = "PatchClient/BankA/";
        ASSERT_EQ(QV_OS::MakeDirectories(m_game.File(bank + "Configs/" + code).c_str(), 0), 0);
        ASSERT_EQ(QV_OS::MakeDirectories(m_game.File(bank + "web/" + code + "/images").c_str(), 0), 0);
        ASSERT_EQ(QV_OS::MakeDirectories(m_game.File("Bin/Configs/" + code).c_str(), 0), 0);
        m_game.Write(bank + "Configs/" + code + "/PatchConfig.xml",
                     launchertest::ConfigXml("https://example.com/home/" + code));
        m_game.Write("Bin/Configs/" + code + "/EmbeddedBrowserConfig.xml", "browser " + code);
        m_game.Write(bank + "web/" + code + "/images/patchClientNew.gif", "gif " + code);
    }
    bool LangFileExists() const { return access(m_game.File("Lang.txt").c_str(), F_OK) == 0; }

    std::unique_ptr<GameLauncher> m_player;
};

TEST_F(LocaleTest, CodesAreNormalisedAndStored) {
    struct Case {
        const char* requested;
        const char* code;    // kept, copied from and written to "Lang.txt" ("" when removed)
        const char* server;  // told to the login client
    };
    // The stored code and the server's code differ for "en-GB", which the server is told as
    // "en-US". An unlisted region is not cut down to its language: "fr_CA" gives "en-GB", although
    // "fr_FR" gives "fr".
    const Case cases[] = {
        {"EN_us", "en-US", "en-US"}, {"fr_FR", "fr", "fr"},       {"el", "gr", "gr"},
        {"en", "en-GB", "en-US"},    {"fr_CA", "en-GB", "en-US"}, {"xx", "en-GB", "en-US"},
        {"DE", "de", "de"},          {"en-GB", "en-GB", "en-US"}, {"", "en-GB", "en-US"},
    };
    for (const Case& c : cases) {
        // Starting from a foreign code shows both outcomes: "en-US" must delete the file and the
        // other codes must overwrite it.
        m_game.Write("Lang.txt", "it");
        m_player->ChangeLocale(c.requested);
        const std::string code = c.code;
        if (code == "en-US") {
            EXPECT_FALSE(LangFileExists()) << c.requested;
        } else {
            EXPECT_EQ(m_game.Read("Lang.txt"), code) << c.requested;
        }
        EXPECT_EQ(m_game.Read("PatchClient/BankA/PatchConfig.xml"),
                  launchertest::ConfigXml("https://example.com/home/" + code))
            << c.requested;
        EXPECT_EQ(m_game.Read("Bin/EmbeddedBrowserConfig.xml"), "browser " + code) << c.requested;
        EXPECT_EQ(m_game.Read("PatchClient/BankA/patchClientNew.gif"), "gif " + code) << c.requested;
        EXPECT_EQ(m_player->GetLoginClient().GetLocale(), c.server) << c.requested;
        EXPECT_EQ(m_player->GetBatchPatcher().GetLocale(), c.server) << c.requested;
    }
}

TEST_F(LocaleTest, MissingSourceKeepsItsTarget) {
    unlink(m_game.File("Bin/Configs/de/EmbeddedBrowserConfig.xml").c_str());
    // The copies are independent: one missing source stops neither the other copies nor the
    // writing of "Lang.txt".
    m_player->ChangeLocale("de");
    EXPECT_EQ(m_game.Read("Bin/EmbeddedBrowserConfig.xml"), "browser old");
    EXPECT_EQ(m_game.Read("PatchClient/BankA/patchClientNew.gif"), "gif de");
    EXPECT_EQ(m_game.Read("Lang.txt"), "de");
}

TEST_F(LocaleTest, CommandReloadsTheLanguageAndTheConfiguration) {
    m_game.Write("PatchClient/BankA/PatchConfig.xml", launchertest::ConfigXml("https://example.com/home/de"));
    // Loads the "de" page first, so that the first command has a known old address to report.
    m_app.ReloadConfiguration();
    struct Case {
        const char* command;
        std::vector<std::string> record;
    };
    // Only the command with a third field records a browser reload, with the old and new page and
    // the old and new code. The second still reloads the configuration, as the last check finds
    // the "gr" page.
    const Case cases[] = {
        {"ChangeLocale|fr_FR|1",
         {"IFnInitialize|Gatehouse|fr", "IFnReloadUILocale",
          "IFnReloadBrowserLocale|https://example.com/home/de|https://example.com/home/fr|de|fr"}},
        {"ChangeLocale|el", {"IFnInitialize|Gatehouse|gr", "IFnReloadUILocale"}},
    };
    for (const Case& c : cases) {
        ExeParams params;
        params.command = c.command;
        m_player->Execute(params);
        EXPECT_EQ(TakeRecord(), c.record) << c.command;
    }
    EXPECT_EQ(PatchClientConfig::Get()->HomeURL, "https://example.com/home/gr");
}

}  // namespace
