/*
 * Tests the two halves of a machine id: a hardware part digested from firmware strings, and an
 * install GUID kept both in a scrambled stream file and in the registry. Helpers build firmware
 * tables and stream files byte by byte, so that damaged input can reach the readers without
 * passing through the code's own writer. The fixture points the registry and the firmware tables
 * at temporary folders before an id is generated. The install tests then spoil one or both stores
 * and check which text wins and what is written back.
 */
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Launcher/MachineId.h"
#include "Platform/WinCompat/identity/Identity.h"
#include "Platform/WinCompat/registry/Registry.h"
#include "Testing/Support/TempDir.h"

namespace {

// One SMBIOS structure: the formatted part of `length` bytes with string
// numbers at the given offsets, then the strings and the closing zero.
std::string Structure(uint8_t type, uint8_t length, std::vector<std::pair<int, uint8_t>> numbers,
                      std::vector<std::string> strings) {
    // The zero fill means that a field without a number refers to no string. `length` must be at
    // least 2 and larger than each offset used.
    std::string bytes(length, '\0');
    bytes[0] = static_cast<char>(type);
    bytes[1] = static_cast<char>(length);
    for (auto [offset, number] : numbers) bytes[offset] = static_cast<char>(number);
    for (const std::string& text : strings) bytes += text + '\0';
    // Two zeros close a structure: the last string's own and one more, so a structure without
    // strings needs both added here. An empty string after another one also puts two zeros
    // together and so ends the set early.
    if (strings.empty()) bytes += '\0';
    bytes += '\0';
    return bytes;
}

std::string Baseboard(const std::string& serial) {
    if (serial.empty()) return Structure(2, 8, {{4, 1}, {5, 2}, {6, 3}}, {"ASUSTeK", "PRIME", "Rev 1"});
    return Structure(2, 8, {{4, 1}, {5, 2}, {6, 3}, {7, 4}}, {"ASUSTeK", "PRIME", "Rev 1", serial});
}

std::string Memory(const std::string& maker, const std::string& part, const std::string& serial) {
    // The strings are stored as maker, serial, part, while an entry reads maker, part, serial, so
    // the reader must follow the numbers at bytes 23, 24 and 26 and not the order of the text.
    return Structure(17, 27, {{23, 1}, {24, 2}, {26, 3}}, {maker, serial, part});
}

const std::string kEnd = Structure(127, 4, {}, {});

// The raw table: the 8-byte header with the table's length, then `table`.
std::string Raw(const std::string& table, int lengthError = 0) {
    // An error of one in either direction must make the walk return nothing.
    uint32_t length = static_cast<uint32_t>(table.size() + lengthError);
    std::string raw = {0, 3, 3, 0};
    // Low byte first: a length of 300 (0x12C) is stored as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) raw += static_cast<char>((length >> (8 * i)) & 0xFF);
    return raw + table;
}

std::vector<std::string> Walk(const std::string& raw) {
    return machine_id::FirmwareStrings(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

TEST(FirmwareStringsTest, WalkTakesBaseboardAndMemoryStrings) {
    const std::string board = Baseboard("MB-123");
    const std::string ram1 = Memory("Kingston", "KF432", "S-1");
    const std::string ram2 = Memory("Samsung", "M471", "S 2");
    // Punctuation and spaces are dropped, so "MB-123" becomes "MB123", and an entry needs a serial
    // that is not empty afterwards. Entries keep the table's order, and a type 127 structure in
    // the middle does not stop the walk. Structures of 7 and 26 bytes are one byte too short for
    // their last string number. The cut at 27 + 9 leaves "Micron", its zero and "S3", so the end
    // of the table closes the serial and the part is left out of the entry.
    struct Case {
        const char* name;
        std::string raw;
        std::vector<std::string> entries;
    } cases[] = {
        {"all three", Raw(board + ram1 + ram2 + kEnd),
         {"MOBO:ASUSTeK_PRIME_Rev1_MB123", "RAM:Kingston_KF432_S1", "RAM:Samsung_M471_S2"}},
        {"baseboard without a serial", Raw(Baseboard("") + ram1 + kEnd), {"RAM:Kingston_KF432_S1"}},
        {"serial of punctuation only", Raw(Baseboard("--") + kEnd), {}},
        {"memory without a serial", Raw(Memory("Kingston", "KF432", "") + kEnd), {}},
        {"other order", Raw(ram2 + kEnd + board + ram1),
         {"RAM:Samsung_M471_S2", "MOBO:ASUSTeK_PRIME_Rev1_MB123", "RAM:Kingston_KF432_S1"}},
        {"short baseboard and memory are skipped",
         Raw(Structure(2, 7, {{4, 1}}, {"x"}) + Structure(17, 26, {{23, 1}}, {"y"}) + ram1 + kEnd),
         {"RAM:Kingston_KF432_S1"}},
        {"length below 4 ends the walk", Raw(ram1 + Structure(1, 3, {}, {}) + ram2 + kEnd),
         {"RAM:Kingston_KF432_S1"}},
        {"strings past the end", Raw(ram1 + Memory("Micron", "X", "S3").substr(0, 27 + 9)),
         {"RAM:Kingston_KF432_S1", "RAM:Micron_S3"}},
        {"formatted part past the end", Raw(ram1 + ram2.substr(0, 20)), {"RAM:Kingston_KF432_S1"}},
        {"header length too long", Raw(board + ram1 + kEnd, 1), {}},
        {"header length too short", Raw(board + ram1 + kEnd, -1), {}},
        {"header only", Raw(""), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Walk(c.raw), c.entries) << c.name;
    }
    EXPECT_TRUE(machine_id::FirmwareStrings(nullptr, 0).empty());
}

TEST(FirmwareStringsTest, HardwareIdIsTheUpperCaseDigestOfTheSortedEntries) {
    const std::string board = Baseboard("MB-123");
    const std::string ram1 = Memory("Kingston", "KF432", "S-1");
    const std::string ram2 = Memory("Samsung", "M471", "S 2");
    // MD5 of "MOBO:ASUSTeK_PRIME_Rev1_MB123:RAM:Kingston_KF432_S1:RAM:Samsung_M471_S2".
    const std::string golden = "{A2940C955B100EF2170D74E7225A535A}";
    EXPECT_EQ(machine_id::HardwareIdText(Walk(Raw(board + ram1 + ram2 + kEnd))), golden);
    // The table order differs and the end marker stands before the baseboard, yet sorting gives
    // the same digest.
    EXPECT_EQ(machine_id::HardwareIdText(Walk(Raw(ram2 + ram1 + kEnd + board))), golden);
    // Without entries a fixed tag takes the place of the digest.
    EXPECT_EQ(machine_id::HardwareIdText({}), "{HW-ID-SMBIOS}");
}

class MachineIdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QV_REGISTRY_DIR", m_registry.Path().c_str(), 1);
        SetFirmwareTablesFolder(m_firmware.Path());
    }
    // The environment variable and the firmware folder setting outlive the test object, so they
    // are reset here for the tests that follow.
    void TearDown() override {
        ::unsetenv("QV_REGISTRY_DIR");
        SetFirmwareTablesFolder("");
    }

    static std::string RegistryValue() {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Quorvane", 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
        char buffer[256] = {};
        DWORD size = sizeof buffer;
        LONG status = RegQueryValueExA(key, "UUID", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(key);
        return status == ERROR_SUCCESS ? std::string(buffer) : "";
    }
    static void SetRegistryValue(const std::string& text) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Quorvane", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "UUID", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    std::string StreamText() const { return machine_id::DecodeStreamFile(m_game.Read("Data:CRC")); }

    qvtest::TempDir m_registry;
    qvtest::TempDir m_firmware;
    qvtest::TempDir m_game;
};

constexpr char kGuid[] = "{8C3A5E1F-0B2D-4C6E-9A7B-1D2E3F405162}";
constexpr char kOtherGuid[] = "{00112233-4455-6677-8899-AABBCCDDEEFF}";

TEST_F(MachineIdTest, StreamFileHasTheHeaderAndCompressedScrambledText) {
    std::string bytes = machine_id::EncodeStreamFile(kGuid, 0x11223344);
    ASSERT_GT(bytes.size(), 6u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x44);
    EXPECT_EQ(static_cast<uint8_t>(bytes[2]), 0x33);
    EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 0x22);
    EXPECT_EQ(static_cast<uint8_t>(bytes[5]), 0x11);
    // The text comes back from zlib, XORed four bytes at a time and the last
    // two with the low byte.
    std::string plain(64, '\0');
    uLongf size = plain.size();
    // `size` goes in as the room of 64 bytes and comes out as the text's length.
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &size,
                         reinterpret_cast<const Bytef*>(bytes.data() + 6), bytes.size() - 6),
              Z_OK);
    ASSERT_EQ(size, 38u);
    const uint8_t masks[4] = {0x44, 0x33, 0x22, 0x11};
    for (size_t i = 0; i < 38; ++i) {
        // 38 characters are nine groups of four with two left over. Index 36 would get 0x44 either
        // way; index 37 shows the rule, as going on with the cycle would give 0x33.
        uint8_t mask = i < 36 ? masks[i % 4] : 0x44;
        EXPECT_EQ(static_cast<uint8_t>(plain[i]) ^ mask, static_cast<uint8_t>(kGuid[i])) << i;
    }
}

// A stream file made here with zlib: the header for `word` and `length`,
// then `text` scrambled and compressed at level 9.
std::string StreamFile(uint32_t word, uint16_t length, const std::string& text) {
    std::string scrambled = text;
    for (size_t i = 0; i < scrambled.size(); ++i) {
        // The division rounds down: for 38 characters the cycling mask covers indexes 0 to 35.
        uint8_t mask = i < scrambled.size() / 4 * 4 ? static_cast<uint8_t>(word >> (8 * (i % 4)))
                                                     : static_cast<uint8_t>(word);
        scrambled[i] = static_cast<char>(scrambled[i] ^ mask);
    }
    std::string packed(compressBound(scrambled.size()), '\0');
    uLongf size = packed.size();
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(scrambled.data()),
              scrambled.size(), 9);
    // The stated length is taken as given, so a case can make it disagree with the text.
    uint16_t scrambledLength = machine_id::ScrambleLength(length);
    // For the word 0xCAFEF00D the header is 0D, length high, F0, length low, FE, CA.
    std::string header = {static_cast<char>(word), static_cast<char>(scrambledLength >> 8),
                          static_cast<char>(word >> 8), static_cast<char>(scrambledLength),
                          static_cast<char>(word >> 16), static_cast<char>(word >> 24)};
    return header + packed.substr(0, size);
}

TEST_F(MachineIdTest, StreamFileReadsOnlyWhenWhole) {
    const std::string good = StreamFile(0xCAFEF00D, 38, kGuid);
    // A failed decode gives "". A text of 255 characters is read and one of 256 is not, while a
    // file of 512 bytes fails even though an intact stream starts it. The GUID has 38 characters,
    // so the stated lengths 37 and 39 miss it by one.
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"good", good, kGuid},
        {"the writer's own", machine_id::EncodeStreamFile(kGuid, 0xCAFEF00D), kGuid},
        {"255 bytes", StreamFile(1, 255, std::string(255, 'a')), std::string(255, 'a')},
        {"length 0", StreamFile(1, 0, ""), ""},
        {"length 256", StreamFile(1, 256, std::string(256, 'a')), ""},
        {"size 6", good.substr(0, 6), ""},
        {"size 512", good + std::string(512 - good.size(), '\0'), ""},
        {"inflates to more than the length", StreamFile(1, 37, kGuid), ""},
        {"inflates to less than the length", StreamFile(1, 39, kGuid), ""},
        {"a cut stream", good.substr(0, good.size() - 3), ""},
        {"no stream", good.substr(0, 6) + std::string(20, 'z'), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(machine_id::DecodeStreamFile(c.bytes), c.text) << c.name;
    }
    EXPECT_EQ(machine_id::EncodeStreamFile("", 1), "");
    EXPECT_EQ(machine_id::EncodeStreamFile(std::string(256, 'a'), 1), "");
    // The counter is wider than 16 bits, since a uint16_t would wrap from 65535 to 0 and never end
    // the loop.
    for (uint32_t length = 0; length <= 0xFFFF; ++length) {
        ASSERT_EQ(machine_id::UnscrambleLength(machine_id::ScrambleLength(static_cast<uint16_t>(length))), length);
    }
}

TEST_F(MachineIdTest, BadStreamFilesAreRewrittenFromTheRegistry) {
    SetRegistryValue(kGuid);
    // The cut file holds a GUID unlike the registry's, so accepting it by mistake would show in
    // the text.
    const std::string bad[] = {
        "",                                                          // empty
        "123456",                                                    // size 6
        machine_id::EncodeStreamFile("not a guid", 5),               // a text that is no GUID
        machine_id::EncodeStreamFile(kOtherGuid, 5).substr(0, 20),   // cut
    };
    for (const std::string& bytes : bad) {
        m_game.Write("Data:CRC", bytes);
        MachineInstallId id;
        ASSERT_TRUE(id.Generate(m_game.Path()));
        EXPECT_EQ(id.GetText(), kGuid);
        EXPECT_EQ(StreamText(), kGuid);
    }
    // A good file wins over the registry.
    m_game.Write("Data:CRC", machine_id::EncodeStreamFile(kOtherGuid, 9));
    MachineInstallId id;
    ASSERT_TRUE(id.Generate(m_game.Path() + "/"));
    EXPECT_EQ(id.GetText(), kOtherGuid);
    // The registry is not brought into line with the file.
    EXPECT_EQ(RegistryValue(), kGuid);
}

TEST_F(MachineIdTest, GuidTextsOfEitherCase) {
    const std::string lower = "{8c3a5e1f-0b2d-4c6e-9a7b-1d2e3f405162}";
    EXPECT_TRUE(machine_id::IsGuidText(lower));
    EXPECT_TRUE(machine_id::IsGuidText(kGuid));
    // In turn: no braces, a digit short, an underscore for a dash, a letter that is no hex digit,
    // and square brackets.
    for (const char* text : {"8C3A5E1F-0B2D-4C6E-9A7B-1D2E3F405162", "{8C3A5E1F-0B2D-4C6E-9A7B-1D2E3F40516}",
                             "{8C3A5E1F-0B2D-4C6E-9A7B_1D2E3F405162}", "{8C3A5E1F-0B2D-4C6E-9A7B-1D2E3F40516G}",
                             "[8C3A5E1F-0B2D-4C6E-9A7B-1D2E3F405162]"}) {
        EXPECT_FALSE(machine_id::IsGuidText(text)) << text;
    }
    SetRegistryValue(lower);
    MachineInstallId id;
    ASSERT_TRUE(id.Generate(m_game.Path()));
    // The text keeps the case it was found in and is not raised to upper case.
    EXPECT_EQ(id.GetText(), lower);
    EXPECT_EQ(StreamText(), lower);
}

TEST_F(MachineIdTest, BothDeletedMakesANewGuidInBothPlaces) {
    MachineId first;
    ASSERT_TRUE(first.Build(m_game.Path()));
    const std::string made = first.GetInstallId();
    EXPECT_TRUE(machine_id::IsGuidText(made)) << made;
    EXPECT_EQ(RegistryValue(), made);
    EXPECT_EQ(StreamText(), made);
    // No readable firmware table here.
    EXPECT_EQ(first.GetHardwareId(), "{HW-ID-SMBIOS}");
    EXPECT_EQ(first.GetId(), made + ":{HW-ID-SMBIOS}");

    // Deleting the file: the registry restores it.
    ASSERT_EQ(std::remove(m_game.File("Data:CRC").c_str()), 0);
    MachineId second;
    ASSERT_TRUE(second.Build(m_game.Path()));
    EXPECT_EQ(second.GetInstallId(), made);
    EXPECT_EQ(StreamText(), made);
}

TEST_F(MachineIdTest, BothWritesFailingGivesTheWriteTag) {
    // A registry folder below a plain file and a game folder that does not
    // exist: neither place can be written, whoever runs the test.
    m_registry.Write("file", "x");
    ::setenv("QV_REGISTRY_DIR", m_registry.File("file/registry").c_str(), 1);
    MachineInstallId id;
    // Generate succeeds even here; the failure shows only in the text.
    ASSERT_TRUE(id.Generate(m_game.File("missing")));
    EXPECT_EQ(id.GetText(), "{INST-ID-WRITE}");

    // One place is enough.
    ASSERT_TRUE(id.Generate(m_game.Path()));
    // The registry is still out of reach, so this GUID is stored in the file alone. The tag from
    // the run before is not kept, although the object is the same.
    EXPECT_TRUE(machine_id::IsGuidText(id.GetText()));
}

TEST_F(MachineIdTest, HardwareIdFromTheFirmwareTable) {
    // The file holds the bare structures, without the 8-byte header that Raw puts in front. They
    // are the same three as in the digest test, so the same digest is expected.
    m_firmware.Write("DMI", Baseboard("MB-123") + Memory("Kingston", "KF432", "S-1") +
                                Memory("Samsung", "M471", "S 2") + kEnd);
    MachineHardwareId id;
    ASSERT_TRUE(id.Generate());
    EXPECT_EQ(id.GetText(), "{A2940C955B100EF2170D74E7225A535A}");
    EXPECT_EQ(id.GetStrings().size(), 3u);
}

}  // namespace
