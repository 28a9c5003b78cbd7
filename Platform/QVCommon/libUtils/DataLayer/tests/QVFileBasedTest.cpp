/*
 * Exercises the file layer beneath the storages: path binding, streams over memory and over real
 * files, name helpers and folder listings. A FileBased subclass with stubbed table operations
 * reaches the base class, while stream tests use CrossPlatformFile directly. Status calls answer 0
 * for success and 1 for failure, reads answer -1 at the end, and the helpers answer true or false.
 * Error messages go to stdout, so each checked failure sits between CaptureStdout and
 * GetCapturedStdout, which have to stay paired.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/QVCommon/libUtils/DataLayer/QVFileBased.h"
#include "Testing/Support/TempDir.h"

namespace {

// A storage with nothing of its own, to reach the base's operations.
class PlainStorage : public FileBased {
public:
    // The stubbed table operations answer 1, the layer's failure value, so a test that reached one
    // by mistake would not see a success.
    bool HasTableList() override { return false; }
    int GetTableList(DMLTable&) override { return 1; }
    int LoadTableQuery(DMLTable&, const std::string&) override { return 1; }
    int LoadTable(DMLTable*, DMLDatabase*) override { return 1; }
    int SaveTable(DMLTable&, int) override { return 1; }
    int AccessStart(int, int, const std::string&, DMLDatabase*) override { return 0; }
    int AccessEnd(int, int, const std::string&, DMLDatabase*) override { return 0; }
};

// Layout 2 needs the folder root + database to exist, while layout 1 needs only the root, so
// "nodb" fails with 2 and passes with 1. The full path is expected even where Open returns 1, so
// binding the path does not depend on the folder being found.
TEST(QVFileBasedTest, OpenBindsTheFullPath) {
    qvtest::TempDir dir;
    mkdir(dir.File("db").c_str(), 0700);
    struct Case {
        const char* name;
        std::string root;
        std::string database;
        int layout;
        bool memory;
        int result;
    };
    const Case cases[] = {
        {"folder database exists", dir.Path() + "/", "db", 2, false, 0},
        {"folder database missing", dir.Path() + "/", "nodb", 2, false, 1},
        {"one file: the root is listed", dir.Path() + "/", "nodb", 1, false, 0},
        {"one file: missing root", dir.Path() + "/none/", "db", 1, false, 1},
        {"memory accepts anything", "C:/data/", "db", 2, true, 0},
    };
    // Each case gets its own storage, so a memory buffer attached for one case cannot make another
    // one pass.
    for (const Case& c : cases) {
        PlainStorage storage;
        storage.SetLayout(c.layout);
        char block[4] = {};
        // The buffer has to be attached before Open, since it is what makes Open accept a folder
        // that need not exist.
        if (c.memory) storage.GetStream().SetMemoryBuffer(block, 4);
        EXPECT_EQ(c.result, storage.Open(c.root, c.database, "x", "y")) << c.name;
        EXPECT_EQ(c.root + c.database, storage.GetFullPath()) << c.name;
    }
    PlainStorage storage;
    storage.Open("C:/data/", "db", "", "");
    // SetName replaces the last part of the path and keeps the root: "C:/data/" with "db" becomes
    // "C:/data/other".
    EXPECT_EQ(0, storage.SetName("other"));
    EXPECT_EQ("C:/data/other", storage.GetFullPath());
    EXPECT_STREQ("UNDEFINED", storage.GetStorageType());
}

// ReadByte gives 0 both for a zero byte and past the end. Only AtEnd, or GetByte with its -1,
// tells the two apart.
TEST(QVFileBasedTest, MemoryStream) {
    const char three[3] = {'a', '\0', 'c'};
    CrossPlatformFile stream;
    stream.SetMemoryBuffer(static_cast<const void*>(three), 3);
    // With a buffer attached the path is not looked up, and the buffer survives Open: the next
    // read still gives its first byte.
    EXPECT_EQ(0, stream.Open("/nowhere/at/all", 1));
    EXPECT_EQ('a', stream.ReadByte());
    EXPECT_EQ(0, stream.ReadByte());  // a zero byte is data
    EXPECT_FALSE(stream.AtEnd());
    EXPECT_EQ('c', stream.ReadByte());
    EXPECT_TRUE(stream.AtEnd());
    EXPECT_EQ(0, stream.ReadByte());
    EXPECT_EQ(-1, stream.GetByte());
    EXPECT_TRUE(stream.AtEnd());

    // Two of six bytes are consumed first, so a request for 10 gives the remaining 4. A further
    // request gives -1, not 0.
    char six[6] = {};
    CrossPlatformFile reader;
    reader.SetMemoryBuffer(six, 6);
    reader.ReadByte();
    reader.ReadByte();
    char out[10];
    EXPECT_EQ(4, reader.Read(out, 10));
    EXPECT_EQ(-1, reader.Read(out, 10));

    // Two writes of three bytes fill the buffer exactly. The seventh byte is refused and the six
    // already written stay as they were.
    CrossPlatformFile writer;
    writer.SetMemoryBuffer(six, 6);
    EXPECT_EQ(0, writer.WriteData("abc", 3));
    EXPECT_EQ(0, writer.WriteData("def", 3));
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, writer.WriteData("g", 1));
    EXPECT_EQ("ERROR: CrossPlatformFile::WriteData:  Ran out of Buffer Space in Memory Buffer.",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ("abcdef", std::string(six, 6));

    // The cast picks the overload for constant data, which makes the stream read-only; a plain
    // char array would be taken as writable. The refused write does not move the position, so 'a'
    // is still the next byte.
    CrossPlatformFile readOnly;
    readOnly.SetMemoryBuffer(static_cast<const void*>(six), 6);
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, readOnly.WriteData("x", 1));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ('a', readOnly.ReadByte());
    // Close lets go of the buffer: GetByte gives -1 although five bytes were still unread.
    readOnly.Close();
    EXPECT_EQ(-1, readOnly.GetByte());
}

TEST(QVFileBasedTest, FileStreamReadsAcrossItsBlocks) {
    qvtest::TempDir dir;
    std::string data(5000, '\0');
    // The pattern runs through all 256 byte values, so GetByte must return bytes above 127 as
    // positive numbers. A 0xFF returned as -1 would end the loop below too early.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    // Zero bytes lie on both sides of the first block boundary (2048), where a mix-up of data and
    // end of block would show.
    data[2047] = '\0';
    data[2048] = '\0';
    std::string path = dir.Write("data.bin", data);
    CrossPlatformFile stream;
    ASSERT_EQ(0, stream.Open(path, 1));
    std::string read;
    // Both exits are needed: AtEnd may turn true only after a read has met the end, and that
    // read's -1 must not be stored as a byte.
    while (!stream.AtEnd()) {
        int c = stream.GetByte();
        if (c < 0) break;
        read.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(data, read);
    EXPECT_EQ(0, stream.ReadByte());
    EXPECT_TRUE(stream.AtEnd());
    stream.Close();

    // A file of exactly one block ends on the next read.
    std::string block = dir.Write("block.bin", std::string(2048, 'b'));
    ASSERT_EQ(0, stream.Open(block, 1));
    for (int i = 0; i < 2048; ++i) ASSERT_EQ('b', stream.ReadByte());
    EXPECT_EQ(0, stream.ReadByte());
    EXPECT_TRUE(stream.AtEnd());
    stream.Close();

    // The same object is opened again after Close. One Read crosses all three blocks (2048 + 2048
    // + 904) and reports the 5000 bytes it found.
    ASSERT_EQ(0, stream.Open(path, 1));
    std::vector<char> buffer(6000);
    EXPECT_EQ(5000, stream.Read(buffer.data(), 6000));
    EXPECT_EQ(-1, stream.Read(buffer.data(), 6000));
    stream.Close();

    testing::internal::CaptureStdout();
    EXPECT_EQ(1, stream.Open(dir.File("missing/x"), 1));
    EXPECT_EQ("The file [" + dir.File("missing/x") + "] could not be opened\n",
              testing::internal::GetCapturedStdout());
}

// The second argument of Open is the mode: 1 reads, 2 writes from the start, 3 adds at the end.
TEST(QVFileBasedTest, FileStreamWritesAndKeepsWriteErrors) {
    qvtest::TempDir dir;
    CrossPlatformFile stream;
    // The backslash must be taken as a folder separator; otherwise out.txt would not be found in
    // the folder below.
    ASSERT_EQ(0, stream.Open(dir.Path() + "\\out.txt", 2));
    EXPECT_EQ(0, stream.WriteData("hello\n", 6));
    EXPECT_TRUE(stream.Sync());
    stream.Close();
    EXPECT_FALSE(stream.HasWriteError());
    EXPECT_EQ("hello\n", dir.Read("out.txt"));
    ASSERT_EQ(0, stream.Open(dir.File("out.txt"), 3));
    stream.WriteData("more", 4);
    stream.Close();
    EXPECT_EQ("hello\nmore", dir.Read("out.txt"));

    // On Linux /dev/full opens normally and refuses the data for lack of space. WriteData may only
    // buffer, so its result is not checked here; Sync brings the failure out, and HasWriteError
    // still reports it after Close.
    ASSERT_EQ(0, stream.Open("/dev/full", 2));
    stream.WriteData("x", 1);
    EXPECT_FALSE(stream.Sync());
    stream.Close();
    EXPECT_TRUE(stream.HasWriteError());
    EXPECT_EQ(1, stream.WriteData("x", 1));  // no file open
}

TEST(QVFileBasedTest, NamesAndFiles) {
    struct Split {
        const char* name;
        const char* base;
        const char* extension;
    };
    // The split is at the last dot, so "a.b.c" gives "a.b" and "c". Without a dot, or with the
    // only dot in front, the base is left untouched, which the preset "(kept)" shows; the
    // extension is set in every case.
    const Split splits[] = {
        {"a.b.c", "a.b", "c"}, {"plain", "(kept)", ""}, {".hidden", "(kept)", "hidden"}, {"x.", "x", ""},
    };
    for (const Split& s : splits) {
        std::string base = "(kept)";
        std::string extension = "(kept)";
        CrossPlatformFile::SplitExtension(s.name, base, extension);
        EXPECT_EQ(s.base, base) << s.name;
        EXPECT_EQ(s.extension, extension) << s.name;
    }
    // Unlike SplitExtension, this cuts at the first dot: "a.b.c" becomes "a", not "a.b".
    EXPECT_EQ("a", FileBased::StripExtension("a.b.c"));
    EXPECT_EQ("plain", FileBased::StripExtension("plain"));
    EXPECT_TRUE(CrossPlatformFile::WildcardMatches("*.xml", "t.xml"));
    EXPECT_TRUE(CrossPlatformFile::WildcardMatches("t.*", "t.bin"));
    EXPECT_FALSE(CrossPlatformFile::WildcardMatches("*.xml", "t.bin"));
    EXPECT_FALSE(CrossPlatformFile::WildcardMatches("u.*", "t.bin"));

    qvtest::TempDir dir;
    std::string from = dir.Write("from.txt", "new");
    std::string to = dir.Write("to.txt", "old");
    // The last argument allows overwriting. Without it an existing target makes the move fail and
    // keeps its content.
    EXPECT_FALSE(CrossPlatformFile::MoveFile(from, to, false));
    EXPECT_EQ("old", dir.Read("to.txt"));
    EXPECT_TRUE(CrossPlatformFile::MoveFile(from, to, true));
    EXPECT_EQ("new", dir.Read("to.txt"));
    EXPECT_FALSE(CrossPlatformFile::FileExists(from));
    EXPECT_TRUE(CrossPlatformFile::DeleteFile(to));
    EXPECT_FALSE(CrossPlatformFile::DeleteFile(to));
}

TEST(QVFileBasedTest, ListingsSkipFolders) {
    qvtest::TempDir dir;
    mkdir(dir.File("db").c_str(), 0700);
    dir.Write("db/x.xml", "");
    dir.Write("db/y.bin", "");
    dir.Write("db/.hidden.xml", "");
    mkdir(dir.File("db/sub").c_str(), 0700);

    CrossPlatformFile stream;
    ASSERT_TRUE(stream.ListBegin(dir.File("db"), "*.*"));
    std::vector<std::string> names;
    std::string name;
    while (stream.ListNext(name)) names.push_back(name);
    EXPECT_EQ(0, stream.ListEnd());
    // The system returns folder entries in no fixed order, so names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{".hidden.xml", "x.xml", "y.bin"}), names);

    PlainStorage storage;
    ASSERT_EQ(0, storage.Open(dir.Path() + "/", "db", "", ""));
    DMLTable table;
    ASSERT_EQ(0, storage.GetDirectoryListing(table));
    std::vector<std::string> records;
    for (uint32_t i = 0; i < table.Size(); ++i) records.push_back((*table.GetRecord(i))["Name"].ToStr());
    std::sort(records.begin(), records.end());
    // The table listing drops extensions at the first dot. ".hidden.xml" has its first dot in
    // front and so becomes the empty name, which sorts first.
    EXPECT_EQ((std::vector<std::string>{"", "x", "y"}), records);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(stream.ListBegin(dir.File("none"), "*.*"));
    EXPECT_EQ("can't list [" + dir.File("none") + "/*.*]\n", testing::internal::GetCapturedStdout());
    EXPECT_TRUE(storage.RootExists());
}

}  // namespace
