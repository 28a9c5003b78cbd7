/*
 * Exercises the registry calls and the hive text format beneath them against real files in a
 * temporary folder. The fixture names that folder in QV_REGISTRY_DIR, so a test can also read or
 * overwrite a hive's file directly. Most tests write through one helper and read back through
 * another, each with a handle of its own, so a value has to pass through the stored hive. The read
 * helpers turn a failure into the text "<status N>", which lets one comparison expect either a
 * value or an error. The last tests need no folder and hand text straight to the parser, the
 * formatter and the processor identifier function.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Core/Common/Utility/Encoding.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/WinCompat/registry/Registry.h"
#include "Platform/WinCompat/registry/RegistryHive.h"
#include "Testing/Support/SweepRace.h"
#include "Testing/Support/TempDir.h"

namespace {

constexpr char kKey[] = "Software\\Quorvane";

// GoogleTest builds a new fixture object for each test, so each has its own m_dir. The environment
// variable belongs to the whole process and forked children inherit it, which is why they write to
// the same hives as their parent.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("QV_REGISTRY_DIR", m_dir.Path().c_str(), 1); }
    // Runs before m_dir is destroyed, and also undoes the change made by the test that points the
    // variable elsewhere.
    void TearDown() override { ::unsetenv("QV_REGISTRY_DIR"); }

    static LONG SetString(const char* key, const char* name, const std::string& text) {
        return SetStringIn(HKEY_CURRENT_USER, key, name, text);
    }

    static LONG SetStringIn(HKEY root, const char* key, const char* name, const std::string& text) {
        HKEY handle = nullptr;
        LONG status = RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr);
        if (status != ERROR_SUCCESS) return status;
        // The length counts the terminating zero, so "new" is stored as 4 bytes. GetString relies
        // on that zero being there.
        status = RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>(text.size() + 1));
        RegCloseKey(handle);
        return status;
    }

    // The value's text without its terminating zero; "<status N>" on failure.
    static std::string GetString(HKEY root, const char* key, const char* name) {
        HKEY handle = nullptr;
        LONG status = RegOpenKeyExA(root, key, 0, KEY_READ, &handle);
        if (status != ERROR_SUCCESS) return "<status " + std::to_string(status) + ">";
        // Room for 255 characters and the zero. A longer value would come back as a status text,
        // not as a cut string.
        char buffer[256] = {};
        DWORD size = sizeof buffer;
        DWORD type = 0;
        status = RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        // Closed before the status is looked at, so that a failed query releases the handle too.
        RegCloseKey(handle);
        if (status != ERROR_SUCCESS) return "<status " + std::to_string(status) + ">";
        EXPECT_EQ(type, REG_SZ);
        EXPECT_GT(size, 0u);
        EXPECT_EQ(buffer[size - 1], '\0');
        // The size includes the zero: for "new" it is 4, buffer[3] is the zero and 3 characters
        // are returned.
        return std::string(buffer, size - 1);
    }

    qvtest::TempDir m_dir;
};

TEST_F(RegistryTest, ValuesOutliveTheProcessThatWroteThem) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: returning would run the rest of the test, and the test
    // runner's own shutdown, a second time.
    if (child == 0) _exit(SetString(kKey, "UUID", "{written-by-child}") == ERROR_SUCCESS ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a child
    // killed by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // This process wrote nothing itself, so the value can only come from what the child stored.
    EXPECT_EQ(GetString(HKEY_CURRENT_USER, kKey, "UUID"), "{written-by-child}");
    // The other hive is a file of its own.
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, kKey, "UUID"), "<status 2>");
}

// Both children change the same key of the same hive. A write that read the hive, lost its turn
// and then stored its older copy would drop the other's values, and the check of all 80 names
// would show it.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceKeepEveryValue) {
    constexpr int kValues = 40;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            for (int i = 0; i < kValues; ++i) {
                // Each text equals its own name, such as "p1v39", so a value stored under the
                // wrong name fails as surely as a missing one.
                std::string name = "p" + std::to_string(c) + "v" + std::to_string(i);
                if (SetString(kKey, name.c_str(), name) != ERROR_SUCCESS) _exit(1);
            }
            _exit(0);
        }
    }
    // Both children have to be finished before the first read below, or a value not yet written
    // would look lost.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kValues; ++i) {
            std::string name = "p" + std::to_string(c) + "v" + std::to_string(i);
            EXPECT_EQ(GetString(HKEY_CURRENT_USER, kKey, name.c_str()), name);
        }
    }
}

// Two writers of the two hives at once, as when Courier writes its settings
// while Gatehouse writes its own, beside a third sweeper of the folder:
// every write sweeps the folder of dead temporaries, and none takes the
// other hive's live temporary away.
TEST_F(RegistryTest, TwoHivesWrittenAtOnceLoseNoWrite) {
    constexpr long kRounds = 300;
    const HKEY roots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
    // The race is run again for each way of creating the temporary file, with the same two writers
    // and the same folder.
    for (const qvtest::CreationCase& c : qvtest::kCreations) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedTemporaryCreation creation(c.creation);
        // The name differs per case, so a value left by an earlier case cannot satisfy the final
        // check of a later one.
        const std::string value = std::string("Round ") + c.name;
        const qvtest::SweepRaceCounts counts =
            qvtest::RunBesideSweeper(m_dir.Path(), 2, {kRounds, {}}, [&](int writer, long round) {
                // Writer 0 has the current user's hive to itself and writer 1 the local machine's,
                // so they share the folder but no file.
                return SetStringIn(roots[writer], kKey, value.c_str(), std::to_string(round)) == ERROR_SUCCESS
                           ? qvtest::RaceWrite::kWritten
                           : qvtest::RaceWrite::kFailed;
            });
        ASSERT_TRUE(counts.sweeperStarted);
        EXPECT_EQ(counts.writes, 2 * kRounds);
        EXPECT_EQ(counts.Failed(), 0);
        // If a temporary can be seen before it is locked, the sweeper may take it in that gap, so
        // removals are then not checked. The counts above and the final values below must hold
        // either way.
        if (!c.visibleBeforeItsLock) {
            EXPECT_EQ(counts.removed, 0);
        }
        // Rounds count from 0, so after 300 of them the last text written is "299". An older
        // number would mean a lost write.
        for (HKEY root : roots) EXPECT_EQ(GetString(root, kKey, value.c_str()), std::to_string(kRounds - 1));
    }
}

TEST_F(RegistryTest, DamagedFileReadsEmptyAndIsReplacedOnTheNextWrite) {
    ASSERT_EQ(SetString(kKey, "UUID", "{old}"), ERROR_SUCCESS);
    // The text lacks the closing quote after {old}, which is enough to make the parser reject the
    // whole file.
    m_dir.Write("HKEY_CURRENT_USER.reg", "[Software\\x5CQuorvane]\n\"UUID\"=sz:\"{old}\n");
    {
        // The capture lives only for this block, so the warning must come from this first read and
        // not from the later write.
        logtest::LogCapture log;
        EXPECT_EQ(GetString(HKEY_CURRENT_USER, kKey, "UUID"), "<status 2>");
        EXPECT_TRUE(log.Has("Registry file " + m_dir.File("HKEY_CURRENT_USER.reg") + " is damaged and reads as empty"));
    }

    // The write starts from the empty hive that the damaged file reads as: the new value is stored
    // and the old UUID is gone for good.
    ASSERT_EQ(SetString(kKey, "Other", "new"), ERROR_SUCCESS);
    EXPECT_EQ(GetString(HKEY_CURRENT_USER, kKey, "Other"), "new");
    EXPECT_EQ(GetString(HKEY_CURRENT_USER, kKey, "UUID"), "<status 2>");
    registry::Hive hive;
    // Reading through the calls cannot show this alone, since a damaged file also gives a plain
    // status; parsing the file proves it is well formed again.
    EXPECT_TRUE(registry::ParseHive(m_dir.Read("HKEY_CURRENT_USER.reg"), &hive));
}

TEST_F(RegistryTest, KeyAndValueNamesCompareWithoutCase) {
    ASSERT_EQ(SetString("Software\\Quorvane\\StarterApp", "Language", "English"), ERROR_SUCCESS);
    EXPECT_EQ(GetString(HKEY_CURRENT_USER, "SOFTWARE\\quorvane\\starterapp", "LANGUAGE"), "English");
    // A write under another case replaces the value and keeps the first spelling.
    ASSERT_EQ(SetString("software\\QUORVANE\\StarterApp", "language", "French"), ERROR_SUCCESS);
    EXPECT_EQ(GetString(HKEY_CURRENT_USER, "Software\\Quorvane\\StarterApp", "Language"), "French");
    // The file holds the spelling of the first write with the text of the second, and spells the
    // terminating zero as the escape \x00.
    EXPECT_NE(m_dir.Read("HKEY_CURRENT_USER.reg").find("\"Language\"=sz:\"French\\x00\""), std::string::npos);
    // A key above a written one exists; one beside it does not.
    EXPECT_EQ(GetString(HKEY_CURRENT_USER, "software", "x"), "<status 2>");
    // Status 2 above could mean a missing key as well as a missing value. Opening "Software" by
    // itself tells them apart: it exists only because a longer path was written.
    HKEY handle = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &handle), ERROR_SUCCESS);
    RegCloseKey(handle);
    // "Software\Quorv" begins the stored path as text but ends inside a name, so matching has to
    // stop at a backslash.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Quorv", 0, KEY_READ, &handle), ERROR_FILE_NOT_FOUND);
    // The variable still held the closed handle from the open before, so null here shows that a
    // failed open clears its output.
    EXPECT_EQ(handle, nullptr);
}

TEST_F(RegistryTest, QueryGivesSizesTypesAndRefusesWhatTheHandleMayNotDo) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    // The high byte is 0x80 and zeros stand in the middle, so a read that treated the data as text
    // would not give the same four bytes.
    const BYTE number[4] = {0x0A, 0, 0, 0x80};
    ASSERT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, number, 4), ERROR_SUCCESS);
    // A REG_DWORD must be exactly four bytes; the refused write leaves the stored value alone, as
    // the reads below show.
    EXPECT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, number, 3), ERROR_INVALID_PARAMETER);
    // The length would suit a number, so it is the type, 3, that is refused here.
    EXPECT_EQ(RegSetValueExA(key, "Blob", 0, 3, number, 4), ERROR_INVALID_PARAMETER);

    DWORD type = 0;
    DWORD size = 0;
    // With no buffer the call succeeds and reports the type and the needed size, even though the
    // size passed in is 0.
    EXPECT_EQ(RegQueryValueExA(key, "count", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    BYTE small[2] = {};
    // The size goes in as the buffer's room and comes out as the value's size, so it is set again
    // before each read into a buffer. Here 2 goes in and 4 comes out with ERROR_MORE_DATA.
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key, "Count", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    BYTE read[4] = {};
    size = sizeof read;
    EXPECT_EQ(RegQueryValueExA(key, "Count", nullptr, nullptr, read, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(read), 4), std::string(reinterpret_cast<const char*>(number), 4));
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);

    // Creating a key that exists opens it, and the rights asked for still bind: this handle may
    // read but not write.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, number, 4), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    // The reverse case: a handle opened for writing alone may not even ask for a value's size.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_WRITE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "Count", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
}

TEST_F(RegistryTest, ProcessorIdentifierComesFromCpuInfo) {
    std::ifstream file("/proc/cpuinfo");
    std::stringstream text;
    text << file.rdbuf();
    std::string expected = registry::CpuIdentifierFromCpuInfo(text.str());
    // The text is also empty if the file cannot be opened, and the identifier needs all three
    // fields, so such machines skip the test instead of failing it.
    if (expected.empty()) GTEST_SKIP() << "this processor's /proc/cpuinfo has no family, model and stepping";
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "Identifier"),
              expected);
    HKEY key = nullptr;
    // Opening with full rights succeeds, so the refusal below belongs to this key and not to the
    // rights of the handle.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                            KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    const BYTE text2[] = "x";
    EXPECT_EQ(RegSetValueExA(key, "Identifier", 0, REG_SZ, text2, 2), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
}

// Writes a REG_SZ value through the wide calls, terminating zero included.
LONG SetWide(const std::wstring& key, const std::wstring& name, const std::wstring& text) {
    HKEY handle = nullptr;
    LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr);
    if (status != ERROR_SUCCESS) return status;
    // The length is in bytes, not characters: "a@b" with its zero is 4 wide characters, 16 bytes
    // where wchar_t takes four.
    status = RegSetValueExW(handle, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
    return status;
}

// The value read through the wide calls, without its terminating zero;
// "<status N>" on failure.
std::wstring GetWide(const std::wstring& key, const std::wstring& name) {
    HKEY handle = nullptr;
    LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle);
    if (status != ERROR_SUCCESS) return L"<status " + std::to_wstring(status) + L">";
    DWORD type = 0;
    DWORD size = 0;
    status = RegQueryValueExW(handle, name.c_str(), nullptr, &type, nullptr, &size);
    // The size query failing leaves size at 0 and the text empty. Otherwise the '?' filling makes
    // sure that a zero found at the end was written by the call.
    std::wstring text(size / sizeof(wchar_t), L'?');
    // An empty text is just its zero, so one element less would be no buffer at all; the short
    // read is left out for it.
    if (status == ERROR_SUCCESS && size > sizeof(wchar_t)) {
        // One element short first: the call asks for more.
        DWORD small = size - sizeof(wchar_t);
        EXPECT_EQ(
            RegQueryValueExW(handle, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &small),
            ERROR_MORE_DATA);
        // The needed size must be reported in full bytes, the same number the query without a
        // buffer gave.
        EXPECT_EQ(small, size);
    }
    if (status == ERROR_SUCCESS) {
        status = RegQueryValueExW(handle, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    }
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) return L"<status " + std::to_wstring(status) + L">";
    EXPECT_EQ(type, REG_SZ);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), L'\0');
    text.pop_back();
    return text;
}

TEST_F(RegistryTest, WideNamesAndTextsAreStoredAsUtf8) {
    // Each case holds one value in both forms, the narrow one in UTF-8. The first key's literal is
    // split before its last "e" because that letter would otherwise be read as another digit of
    // the \x9f escape.
    struct Case {
        std::wstring wideKey, wideName, wideText;
        std::string key, name, text;
    } cases[] = {
        {L"Software\\Gr\u00fc\u00dfe", L"Name", L"M\u00fcller",
         "Software\\Gr\xc3\xbc\xc3\x9f"
         "e",
         "Name", "M\xc3\xbcller"},
        {L"Software\\QV\\(null)\\Settings", L"E\u00efMail", L"a@b", "Software\\QV\\(null)\\Settings", "E\xc3\xafMail",
         "a@b"},
        // A surrogate pair is one four-byte character.
        {L"Software\\Faces", L"Smile", std::wstring{L'x', wchar_t(0xD83D), wchar_t(0xDE00)}, "Software\\Faces", "Smile",
         "x\xf0\x9f\x98\x80"},
        {L"Software\\Faces", L"", L"", "Software\\Faces", "", ""},
    };
    // Each value crosses both ways: written wide and read narrow, then written narrow and read
    // wide. The added "2" proves that the second read sees the second write. For the surrogates,
    // 0xD83D and 0xDE00 give 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, and the wide read must
    // return the pair again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + c.name);
        ASSERT_EQ(SetWide(c.wideKey, c.wideName, c.wideText), ERROR_SUCCESS);
        EXPECT_EQ(GetString(HKEY_CURRENT_USER, c.key.c_str(), c.name.c_str()), c.text);
        ASSERT_EQ(SetString(c.key.c_str(), c.name.c_str(), c.text + "2"), ERROR_SUCCESS);
        EXPECT_EQ(GetWide(c.wideKey, c.wideName), c.wideText + L"2");
    }
    // A missing key and a missing value give the same status, so both are tried.
    EXPECT_EQ(GetWide(L"Software\\Gr\u00fc\u00dfe\\Missing", L"Name"), L"<status 2>");
    EXPECT_EQ(GetWide(L"Software\\Faces", L"Missing"), L"<status 2>");
}

TEST_F(RegistryTest, AHiveThatCannotBeWrittenIsAccessDenied) {
    // A path that goes through a regular file cannot be created as a folder, whatever rights the
    // test runs with, even those of root.
    m_dir.Write("blocker", "a file where the registry folder would go");
    ::setenv("QV_REGISTRY_DIR", m_dir.File("blocker/registry").c_str(), 1);
    HKEY handle = nullptr;
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\QV", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(handle, nullptr);
    // Reading does not report the unusable folder: the hive counts as empty and the key as not
    // found.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QV", 0, KEY_READ, &handle), ERROR_FILE_NOT_FOUND);
    const wchar_t text[] = L"x";
    EXPECT_EQ(RegSetValueExW(HKEY_CURRENT_USER, L"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
              ERROR_ACCESS_DENIED);
    // The hive holds neither this value nor the key below, yet the answer is access denied and not
    // "not found": being unable to write comes first.
    EXPECT_EQ(RegDeleteValueW(HKEY_CURRENT_USER, L"Name"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software"), ERROR_ACCESS_DENIED);
    // The narrow calls keep their own number for it.
    EXPECT_EQ(
        RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\QV", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
        ERROR_WRITE_FAULT);
}

TEST_F(RegistryTest, DeletingValuesAndKeys) {
    ASSERT_EQ(SetWide(L"Software\\QV\\App\\Settings", L"EMail", L"a@b"), ERROR_SUCCESS);
    ASSERT_EQ(SetWide(L"Software\\QV\\App\\Settings", L"", L"default"), ERROR_SUCCESS);
    ASSERT_EQ(SetWide(L"Software\\QV\\App", L"Kept", L"1"), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QV\\App\\Settings", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // Deleting ignores case as lookups do. The second attempt, in the spelling it was written
    // with, finds nothing left.
    EXPECT_EQ(RegDeleteValueW(key, L"email"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, L"EMail"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetWide(L"Software\\QV\\App\\Settings", L"EMail"), L"<status 2>");
    // The unnamed value is one of its own and must outlive the deletion of a named neighbour.
    EXPECT_EQ(GetWide(L"Software\\QV\\App\\Settings", L""), L"default");
    EXPECT_EQ(RegDeleteValueW(key, nullptr), ERROR_SUCCESS);  // the default value
    EXPECT_EQ(GetWide(L"Software\\QV\\App\\Settings", L""), L"<status 2>");
    RegCloseKey(key);

    // The rows run in order against one hive: the refusals come first and must change nothing,
    // then the settings key is deleted, and the last row finds it gone.
    struct Case {
        const wchar_t* subKey;
        LONG status;
    } cases[] = {
        {nullptr, ERROR_INVALID_PARAMETER},
        {L"", ERROR_ACCESS_DENIED},              // the root itself
        {L"Software\\QV", ERROR_ACCESS_DENIED},  // keys below it
        {L"Software\\QV\\Other", ERROR_FILE_NOT_FOUND},
        {L"software\\qv\\app\\settings", ERROR_SUCCESS},
        {L"Software\\QV\\App\\Settings", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, c.subKey), c.status) << (c.subKey ? ToNarrow(c.subKey) : "null");
    }
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QV\\App\\Settings", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetWide(L"Software\\QV\\App", L"Kept"), L"1");
    // A key beside one of a longer name is not below it.
    ASSERT_EQ(SetWide(L"Software\\QV\\App b", L"x", L"1"), ERROR_SUCCESS);
    // This puts a key below App again, its Settings being gone. Deleting "App b" must succeed
    // although its name begins like App's, while App itself is now refused.
    ASSERT_EQ(SetWide(L"Software\\QV\\App\\c", L"x", L"1"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QV\\App b"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QV\\App"), ERROR_ACCESS_DENIED);
}

TEST(CpuIdentifierTest, ReadsTheFirstProcessorsFields) {
    // In the first case the "model name" line must not be taken for "model", and the second
    // processor's 15, 1 and 2 must not replace 6, 85 and 7. A missing field or one that is not a
    // number gives an empty text, not a partial one.
    struct Case {
        const char* text;
        const char* identifier;
    } cases[] = {
        {"processor\t: 0\ncpu family\t: 6\nmodel\t\t: 85\nmodel name\t: "
         "Xeon\nstepping\t: 7\n\n"
         "processor\t: 1\ncpu family\t: 15\nmodel\t\t: 1\nstepping\t: 2\n",
         "Intel64 Family 6 Model 85 Stepping 7"},
        {"cpu family : 25\nmodel : 33\nstepping : 0\n", "Intel64 Family 25 Model 33 Stepping 0"},
        {"processor : 0\nCPU implementer : 0x41\nCPU part : 0xd0c\n", ""},
        {"cpu family : 6\nmodel : 85\n", ""},
        {"cpu family : x\nmodel : 85\nstepping : 1\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(registry::CpuIdentifierFromCpuInfo(c.text), c.identifier) << c.text;
    }
}

TEST(RegistryHiveTest, EveryByteSurvivesTheFileForm) {
    registry::Hive hive;
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // The map is keyed by the lower-case form while the entry keeps the spelling as written. The
    // names hold a bracket, a backslash and a quote, the characters that could end or alter a line
    // of the file.
    hive.keys["a]b\\c"] = {"A]B\\c", {}};
    hive.keys["a]b\\c"].values["x\"y"] = {"X\"y", 1, bytes};
    // The length is given because the bytes contain zeros, at which a plain string literal would
    // stop.
    hive.keys["a]b\\c"].values[""] = {"", 4, std::string("\x01\x00\x00\xff", 4)};
    registry::Hive again;
    ASSERT_TRUE(registry::ParseHive(registry::FormatHive(hive), &again));
    ASSERT_EQ(again.keys.size(), 1u);
    const registry::HiveKey& key = again.keys.begin()->second;
    EXPECT_EQ(key.path, "A]B\\c");
    // Looking up by the lower-case name shows that the parser builds the folded keys again from
    // the stored spellings.
    EXPECT_EQ(key.values.at("x\"y").bytes, bytes);
    EXPECT_EQ(key.values.at("").type, 4u);
    EXPECT_EQ(key.values.at("").bytes, std::string("\x01\x00\x00\xff", 4));
}

TEST(RegistryHiveTest, MalformedLinesMakeTheWholeFileEmpty) {
    const char* damaged[] = {
        "\"v\"=sz:\"a\"\n",                 // a value before any key
        "[k]\n\"v\"=sz:\"a\\x4\"\n",        // a short escape
        "[k]\n\"v\"=sz:\"a\"b\n",           // text after the closing quote
        "[k]\n\"ok\"=sz:\"1\"\n\"v\"=dword:123\n",  // a short number after a good value
        "[k]\n\"v\"=binary:00\n",           // an unknown type
        "[k\n",                             // an unclosed key
        "[k]\n\"v\"=sz:\"tab\there\"\n",   // a control byte left unescaped
    };
    for (const char* text : damaged) {
        registry::Hive hive;
        // A key already in the hive shows that a failed parse clears its output, and does not
        // merely refrain from adding to it.
        hive.keys["stale"] = {};
        EXPECT_FALSE(registry::ParseHive(text, &hive)) << text;
        // This matters most for the row with a good value before the bad line: what was read up to
        // the damage must not remain.
        EXPECT_TRUE(hive.keys.empty()) << text;
    }
}

}  // namespace
