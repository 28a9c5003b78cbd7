/*
 * Checks how the dump folder is stored, normalised and optionally created on disk, and that the
 * temp folder is cached at its first use.
 */
#include "Platform/QVCommon/libKal/QVFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Testing/Support/TempDir.h"

namespace {

TEST(QVFolders, DumpFolderStartsAtCurrentFolderAndIsNormalised) {
    // The folder is process-wide state, so this default holds only before the first SetDumpFolder
    // call.
    EXPECT_EQ(GetDumpFolder(), "./");
    qvtest::TempDir dir;
    const std::string windowsStyle = dir.Path() + "\\logs\\crash";
    EXPECT_EQ(SetDumpFolder(windowsStyle.c_str(), false), 0);
    EXPECT_EQ(GetDumpFolder(), dir.Path() + "/logs/crash/");
    EXPECT_FALSE(QV_OS::Exists((dir.Path() + "/logs").c_str()));

    EXPECT_EQ(SetDumpFolder(windowsStyle.c_str(), true), 0);
    EXPECT_TRUE(QV_OS::IsDirectory((dir.Path() + "/logs/crash").c_str()));

    dir.Write("file", "");
    // A regular file stands where a parent directory is needed, so creation fails with 1.
    EXPECT_EQ(SetDumpFolder((dir.Path() + "/file/sub").c_str(), true), 1);
    EXPECT_EQ(SetDumpFolder("dumps/", false), 0);
    EXPECT_EQ(GetDumpFolder(), "dumps/");
    EXPECT_EQ(GetPathSeparator(), '/');
}

TEST(QVFolders, TempFolderIsReadOnce) {
    const char* temp = std::getenv("TEMP");
    const std::string expected = temp != nullptr ? temp : "/tmp";
    EXPECT_EQ(GetTempFolder(), expected);
    // GetTempFolder has already run above, so the new value comes too late.
    setenv("TEMP", "/somewhere/else", 1);
    EXPECT_EQ(GetTempFolder(), expected);
}

}  // namespace
