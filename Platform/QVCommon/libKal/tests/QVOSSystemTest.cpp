/*
 * Checks how the OS layer turns Windows version data into its own codes, how it loads libraries
 * and finds paths, and how its atomic operations answer. The version mapping is tested as plain
 * functions fed with made-up records, so the Windows cases run on Linux, and then through the
 * calls that ask the real system. The library tests need a small test library in the same folder
 * as the test program. The version override is state shared by the whole process, so the test that
 * sets it also removes it.
 */
#include "Platform/QVCommon/libKal/QVOS.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace {

// One row of the table: four inputs in the order of the WindowsVersion fields, then the expected
// code.
struct VersionCase {
    uint32_t platformId;
    uint32_t major;
    uint32_t minor;
    uint8_t productType;
    int code;
};

TEST(OSVersionTableTest, MapsWindowsVersionsToCodes) {
    // Product type matters for some versions: 6.1 gives 110 with type 1 but 109 with type 3.
    // Versions of platform 2 that the table does not know, such as 6.4 or 10.1, give 114, whereas
    // platform 0 gives 100.
    const VersionCase cases[] = {
        {0, 6, 1, 1, 100},                                                   // unknown platform
        {1, 3, 95, 0, 100},   {1, 4, 0, 0, 101},  {1, 4, 10, 0, 102},        // 9x family
        {1, 4, 90, 0, 103},   {1, 5, 0, 0, 103},                             //
        {2, 3, 51, 1, 104},   {2, 4, 0, 1, 104},                             // NT 3.51, 4.0
        {2, 5, 0, 1, 105},    {2, 5, 1, 1, 106},  {2, 5, 2, 1, 107},         // 2000, XP, 2003
        {2, 6, 0, 1, 108},    {2, 6, 0, 3, 109},  {2, 6, 1, 1, 110},         // Vista, server, 7
        {2, 6, 1, 3, 109},    {2, 6, 2, 1, 111},  {2, 6, 3, 1, 112},         // 8, 8.1
        {2, 6, 4, 1, 114},    {2, 7, 0, 1, 114},  {2, 10, 0, 1, 113},        //
        {2, 10, 1, 1, 114},   {2, 11, 0, 1, 114}, {3, 10, 0, 1, 114},        // other platform ids
    };
    for (const VersionCase& c : cases) {
        const QV_OS::WindowsVersion version{c.platformId, c.major, c.minor, c.productType};
        // The product type is cast to int in the message because a uint8_t would print as a
        // character.
        EXPECT_EQ(QV_OS::OSCodeFromWindowsVersion(version), c.code)
            << "platform " << c.platformId << " version " << c.major << "." << c.minor << " type "
            << int(c.productType);
    }
}

TEST(OSVersionTableTest, CompatibilityHostAnswersAndAFailedQueryIsUnknown) {
    // By the table above this record maps to 110, so any other answer below was decided before the
    // record was used.
    const QV_OS::WindowsVersion seven{2, 6, 1, 1};
    // A compatibility host never gets to the version record.
    EXPECT_EQ(QV_OS::OSCodeFromProbe(1, true, true, seven), 1);
    EXPECT_EQ(QV_OS::OSCodeFromProbe(0, true, true, seven), 0);
    // As the host argument, 114 means that no compatibility host answered, so the version record
    // decides.
    EXPECT_EQ(QV_OS::OSCodeFromProbe(114, true, true, seven), 110);
    // A query that fails is remembered as unrecognised, not as "no host".
    EXPECT_EQ(QV_OS::OSCodeFromProbe(114, true, false, seven), 100);
    // A missing query leaves the record zero.
    EXPECT_EQ(QV_OS::OSCodeFromProbe(114, false, false, seven), 100);

    // The name must match exactly, including case. Anything else gives 0, and so does null.
    EXPECT_EQ(QV_OS::WineHostFromSystemName("Darwin"), 1);
    EXPECT_EQ(QV_OS::WineHostFromSystemName("Linux"), 0);
    EXPECT_EQ(QV_OS::WineHostFromSystemName("Darwin2"), 0);
    EXPECT_EQ(QV_OS::WineHostFromSystemName("darwin"), 0);
    EXPECT_EQ(QV_OS::WineHostFromSystemName(nullptr), 0);
}

TEST(OSVersionTest, LinuxIsACompatibilityLayerOnAnotherHostAndSixtyFourBit) {
    EXPECT_EQ(QV_OS::GetWineHost(), QV_OS::kOSCodeCompatOther);
    EXPECT_EQ(QV_OS::GetOSVersion(), QV_OS::kOSCodeCompatOther);
    // Asked a second time, because the answer must not change between calls.
    EXPECT_EQ(QV_OS::GetOSVersion(), QV_OS::kOSCodeCompatOther);
    EXPECT_TRUE(QV_OS::IsWow64());
}

// Returns the previous override, with -1 standing for none; passing -1 removes it. The checks use
// EXPECT, so the removal runs even after a failure and later tests see the real code.
TEST(OSVersionTest, OverrideReplacesTheCodeUntilRemoved) {
    EXPECT_EQ(QV_OS::OverrideOSVersion(113), -1);
    EXPECT_EQ(QV_OS::GetOSVersion(), 113);
    EXPECT_EQ(QV_OS::OverrideOSVersion(-1), 113);
    EXPECT_EQ(QV_OS::GetOSVersion(), QV_OS::kOSCodeCompatOther);
}

using AnswerFunction = int (*)();
// The build must place this library beside the test program, or the two loading tests fail.
constexpr const char* kModule = "libQvKalTestModule.so";

// The length is compared first because the subtraction is unsigned and would wrap when the tail is
// longer than the text.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ModuleTest, LoadsALibraryByBareNameFromTheProgramFolder) {
    // The library sits beside the test program, where the system's own search
    // would never look for a bare name.
    QV_OS::ModuleHandle module = QV_OS::LoadLibrary(kModule);
    ASSERT_NE(module, nullptr);
    // The cast is unchecked, so AnswerFunction must agree with the function the library exports.
    auto answer = reinterpret_cast<AnswerFunction>(QV_OS::GetProcAddress(module, "QvKalTestModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(QV_OS::GetProcAddress(module, "NoSuchFunction"), nullptr);

    char path[4096];
    // The returned length does not count the terminator.
    const uint32_t length = QV_OS::GetModuleFileName(module, path, sizeof path);
    EXPECT_EQ(std::string(path), QV_OS::GetProgramFolder() + "/" + kModule);
    EXPECT_EQ(length, std::string(path).size());
    // Goes the other way, from an address inside the library back to the file it was loaded from.
    EXPECT_EQ(QV_OS::GetModulePathOf(reinterpret_cast<const void*>(answer)), path);
    // Unloading comes last, as answer points into the library's code.
    QV_OS::FreeLibrary(module);
}

TEST(ModuleTest, BackslashPathsAndFailures) {
    std::string windowsStyle = QV_OS::GetProgramFolder() + "/" + kModule;
    std::replace(windowsStyle.begin(), windowsStyle.end(), '/', '\\');
    QV_OS::ModuleHandle module = QV_OS::LoadLibrary(windowsStyle.c_str());
    EXPECT_NE(module, nullptr);
    QV_OS::FreeLibrary(module);

    // A library that cannot be found, an empty name and null all give a null handle, which
    // FreeLibrary accepts below.
    EXPECT_EQ(QV_OS::LoadLibrary("ntdll.dll"), nullptr);
    EXPECT_EQ(QV_OS::LoadLibrary(""), nullptr);
    EXPECT_EQ(QV_OS::LoadLibrary(nullptr), nullptr);
    EXPECT_EQ(QV_OS::GetProcAddress(nullptr, "QvKalTestModuleAnswer"), nullptr);
    QV_OS::FreeLibrary(nullptr);
}

TEST(ModuleTest, ProgramPathAndFolder) {
    const std::string program = QV_OS::GetProgramPath();
    // Tied to the name of the test program; renaming the build target means changing it here and
    // below.
    EXPECT_TRUE(EndsWith(program, "/qv_os_tests")) << program;
    EXPECT_EQ(QV_OS::GetProgramFolder() + "/qv_os_tests", program);

    char path[4096];
    // A null handle stands for the program itself.
    EXPECT_EQ(QV_OS::GetModuleFileName(nullptr, path, sizeof path), program.size());
    EXPECT_EQ(std::string(path), program);
    // EndsWith is compiled into the test program, so its address must lead back to the program's
    // path.
    EXPECT_EQ(QV_OS::GetModulePathOf(reinterpret_cast<const void*>(&EndsWith)), program);

    // Six bytes hold five characters and the terminator, so the path is cut and the length
    // returned is the 5 copied, not the full size.
    char small[6];
    EXPECT_EQ(QV_OS::GetModuleFileName(nullptr, small, sizeof small), 5u);
    EXPECT_EQ(std::string(small), program.substr(0, 5));
}

TEST(AtomicTest, CompareExchangeReplacesOnlyTheExpectedValue) {
    volatile int32_t value = 5;
    EXPECT_TRUE(AtomicCompareExchange(&value, 5, 7));
    EXPECT_EQ(value, 7);
    // The value is 7, not the expected 4, so nothing is stored.
    EXPECT_FALSE(AtomicCompareExchange(&value, 4, 9));
    EXPECT_EQ(value, 7);

    // Increment and decrement return the new value, while the two exchange calls return the old
    // one: adding 10 to 7 answers 7, and the next exchange then answers 17.
    EXPECT_EQ(AtomicIncrement(&value), 8);
    EXPECT_EQ(AtomicDecrement(&value), 7);
    EXPECT_EQ(AtomicExchangeAdd(&value, 10), 7);
    EXPECT_EQ(AtomicExchange(&value, -1), 17);
    EXPECT_EQ(value, -1);
}

}  // namespace
