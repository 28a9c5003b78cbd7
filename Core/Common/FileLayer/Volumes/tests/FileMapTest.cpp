/*
 * Checks the mapped, read-only file class against a real 1000-byte file in a temporary folder. The
 * fixture writes that file anew before each test and keeps the same bytes in memory as the
 * expected result. The tests cover reads and seeks at the end, refused writes, clones whose
 * original is closed or destroyed, and opens that fail.
 */
#include "Core/Common/FileLayer/Volumes/FileMap.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Testing/Support/TempDir.h"

namespace {

class FileMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
        path = dir.Write("mapped.bin", content);
    }
    qvtest::TempDir dir;
    std::string content;
    std::string path;
};

TEST_F(FileMapTest, ReadNearTheEndReturnsWhatIsLeftThenNothing) {
    FileMap map;
    ASSERT_TRUE(map.Open(path));
    EXPECT_EQ(map.GetSize(), 1000u);
    ASSERT_EQ(map.Seek(990), 990);
    char buffer[100] = {};
    // Only 1000 - 990 = 10 bytes are left, so the read comes back short instead of failing.
    EXPECT_EQ(map.Read(buffer, 100), 10);
    EXPECT_EQ(std::string(buffer, 10), content.substr(990));
    EXPECT_EQ(map.Tell(), 1000u);
    EXPECT_EQ(map.Read(buffer, 100), 0);
}

TEST_F(FileMapTest, SeekPastTheEndStopsAtTheSize) {
    FileMap map;
    ASSERT_TRUE(map.Open(path));
    EXPECT_EQ(map.Seek(5000), 1000);
    EXPECT_EQ(map.Tell(), 1000u);
}

TEST_F(FileMapTest, IsReadOnly) {
    FileMap map;
    ASSERT_TRUE(map.Open(path));
    EXPECT_TRUE(map.CanRead());
    EXPECT_FALSE(map.CanWrite());
    EXPECT_EQ(map.Write("x", 1), 0);
    EXPECT_EQ(map.SetSize(10), 0u);
    EXPECT_EQ(map.Truncate(), 0u);
    // Reads the file back from disk, since the return values alone don't prove that the refused
    // calls left it unchanged.
    EXPECT_EQ(dir.Read("mapped.bin"), content);
}

TEST_F(FileMapTest, CloneReadsTheSameBytesFromTheSamePositionAndOutlivesTheOriginal) {
    auto map = std::make_unique<FileMap>();
    ASSERT_TRUE(map->Open(path));
    map->Seek(100);
    std::unique_ptr<FileAbstract> clone(map->Clone());
    ASSERT_TRUE(clone);
    EXPECT_TRUE(clone->IsOpen());
    EXPECT_EQ(clone->Tell(), 100u);
    EXPECT_EQ(clone->GetSize(), 1000u);
    // The original goes before the clone's first read, so the bytes below can only come from a
    // mapping the clone keeps alive itself.
    map.reset();
    char buffer[5] = {};
    ASSERT_EQ(clone->Read(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), content.substr(100, 5));
}

TEST_F(FileMapTest, CloseReleasesOnlyItsOwnReference) {
    FileMap map;
    ASSERT_TRUE(map.Open(path));
    std::unique_ptr<FileAbstract> clone(map.Clone());
    map.Close();
    EXPECT_FALSE(map.IsOpen());
    EXPECT_EQ(map.GetData(), nullptr);
    char buffer[3] = {};
    EXPECT_EQ(map.Read(buffer, 3), 0);
    // The clone was made at position 0, so it starts with the first letters even though the
    // original is closed.
    ASSERT_EQ(clone->Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST_F(FileMapTest, MissingOrEmptyFileFailsAndStaysClosed) {
    FileMap map;
    EXPECT_FALSE(map.Open(dir.File("missing.bin")));
    EXPECT_FALSE(map.IsOpen());
    EXPECT_EQ(map.GetModifiedTime(), 0u);
    // An empty file exists but is refused like a missing one, and the failed open leaves no path
    // behind.
    EXPECT_FALSE(map.Open(dir.Write("empty.bin", "")));
    EXPECT_FALSE(map.IsOpen());
    EXPECT_TRUE(map.GetPath().empty());
}

TEST_F(FileMapTest, ModifiedTimeIsTheFilesWriteTime) {
    FileMap map;
    ASSERT_TRUE(map.Open(path));
    EXPECT_EQ(map.GetModifiedTime(), FileDisk::GetFileModifiedTime(path.c_str()));
    // Equality alone would also hold if both calls gave 0, the value an unopened map reports.
    EXPECT_NE(map.GetModifiedTime(), 0u);
}

TEST_F(FileMapTest, ClassRecordDerivesFromFileAbstract) {
    FileMap map;
    EXPECT_EQ(map.GetClassType()->GetName(), "FileMap");
    EXPECT_TRUE(map.GetClassType()->IsA(FileAbstract::StaticClass()));
}

}  // namespace
