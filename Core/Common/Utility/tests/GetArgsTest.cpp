/*
 * Tests the command line parser: the number readers, the switch forms it accepts, the reordering
 * of plain arguments, and the text printed for errors and usage. Argv supplies a writable argument
 * vector and Switches a set of variables with the table that points at them, so a typical test
 * parses one into the other and reads the variables. Output to the error stream is captured around
 * the call and compared as text, which fixes spacing and column widths too.
 */
#include "Core/Common/Utility/GetArgs.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An argument vector whose strings live as long as the object; getargs may
// reorder the pointers and string switches may point into the strings.
class Argv {
public:
    Argv(std::initializer_list<const char*> args) : Argv(std::vector<const char*>(args)) {}
    explicit Argv(const std::vector<const char*>& args) {
        for (const char* a : args) m_storage.emplace_back(a);
        // Pointers are taken in a second loop, after the last string is stored. A growing vector
        // moves its strings, and short ones keep their characters inside the object, so earlier
        // pointers would dangle.
        for (std::string& s : m_storage) m_pointers.push_back(s.data());
        // Matches the C convention of a null entry after the last argument; argc does not count
        // it.
        m_pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_storage.size()); }
    char** argv() { return m_pointers.data(); }
    // Reads through the pointers and not the storage, so it shows the order getargs left behind.
    std::string operator[](int i) const { return m_pointers[static_cast<size_t>(i)]; }

private:
    std::vector<std::string> m_storage;
    std::vector<char*> m_pointers;
};

struct Switches {
    // Starts at -1 so that a switch that stored 0 can be told from one that was never seen.
    int n = -1;
    bool b = false;
    char c = 0;
    char* s = nullptr;
    double f = 0;
    std::string t;
    uint64_t u = 0;

    // The entries hold addresses of this object's fields, so the object must stay in place while
    // the table is used. The switches b and - share one flag, and the usage test relies on the
    // character switch being at index 3.
    std::vector<ArgDescriptor> Table() {
        return {
            {0, ARG_COMMENT, nullptr, "Switches:"},
            {'n', ARG_INT, &n, "a number"},
            {'b', ARG_BOOL, &b, "a flag"},
            {'c', ARG_CHAR, &c, "a character"},
            {'s', ARG_STRING, &s, "a C string"},
            {'f', ARG_FLOAT, &f, "a float"},
            {'t', ARG_STD_STRING, &t, "a string"},
            {'u', ARG_U64, &u, "an id"},
            {'-', ARG_BOOL, &b, "dash"},
        };
    }

    // Returns what getargs returns: the number of plain arguments including the program name, or
    // -1 after an unknown letter.
    int Parse(Argv& args, bool exitOnError = false) {
        std::vector<ArgDescriptor> table = Table();
        return getargs(args.argc(), args.argv(), table.data(), static_cast<int>(table.size()), exitOnError);
    }
};

}  // namespace

TEST(ParseNumberTest, ReadsDecimalHexadecimalAndOctal) {
    struct Case {
        const char* text;
        int32_t value;
        size_t used;  // characters the cursor moved over
    };
    // A leading 0 selects octal and 0x hexadecimal, and reading stops at the first character that
    // is no digit of that base: 09 yields 0 after one character, 078 yields 7 after two. Values
    // wrap, so 4294967297, which is 2^32 + 1, gives 1. A plus sign is not accepted and leaves the
    // cursor where it was.
    const Case cases[] = {
        {"31", 31, 2},           {"0x1F", 31, 4},      {"0X1f", 31, 4},      {"037", 31, 3},
        {"-12abc", -12, 3},      {"09", 0, 1},         {"0x", 0, 2},         {"0xg", 0, 2},
        {"0", 0, 1},             {"0a", 0, 1},         {"078", 7, 2},        {" \t\n42", 42, 5},
        {"", 0, 0},              {"+5", 0, 0},         {"2147483647", 2147483647, 10},
        {"2147483648", INT32_MIN, 10},                 {"4294967297", 1, 10},  // wraps at 32 bits
        {"-2147483648", INT32_MIN, 11},                {"0xFFFFFFFF", -1, 10},
        {"0x100000001", 1, 11},  {"040000000001", 1, 12},
    };
    for (const Case& c : cases) {
        // The parser advances this pointer, and its distance from the start of the text is the
        // number of characters used.
        const char* cursor = c.text;
        EXPECT_EQ(ParseInt(&cursor), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.used) << c.text;
    }
}

TEST(ParseNumberTest, ReadsUnsigned64BitValues) {
    struct Case {
        const char* text;
        uint64_t value;
        size_t used;
    };
    // The largest value is written in each base; in octal that is a 1 and 21 sevens, or 1 + 63
    // bits. One more than it wraps to 0.
    const Case cases[] = {
        {"18446744073709551615", UINT64_MAX, 20},
        {"18446744073709551616", 0, 20},                 // wraps at 64 bits
        {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, 18},
        {"01777777777777777777777", UINT64_MAX, 23},
        {"4294967296x", 4294967296ull, 10},
        {"-5", 0, 0},                                    // no sign here
    };
    for (const Case& c : cases) {
        const char* cursor = c.text;
        EXPECT_EQ(ParseU64(&cursor), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.used) << c.text;
    }
}

TEST(GetArgsTest, IntegerSwitchForms) {
    struct Case {
        std::vector<const char*> args;
        int n;
        int count;
    };
    // A value has to be in the same argument as its letter, with or without a colon. For a lone -n
    // the number is read from empty text and gives 0, not the initial -1.
    const Case cases[] = {
        {{"prog", "-n:0x1F"}, 31, 1},
        {{"prog", "-n31"}, 31, 1},
        {{"prog", "-n037"}, 31, 1},
        {{"prog", "-n", "31"}, 0, 2},  // the number in the next argument is a plain argument
    };
    for (const Case& c : cases) {
        Argv args(c.args);
        Switches sw;
        EXPECT_EQ(sw.Parse(args), c.count) << c.args[1];
        EXPECT_EQ(sw.n, c.n) << c.args[1];
    }
}

TEST(GetArgsTest, CombinedSwitchesAndValues) {
    Switches sw;
    // A bool switch takes no value, so the letter after it is read as the next switch: -bn5 sets
    // the flag and then the number. The result of 1 counts just the program name.
    Argv args({"prog", "-bn5", "-s:foo-b", "-tbar", "-cx", "-u:0x10", "-f2.5"});
    EXPECT_EQ(sw.Parse(args), 1);
    EXPECT_TRUE(sw.b);
    EXPECT_EQ(sw.n, 5);
    ASSERT_NE(sw.s, nullptr);
    EXPECT_STREQ(sw.s, "foo-b");  // the rest of the argument belongs to the value
    EXPECT_EQ(sw.t, "bar");
    EXPECT_EQ(sw.c, 'x');
    EXPECT_EQ(sw.u, 16u);
    EXPECT_DOUBLE_EQ(sw.f, 2.5);

    Switches again;
    // No character follows -c, so it stores 0, and in -n7b the number ends at the b.
    Argv more({"prog", "-sfoo", "-n7b", "-c", "-u18446744073709551615"});
    EXPECT_EQ(again.Parse(more), 1);
    EXPECT_STREQ(again.s, "foo");
    EXPECT_EQ(again.n, 7);
    EXPECT_TRUE(again.b);  // a letter after a number is another switch
    EXPECT_EQ(again.c, 0);
    EXPECT_EQ(again.u, UINT64_MAX);
}

TEST(GetArgsTest, MovesPlainArgumentsToTheFront) {
    Switches sw;
    // A lone dash is neither a switch nor a plain argument and drops out, which leaves prog, x, y
    // and z.
    Argv args({"prog", "x", "-b", "y", "-", "z"});
    EXPECT_EQ(sw.Parse(args), 4);
    EXPECT_EQ(args[1], "x");
    EXPECT_EQ(args[2], "y");
    EXPECT_EQ(args[3], "z");
    EXPECT_TRUE(sw.b);
}

TEST(GetArgsTest, DoubleDashLooksUpTheSecondDash) {
    Switches sw;
    Argv args({"prog", "--"});
    EXPECT_EQ(sw.Parse(args), 1);
    EXPECT_TRUE(sw.b);  // the table gives '-' as a bool switch
}

TEST(GetArgsTest, UnknownLetterReportsAndReturnsMinusOne) {
    Switches sw;
    // A value other than the default, so that the check below shows -n9 was not reached. The -b
    // before the bad letter has already taken effect.
    sw.n = 3;
    Argv args({"prog", "-b", "-q", "-n9", "plain"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(sw.Parse(args), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sw.b);
    EXPECT_EQ(sw.n, 3);  // arguments after the bad one are left alone
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the message.
    EXPECT_EQ(err.rfind("Illegal argument: <q>.  Legal arguments are:\n", 0), 0u) << err;
    EXPECT_NE(err.find(" -n[:]<num> Int   : a number"), std::string::npos) << err;
    EXPECT_NE(err.find("                    Switches:\n"), std::string::npos) << err;
}

TEST(GetArgsDeathTest, UnknownLetterEndsTheProcessWhenAsked) {
    // The statement runs in a child process, which must end with code 1 and print the message to
    // the error stream; the test process itself carries on.
    EXPECT_EXIT(
        {
            Switches sw;
            Argv args({"prog", "-Z"});
            sw.Parse(args, true);
        },
        testing::ExitedWithCode(1), "Illegal argument: <Z>");
}

TEST(GetArgsTest, UsageListsEachSwitchWithItsValue) {
    Switches sw;
    sw.n = 42;
    sw.b = true;
    // Not printable, so the usage text shows it as a three-digit octal escape.
    sw.c = '\x01';
    char name[] = "abc";
    sw.s = name;
    sw.f = 1.5;
    sw.t = "text";
    sw.u = 12345678901234ull;
    std::vector<ArgDescriptor> table = sw.Table();
    testing::internal::CaptureStderr();
    PrintArgUsage(table.data(), static_cast<int>(table.size()));
    std::string err = testing::internal::GetCapturedStderr();
    // Builds one expected line after its letter: the type label, the help text padded to 40
    // columns, then the current value in brackets.
    auto line = [](const char* label, const char* help, const char* value) {
        std::string padded = help;
        padded.resize(40, ' ');
        return std::string(label) + padded + value + "\n";
    };
    std::string expected = "                    Switches:\n";
    expected += " -n" + line("[:]<num> Int   : ", "a number", "(42)");
    expected += " -b" + line("         Bool  : ", "a flag", "(True)");
    expected += " -c" + line("<c>      Char  : ", "a character", "('\\001')");
    expected += " -s" + line("[:]<str> String: ", "a C string", "(\"abc\")");
    expected += " -f" + line("[:]<flt> Float : ", "a float", "(1.500000)");
    expected += " -t" + line("[:]<str> String: ", "a string", "(\"text\")");
    expected += " -u" + line("[:]<num> U64   : ", "an id", "(12345678901234)");
    // Shows True because this entry points at the same flag as -b.
    expected += " --" + line("         Bool  : ", "dash", "(True)");
    EXPECT_EQ(err, expected);

    // The table holds pointers, so a changed variable shows up without rebuilding it. Passing the
    // address of entry 3 with a count of 1 prints that switch alone.
    sw.c = 'q';
    testing::internal::CaptureStderr();
    PrintArgUsage(&table[3], 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " -c" + line("<c>      Char  : ", "a character", "('q')"));
    // A zero character is shown as the digit 0 in quotes, not as an octal escape.
    sw.c = 0;
    testing::internal::CaptureStderr();
    PrintArgUsage(&table[3], 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " -c" + line("<c>      Char  : ", "a character", "('0')"));
}

TEST(GetArgsTest, BadTypeIsReportedAndSkipped) {
    int value = 0;
    // Type 9 is expected to be unknown to getarg.
    ArgDescriptor bad{'x', 9, &value, "bad"};
    char text[] = "xy";
    testing::internal::CaptureStderr();
    // Only the switch letter is stepped over, so parsing could go on at the y.
    EXPECT_EQ(getarg(bad, text), text + 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "getarg(): internal error: bad argument type\n");
    // The lookup goes by letter alone, so an entry with a bad type is still found, and a letter
    // that is not in the table gives null.
    EXPECT_EQ(FindArg(&bad, 'x', 1), &bad);
    EXPECT_EQ(FindArg(&bad, 'y', 1), nullptr);
}
