/*
 * Runs OSFile on real files in a temporary folder and checks both its answers and the bytes left
 * on disk. Failure shows in the returned value: 1 instead of 0 from Open, OpenBeneath, SetSize,
 * Lock and Unlock, a count of 0 from Read and Write, -1 from Seek and Tell. In several places a
 * flag passed by address starts as the opposite of the expected answer, so a call that leaves it
 * untouched fails the test.
 */
#include "Platform/QVCommon/libKal/OSFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Testing/Support/TempDir.h"

namespace {

class OSFileTest : public ::testing::Test {
protected:
    qvtest::TempDir m_dir;
};

TEST_F(OSFileTest, ReadLineKeepsLineEndAndAddsNul) {
    const std::string path = m_dir.Write("lines.txt", "ab\r\ncd");
    OSFile file;
    ASSERT_EQ(file.Open(path.c_str(), QV_OS::kFileRead), 0);
    std::string text;
    bool atEnd = true;
    EXPECT_EQ(file.ReadLine(text, atEnd), 4u);
    // The text holds one byte more than the returned count, the added zero. The explicit length 5
    // keeps that zero in the expected string, which would otherwise stop at it.
    EXPECT_EQ(text, std::string("ab\r\n\0", 5));
    EXPECT_FALSE(atEnd);
    // The position stands right after the line returned, whatever was read ahead to find its end.
    EXPECT_EQ(file.Tell(), 4);

    EXPECT_EQ(file.ReadLine(text, atEnd), 2u);
    EXPECT_EQ(text, std::string("cd\0", 3));
    // The last line has no line feed, so the end of the file is what stopped the read, and atEnd
    // is set together with the 2 bytes.
    EXPECT_TRUE(atEnd);

    EXPECT_EQ(file.ReadLine(text, atEnd), 0u);
    EXPECT_EQ(text, std::string("\0", 1));
    EXPECT_TRUE(atEnd);
}

TEST_F(OSFileTest, ReadLineLongerThanOneBlock) {
    const std::string longLine(700, 'q');
    const std::string path = m_dir.Write("long.txt", longLine + "\nnext\n");
    OSFile file;
    ASSERT_EQ(file.Open(path.c_str(), QV_OS::kFileRead), 0);
    std::string text;
    bool atEnd = false;
    // 700 letters plus the line feed.
    EXPECT_EQ(file.ReadLine(text, atEnd), 701u);
    EXPECT_EQ(text, longLine + std::string("\n\0", 2));
    EXPECT_EQ(file.ReadLine(text, atEnd), 5u);
    EXPECT_EQ(text, std::string("next\n\0", 6));
    // Nothing is left after this line, yet atEnd stays false because the line feed ended the read.
    // A loop over lines therefore gets one more call, with count 0, before it sees the end.
    EXPECT_FALSE(atEnd);
    EXPECT_EQ(file.ReadLine(text, atEnd), 0u);
    EXPECT_TRUE(atEnd);
}

TEST_F(OSFileTest, ReadOnlyFileRefusesChangesAndClampsSeek) {
    const std::string path = m_dir.Write("ten.bin", "0123456789");
    OSFile file;
    ASSERT_EQ(file.Open(path.c_str(), QV_OS::kFileRead), 0);
    bool clamped = false;
    // The file has 10 bytes and can't grow through this object, so 100 is cut to 10 and the flag
    // says so.
    EXPECT_EQ(file.Seek(100, &clamped), 10);
    EXPECT_TRUE(clamped);
    EXPECT_TRUE(file.IsEof());
    EXPECT_EQ(file.Seek(4, &clamped), 4);
    EXPECT_FALSE(clamped);
    EXPECT_FALSE(file.IsEof());
    EXPECT_EQ(file.Write("x", 1), 0u);
    EXPECT_EQ(file.SetSize(3), 1);
    EXPECT_FALSE(file.Flush());
    EXPECT_EQ(file.GetSize(), 10u);
    EXPECT_EQ(m_dir.Read("ten.bin"), "0123456789");
}

TEST_F(OSFileTest, WritableFileSeeksPastEndAndResizes) {
    const std::string path = m_dir.Write("ten.bin", "0123456789");
    OSFile file;
    ASSERT_EQ(file.Open(path.c_str(), QV_OS::kFileReadWrite), 0);
    bool clamped = true;
    // With write access a position past the end is allowed and is not cut.
    EXPECT_EQ(file.Seek(100, &clamped), 100);
    EXPECT_FALSE(clamped);
    EXPECT_EQ(file.SetSize(4), 0);
    EXPECT_EQ(file.GetSize(), 4u);
    // Puts the position at the new end after the cut to 4 bytes, so that "ab" follows "0123"
    // without a gap. The flag's address may be null.
    EXPECT_EQ(file.Seek(4, nullptr), 4);
    EXPECT_EQ(file.Write("ab", 2), 2u);
    EXPECT_TRUE(file.Flush());
    EXPECT_EQ(m_dir.Read("ten.bin"), "0123ab");
    EXPECT_NE(file.GetWriteTime(), 0u);
}

TEST_F(OSFileTest, LockIsOwnedUntilUnlockOrClose) {
    const std::string path = m_dir.Write("lock.bin", "data");
    OSFile first;
    OSFile second;
    ASSERT_EQ(first.Open(path.c_str(), QV_OS::kFileReadWrite), 0);
    ASSERT_EQ(second.Open(path.c_str(), QV_OS::kFileReadWrite), 0);
    EXPECT_EQ(first.Lock(false), 0);
    EXPECT_EQ(first.Lock(false), 1);  // already held
    // Both objects are in one process and still exclude each other: the lock belongs to the open
    // file, not to the process.
    EXPECT_EQ(second.Lock(false), 1);
    EXPECT_EQ(first.Unlock(), 0);
    EXPECT_EQ(first.Unlock(), 1);
    EXPECT_EQ(second.Lock(false), 0);
    second.Close();  // releases the lock
    EXPECT_EQ(first.Lock(false), 0);
}

TEST_F(OSFileTest, ClosedObjectAnswersWithoutSystemCalls) {
    OSFile file;
    char buffer[4];
    bool clamped = true;
    EXPECT_EQ(file.Read(buffer, 4), 0u);
    EXPECT_EQ(file.Write(buffer, 4), 0u);
    EXPECT_EQ(file.Seek(1, &clamped), -1);
    EXPECT_FALSE(clamped);
    EXPECT_EQ(file.Tell(), -1);
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_EQ(file.SetSize(1), 1);
    EXPECT_TRUE(file.IsEof());
    EXPECT_EQ(file.Lock(false), 1);
    EXPECT_EQ(file.Unlock(), 1);
    EXPECT_FALSE(file.Flush());
    EXPECT_EQ(file.GetWriteTime(), 0u);
    std::string text = "old";
    bool atEnd = true;
    EXPECT_EQ(file.ReadLine(text, atEnd), 0u);
    // On a closed object the text becomes truly empty, without the added zero that a read at the
    // end of an open file gives, and atEnd is false although IsEof answers true.
    EXPECT_EQ(text, "");
    EXPECT_FALSE(atEnd);

    // A failed open leaves it closed; a second open closes the first file.
    EXPECT_EQ(file.Open(m_dir.File("missing").c_str(), QV_OS::kFileRead), 1);
    EXPECT_FALSE(file.IsOpen());
    const std::string a = m_dir.Write("a", "A");
    const std::string b = m_dir.Write("b", "BB");
    ASSERT_EQ(file.Open(a.c_str(), QV_OS::kFileRead), 0);
    ASSERT_EQ(file.Open(b.c_str(), QV_OS::kFileRead), 0);
    EXPECT_EQ(file.GetPath(), b);
    EXPECT_EQ(file.GetSize(), 2u);
}

// A file opened below a root never goes through a link: a link at its name
// is replaced when the file is made new and refused when it is kept, a folder
// on the way that is a link is refused, and names that leave the root fail.
TEST_F(OSFileTest, OpenBeneathFollowsNoLink) {
    namespace fs = std::filesystem;
    qvtest::TempDir outside;
    const std::string root = m_dir.Path() + "/";
    struct Case {
        const char* label;
        const char* link;  // made below the root, to the outside file (or folder)
        bool toFolder;
        const char* path;  // below the root
        int mode;
        bool opens;
    };
    // The label says what is tried. In the last row x/../../a goes down one folder and up two,
    // which ends above the root.
    const Case cases[] = {
        {"new file over a link", "a.tmp", false, "a.tmp", QV_OS::kFileWrite, true},
        {"kept file that is a link", "a", false, "a", QV_OS::kFileReadWrite, false},
        {"read through a link", "a", false, "a", QV_OS::kFileRead, false},
        {"folder on the way is a link", "d", true, "d/a", QV_OS::kFileWrite, false},
        {"missing folders are made", nullptr, false, "x/y/a", QV_OS::kFileWrite, true},
        {"a name with ..", nullptr, false, "x/../../a", QV_OS::kFileWrite, false},
    };
    for (const Case& c : cases) {
        // Clears links and files of the row before, since several rows use the name a.
        fs::remove_all(m_dir.Path());
        fs::create_directories(m_dir.Path());
        outside.Write("victim", "outside");
        if (c.link != nullptr) {
            fs::create_symlink(c.toFolder ? outside.Path() : outside.File("victim"), m_dir.File(c.link));
        }
        OSFile file;
        EXPECT_EQ(c.opens ? 0 : 1, file.OpenBeneath(root, m_dir.File(c.path), c.mode)) << c.label;
        if (file.IsOpen() && c.mode != QV_OS::kFileRead) {
            EXPECT_EQ(3u, file.Write("new", 3)) << c.label;
        }
        file.Close();
        EXPECT_EQ("outside", outside.Read("victim")) << c.label;
        // Counts the entries of the outside folder. A file made through the link d would appear
        // there as a second entry, which the check of victim's contents alone would miss.
        EXPECT_EQ(1, std::distance(fs::directory_iterator(outside.Path()), {})) << c.label;
        if (c.opens) {
            EXPECT_EQ("new", m_dir.Read(c.path)) << c.label;
        }
    }
    OSFile file;
    // A full path that doesn't lie below the root is refused even without any link.
    EXPECT_EQ(1, file.OpenBeneath(root, outside.File("victim"), QV_OS::kFileWrite));
}

}  // namespace
