/*
 * Checks two functions that work on the current folder: one deletes old dump files, the other
 * writes "dxdiag.xml". Both tests enter a temporary folder, make the call and return to the
 * previous folder before they check the results.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BugReport/Dossier/DossierExports.h"
#include "Testing/Support/TempDir.h"

namespace {

bool Present(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so l.dmp is judged by itself and not by target.bin.
    return lstat(path.c_str(), &st) == 0;
}

TEST(DeleteOldDumpsTest, DeletesTheDumpsOfTheCurrentFolderOnly) {
    qvtest::TempDir dir;
    for (const char* name : {"a.dmp", "B.DMP", ".h.dmp", "r.dmp", "x.dmp.txt", "sub/c.dmp", "target.bin"})
        dir.Write(name, "bytes");
    // Unlinking depends on the folder's permissions, not the file's, so r.dmp stays only if the
    // function itself spares read-only files.
    ASSERT_EQ(chmod(dir.File("r.dmp").c_str(), 0444), 0);
    ASSERT_EQ(mkdir(dir.File("d.dmp").c_str(), 0755), 0);
    ASSERT_EQ(symlink("target.bin", dir.File("l.dmp").c_str()), 0);

    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    DeleteOldDumps();
    ASSERT_EQ(chdir(previous), 0);
    free(previous);

    struct Case {
        const char* name;
        bool kept;
    };
    for (const Case& c : {Case{"a.dmp", false}, Case{"B.DMP", false}, Case{".h.dmp", false}, Case{"r.dmp", true},
                          Case{"d.dmp", true}, Case{"x.dmp.txt", true}, Case{"sub/c.dmp", true},
                          Case{"l.dmp", false}, Case{"target.bin", true}}) {
        EXPECT_EQ(Present(dir.File(c.name)), c.kept) << c.name;
    }
    ASSERT_EQ(chmod(dir.File("r.dmp").c_str(), 0644), 0);
}

}  // namespace

namespace {

TEST(CreateDXDiagLogTest, WritesTheFileIntoTheCurrentFolder) {
    qvtest::TempDir dir;
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    const bool written = CreateDXDiagLog();
    // Succeeds only if the first call really made the file; the folder that takes its name must
    // then make the second call fail.
    ASSERT_EQ(unlink("dxdiag.xml"), 0);
    ASSERT_EQ(mkdir("dxdiag.xml", 0755), 0);
    const bool inTheWay = CreateDXDiagLog();
    ASSERT_EQ(chdir(previous), 0);
    free(previous);
    EXPECT_TRUE(written);
    EXPECT_FALSE(inTheWay);
}

}  // namespace
