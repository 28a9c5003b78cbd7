/*
 * Runs the display diagnostics over a small system tree built in a temporary folder and checks the
 * XML that comes out. The folder passed as the root takes the place of "/", so each source holds
 * what the test wrote: a full fixture, nothing at all, or damaged bytes. Results are compared with
 * a golden file, parsed with TinyXML or searched for exact element text. The last test passes an
 * empty root, so its values depend on the machine it runs on.
 */
#include "Platform/WinCompat/diagnostics/DisplayDiagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "Testing/Support/TempDir.h"

namespace {

// The checks short-circuit in this order, so Value() is read only once a root element is known to
// exist. The std::string makes the comparison one of text, not of pointers.
bool Parses(const std::string& xml) {
    TiXmlDocument document;
    document.Parse(xml.c_str());
    return !document.Error() && document.RootElement() != nullptr &&
           std::string(document.RootElement()->Value()) == "DxDiag";
}

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a
// mismatch and not as an error of its own.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// LANG as the test sets it, put back afterwards.
class ScopedLang {
public:
    explicit ScopedLang(const char* value) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("LANG")) m_old = old;
        setenv("LANG", value, 1);
    }
    ~ScopedLang() {
        if (m_old.empty()) unsetenv("LANG");
        else setenv("LANG", m_old.c_str(), 1);
    }

private:
    std::string m_old;
};

// A machine with two processors, a DMI model that needs escaping and two
// display cards, one output connected.
void WriteFixture(const qvtest::TempDir& dir) {
    dir.Write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    dir.Write("proc/sys/kernel/ostype", "Linux\n");
    dir.Write("proc/sys/kernel/osrelease", "6.1.0-13-amd64\n");
    dir.Write("proc/sys/kernel/version", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)\n");
    dir.Write("proc/sys/kernel/hostname", "tamber-pc\n");
    dir.Write("proc/sys/kernel/arch", "x86_64\n");
    dir.Write("sys/class/dmi/id/sys_vendor", "Acme Computers\n");
    dir.Write("sys/class/dmi/id/product_name", "Model <&> \"Pro\"\n");
    dir.Write("sys/class/dmi/id/bios_vendor", "Acme BIOS\n");
    dir.Write("sys/class/dmi/id/bios_version", "1.0.7\n");
    dir.Write("proc/cpuinfo",
              "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Example CPU @ 3.00GHz\n\n"
              "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Example CPU @ 3.00GHz\n\n");
    dir.Write("proc/meminfo", "MemTotal:       16314880 kB\nMemFree:         1234567 kB\n");
    dir.Write("sys/class/drm/card0/device/vendor", "0x1002\n");
    dir.Write("sys/class/drm/card0/device/device", "0x73bf\n");
    // The link's target is not created in the tree, so a driver name can come only from the text
    // of the link. card1 gets no link at all, which covers a card without a driver.
    symlink("../../../bus/pci/drivers/amdgpu", dir.File("sys/class/drm/card0/device/driver").c_str());
    dir.Write("sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    dir.Write("sys/class/drm/card0-HDMI-A-1/modes", "2560x1440\n1920x1080\n");
    dir.Write("sys/class/drm/card0-DP-1/status", "disconnected\n");
    dir.Write("sys/class/drm/card0-DP-1/modes", "");
    dir.Write("sys/class/drm/card1/device/vendor", "0x8086\n");
    dir.Write("sys/class/drm/card1/device/device", "0x4680\n");
    // A plain file beside the card folders: a listing of this folder also meets an entry that is
    // no card.
    dir.Write("sys/class/drm/version", "drm 1.1.0 20060810\n");
}

TEST(DisplayDiagnosticsTest, FixtureTreeGivesTheKeptFile) {
    qvtest::TempDir dir;
    WriteFixture(dir);
    // The comparison below is byte for byte, so LANG is fixed here and not taken from whoever runs
    // the test.
    ScopedLang lang("en_GB.UTF-8");
    const std::string xml = DisplayDiagnosticsXml(dir.Path());
    EXPECT_EQ(xml, ReadFile(QV_DIAGNOSTICS_GOLDEN)) << xml;
    EXPECT_TRUE(Parses(xml));
    ASSERT_TRUE(WriteDisplayDiagnostics(dir.File("dxdiag.xml"), dir.Path()));
    EXPECT_EQ(dir.Read("dxdiag.xml"), xml);
}

TEST(DisplayDiagnosticsTest, EmptyRootGivesEmptyElements) {
    qvtest::TempDir dir;
    ScopedLang lang("");
    ASSERT_TRUE(WriteDisplayDiagnostics(dir.File("dxdiag.xml"), dir.Path()));
    const std::string xml = dir.Read("dxdiag.xml");
    EXPECT_TRUE(Parses(xml));
    EXPECT_NE(xml.find("<OperatingSystem></OperatingSystem>"), std::string::npos);
    EXPECT_NE(xml.find("<ProcessorCount></ProcessorCount>"), std::string::npos);
    // The list element differs from the value elements above: with no cards it still holds a line
    // break and its indent.
    EXPECT_NE(xml.find("<DisplayDevices>\n  </DisplayDevices>"), std::string::npos);
}

TEST(DisplayDiagnosticsTest, AFolderInTheWayFails) {
    qvtest::TempDir dir;
    // A folder at the output path blocks the write even for root, whom permission bits would not
    // stop.
    ASSERT_EQ(mkdir(dir.File("dxdiag.xml").c_str(), 0755), 0);
    EXPECT_FALSE(WriteDisplayDiagnostics(dir.File("dxdiag.xml"), dir.Path()));
}

TEST(DisplayDiagnosticsTest, BrokenSourcesStillGiveValidXml) {
    qvtest::TempDir dir;
    // The explicit length carries the text past the embedded zero byte, where a plain literal
    // would end. The element expected below stops at that zero.
    dir.Write("etc/os-release", std::string("PRETTY_NAME=bad \xFF\xFE byte \x01 and ]]> \0 after", 40));
    // A UTF-8 lead byte with no continuation byte after it.
    dir.Write("sys/class/dmi/id/product_name", "\xC3");
    dir.Write("proc/meminfo", "MemTotal: " + std::string(100000, '9'));
    const std::string xml = DisplayDiagnosticsXml(dir.Path());
    EXPECT_TRUE(Parses(xml)) << xml;
    // Each of the bytes FF, FE and 01 becomes one U+FFFD (EF BF BD in UTF-8), and the '>' of "]]>"
    // is escaped.
    EXPECT_NE(xml.find("<OperatingSystem>bad \xEF\xBF\xBD\xEF\xBF\xBD byte \xEF\xBF\xBD and ]]&gt; </OperatingSystem>"),
              std::string::npos)
        << xml;
    // A source is read up to 64 KiB.
    EXPECT_LT(xml.size(), 70000u);
}

TEST(DisplayDiagnosticsTest, TheRealSystemWritesAFileThatParses) {
    qvtest::TempDir dir;
    ASSERT_TRUE(WriteDisplayDiagnostics(dir.File("dxdiag.xml"), ""));
    const std::string xml = dir.Read("dxdiag.xml");
    EXPECT_TRUE(Parses(xml)) << xml;
    // Any running kernel has a name, so this is a value that can be required without knowing the
    // machine.
    EXPECT_EQ(xml.find("<KernelName></KernelName>"), std::string::npos);
}

}  // namespace
