/*
 * Checks how a configuration file is read into PatchClientConfig. Each test builds its XML from
 * the element list of FullFile, changed by With or Without and turned into text by Xml, then
 * writes it to a temporary folder and loads it. The results are judged by the return value, the
 * members and the logged warnings together. Loading works in place and in an order of its own, so
 * a failure leaves the members read up to that point changed. The object built last is the
 * process-wide instance, which matters wherever a test makes a second one.
 */
#include "Launcher/PatchClientConfig.h"

#include "Launcher/tests/LogCapture.h"
#include "Testing/Support/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The elements of a complete file, in file order: element, attribute, value.
struct Element {
    std::string name;
    std::string attribute;
    std::string value;
};

// This order is not the order of reading: EulaURL stands before AppStartRegistryKey here, yet it
// stays unread when that key is missing. Values are chosen to differ from the defaults, as "Info"
// does from "PatchInfo", so that a member left unread shows up.
std::vector<Element> FullFile() {
    return {
        {"PatchClientDataDir", "path", "Data/"},
        {"PatchServerHostname", "host", "patch.example.com"},
        {"PatchServerPort", "port", "9001"},
        {"LoginHostname", "host", "login.example.com"},
        {"LoginPort", "port", "9002"},
        {"GameClientExecutable", "file", "Bin/Tamberlyn.exe"},
        {"CommandLine", "args", "-fullscreen"},
        {"EulaURL", "path", "https://example.com/eula"},
        {"ServerListURL", "path", "https://example.com/servers"},
        {"FailSafeURL", "path", "https://example.com/failsafe/"},
        {"LocalNewsURL", "path", "web/news.html"},
        {"NewsURL", "path", "https://example.com/news"},
        {"HomeURL", "path", "https://example.com/"},
        {"RegistrationURL", "path", "https://example.com/register"},
        {"MyAccountURL", "path", "https://example.com/account"},
        {"PatchErrorURL", "path", "https://example.com/error/"},
        {"FallBackURL", "path", "https://example.com/fallback"},
        {"SilentMetricsURL", "path", "https://example.com/metrics"},
        {"GameOptions", "path", "Options.xml"},
        {"AppStartRegistryKey", "key", "AppStart"},
        {"GameSpecificRegistry", "registry", "Tamberlyn"},
        {"PatchClientIDRegKey", "key", "ClientId"},
        {"PatchClientIDRegistry", "registry", "Tamberlyn\\Client"},
        {"PatchInfoDirectory", "name", "Info"},
    };
}

std::string Xml(const std::vector<Element>& elements, const std::string& root = "root") {
    std::string xml = "<?xml version=\"1.0\" ?>\n<" + root + ">\n";
    // Values go in unescaped, so a test value must not hold a quote, an ampersand or an opening
    // angle bracket unless broken XML is wanted.
    for (const Element& e : elements) xml += "  <" + e.name + " " + e.attribute + "=\"" + e.value + "\" />\n";
    return xml + "</" + root + ">\n";
}

// Takes the list by value and works on the copy. A name that is not in the list leaves it
// unchanged, so a misspelt name would silently test the full file.
std::vector<Element> Without(std::vector<Element> elements, const std::string& name) {
    std::erase_if(elements, [&](const Element& e) { return e.name == name; });
    return elements;
}

// Changes an existing element and adds none. An empty attribute argument keeps the attribute name;
// a different one, such as "pth", makes the loader miss the value.
std::vector<Element> With(std::vector<Element> elements, const std::string& name, const std::string& value,
                          const std::string& attribute = "") {
    for (Element& e : elements) {
        if (e.name == name) {
            e.value = value;
            if (!attribute.empty()) e.attribute = attribute;
        }
    }
    return elements;
}

class PatchClientConfigTest : public ::testing::Test {
protected:
    // Each call writes over the same file, so a second Load acts as a reload of a changed file
    // into the same object.
    bool Load(const std::string& contents) {
        return m_config.LoadFile(m_dir.Write("PatchConfig.xml", contents).c_str());
    }

    // Members are destroyed in reverse order, so the configuration goes before the log capture and
    // the folder.
    qvtest::TempDir m_dir;
    launchertest::LogCapture m_log;
    PatchClientConfig m_config;
};

TEST_F(PatchClientConfigTest, ConstructionGivesDefaultsAndTheProcessWideInstance) {
    EXPECT_EQ(PatchClientConfig::Get(), &m_config);
    EXPECT_EQ(m_config.PatchClientDataDir, "./");
    EXPECT_EQ(m_config.PatchInfoDirectory, "PatchInfo");
    EXPECT_EQ(m_config.PatchServerPort, 0);
    EXPECT_TRUE(m_config.LoginHostname.empty());
    {
        // A second object takes over the process-wide pointer. Its end sets the pointer to null
        // and does not give it back to m_config, although that object is still alive.
        PatchClientConfig other;
        EXPECT_EQ(PatchClientConfig::Get(), &other);
    }
    EXPECT_EQ(PatchClientConfig::Get(), nullptr);
}

TEST_F(PatchClientConfigTest, FullFileFillsEveryMember) {
    ASSERT_TRUE(Load(Xml(FullFile())));
    // Ports are turned into text so that one map can hold every member for comparison with the
    // file's strings.
    const std::map<std::string, std::string> got = {
        {"PatchClientDataDir", m_config.PatchClientDataDir},
        {"PatchServerHostname", m_config.PatchServerHostname},
        {"PatchServerPort", std::to_string(m_config.PatchServerPort)},
        {"LoginHostname", m_config.LoginHostname},
        {"LoginPort", std::to_string(m_config.LoginPort)},
        {"GameClientExecutable", m_config.GameClientExecutable},
        {"CommandLine", m_config.CommandLine},
        {"EulaURL", m_config.EulaURL},
        {"ServerListURL", m_config.ServerListURL},
        {"FailSafeURL", m_config.FailSafeURL},
        {"LocalNewsURL", m_config.LocalNewsURL},
        {"NewsURL", m_config.NewsURL},
        {"HomeURL", m_config.HomeURL},
        {"RegistrationURL", m_config.RegistrationURL},
        {"MyAccountURL", m_config.MyAccountURL},
        {"PatchErrorURL", m_config.PatchErrorURL},
        {"FallBackURL", m_config.FallBackURL},
        {"SilentMetricsURL", m_config.SilentMetricsURL},
        {"GameOptions", m_config.GameOptions},
        {"AppStartRegistryKey", m_config.AppStartRegistryKey},
        {"GameSpecificRegistry", m_config.GameSpecificRegistry},
        {"PatchClientIDRegKey", m_config.PatchClientIDRegKey},
        {"PatchClientIDRegistry", m_config.PatchClientIDRegistry},
        {"PatchInfoDirectory", m_config.PatchInfoDirectory},
    };
    // at() throws for a name the map lacks, so an element added to FullFile also needs an entry
    // above.
    for (const Element& e : FullFile()) EXPECT_EQ(got.at(e.name), e.value) << e.name;
    // No element of the file sets Locale, so it stays empty even after a full load.
    EXPECT_TRUE(m_config.Locale.empty());
    EXPECT_TRUE(m_log.AtOrAbove(LL_Warning).empty());
}

std::string Repeated(const std::string& text, size_t count) {
    std::string all;
    // One allocation is enough for the whole text; "<a>" repeated 100000 times takes 300000 bytes,
    // which is still below the size bound.
    all.reserve(text.size() * count);
    for (size_t i = 0; i < count; ++i) all += text;
    return all;
}

// Each row gives a file, whether it loads, the exact warnings and a check of the members. A
// missing mandatory value stops the load with level 140; a missing optional one logs at level 120
// and the load goes on.
TEST_F(PatchClientConfigTest, EdgeCases) {
    struct Case {
        const char* name;
        std::string xml;
        bool loads;
        std::vector<std::string> logged;  // lines at WARN and above
        // A plain function pointer, so the lambdas in the table cannot capture anything and see
        // only the configuration passed to them.
        void (*check)(const PatchClientConfig&);
    };
    const std::string mandatory = "140|Unable to read mandatory parameter ";
    const std::string optional = "120|Unable to read optional parameter ";
    // A path outside the game folder gives two lines: this one for the refusal, then the usual one
    // for a value that could not be read. Whether the load fails depends on the second.
    const std::string notUnder = "120|Parameter ";
    // A port is not checked for its range: 70000 keeps its low 16 bits, 70000 - 65536 = 4464, and
    // "abc" gives 0, both without a warning. The size bound is inclusive: 1048576 bytes load and
    // 1048577 do not. Backslashes count as separators in the path rows, and ".." matters only as a
    // whole path part, so "Info..old/..x" is accepted.
    const Case cases[] = {
        {"no FailSafeURL", Xml(Without(FullFile(), "FailSafeURL")), true,
         {optional + "FailSafeURL from the config file."},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.FailSafeURL, ""); }},
        {"no AppStartRegistryKey", Xml(Without(FullFile(), "AppStartRegistryKey")), false,
         {mandatory + "AppStartRegistryKey from the config file."},
         [](const PatchClientConfig& c) {
             // Rows before it are read, the later rows and the ports are not.
             EXPECT_EQ(c.GameOptions, "Options.xml");
             // This is the default from construction and not an empty string, because the load
             // stopped before reaching the element.
             EXPECT_EQ(c.PatchInfoDirectory, "PatchInfo");
             EXPECT_EQ(c.EulaURL, "");
             EXPECT_EQ(c.ServerListURL, "");
             EXPECT_EQ(c.FailSafeURL, "");
             EXPECT_EQ(c.PatchServerPort, 0);
             EXPECT_EQ(c.LoginPort, 0);
         }},
        {"no LoginHostname", Xml(Without(FullFile(), "LoginHostname")), false,
         {mandatory + "LoginHostname from the config file."},
         [](const PatchClientConfig& c) {
             // The patch server's host is read before the login host, and the game executable
             // after it.
             EXPECT_EQ(c.PatchServerHostname, "patch.example.com");
             EXPECT_EQ(c.GameClientExecutable, "");
         }},
        {"port abc", Xml(With(FullFile(), "LoginPort", "abc")), true, {},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.LoginPort, 0); }},
        {"port 70000", Xml(With(FullFile(), "PatchServerPort", "70000")), true, {},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.PatchServerPort, 4464); }},
        {"port missing", Xml(Without(FullFile(), "LoginPort")), false,
         {mandatory + "LoginPort from the config file."},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.PatchServerPort, 9001); }},
        {"misspelt attribute", Xml(With(FullFile(), "HomeURL", "https://example.com/", "pth")), true,
         {optional + "HomeURL from the config file."},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.HomeURL, ""); }},
        {"misspelt port attribute", Xml(With(FullFile(), "LoginPort", "9002", "prt")), false,
         {mandatory + "LoginPort from the config file."}, [](const PatchClientConfig&) {}},
        {"two NewsURL",
         Xml([] {
             auto e = FullFile();
             // The duplicate comes last in the file, so the expected value shows that the first
             // element wins.
             e.push_back({"NewsURL", "path", "https://example.com/second"});
             return e;
         }()),
         true, {}, [](const PatchClientConfig& c) { EXPECT_EQ(c.NewsURL, "https://example.com/news"); }},
        {"empty attribute", Xml(With(FullFile(), "CommandLine", "")), true, {},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.CommandLine, ""); }},
        {"other root", Xml(FullFile(), "config"), false, {"140|Error reading config file's Root element."},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.LoginHostname, ""); }},
        {"not XML", "<root><LoginHostname host=\"x\"></root>", false, {"140|Error loading config file: "},
         [](const PatchClientConfig&) {}},
        // Deep nesting within the size bound is refused by its depth.
        {"nested a hundred thousand deep", "<root>" + Repeated("<a>", 100000) + "</root>", false,
         {"140|Error loading config file: "}, [](const PatchClientConfig&) {}},
        {"one byte over 1 MiB", Xml(FullFile()) + std::string((1 << 20) + 1 - Xml(FullFile()).size(), ' '), false,
         {"140|PatchConfig.xml holds 1048577 bytes, more than a configuration may (1048576).",
          "140|Error loading config file: "},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.LoginHostname, ""); }},
        {"exactly 1 MiB", Xml(FullFile()) + std::string((1 << 20) - Xml(FullFile()).size(), ' '), true, {},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.LoginHostname, "login.example.com"); }},
        {"absolute game executable", Xml(With(FullFile(), "GameClientExecutable", "/usr/bin/evil")), false,
         {notUnder + "GameClientExecutable is not a path under the game folder.",
          mandatory + "GameClientExecutable from the config file."},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.GameClientExecutable, ""); }},
        {"game executable above the game folder",
         Xml(With(FullFile(), "GameClientExecutable", "Bin\\..\\..\\evil.exe")), false,
         {notUnder + "GameClientExecutable is not a path under the game folder.",
          mandatory + "GameClientExecutable from the config file."},
         [](const PatchClientConfig&) {}},
        {"patch info above the game folder", Xml(With(FullFile(), "PatchInfoDirectory", "../Info")), true,
         {notUnder + "PatchInfoDirectory is not a path under the game folder.",
          optional + "PatchInfoDirectory from the config file."},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.PatchInfoDirectory, "PatchInfo"); }},
        {"patch info absolute", Xml(With(FullFile(), "PatchInfoDirectory", "\\Info")), true,
         {notUnder + "PatchInfoDirectory is not a path under the game folder.",
          optional + "PatchInfoDirectory from the config file."},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.PatchInfoDirectory, "PatchInfo"); }},
        {"dots inside a name are no parent", Xml(With(FullFile(), "PatchInfoDirectory", "Info..old/..x")), true, {},
         [](const PatchClientConfig& c) { EXPECT_EQ(c.PatchInfoDirectory, "Info..old/..x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is shared by all rows, so lines of the row before must go first.
        m_log.Clear();
        // A fresh object for each row, since loading into a used one would keep old values and
        // hide a member that was not read.
        PatchClientConfig config;
        EXPECT_EQ(config.LoadFile(m_dir.Write("PatchConfig.xml", c.xml).c_str()), c.loads);
        std::vector<std::string> logged = m_log.AtOrAbove(LL_Warning);
        // The load error names the file; compare its fixed beginning.
        for (std::string& line : logged) {
            // Cuts the line after its fixed beginning, because the rest holds the file name and
            // the parser's own wording.
            if (line.rfind("140|Error loading config file: ", 0) == 0) line = "140|Error loading config file: ";
            const size_t folder = line.find(m_dir.Path() + "/");
            // Removes the folder and the slash after it, so "<folder>/PatchConfig.xml holds ..."
            // becomes "PatchConfig.xml holds ...", whatever the temporary folder is called.
            if (folder != std::string::npos) line.erase(folder, m_dir.Path().size() + 1);
        }
        EXPECT_EQ(logged, c.logged);
        c.check(config);
    }
}

// A file that does not exist gives false and a single error line. Lines() also carries the module
// and the function between level and text, which AtOrAbove leaves out.
TEST_F(PatchClientConfigTest, LoadErrorNamesTheFileAndPlace) {
    EXPECT_FALSE(m_config.LoadFile(m_dir.File("missing.xml").c_str()));
    EXPECT_EQ(m_log.Lines(), std::vector<std::string>{"140|CORE_PATCH_CLNT|PatchClientConfig::LoadFile|"
                                                      "Error loading config file: " +
                                                      m_dir.File("missing.xml") + "."});
}

// A reload writes only what it finds. PatchInfoDirectory therefore stays "Info" from the first
// file and does not return to its default.
TEST_F(PatchClientConfigTest, ReloadKeepsValuesTheNewFileLacks) {
    ASSERT_TRUE(Load(Xml(FullFile())));
    ASSERT_TRUE(Load(Xml(With(Without(Without(FullFile(), "HomeURL"), "PatchInfoDirectory"), "NewsURL",
                              "https://example.com/de/news"))));
    EXPECT_EQ(m_config.HomeURL, "https://example.com/");
    EXPECT_EQ(m_config.PatchInfoDirectory, "Info");
    EXPECT_EQ(m_config.NewsURL, "https://example.com/de/news");
    // A failing reload keeps what it read before the failure.
    ASSERT_FALSE(Load(Xml(With(Without(FullFile(), "GameClientExecutable"), "LoginHostname", "other.example.com"))));
    // The login host is read before the missing executable, so it already has the new value
    // although the load failed. After a failed reload the object can hold a mixture of both files.
    EXPECT_EQ(m_config.LoginHostname, "other.example.com");
    EXPECT_EQ(m_config.GameClientExecutable, "Bin/Tamberlyn.exe");
}

}  // namespace
