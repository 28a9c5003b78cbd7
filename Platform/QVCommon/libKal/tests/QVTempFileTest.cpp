// Temporaries beside their target: recognisable by name, and removed only
// once their writer has ended.

#include "Platform/QVCommon/libKal/QVTempFile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "Testing/Support/TempDir.h"

namespace {

TEST(QVTempFileTest, TheNameShowsATemporary) {
    const struct {
        const char* name;
        bool temporary;
    } cases[] = {
        {"Gatehouse.qvtmp-Ab12Cd", true},  {"Bank/AppStart.dat.qvtmp-000000", true},
        {"a\\b.qvtmp-xxxxxx", true},       {".qvtmp-abcdef", false},
        {"Gatehouse.qvtmp-Ab12C", false},  {"Gatehouse.qvtmp-Ab12Cd/x", false},
        {"Gatehouse.XXXXXX", false},       {"Data/readme.txt.tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(QV_OS::IsTemporaryName(c.name), c.temporary) << c.name;
}

TEST(QVTempFileTest, OnlyTheTemporariesOfEndedWritersAreRemoved) {
    qvtest::TempDir folder;
    const std::string target = folder.Write("Bank/Gatehouse", "old");
    char live[512];
    const QV_OS::FileHandle held = QV_OS::CreateTemporaryBeside(target.c_str(), live, sizeof(live));
    ASSERT_NE(held, QV_OS::kInvalidFileHandle);
    EXPECT_TRUE(QV_OS::IsTemporaryName(live)) << live;
    EXPECT_EQ(std::string(live).rfind(target + ".qvtmp-", 0), 0u) << live;

    // A writer killed mid-write leaves its temporary, deep in the tree.
    char dead[512];
    const std::string deep = folder.Write("Bank/Data/Deep/file.bin", "old");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(QV_OS::CreateTemporaryBeside(deep.c_str(), dead, sizeof(dead)) == QV_OS::kInvalidFileHandle ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Names of the temporaries' form that are not plain files stay.
    folder.Write("Bank/notes.txt", "keep");
    ASSERT_EQ(symlink(target.c_str(), folder.File("Bank/link.qvtmp-abcdef").c_str()), 0);

    EXPECT_EQ(QV_OS::RemoveDeadTemporaries(folder.File("Bank").c_str(), 0), 0);
    EXPECT_EQ(QV_OS::RemoveDeadTemporaries(folder.File("Bank").c_str(), 1), 1);
    EXPECT_TRUE(QV_OS::Exists(live));
    EXPECT_TRUE(QV_OS::Exists(folder.File("Bank/notes.txt").c_str()));
    EXPECT_TRUE(QV_OS::Exists(folder.File("Bank/link.qvtmp-abcdef").c_str()));
    EXPECT_EQ(QV_OS::RemoveDeadTemporaries(folder.File("Bank").c_str(), 1), 0);

    // Once its writer lets go, the live one is a leftover too.
    QV_OS::CloseFile(held);
    EXPECT_EQ(QV_OS::RemoveDeadTemporaries(folder.File("Bank").c_str(), 1), 1);
    EXPECT_FALSE(QV_OS::Exists(live));
    EXPECT_TRUE(QV_OS::Exists(target.c_str()));
}

}  // namespace
