/*
 * Checks resources from both ends: script text compiled in memory to binary data, and that kind of
 * data looked up at run time through the Win32 calls. The compiler tests pass text to CompileText,
 * which serves referenced files from a map, then read the resulting bytes with Le and Units or
 * compare the error line. The look-up tests query tables that belong to the running program, to a
 * library loaded with dlopen and to an array registered by hand. Those tables are state shared by
 * the process, so the library is closed and the array unregistered before their tests end, and the
 * failed look-ups afterwards prove the entries are gone.
 */
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/UiResources.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/rc/RcCompiler.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The callback stands in for the disk: a path absent from the map returns false, which the
// compiler reports as a file it cannot read. The "res" argument is put before the names in the
// script, so "font.bin" is asked for as "res/font.bin" and the map keys need that prefix.
qvrc::Compiled CompileText(const std::string& text, const std::map<std::string, std::string>& files = {}) {
    return qvrc::Compile(text, "test.rc", "res", [&](const std::string& path, std::vector<uint8_t>* bytes) {
        const auto it = files.find(path);
        if (it == files.end()) return false;
        bytes->assign(it->second.begin(), it->second.end());
        return true;
    });
}

// Reads a little-endian value of up to four bytes by starting at the highest one: C0 00 C8 80
// gives 0x80C800C0. Because at() checks the index, data that is too short throws and fails the
// test instead of reading past the end.
uint32_t Le(const std::vector<uint8_t>& d, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | d.at(at + static_cast<size_t>(i));
    return v;
}

// Decodes 16-bit units up to the zero unit. Each is cut down to a char, so this suits ASCII text
// alone. A missing terminator ends in the exception from Le.
std::string Units(const std::vector<uint8_t>& d, size_t at) {
    std::string text;
    for (; Le(d, at, 2) != 0; at += 2) text += static_cast<char>(Le(d, at, 2));
    return text;
}

// Laid out by hand from the DLGTEMPLATEEX layout.
TEST(ResourceCompilerTest, AboutDialogGoldenBytes) {
    const qvrc::Compiled compiled = CompileText(
        "100 DIALOGEX 0, 0, 235, 55\n"
        "STYLE DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU\n"
        "CAPTION \"About\"\n"
        "FONT 8, \"MS Shell Dlg\", 400, 0, 0x1\n"
        "BEGIN\n"
        "    DEFPUSHBUTTON \"OK\", 1, 178, 7, 50, 16\n"
        "END\n");
    ASSERT_TRUE(compiled.ok) << compiled.error;
    ASSERT_EQ(compiled.resources.size(), 1u);
    const qvrc::Resource& r = compiled.resources[0];
    EXPECT_EQ(r.typeId, 5);
    EXPECT_EQ(r.id, 100);
    const std::vector<uint8_t>& d = r.data;
    ASSERT_EQ(d.size(), 112u);
    struct Field {
        size_t offset;
        int bytes;
        uint32_t value;
    };
    // Offsets after the title depend on text length. "About" with its terminator fills bytes 30 to
    // 41, so the font size is at 42. The face name runs from 48 to 73, and the item is aligned up
    // to 76, which puts its style at 84. The dialog style holds 0x40, DS_SETFONT, which the script
    // never names: the FONT line brings it in. The button likewise gains WS_CHILD, WS_VISIBLE and
    // WS_TABSTOP beside its own style bit 1. The pair 0xFFFF, 0x80 is the predefined button class
    // in place of a class name.
    const Field fields[] = {
        {0, 2, 1},        {2, 2, 0xFFFF},  {12, 4, 0x80C800C0}, {16, 2, 1},      {22, 2, 235},
        {24, 2, 55},      {26, 2, 0},      {28, 2, 0},          {42, 2, 8},      {44, 2, 400},
        {46, 1, 0},       {47, 1, 1},      {84, 4, 0x50010001}, {88, 2, 178},    {90, 2, 7},
        {92, 2, 50},      {94, 2, 16},     {96, 4, 1},          {100, 2, 0xFFFF}, {102, 2, 0x80},
        {110, 2, 0},
    };
    for (const Field& f : fields) EXPECT_EQ(Le(d, f.offset, f.bytes), f.value) << "at " << f.offset;
    EXPECT_EQ(Units(d, 30), "About");
    EXPECT_EQ(Units(d, 48), "MS Shell Dlg");
    EXPECT_EQ(Units(d, 104), "OK");
}

TEST(ResourceCompilerTest, StylesStringsFilesAndErrors) {
    const qvrc::Compiled compiled = CompileText(
        "#define IDC_BAR 1003\n"
        "5 DIALOG 0, 0, 10, 10\n"
        "BEGIN\n"
        "  CONTROL \"\", IDC_BAR, \"msctls_progress32\", PBS_SMOOTH | NOT WS_VISIBLE, 1, 2, 3, 4\n"
        "  LTEXT \"a\", 7, 1, 2, 3, 4, SS_NOTIFY\n"
        "END\n"
        "STRINGTABLE BEGIN 17, \"x\\ny\" 18 \"say \"\"hi\"\"\" END\n"
        "2001 BINARY \"font.bin\"\n"
        "Logo BITMAP \"logo.png\"\n",
        {{"res/font.bin", "FONT"}, {"res/logo.png", "PNG"}});
    ASSERT_TRUE(compiled.ok) << compiled.error;
    ASSERT_EQ(compiled.resources.size(), 4u);
    const std::vector<uint8_t>& dialog = compiled.resources[0].data;
    // Plain layout: 18 bytes of head, three empty fields, items at 4-byte steps.
    EXPECT_EQ(Le(dialog, 0, 4), 0x80880000u);  // the default WS_POPUP | WS_BORDER | WS_SYSMENU
    EXPECT_EQ(Le(dialog, 8, 2), 2u);
    // Three empty 2-byte fields after the 18 bytes of head end at 24, already a multiple of four,
    // so the first item starts there without padding.
    EXPECT_EQ(Le(dialog, 24, 4), 0x40000001u);  // WS_CHILD | PBS_SMOOTH, visible taken away
    // String blocks come after the other resources, wherever STRINGTABLE stands in the script. The
    // binary and the bitmap therefore hold indexes 1 and 2, and the strings index 3.
    const qvrc::Resource& binary = compiled.resources[1];
    EXPECT_TRUE(binary.typeIsName);
    EXPECT_EQ(binary.typeName, "BINARY");
    EXPECT_EQ(std::string(binary.data.begin(), binary.data.end()), "FONT");
    EXPECT_TRUE(compiled.resources[2].nameIsText);
    // A name given as text is stored in capitals.
    EXPECT_EQ(compiled.resources[2].name, "LOGO");
    const qvrc::Resource& strings = compiled.resources[3];
    EXPECT_EQ(strings.typeId, 6);
    // A block holds 16 strings and its id is the string id divided by 16, plus one: 17 / 16 + 1 =
    // 2.
    EXPECT_EQ(strings.id, 2);  // ids 16 to 31
    // Block 2: string 16 empty, 17 "x\ny", 18 "say \"hi\"".
    EXPECT_EQ(Le(strings.data, 0, 2), 0u);
    // Strings are stored as a length word and then that many units, with no terminator. The empty
    // string 16 takes bytes 0 and 1, string 17 has its length at 2 and its units at 4, 6 and 8,
    // and string 18 starts at 10.
    EXPECT_EQ(Le(strings.data, 2, 2), 3u);
    EXPECT_EQ(Le(strings.data, 6, 2), static_cast<uint32_t>('\n'));
    EXPECT_EQ(Le(strings.data, 10, 2), 8u);
    EXPECT_EQ(compiled.files, (std::vector<std::string>{"res/font.bin", "res/logo.png"}));

    struct Case {
        const char* text;
        const char* error;
    };
    // Lines count from 1. The unreadable file is named as the script wrote it, without the "res"
    // prefix, and an unclosed string is reported on the line where it opens.
    const Case failures[] = {
        {"1 DIALOG 0, 0, 1, 1\nSTYLE WS_BOGUS\nBEGIN END\n", "test.rc:2: unknown name WS_BOGUS"},
        {"\n\n7 ICON \"missing.png\"\n", "test.rc:3: cannot read missing.png"},
        {"1 DIALOG 0, 0, 1, 1\nBEGIN\n  WIDGET \"x\", 1, 0, 0, 1, 1\nEND\n", "test.rc:3: unknown control WIDGET"},
        {"STRINGTABLE BEGIN 1, \"open\nEND\n", "test.rc:1: a string without its end"},
    };
    for (const Case& c : failures) {
        const qvrc::Compiled failed = CompileText(c.text);
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.error, c.error);
    }
}

// Parentheses or unary minus nested far beyond any real description end in
// the compiler's error line, not in a stack overflow.
TEST(ResourceCompilerTest, DeepNestingEndsInAnError) {
    struct Case {
        std::string text;
        const char* error;
    };
    // The minus signs sit on the second line, so this also checks that the error carries the line
    // of the expression and not that of the statement's start.
    const Case cases[] = {
        {"1 DIALOG " + std::string(100000, '('), "test.rc:1: expression nested too deep"},
        {"1 DIALOG\n" + std::string(100000, '-') + "1, 0, 1, 1\nBEGIN END\n", "test.rc:2: expression nested too deep"},
    };
    for (const Case& c : cases) {
        const qvrc::Compiled failed = CompileText(c.text);
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.error, c.error);
    }
    // Real nesting stays well within the bound.
    EXPECT_TRUE(CompileText("1 DIALOG ((((-(-1))))), 0, 1, 1\nBEGIN END\n").ok);
}

// A number that does not fit 64 bits, or the most negative one negated, is
// an error on its line rather than a wrapped value.
TEST(ResourceCompilerTest, NumbersOutOfRangeAreErrors) {
    const std::string most = "#define M -9223372036854775808\n";
    struct Case {
        std::string text;
        const char* error;
    };
    // The 64-bit range is lopsided: 9223372036854775808 is one too large by itself but valid
    // directly after a minus, which is how M can be defined. Negating M overflows, and "- -M"
    // fails too, although two negations would lead back to a value that fits. The last number is 2
    // to the power of 64, rejected in the define even though nothing uses it.
    const Case cases[] = {
        {most + "1 DIALOG -M, 0, 10, 10\nBEGIN\nEND\n", "test.rc:2: number out of range"},
        {most + "\n1 DIALOG 0, -(M), 10, 10\nBEGIN\nEND\n", "test.rc:3: number out of range"},
        {most + "1 DIALOG 0, 0,\n- -M, 10\nBEGIN\nEND\n", "test.rc:3: number out of range"},
        {"1 DIALOG 0, 0, 10, 9223372036854775808\nBEGIN\nEND\n", "test.rc:1: number out of range"},
        {"\n#define BIG 0x10000000000000000\n", "test.rc:2: number out of range"},
    };
    for (const Case& c : cases) {
        const qvrc::Compiled failed = CompileText(c.text);
        EXPECT_FALSE(failed.ok) << c.text;
        EXPECT_EQ(failed.error, c.error) << c.text;
    }
    // The most negative number itself, and one above it negated, still compile.
    EXPECT_TRUE(CompileText(most + "1 DIALOG M, 0, 10, 10\nBEGIN\nEND\n").ok);
    EXPECT_TRUE(CompileText("1 DIALOG -9223372036854775807, 0, 10, 10\nBEGIN\nEND\n").ok);
}

// ---- Look-up through the registered tables ----------------------------------------------

HINSTANCE Program() { return UiModuleOf(reinterpret_cast<const void*>(&Program)); }

TEST(ResourceTest, StringsNamesImagesAndModules) {
    wchar_t buffer[400];
    struct Case {
        const char* name;
        UINT id;
        int size;
        int expected;
    };
    // The size counts the terminator, while the result does not: room for 256 gives 255
    // characters.
    const Case cases[] = {
        {"a 300-character string into 256", 150, 256, 255},
        {"the same into room enough", 150, 400, 300},
        {"a missing id", 149, 256, 0},
        {"one character of room", 101, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker proves that a missing id still writes an empty string, since the terminator
        // is then expected at index 0.
        buffer[0] = L'?';
        EXPECT_EQ(LoadStringW(nullptr, c.id, buffer, c.size), c.expected);
        EXPECT_EQ(buffer[c.expected], L'\0');
    }
    const wchar_t* text = nullptr;
    // With size 0 the call stores a pointer to the resource's own characters in the variable
    // passed as the buffer. That text has no terminator, so the returned length is its one bound
    // and just the first ten characters are compared.
    EXPECT_EQ(LoadStringW(Program(), 150, reinterpret_cast<LPWSTR>(&text), 0), 300);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text, 10), L"0123456789");
    LoadStringW(nullptr, 102, buffer, 400);
    EXPECT_EQ(std::wstring(buffer), L"Quote \"\" and \"doubled\", tab\tend");

    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(2001), L"binary");  // a name in other letters
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(SizeofResource(nullptr, found), 30u);
    EXPECT_EQ(std::memcmp(LockResource(LoadResource(nullptr, found)), "Tamberlyn font", 14), 0);
    // Text of the form "#2001" means the numeric id 2001.
    EXPECT_NE(FindResourceW(nullptr, L"#2001", L"BINARY"), nullptr);
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(2001), RT_BITMAP), nullptr);
    EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);

    // Icons at 16 and 32 pixels, and the picture at its size.
    HICON icon = LoadIconW(Program(), MAKEINTRESOURCEW(128));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(LoadIconW(Program(), MAKEINTRESOURCEW(128)), icon);  // shared
    HDC memory = CreateCompatibleDC(nullptr);
    HBITMAP canvas = CreateCompatibleBitmap(memory, 64, 64);
    SelectObject(memory, canvas);
    EXPECT_TRUE(DrawIconEx(memory, 0, 0, icon, 16, 16, 0, nullptr, DI_NORMAL));
    EXPECT_TRUE(DrawIconEx(memory, 20, 20, icon, 32, 32, 0, nullptr, DI_NORMAL));
    HBITMAP picture = LoadBitmapW(Program(), MAKEINTRESOURCEW(2002));
    ASSERT_NE(picture, nullptr);
    BITMAP info{};
    ASSERT_EQ(GetObjectW(picture, sizeof info, &info), static_cast<int>(sizeof info));
    EXPECT_EQ(info.bmWidth, 404);
    EXPECT_EQ(info.bmHeight, 240);
    // The canvas is still selected into the memory context, and a selected bitmap cannot be
    // deleted, so the context goes first.
    DeleteObject(picture);
    DeleteDC(memory);
    DeleteObject(canvas);

    // A second module finds its own string 101; once unloaded, its table is gone.
    void* library = dlopen(QV_UI_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto anchor = reinterpret_cast<const void* (*)()>(dlsym(library, "QvUiTestModuleAnchor"));
    ASSERT_NE(anchor, nullptr);
    // The anchor function has to be called while the library is loaded. Afterwards the handle
    // serves merely as a key for look-ups that must fail.
    const HINSTANCE module = UiModuleOf(anchor());
    ASSERT_NE(module, Program());
    EXPECT_EQ(LoadStringW(module, 101, buffer, 400), 11);
    EXPECT_EQ(std::wstring(buffer), L"module text");
    EXPECT_EQ(LoadStringW(Program(), 101, buffer, 400), 12);
    EXPECT_EQ(std::wstring(buffer), L"program text");
    EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(102), RT_DIALOG), nullptr);
    ASSERT_EQ(dlclose(library), 0);
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(102), RT_DIALOG), nullptr);
    EXPECT_EQ(LoadStringW(module, 101, buffer, 400), 0);
}

TEST(ResourceTest, TablesBuiltInMemory) {
    // A block with one string: length 3, then "abc". Type 6 with id 1 covers strings 0 to 15.
    static const unsigned char bytes[] = {3, 0, 'a', 0, 'b', 0, 'c', 0};
    static const UiResource table[] = {{nullptr, 6, nullptr, 1, bytes, sizeof bytes}};
    // An arbitrary number with no loaded module behind it, showing that registration and look-up
    // work from the handle's value.
    const HINSTANCE module = reinterpret_cast<HINSTANCE>(uintptr_t{0x7000000});
    UiRegisterResources(module, table, 1);
    wchar_t buffer[8];
    EXPECT_EQ(LoadStringW(module, 0, buffer, 8), 3);
    EXPECT_EQ(std::wstring(buffer), L"abc");
    // The length word of string 1 would begin at byte 8, exactly where the data ends.
    EXPECT_EQ(LoadStringW(module, 1, buffer, 8), 0);  // the block ends before string 1
    UiUnregisterResources(module);
    EXPECT_EQ(LoadStringW(module, 0, buffer, 8), 0);
}

}  // namespace
