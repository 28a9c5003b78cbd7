/*
 * Checks the text that the security report writes to "Security.txt" in the current folder, in the
 * newer and the older layout. A fake product source takes the system's place: a test installs it,
 * fills its lists and then runs the report, which queries it. The fixture moves the process into a
 * temporary folder before a test and back afterwards, so the relative file name lands there. Sizes
 * and CRCs pin whole texts, while the substring checks show which section or line went wrong.
 */
#include "BugReport/Dossier/SecurityInfo.h"

#include <unistd.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BugReport/Dossier/DossierExports.h"
#include "Testing/Support/TempDir.h"

namespace {

// Answers from fixed lists; a class named in `failing` fails its query.
class FakeSource : public SecurityProductSource {
public:
    bool Query(const std::string& nameSpace, const std::string& className,
               std::vector<SecurityProduct>& products) override {
        // Recorded before the failure check, so a query that fails is in the list too.
        asked.push_back(nameSpace + " " + className);
        if (className == failing) return false;
        // A class name other than the two compared here gets the spyware list.
        products = className == "AntivirusProduct" ? antivirus : className == "FirewallProduct" ? firewall : spyware;
        return true;
    }
    std::vector<SecurityProduct> antivirus, firewall, spyware;
    std::string failing;
    std::vector<std::string> asked;
};

// Has no reporting path, so that line must come out with an empty value. The state 4112 is 0x1010,
// which the report must show as enabled but not up to date.
const SecurityProduct kShieldNewer = {{"displayName", "Shield"},
                                      {"instanceGuid", "{11111111-2222-3333-4444-555555555555}"},
                                      {"pathToSignedProductExe", "C:\\S\\s.exe"},
                                      {"productState", "4112"}};
// The same product for the older layout, where the two states are separate "true" strings and not
// one productState number.
const SecurityProduct kShieldOlder = {{"displayName", "Shield"},
                                      {"instanceGuid", "{11111111-2222-3333-4444-555555555555}"},
                                      {"companyName", "Acme"},
                                      {"versionNumber", "2.0"},
                                      {"productUpToDate", "true"},
                                      {"onAccessScanningEnabled", "true"}};

// Runs each test in a folder of its own, where "Security.txt" is written.
class SecurityInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With a null buffer getcwd allocates the result, which TearDown frees.
        m_previous = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    }
    void TearDown() override {
        // The source is held outside the fixture, so without this the next test would still get
        // it.
        SetSecurityProductSource(nullptr);
        // Runs before m_dir is destroyed, so the process has left the temporary folder by then.
        EXPECT_EQ(chdir(m_previous), 0);
        free(m_previous);
    }
    std::string Text() const { return m_dir.Read("Security.txt"); }
    static uint32_t Crc(const std::string& bytes) {
        return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    }
    std::shared_ptr<FakeSource> Install() {
        auto source = std::make_shared<FakeSource>();
        // The pointer is shared with the report code, so a test can change the lists between two
        // reports without installing again.
        SetSecurityProductSource(source);
        return source;
    }

    qvtest::TempDir m_dir;
    char* m_previous = nullptr;
};

TEST_F(SecurityInfoTest, TheSystemSourceFindsNoProduct) {
    ASSERT_TRUE(GetSecurityInfo());
    const std::string text = Text();
    EXPECT_EQ(text.size(), 340u);
    EXPECT_EQ(Crc(text), 0xcf541f9eu);
    // With position 0, rfind tries only the start of the text, so this is a prefix check.
    EXPECT_EQ(text.rfind("Getting security info from root\\SecurityCenter2\r\n=====", 0), 0u);
    EXPECT_NE(text.find("Anti-Spyware Product Information\r\n================================\r\n(None found)\r\n\r\n"),
              std::string::npos);
}

TEST_F(SecurityInfoTest, ProductsInBothLayouts) {
    auto source = Install();
    source->antivirus = {kShieldNewer};
    ASSERT_TRUE(GetSecurityInfo());
    std::string text = Text();
    EXPECT_EQ(text.size(), 554u);
    EXPECT_EQ(Crc(text), 0xea1fa581u);
    EXPECT_NE(text.find("Product Up to Date: False\r\nEnabled: True\r\n"), std::string::npos);
    EXPECT_NE(text.find("Path to Signed Reporting Executable: \r\n"), std::string::npos);

    source->antivirus = {kShieldOlder};
    // Passing true selects the older layout. The result is shorter, 414 bytes after 554, so it
    // also shows that the file is replaced and not appended to.
    ASSERT_TRUE(WriteSecurityInfo(true));
    text = Text();
    EXPECT_EQ(text.size(), 414u);
    EXPECT_EQ(Crc(text), 0xe679804fu);
    EXPECT_EQ(text.find("Anti-Spyware"), std::string::npos);
    // No anti-spyware query may follow the firewall one in this layout.
    EXPECT_EQ(source->asked.back(), "root\\SecurityCenter FirewallProduct");

    // Two firewalls, in both layouts: the firewall list has no up-to-date line.
    source->antivirus.clear();
    // Wall has properties for both layouts: the older one reads "enabled", the newer one prints
    // productState 16 as 0x10. Properties that are absent still get their label.
    source->firewall = {{{"displayName", "Wall"}, {"enabled", "true"}, {"productState", "16"}},
                        {{"displayName", "Moat"}, {"enabled", "false"}}};
    ASSERT_TRUE(WriteSecurityInfo(true));
    EXPECT_NE(Text().find("Firewall Product Information\r\n============================\r\n"
                          "Display Name: Wall\r\nInstance GUID: \r\nCompany Name: \r\nVersion Number: \r\nEnabled: True\r\n"
                          "\r\nDisplay Name: Moat\r\nInstance GUID: \r\nCompany Name: \r\nVersion Number: \r\n"
                          "Enabled: False\r\n\r\n"),
              std::string::npos)
        << Text();
    ASSERT_TRUE(GetSecurityInfo());
    EXPECT_NE(Text().find("Display Name: Wall\r\nInstance GUID: \r\nPath to Signed Product Executable: \r\n"
                          "Path to Signed Reporting Executable: \r\nProduct State: 0x10\r\n\r\nDisplay Name: Moat"),
              std::string::npos)
        << Text();
}

TEST_F(SecurityInfoTest, AFailingLaterQueryKeepsWhatWasWritten) {
    auto source = Install();
    source->antivirus = {kShieldNewer};
    source->failing = "FirewallProduct";
    EXPECT_FALSE(GetSecurityInfo());
    const std::string text = Text();
    EXPECT_NE(text.find("Enabled: True\r\n\r\n"), std::string::npos);
    // The heading must be missing too: a section starts only after its query has succeeded.
    EXPECT_EQ(text.find("Firewall"), std::string::npos);

    source->failing = "AntivirusProduct";
    // Removes the report of the first half, which the check below would otherwise find.
    std::remove("Security.txt");
    EXPECT_FALSE(GetSecurityInfo());
    struct stat st {};
    EXPECT_NE(stat("Security.txt", &st), 0);
}

TEST_F(SecurityInfoTest, OutputWithoutAnOpenFileWritesNothing) {
    OutputSecurityInfo(false, false);
    struct stat st {};
    EXPECT_NE(stat("Security.txt", &st), 0);
    ASSERT_TRUE(GetSecurityInfo());
    const std::string before = Text();
    // The finished report has closed its file, so these calls have nothing to write to and the
    // text stays as it was.
    OutputSecurityInfo(true, true);
    OutputSecurityInfo(false, false);
    EXPECT_EQ(Text(), before);
}

}  // namespace
