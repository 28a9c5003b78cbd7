/*
 * Checks the package writer: importing, removing and exporting elements, and saving them through
 * compression threads into a temporary file that is then renamed to the package. Results are
 * judged in two ways, by ReadEntries, which decodes the saved table on its own, and by opening the
 * package again with WadFile. TestWriter and FailingWorker replace the writer's threads, so that a
 * test can count their work or make them fail. The fixture gives each test its own temporary
 * folder for inputs and packages.
 */
#include "BugReport/Dossier/WadConstruct.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Core/Common/FileLayer/tests/WadTestWriter.h"
#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(const std::string& bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string text;
    // The bytes must be unsigned: a negative char would give a negative index after the shift. For
    // example, 0x5a gives digits 5 and 10, thus "5a".
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

// Used to pin a whole package with a checksum computed outside the tested code. The checksums
// inside the entries are compared with Crc32Update instead.
uint32_t ZlibCrc(const std::string& bytes) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// The element's data must be in memory. After a successful Save GetData() is null, so a saved
// element has to be loaded again before it is passed here.
std::string ElementText(const WadElement& element) {
    return std::string(reinterpret_cast<const char*>(element.GetData()), static_cast<size_t>(element.GetSize()));
}

// Looks for a part of a message, since several of the expected log texts go on with a path.
bool Contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts)
        if (text.find(part) != std::string::npos) return true;
    return false;
}

// The standard fixes the output of mt19937 for a given seed, so the same arguments give the same
// bytes in every run. Such bytes hardly shrink when compressed.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Repeats one sentence with a number from 0 to 99, which compresses well. The same size and seed
// give the same text, so a test can build the expected text again instead of keeping it.
std::string Compressible(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string text;
    text.reserve(size + 16);
    while (text.size() < size) text += "line " + std::to_string(random() % 100) + " of the crash log\n";
    // The loop adds whole lines and may run past the size, so the last line is cut here.
    text.resize(size);
    return text;
}

// One entry of a saved package as the file holds it.
struct Entry {
    // The name without the terminating zero that the file stores after it.
    std::string name;
    // Counted from the start of the file, not from the end of the table.
    uint32_t offset = 0;
    uint32_t size = 0;
    // Holds 0xFFFFFFFF for an uncompressed entry; the length of its data in the file is then the
    // size field.
    uint32_t storedSize = 0;
    bool compressed = false;
    // Taken over the bytes as stored, so over the compressed form where there is one.
    uint32_t crc = 0;
};

// Decodes the table of a saved package without using the tested reader. The version is at byte 5
// and the count at byte 9. The bytes must hold a complete table, because positions are taken from
// it as they are.
std::vector<Entry> ReadEntries(const std::string& bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    std::vector<Entry> entries;
    const uint32_t version = GetLE32(data + 5);
    const uint32_t count = GetLE32(data + 9);
    // Version 2 has one more header byte, the flags at position 13, so its table starts one byte
    // later.
    size_t at = version == 2 ? 14 : 13;
    for (uint32_t i = 0; i < count; ++i) {
        Entry entry;
        entry.offset = GetLE32(data + at);
        entry.size = GetLE32(data + at + 4);
        entry.storedSize = GetLE32(data + at + 8);
        entry.compressed = data[at + 12] != 0;
        entry.crc = GetLE32(data + at + 13);
        const uint32_t nameLength = GetLE32(data + at + 17);
        // The stored length counts the terminating zero: a one-letter name has length 2, and its
        // entry takes 21 + 2 = 23 bytes.
        entry.name.assign(bytes.data() + at + 21, nameLength - 1);
        at += 21 + nameLength;
        entries.push_back(entry);
    }
    return entries;
}

// A worker that never starts (its start callback fails) or that ends
// without running its queue, as a thread whose loop could not be bound.
class FailingWorker : public WadConstruct::CompressionThread {
public:
    enum class Mode { kNoStart, kNoRun };
    // Only kNoStart passes the failing start callback. With kNoRun the thread starts as usual and
    // then ends in Run without taking anything from its queue.
    FailingWorker(Mode mode, uint32_t version, int level, const SharedPointer<FileAbstract>& reader)
        : CompressionThread(version, level, reader, mode == Mode::kNoStart ? &FailStart : nullptr), m_mode(mode) {}
    int32_t Run(void* user) override { return m_mode == Mode::kNoRun ? 0 : CompressionThread::Run(user); }

private:
    // A result other than 0 makes the start fail.
    static int32_t FailStart(void*) { return 1; }
    Mode m_mode;
};

// A writer whose workers the test chooses and keeps.
class TestWriter : public WadConstruct {
public:
    using WadConstruct::WadConstruct;
    // When it is empty, the writer makes its usual workers.
    std::function<CountedRef<CompressionThread>(int, uint32_t, int, const SharedPointer<FileAbstract>&)> make;
    // Holds the workers in the order in which they were made. The references keep them alive after
    // Save, so their counts can still be read.
    std::vector<CountedRef<CompressionThread>> made;

protected:
    CountedRef<CompressionThread> MakeCompressionThread(int index, uint32_t version, int level,
                                                        const SharedPointer<FileAbstract>& reader) override {
        CountedRef<CompressionThread> worker =
            make ? make(index, version, level, reader) : WadConstruct::MakeCompressionThread(index, version, level, reader);
        made.push_back(worker);
        return worker;
    }
};

// The members are public because the case functions of the table tests reach them through a
// reference to this class.
class WadConstructTest : public ::testing::Test {
public:
    std::string Bytes(const std::string& name) const { return m_dir.Read(name); }
    // Builds the package with the test's own writer, so tests that start from an existing package
    // do not depend on an earlier Save. Returns the path of the new file.
    std::string PackageOf(const std::vector<wadtest::ElementSpec>& specs, const std::string& name = "old.wad") {
        return m_dir.Write(name, wadtest::AsText(wadtest::WritePackage(1, 0, specs)));
    }
    bool Exists(const std::string& name) const {
        struct stat st {};
        // lstat also reports a folder or a dangling link, so false means that nothing at all has
        // this name.
        return lstat(m_dir.File(name).c_str(), &st) == 0;
    }

    qvtest::TempDir m_dir;
};

TEST_F(WadConstructTest, SavesTheGoldenLayout) {
    WadConstruct writer(m_dir.File("g.wad"), "", false);
    // Imported in the opposite order to the one expected in the file, where "B" comes before "a"
    // because names are compared by byte value.
    ASSERT_TRUE(writer.Import(m_dir.Write("a.txt", "world"), "a", false));
    ASSERT_TRUE(writer.Import(m_dir.Write("b.txt", "hello"), "B", false));
    ASSERT_TRUE(writer.Save());

    const std::string bytes = Bytes("g.wad");
    EXPECT_EQ(bytes.size(), 69u);
    EXPECT_EQ(Hex(bytes),
              "515657414401000000020000003b00000005000000ffffffff009b5132f00200000042004000000005000000ffffffff005ee6"
              "55fc02000000610068656c6c6f776f726c64");
    EXPECT_EQ(ZlibCrc(bytes), 0xc5a4180du);
    const std::vector<Entry> entries = ReadEntries(bytes);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "B");
    // The header takes 13 bytes and the two entries 23 each: 13 + 2 * 23 = 59. The five bytes of
    // "hello" follow, so the next data start at 64 and the file ends at 69.
    EXPECT_EQ(entries[0].offset, 59u);
    EXPECT_EQ(entries[0].crc, 0xf032519bu);
    EXPECT_EQ(entries[1].name, "a");
    EXPECT_EQ(entries[1].offset, 64u);
    EXPECT_EQ(entries[1].crc, 0xfc55e65eu);
    // The temporary file must be gone after a successful save, since it was renamed to the
    // package.
    EXPECT_FALSE(Exists("g.wad.temp"));

    // A writer without elements still saves a valid package: the 13-byte header with a count of
    // zero.
    WadConstruct empty(m_dir.File("e.wad"), "", false);
    ASSERT_TRUE(empty.Save());
    EXPECT_EQ(Hex(Bytes("e.wad")), "515657414401000000" "00000000");
}

TEST_F(WadConstructTest, EdgeCasesOfTheTableAndTheLayout) {
    struct Case {
        const char* what;
        std::function<void(WadConstructTest&)> check;
    };
    const std::vector<Case> cases = {
        {"the same name imported twice leaves the second",
         [](WadConstructTest& t) {
             WadConstruct writer(t.m_dir.File("twice.wad"), "", false);
             ASSERT_TRUE(writer.Import(t.m_dir.Write("1", "first"), "x", true));
             ASSERT_TRUE(writer.Import(t.m_dir.Write("2", "second"), "x", true));
             // The name stays unique in the table, and the later import wins.
             EXPECT_EQ(ElementText(*writer.FindElement("x")), "second");
             logtest::LogCapture log;
             EXPECT_FALSE(writer.Import(t.m_dir.File("missing"), "x", true));
             EXPECT_TRUE(log.Has("Failed to import file (" + t.m_dir.File("missing") + ")."));
             // A failed import must leave the element that already has this name as it was.
             EXPECT_EQ(ElementText(*writer.FindElement("x")), "second");
             EXPECT_FALSE(writer.Import("", "y", true));
             EXPECT_TRUE(log.Has("Cannot not import file because the file name too short ()."));
         }},
        {"20 elements: two each to workers 0 to 3, one each to the rest, data in byte-wise name order",
         [](WadConstructTest& t) {
             TestWriter writer(t.m_dir.File("twenty.wad"), "", false);
             for (int i = 0; i < 18; ++i) {
                 // Starting at 100 keeps all numbers at three digits, so the byte-wise order is
                 // also the numeric one.
                 const std::string name = "e" + std::to_string(100 + i);
                 ASSERT_TRUE(writer.Import(t.m_dir.Write(name, name), name, i % 2 == 0));
             }
             ASSERT_TRUE(writer.Import(t.m_dir.Write("upper", "B"), "B", false));
             ASSERT_TRUE(writer.Import(t.m_dir.Write("lower", "a"), "a", false));
             ASSERT_TRUE(writer.Save());
             ASSERT_EQ(writer.made.size(), 16u);
             // Elements are dealt out in turn: with 16 workers, 20 elements leave four over, and
             // these go to workers 0 to 3.
             for (size_t k = 0; k < 16; ++k) EXPECT_EQ(writer.made[k]->GetProcessedCount(), k < 4 ? 2u : 1u) << k;
             const std::vector<Entry> entries = ReadEntries(t.Bytes("twenty.wad"));
             ASSERT_EQ(entries.size(), 20u);
             EXPECT_EQ(entries[0].name, "B");
             EXPECT_EQ(entries[1].name, "a");
             for (size_t i = 1; i < entries.size(); ++i) {
                 EXPECT_LT(entries[i - 1].name, entries[i].name);
                 // Data follow each other without gaps in table order. The length to add is the
                 // stored size for a compressed entry and the plain size otherwise, as storedSize
                 // is then only a marker.
                 EXPECT_EQ(entries[i].offset, entries[i - 1].offset +
                                                  (entries[i - 1].compressed ? entries[i - 1].storedSize
                                                                             : entries[i - 1].size));
             }
         }},
        {"an uncompressed element is stored raw; a one-letter name's data start at 36",
         [](WadConstructTest& t) {
             WadConstruct writer(t.m_dir.File("one.wad"), "", false);
             ASSERT_TRUE(writer.Import(t.m_dir.Write("raw", "raw bytes"), "r", false));
             ASSERT_TRUE(writer.Save());
             const std::string bytes = t.Bytes("one.wad");
             const std::vector<Entry> entries = ReadEntries(bytes);
             ASSERT_EQ(entries.size(), 1u);
             // 13 bytes of header, 21 fixed bytes of the entry, and the name with its zero: 13 +
             // 21 + 2 = 36.
             EXPECT_EQ(entries[0].offset, 36u);
             EXPECT_EQ(entries[0].storedSize, 0xFFFFFFFFu);
             EXPECT_EQ(bytes.substr(36), "raw bytes");
             SharedPointer<WadElement> element = writer.FindElement("r");
             // The marker 0xFFFFFFFF exists only in the file; the element in memory reports its
             // real size.
             EXPECT_EQ(element->GetStoredSize(), element->GetSize());
         }},
        {"any flag bit gives version 2 and the 14-byte header",
         [](WadConstructTest& t) {
             WadConstruct writer(t.m_dir.File("v2.wad"), "", false);
             // The flag calls return the resulting version, here 2 because a bit is set.
             EXPECT_EQ(writer.AddFlags(0x04), 2u);
             ASSERT_TRUE(writer.Import(t.m_dir.Write("f", "flagged"), "f", true));
             // An entry takes 22 bytes plus the length of its name, the zero included in the 22.
             // That gives 14 + 1 + 22 = 37, which is also the first data offset checked below.
             EXPECT_EQ(writer.GetHeaderSize(), 14u + 1 + 22);
             ASSERT_TRUE(writer.Save());
             const std::string bytes = t.Bytes("v2.wad");
             EXPECT_EQ(GetLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 5), 2u);
             EXPECT_EQ(static_cast<uint8_t>(bytes[13]), 0x04);
             EXPECT_EQ(ReadEntries(bytes)[0].offset, 37u);
             WadFile reader(t.m_dir.File("v2.wad"), "", false);
             ASSERT_TRUE(reader.Open(WadFile::kLoadAlways));
             EXPECT_EQ(reader.GetFlags(), 0x04);
             SharedPointer<WadElement> element;
             ASSERT_TRUE(reader.LoadElement("f", element));
             EXPECT_EQ(ElementText(*element), "flagged");
         }},
        {"header sizes and flag operations",
         [](WadConstructTest& t) {
             WadConstruct writer(t.m_dir.File("h.wad"), "", false);
             EXPECT_EQ(writer.GetHeaderSize(), 13u);
             // The header size counts the table, so it grows with each name before anything is
             // saved: 3 + 22 = 25 for "abc" and 2 + 22 = 24 for "de".
             writer.AddEmptyElement("abc");
             writer.AddEmptyElement("de");
             EXPECT_EQ(writer.GetHeaderSize(), 13u + 25 + 24);
             EXPECT_EQ(writer.SetFlags(0x80), 2u);
             EXPECT_EQ(writer.GetHeaderSize(), 14u + 25 + 24);
             EXPECT_EQ(writer.AddFlags(0x01), 2u);
             // AddFlags keeps the bits already set: 0x80 and 0x01 give 0x81.
             EXPECT_EQ(writer.GetFlags(), 0x81);
             // SetFlags replaces the old bits, so zero takes the package back to version 1. Adding
             // zero afterwards leaves it there.
             EXPECT_EQ(writer.SetFlags(0), 1u);
             EXPECT_EQ(writer.AddFlags(0), 1u);
             EXPECT_EQ(writer.SetFlags(0x10), 2u);
             EXPECT_EQ(writer.ClearFlags(), 1u);
             EXPECT_EQ(writer.GetFlags(), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fatal assertion in a case only leaves that case's function, so the remaining cases
        // still run.
        c.check(*this);
    }
}

// The user pointer must be the vector of strings that was passed to Save with this function. Each
// call adds the path and the running count, such as "back.wad#1" after the folder.
void CountProgress(const WadConstruct::SaveProgress& progress, void* user) {
    auto* seen = static_cast<std::vector<std::string>*>(user);
    seen->push_back(progress.path + "#" + std::to_string(progress.count));
}

TEST_F(WadConstructTest, ImportedFilesReadBackWithTheirBytesAndCrcs) {
    // The sizes lie on and next to powers of two, from nothing up to 8 MiB, where an error at the
    // edge of a buffer would show.
    const std::vector<size_t> sizes = {0,         1,     2,         17,        255,    256,    4095,
                                       4096,      65535, 65536,     100000,    262144, 524287, 1 << 20,
                                       (1 << 20) + 1, 3 << 20, 5 << 20, (8 << 20) - 1, 8 << 20, 77};
    std::map<std::string, std::string> contents;
    std::map<std::string, bool> compressed;
    const std::string path = m_dir.File("back.wad");
    WadConstruct writer(path, "", false);
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "dir/file" + std::to_string(i);
        // Contents change with i modulo 3 and compression with i modulo 4, so the four
        // combinations all occur. For example, i = 9 stores random bytes raw, and i = 18
        // compresses 8 MiB of random bytes.
        const std::string bytes =
            i % 3 == 0 ? RandomBytes(sizes[i], static_cast<uint32_t>(i)) : Compressible(sizes[i], static_cast<uint32_t>(i));
        contents[name] = bytes;
        compressed[name] = i % 4 != 1;
        ASSERT_TRUE(writer.Import(m_dir.Write("in" + std::to_string(i), bytes), name, compressed[name]));
    }
    std::vector<std::string> progress;
    ASSERT_TRUE(writer.Save(&CountProgress, &progress));
    ASSERT_EQ(progress.size(), sizes.size());
    // The callback gets the name of the package, not that of the temporary file, and its count
    // starts at 1.
    EXPECT_EQ(progress.front(), path + "#1");
    EXPECT_EQ(progress.back(), path + "#20");
    for (const auto& [name, bytes] : contents) {
        SharedPointer<WadElement> element = writer.FindElement(name);
        // A successful save frees the data and leaves the elements as mere entries of the new
        // package. The contents are therefore checked through a separate reader below.
        EXPECT_EQ(element->GetState(), WadElement::kEntry) << name;
        EXPECT_EQ(element->GetData(), nullptr) << name;
    }

    const std::string file = Bytes("back.wad");
    for (const Entry& entry : ReadEntries(file)) {
        const uint32_t stored = entry.compressed ? entry.storedSize : entry.size;
        // Widened to 64 bits so that a wrong offset cannot wrap around and pass the check.
        ASSERT_LE(entry.offset + static_cast<uint64_t>(stored), file.size());
        // The checksum covers the stored bytes, so it can be checked without decompressing.
        EXPECT_EQ(entry.crc, Crc32Update(file.data() + entry.offset, stored, 0)) << entry.name;
        EXPECT_EQ(entry.compressed, compressed[entry.name]) << entry.name;
        if (!entry.compressed) {
            EXPECT_EQ(entry.storedSize, 0xFFFFFFFFu) << entry.name;
        }
    }
    WadFile reader(path, "", false);
    ASSERT_TRUE(reader.Open(WadFile::kLoadAlways));
    EXPECT_EQ(reader.GetElementCount(), contents.size());
    for (const auto& [name, bytes] : contents) {
        SharedPointer<WadElement> element;
        ASSERT_TRUE(reader.LoadElement(name, element)) << name;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
        EXPECT_TRUE(ElementText(*element) == bytes) << name;
    }
}

TEST_F(WadConstructTest, RewriteKeepsOldStoredBytesAndCompressesTheNewElement) {
    // One raw, one compressed and one empty element, so that every kind has to survive the
    // rewrite.
    const std::string path = PackageOf({{"kept/raw", "plain old bytes", false},
                                        {"kept/packed", Compressible(50000, 7), true},
                                        {"kept/empty", "", true}},
                                       "same.wad");
    const std::string before = Bytes("same.wad");
    std::map<std::string, std::string> storedBefore;
    // Kept by name, not by offset: the entry for "new" makes the table 21 + 4 = 25 bytes longer,
    // which alone moves the old data.
    for (const Entry& entry : ReadEntries(before))
        storedBefore[entry.name] = before.substr(entry.offset, entry.compressed ? entry.storedSize : entry.size);

    // Reads from and saves to the same path, so the old data must be copied before the rename
    // replaces the package.
    WadConstruct writer(path, "", false);
    ASSERT_TRUE(writer.Open(WadFile::kLoadAlways));
    const std::string added = Compressible(30000, 9);
    ASSERT_TRUE(writer.Import(m_dir.Write("new.txt", added), "new", true));
    ASSERT_TRUE(writer.Save());

    const std::string after = Bytes("same.wad");
    const std::vector<Entry> entries = ReadEntries(after);
    ASSERT_EQ(entries.size(), 4u);
    for (const Entry& entry : entries) {
        const std::string stored = after.substr(entry.offset, entry.compressed ? entry.storedSize : entry.size);
        if (entry.name == "new") {
            EXPECT_TRUE(entry.compressed);
            EXPECT_LT(entry.storedSize, added.size());
        } else {
            // The old elements must be carried over in their stored form, byte for byte, and not
            // compressed a second time.
            EXPECT_TRUE(stored == storedBefore[entry.name]) << entry.name;
        }
        EXPECT_EQ(entry.crc, Crc32Update(stored.data(), stored.size(), 0)) << entry.name;
    }
    WadFile reader(path, "", false);
    ASSERT_TRUE(reader.Open(WadFile::kLoadAlways));
    SharedPointer<WadElement> element;
    ASSERT_TRUE(reader.LoadElement("new", element));
    EXPECT_TRUE(ElementText(*element) == added);
    ASSERT_TRUE(reader.LoadElement("kept/raw", element));
    EXPECT_EQ(ElementText(*element), "plain old bytes");
}

TEST_F(WadConstructTest, FailedSavesEndPromptlyAndLeaveThePackageAsItWas) {
    using Mode = FailingWorker::Mode;
    using Make = std::function<CountedRef<WadConstruct::CompressionThread>(int, uint32_t, int,
                                                                          const SharedPointer<FileAbstract>&)>;
    // Worker `which` (every worker when negative) fails as `mode` says.
    auto failing = [](int which, Mode mode) -> Make {
        // Captures by value, because the returned function is called during Save, long after this
        // lambda has returned.
        return [which, mode](int index, uint32_t version, int level, const SharedPointer<FileAbstract>& reader) {
            if (which >= 0 && index != which)
                return CountedRef<WadConstruct::CompressionThread>(
                    new WadConstruct::CompressionThread(version, level, reader));
            return CountedRef<WadConstruct::CompressionThread>(new FailingWorker(mode, version, level, reader));
        };
    };
    // What must be at the package's path after the save: the old bytes, nothing, a new package
    // with all elements, or the folder that took the name.
    enum After { kUnchanged, kMissing, kReplaced, kFolder };
    struct Case {
        const char* what;
        std::string package;  // inside the case's folder
        // Runs after the old package is opened and the imports are done, just before Save. It may
        // be empty.
        std::function<void(qvtest::TempDir&, TestWriter&)> prepare;
        bool result;
        std::string logged;
        After packageAfter;
        bool tempLeft;  // the folder in the way of the temporary file stays
    };
    const std::string oldPackage = wadtest::AsText(wadtest::WritePackage(1, 0, {{"old", "old data", true}}));
    // After the first element, the package's name is taken by a folder that
    // is not empty, so the final rename cannot replace it.
    const WadConstruct::ProgressFunction takeName = [](const WadConstruct::SaveProgress& progress, void*) {
        // Acts on the first call only. By then the save is under way, so it is the last step that
        // fails and not the opening of a file.
        if (progress.count != 1) return;
        std::remove(progress.path.c_str());
        mkdir(progress.path.c_str(), 0755);
        if (std::FILE* inside = std::fopen((progress.path + "/x").c_str(), "w")) std::fclose(inside);
    };
    // The worker cases differ in when the failure shows. A worker that fails to start gets no
    // work, so the others do it all and the save succeeds. One that starts and then ends leaves
    // its element undone, so the save fails. With no worker at all it fails as well.
    const std::vector<Case> cases = {
        {"package in a missing folder", "missing/p.wad", nullptr, false,
         "The WadFile could not be opened for reading (", kMissing, false},
        {"the temporary name taken by a folder", "p.wad",
         [](qvtest::TempDir& dir, TestWriter&) { mkdir(dir.File("p.wad.temp").c_str(), 0755); }, false,
         "The Temporary WadFile could not be opened for writing (", kUnchanged, true},
        {"an old element beyond the old package's end", "p.wad",
         [](qvtest::TempDir&, TestWriter& writer) {
             SharedPointer<WadElement> far(new WadElement("far", 10, false));
             // An offset of 1 MiB lies far beyond the end of the small old package, so loading
             // this element's 10 bytes must fail.
             far->SetDataOffset(1 << 20);
             writer.AddElement(far);
         },
         false, "WadConstruct::DoSaveWadFile: Fail to load element in Wad file!", kUnchanged, false},
        {"worker 3 fails to start", "p.wad",
         [&](qvtest::TempDir&, TestWriter& writer) { writer.make = failing(3, Mode::kNoStart); }, true,
         "WadConstruct::DoSaveWadFile: Cannot start compression threads!", kReplaced, false},
        {"a worker fails to bind its loop", "p.wad",
         [&](qvtest::TempDir&, TestWriter& writer) { writer.make = failing(5, Mode::kNoRun); }, false,
         "A compression thread ended before element", kUnchanged, false},
        {"no worker starts", "p.wad",
         [&](qvtest::TempDir&, TestWriter& writer) { writer.make = failing(-1, Mode::kNoStart); }, false,
         "WadConstruct::DoSaveWadFile: Cannot start compression threads!", kUnchanged, false},
        {"the rename fails", "p.wad", nullptr, false, "Fail to rename the temporary Wad file: ", kFolder, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case, since most of them use the same file names and some leave a
        // folder behind.
        qvtest::TempDir dir;
        const std::string path = dir.File(c.package);
        // Only these cases start from an existing package; for the missing folder there is nothing
        // to write or open.
        const bool old = c.package == "p.wad";
        if (old) dir.Write("p.wad", oldPackage);
        TestWriter writer(path, "", false);
        if (old) {
            ASSERT_TRUE(writer.Open(WadFile::kLoadAlways));
        }
        for (int i = 0; i < 12; ++i)
            ASSERT_TRUE(writer.Import(dir.Write("in" + std::to_string(i), Compressible(20000, i)),
                                      "n" + std::to_string(i), true));
        if (c.prepare) c.prepare(dir, writer);
        // Capturing starts after the setup, so only messages from Save can match.
        logtest::LogCapture log;
        const auto start = Clock::now();
        // The callback that puts a folder in the way is passed only for the rename case.
        const bool saved = writer.Save(c.packageAfter == kFolder ? takeName : nullptr, nullptr);
        // Twelve texts of 20000 bytes need far less time than this, so a longer save would mean
        // waiting for a worker that is gone.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(saved, c.result);
        EXPECT_TRUE(Contains(log.Texts(), c.logged)) << ::testing::PrintToString(log.Texts());
        struct stat st {};
        // The temporary file must be gone whatever the result; only the folder made by the test in
        // its place may stay.
        EXPECT_EQ(lstat((path + ".temp").c_str(), &st) == 0, c.tempLeft);
        switch (c.packageAfter) {
            case kMissing: EXPECT_FALSE(FileDisk::Exists(path.c_str())); break;
            // Compared with the full old bytes, so even a partly rewritten package would be
            // noticed.
            case kUnchanged: EXPECT_TRUE(dir.Read(c.package) == oldPackage); break;
            case kReplaced: {
                WadFile reader(path, "", false);
                ASSERT_TRUE(reader.Open(WadFile::kLoadAlways));
                // The 12 imports and the element of the old package.
                EXPECT_EQ(reader.GetElementCount(), 13u);
                break;
            }
            case kFolder: EXPECT_TRUE(FileDisk::IsDirectory(path.c_str())); break;
        }
    }
}

// Runs in a child process whose files may not grow beyond 4 KiB; returns 0
// when the save failed as it should.
int SaveUnderAFileSizeLimit(const qvtest::TempDir& dir) {
    const std::string path = dir.File("short.wad");
    WadConstruct writer(path, "", false);
    // Codes from 10 up mean that the setup failed; 1 to 3 name the check of the save that failed.
    if (!writer.Import(dir.Write("big", RandomBytes(3000, 1)), "a", false)) return 10;
    if (!writer.Import(dir.Write("big2", RandomBytes(3000, 2)), "b", false)) return 11;
    // Each element alone would fit, but both together do not: the table ends at 13 + 2 * 23 = 59,
    // the first data at 3059 and the second at 6059, beyond 4096. The hard limit is lowered too,
    // which an ordinary process cannot undo, so this must not run in the test process itself.
    const rlimit limit{4096, 4096};
    // By default this signal ends the process when a write goes beyond the limit. Ignored, it lets
    // the write fail, and Save can report the error.
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 12;
    logtest::LogCapture log;
    if (writer.Save()) return 1;
    if (!log.Has("WadConstruct::DoSaveWadFile: Fail to save element data of " + path + " into the temporary file: " +
                 path + ".temp"))
        return 2;
    // There was no package before the save, so a failed one must leave neither file behind.
    if (FileDisk::Exists(path.c_str()) || FileDisk::Exists((path + ".temp").c_str())) return 3;
    return 0;
}

TEST_F(WadConstructTest, ShortWriteFailsTheSaveAndRemovesBothFiles) {
    // In this style the child is a fresh run of the test program, so the limit and the ignored
    // signal do not reach the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(SaveUnderAFileSizeLimit(m_dir)), ::testing::ExitedWithCode(0), "");
}

TEST_F(WadConstructTest, TableOperations) {
    const std::string path = PackageOf({{"in/pkg", "from the package", true}}, "t.wad");
    // The override path ends with a slash because element names are appended to it directly, as
    // the message for "none.txt" below shows.
    WadConstruct writer(path, m_dir.Path() + "/over/", false);
    ASSERT_TRUE(writer.Open(WadFile::kLoadAlways));

    // The buffer is handed to the element; the test does not free it, but has it released by the
    // removal with true further down.
    SharedPointer<WadElement> own(new WadElement("own", static_cast<uint8_t*>(std::malloc(3)), 3, false));
    std::memcpy(own->GetData(), "abc", 3);
    EXPECT_TRUE(writer.AddElement(own));
    EXPECT_TRUE(writer.AddEmptyElement("blank"));
    std::vector<std::string> names;
    writer.GetElementNames(names);
    // Sorted first, so that the test does not depend on the order in which the table lists its
    // names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"blank", "in/pkg", "own"}));

    // Removal keeps or frees the data the caller may still hold.
    SharedPointer<WadElement> kept = writer.FindElement("own");
    EXPECT_TRUE(writer.RemoveElement("own", false));
    EXPECT_NE(kept->GetData(), nullptr);
    // The first removal took the name out of the table, so a second one finds nothing and returns
    // false.
    EXPECT_FALSE(writer.RemoveElement("own", false));
    writer.AddElement(kept);
    EXPECT_TRUE(writer.RemoveElement("own", true));
    // The element object lives on through the caller's pointer, but its data are gone. A caller
    // that still needs them has to remove with false.
    EXPECT_EQ(kept->GetData(), nullptr);
    EXPECT_EQ(kept->GetState(), WadElement::kEntry);
    // Only the exact name counts: purging a mere prefix must leave "blank" in the table.
    writer.PurgeElement("blan");
    EXPECT_TRUE(writer.FindElement("blank"));
    writer.PurgeElement("blank");
    EXPECT_FALSE(writer.FindElement("blank"));

    // Override elements are imported once, compressed.
    m_dir.Write("over/skin.txt", "override");
    // Finding looks only at what is already in the table, so the file on disk is not noticed until
    // it is loaded.
    EXPECT_FALSE(writer.FindOverrideElement("skin.txt"));
    SharedPointer<WadElement> first = writer.LoadOverrideElement("skin.txt");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->IsCompressed());
    EXPECT_EQ(ElementText(*first), "override");
    m_dir.Write("over/skin.txt", "changed");
    // The second load returns the same element, so a later change on disk has no effect.
    EXPECT_EQ(writer.LoadOverrideElement("skin.txt").get(), first.get());
    EXPECT_EQ(writer.FindOverrideElement("skin.txt").get(), first.get());
    {
        logtest::LogCapture log;
        EXPECT_FALSE(writer.LoadOverrideElement("none.txt"));
        EXPECT_TRUE(log.Has("Unable to import file (" + m_dir.Path() + "/over/none.txt)."));
    }
    writer.ClearElements();
    // Clearing drops the imported override elements as well, together with those of the package.
    EXPECT_FALSE(writer.FindOverrideElement("skin.txt"));
    EXPECT_EQ(writer.GetElementCount(), 0u);
}

TEST_F(WadConstructTest, ExportsFromMemoryAndFromThePackage) {
    // The second name leads out of the current folder, which matters when it serves as the target
    // path.
    const std::string path = PackageOf({{"in/pkg", "from the package", true}, {"../up", "x", false}}, "x.wad");
    WadConstruct writer(path, "", false);
    ASSERT_TRUE(writer.Open(WadFile::kLoadAlways));
    ASSERT_TRUE(writer.Import(m_dir.Write("mem.txt", "in memory"), "mem", true));

    logtest::LogCapture log;
    EXPECT_TRUE(writer.Export("mem", m_dir.File("out/mem.txt")));
    EXPECT_EQ(m_dir.Read("out/mem.txt"), "in memory");
    EXPECT_TRUE(log.Has("WadFile::Export.  Element:mem, Override:" + m_dir.File("out/mem.txt")));

    // From the package: the data are loaded for the export and freed again;
    // an existing target is replaced.
    m_dir.Write("out/pkg.txt", "an older and longer file");
    EXPECT_TRUE(writer.Export("in/pkg", m_dir.File("out/pkg.txt")));
    // The old target has 24 characters and the new text 16, so a file that was not cut would still
    // show the old end.
    EXPECT_EQ(m_dir.Read("out/pkg.txt"), "from the package");
    EXPECT_TRUE(log.Has("Overwriting file on disk: " + m_dir.File("out/pkg.txt") + "\n"));
    // The element is back in its state before the export: only an entry, with no data held.
    EXPECT_EQ(writer.FindElement("in/pkg")->GetData(), nullptr);
    EXPECT_EQ(writer.FindElement("in/pkg")->GetState(), WadElement::kEntry);

    EXPECT_FALSE(writer.Export("nothing", m_dir.File("out/n.txt")));
    EXPECT_TRUE(log.Has("Failed to find element to export (nothing)."));
    // An unknown name must be noticed before the target is created.
    EXPECT_FALSE(FileDisk::Exists(m_dir.File("out/n.txt").c_str()));

    // Without an override path the name is the target, and must stay below
    // the current folder.
    EXPECT_FALSE(writer.Export("../up", ""));
    EXPECT_TRUE(log.Has("Failed export file (../up)."));
    // With a target given, the element's name is no longer used as a path, so the same element can
    // be exported.
    EXPECT_TRUE(writer.Export("../up", m_dir.File("out/up.txt")));
    EXPECT_EQ(m_dir.Read("out/up.txt"), "x");
}

TEST_F(WadConstructTest, EightThreadsImportingIntoALockingWriterLoseNothing) {
    // Passing true makes the writer lock its table, which the threads below rely on when they
    // change it at the same time.
    WadConstruct writer(m_dir.File("eight.wad"), "", true);
    const std::string source = m_dir.Write("src", "shared source");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The writer and the source are shared by reference and outlive the threads, which are
        // joined below. The number t is copied, since the loop goes on changing it.
        threads.emplace_back([&writer, &source, t] {
            for (int i = 0; i < 50; ++i) {
                writer.Import(source, "t" + std::to_string(t) + "/" + std::to_string(i), (i & 1) != 0);
                writer.AddEmptyElement("e" + std::to_string(t) + "/" + std::to_string(i));
                // Takes out the element added one line above, so the table keeps changing while
                // other threads import, yet these names do not count in the end.
                writer.RemoveElement("e" + std::to_string(t) + "/" + std::to_string(i), true);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> names;
    writer.GetElementNames(names);
    // 8 threads with 50 imports each, all under different names. A lost update would lower the
    // number, and a lost removal would raise it.
    EXPECT_EQ(names.size(), 400u);
    ASSERT_TRUE(writer.Save());
    WadFile reader(m_dir.File("eight.wad"), "", false);
    ASSERT_TRUE(reader.Open(WadFile::kLoadAlways));
    EXPECT_EQ(reader.GetElementCount(), 400u);
}

TEST_F(WadConstructTest, SavesTwoHundredSmallElements) {
    WadConstruct writer(m_dir.File("many.wad"), "", false);
    // Far more elements than the 16 workers, so each of them has to take several. Sizes run from
    // 100 to 299 bytes, and every third element is stored raw.
    for (int i = 0; i < 200; ++i) {
        const std::string name = "s" + std::to_string(i);
        ASSERT_TRUE(writer.Import(m_dir.Write(name, Compressible(100 + i, i)), name, i % 3 != 0));
    }
    ASSERT_TRUE(writer.Save());
    WadFile reader(m_dir.File("many.wad"), "", false);
    ASSERT_TRUE(reader.Open(WadFile::kLoadAlways));
    for (int i = 0; i < 200; ++i) {
        SharedPointer<WadElement> element;
        ASSERT_TRUE(reader.LoadElement("s" + std::to_string(i), element));
        // Builds the expected text again from the same size and seed as in the import loop.
        EXPECT_TRUE(ElementText(*element) == Compressible(100 + i, i)) << i;
    }
}

}  // namespace
