/*
 * Checks the GUID text and the SMBIOS table call against known bytes. The table tests write their
 * own files into a temporary folder and point the call at it, so they need neither root nor real
 * firmware.
 */
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Platform/WinCompat/identity/Identity.h"
#include "Testing/Support/TempDir.h"

namespace {

// Casting each character is enough here, as GUID text is plain ASCII.
std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text != 0; ++text) out += static_cast<char>(*text);
    return out;
}

TEST(IdentityTest, GuidTextIsUpperCaseWithBraces) {
    GUID guid{0x0123abcd, 0x4567, 0x89ef, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
    wchar_t text[40];
    EXPECT_EQ(StringFromGUID2(guid, text, 40), 39);
    EXPECT_EQ(Narrow(text), "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
    // 38 would hold the visible characters but not the terminating zero.
    EXPECT_EQ(StringFromGUID2(guid, text, 38), 0);
}

TEST(IdentityTest, NewGuidsDifferAndAreRandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        GUID guid{};
        ASSERT_EQ(CoCreateGuid(&guid), S_OK);
        // The top four bits of Data3 are the version, so this fails if the bytes were assembled in
        // the wrong order.
        EXPECT_EQ(guid.Data3 >> 12, 4);
        wchar_t text[40];
        ASSERT_EQ(StringFromGUID2(guid, text, 40), 39);
        seen.insert(Narrow(text));
    }
    // A set drops duplicates, so 32 entries mean that no GUID came twice.
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_EQ(CoCreateGuid(nullptr), E_POINTER);
}

class FirmwareTableTest : public ::testing::Test {
protected:
    // The folder setting belongs to the whole process; left in place, it would send later calls to
    // this test's folder.
    void TearDown() override { SetFirmwareTablesFolder(""); }
    qvtest::TempDir m_dir;
};

TEST_F(FirmwareTableTest, RawTableIsHeaderAndTableBytes) {
    // The length is given because the bytes contain zeros. 16 table bytes and the 8 of the header
    // make the 24 expected below.
    std::string table("\x02\x08\x00\x00\x01\x02\x03\x04\x00\x00\x7f\x04\x00\x00\x00\x00", 16);
    m_dir.Write("DMI", table);
    // An SMBIOS 3.3 entry point: "_SM3_", checksum, length, 3, 3, revision 1.
    m_dir.Write("smbios_entry_point", std::string("_SM3_\x00\x18\x03\x03\x01", 10));
    SetFirmwareTablesFolder(m_dir.Path());

    ASSERT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, nullptr, 0), 24u);
    // Room for the header but not for the table, which still counts as too small.
    unsigned char small[10];
    EXPECT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, small, sizeof small), 24u);
    unsigned char buffer[24];
    ASSERT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, buffer, sizeof buffer), 24u);
    // Calling method 0, version 3.3, revision 1, then the length 16 as 10 00 00 00.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), std::string("\x00\x03\x03\x01\x10\x00\x00\x00", 8));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + 8, 16), table);
    EXPECT_EQ(GetSystemFirmwareTable(0x41435049 /* 'ACPI' */, 0, buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 1, buffer, sizeof buffer), 0u);

    // SMBIOS 2: the version bytes stand at 6 and 7.
    m_dir.Write("smbios_entry_point", std::string("_SM_\x00\x1f\x02\x08", 8));
    // The folder is not set again: the changed entry point is picked up because each call reads
    // the files anew.
    ASSERT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, buffer, sizeof buffer), 24u);
    EXPECT_EQ(buffer[1], 2);
    EXPECT_EQ(buffer[2], 8);
}

TEST_F(FirmwareTableTest, NoReadableTableHasSizeZero) {
    SetFirmwareTablesFolder(m_dir.Path());
    EXPECT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, nullptr, 0), 0u);
    // An empty table file is treated like a missing one, not as a header with length 0.
    m_dir.Write("DMI", "");
    EXPECT_EQ(GetSystemFirmwareTable(kFirmwareProviderRsmb, 0, nullptr, 0), 0u);
}

}  // namespace
