/*
 * Pins how a path text is split into folder, name and extension, and how the setters change one
 * part while the others stay. A table of paths drives the splitting test, and the remaining tests
 * build a path, change it and read the parts back. Splitting a whole path and setting just the
 * file name treat a leading dot differently, so each has its own table.
 */
#include "Core/Common/Utility/FilePath.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
    const char* path;
    const char* directory;
    const char* name;
    const char* extension;
};

// GoogleTest finds this overload by the argument's namespace and names a failing case by its path
// instead of dumping the bytes of the struct.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class FilePathSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(FilePathSplit, SplitsIntoFolderNameAndExtension) {
    const SplitCase& c = GetParam();
    const FilePath path(c.path);
    EXPECT_EQ(path.GetDirectory(), c.directory);
    EXPECT_EQ(path.GetName(), c.name);
    EXPECT_EQ(path.GetExtension(), c.extension);
}

// The folder ends after the last separator and is ./ when there is none. The extension starts at
// the last dot of what remains and keeps that dot, so .profile is all extension with an empty
// name, and name. has the extension of a single dot.
INSTANTIATE_TEST_SUITE_P(
    Paths, FilePathSplit,
    ::testing::Values(SplitCase{"a/b.c.txt", "a/", "b.c", ".txt"},
                      SplitCase{"readme", "./", "readme", ""},
                      SplitCase{".profile", "./", "", ".profile"},
                      SplitCase{"", "./", "", ""},
                      // A dot in a folder name never starts the extension.
                      SplitCase{"dir.v2/file", "dir.v2/", "file", ""},
                      // Backslashes separate as well, and the last separator of
                      // either kind wins.
                      SplitCase{"C:\\games\\Tamberlyn\\Gatehouse.Log.txt", "C:\\games\\Tamberlyn\\",
                                "Gatehouse.Log", ".txt"},
                      SplitCase{"logs/old\\x.dat", "logs/old\\", "x", ".dat"},
                      SplitCase{"logs/", "logs/", "", ""},
                      SplitCase{"name.", "./", "name", "."},
                      SplitCase{"./a.b", "./", "a", ".b"}));

TEST(FilePath, NullAndDefaultAreEmptyPaths) {
    const FilePath empty;
    EXPECT_EQ(empty.GetDirectory(), "./");
    EXPECT_EQ(empty.GetName(), "");
    EXPECT_EQ(empty.GetExtension(), "");

    // The cast selects the C string constructor; a bare nullptr does not say which type is meant.
    FilePath fromNull(static_cast<const char*>(nullptr));
    EXPECT_EQ(fromNull.GetDirectory(), "./");
    EXPECT_EQ(fromNull.GetFileName(), "");
}

TEST(FilePath, SetReplacesEveryPart) {
    FilePath path("a/b.c");
    // The new text has no folder, and the old a/ must not linger.
    path.Set("readme");
    EXPECT_EQ(path.GetDirectory(), "./");
    EXPECT_EQ(path.GetName(), "readme");
    EXPECT_EQ(path.GetExtension(), "");
}

TEST(FilePath, SetFileNameKeepsLeadingDotInName) {
    struct Case {
        const char* text;
        const char* name;
        const char* extension;
    };
    // Here a dot in first place belongs to the name, so .profile has no extension. In .a.b the
    // later dot still splits, giving .a and .b.
    const Case cases[] = {
        {".profile", ".profile", ""},
        {"b.c.txt", "b.c", ".txt"},
        {"readme", "readme", ""},
        {".a.b", ".a", ".b"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        FilePath path("keep/x.y");
        path.SetFileName(c.text);
        EXPECT_EQ(path.GetName(), c.name) << c.text;
        EXPECT_EQ(path.GetExtension(), c.extension) << c.text;
        EXPECT_EQ(path.GetDirectory(), "keep/") << c.text;
    }
}

TEST(FilePath, SetDirectoryEndsWithSlash) {
    struct Case {
        const char* text;
        const char* directory;
    };
    // A slash is added unless the text is empty or already ends with one. A final backslash does
    // not count as a slash here, so one is added after it, and empty text stays empty and does not
    // become ./.
    const Case cases[] = {
        {"logs", "logs/"},
        {"logs/", "logs/"},
        {"", ""},
        {"logs\\", "logs\\/"},
    };
    for (const Case& c : cases) {
        FilePath path("a/b.c");
        path.SetDirectory(c.text);
        EXPECT_EQ(path.GetDirectory(), c.directory) << c.text;
        EXPECT_EQ(path.GetFileName(), "b.c") << c.text;
    }
}

TEST(FilePath, CopiesAreIndependent) {
    FilePath first("a/b.c");
    FilePath second(first);
    // Changing the copy must leave the source alone, and the assignment further down must carry
    // over the changed parts.
    second.SetName("z");
    second.SetExtension(".q");
    EXPECT_EQ(first.GetPath(), "a/b.c");
    EXPECT_EQ(second.GetPath(), "a/z.q");
    first = second;
    EXPECT_EQ(first.GetPath(), "a/z.q");
}

}  // namespace
