// The generator: packages laid out as the element downloads expect, headers
// that match their packages, a list that describes the files written, the
// same bytes every time, and two builds that differ in files of every kind.

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/WadFile.h"
#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/StorageAbstraction/FileBinary.h"
#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVDataLayer.h"
#include "Testing/SampleBuild/SampleBuild.h"
#include "Testing/Support/TempDir.h"

namespace {

using Tree = std::map<std::string, std::string>;

// Keys are paths relative to the root, so trees written to different folders compare equal when
// their files do. Binary mode keeps the bytes exact. Only regular files are entered: an empty
// folder leaves no trace in the map.
Tree ReadTree(const std::string& root) {
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        tree[std::filesystem::relative(entry.path(), root).string()] = bytes.str();
    }
    return tree;
}

// Inflates in a single call, so the whole output has to fit the 1 MiB buffer; with more data
// inflate doesn't reach Z_STREAM_END and the expectation fails. The window argument 31 is 15 (the
// largest window) plus 16, which makes zlib accept a gzip wrapper only.
std::string Gunzip(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 31), Z_OK);
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

uint32_t Crc(const std::string& bytes) { return Crc32Update(bytes.data(), bytes.size(), 0); }

// GoogleTest builds a new fixture for each test, so a test may change the description, as the XML
// case does with listType, without touching the others.
class SampleBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(samplebuild::ReadDescription(QV_SAMPLE_DESCRIPTION, description, &error)) << error;
        ASSERT_TRUE(samplebuild::LoadListModule(catalogue, QV_MESSAGE_MODULES));
    }
    // What this call sets lies outside the fixture and isn't undone by destroying its members,
    // hence the explicit reset after each test.
    void TearDown() override { SetService2MessageTypes(0, 0, 0); }

    // An ASSERT in a helper leaves only the helper: after a failed write the calling test is
    // marked failed but still runs on.
    void Write(uint32_t build, const std::string& folder) {
        std::string error;
        ASSERT_TRUE(samplebuild::WriteServerTree(description, build, folder, &catalogue, &error)) << error;
    }

    samplebuild::Description description;
    MessageManager catalogue{MessageManager::InstanceScope::kPrivate};
    qvtest::TempDir dir;
};

TEST_F(SampleBuildTest, ServerTreeMatchesItsListAndPackagesKeepTheElementLayout) {
    Write(2, dir.Path());
    const Tree tree = ReadTree(dir.Path());

    DMLDatabase list;
    FileBinary storage(&catalogue);
    storage.SetLayout(1);
    ASSERT_TRUE(list.OpenStorage(&storage, dir.Path() + "/", "LatestFileList", "", ""));
    ASSERT_TRUE(list.LoadStorage());
    // The storage is declared after the list and so is destroyed before it; detaching ends the
    // link while both still exist. The tables stay readable afterwards.
    list.DetachStorage();
    ASSERT_NE(list.GetTable("About"), nullptr);
    EXPECT_EQ((*list.GetTable("About")->GetRecord(0))["Version"].GetUInt(), 2u);

    std::set<uint32_t> typesSeen;
    // Counted over all packages and compared at the end with the number of files built, so a
    // record missing from the list or one too many shows up even if every record met is right.
    size_t records = 0;
    for (const std::string& package : description.packages) {
        DMLTable* table = list.GetTable(package);
        ASSERT_NE(table, nullptr) << package;
        for (uint32_t i = 0; i < table->Size(); ++i, ++records) {
            DMLRecord& record = *table->GetRecord(i);
            const std::string src = record["SrcFileName"].ToStr();
            const uint32_t type = record["FileType"].GetUInt();
            typesSeen.insert(type);
            // Has to stop the test here, since at() on the next line throws for a name that isn't
            // in the tree.
            ASSERT_EQ(tree.count(src), 1u) << src;
            const std::string& bytes = tree.at(src);
            EXPECT_EQ(record["Size"].GetUInt(), bytes.size()) << src;
            EXPECT_EQ(record["CRC"].GetUInt(), Crc(bytes)) << src;
            // HeaderSize depends on the type: for FileType 4 it is the size of the ".gz" file, for
            // packages the length of the uncompressed header and entry table.
            if (type == 4) {
                const std::string& gz = tree.at(src + ".gz");
                EXPECT_EQ(record["HeaderSize"].GetUInt(), gz.size());
                EXPECT_EQ(Gunzip(gz), bytes) << src;
            }
            if (type != 3 && type != 5) continue;

            const uint32_t headerSize = record["HeaderSize"].GetUInt();
            const std::string& headerGz = tree.at(samplebuild::HeaderFileName(src));
            EXPECT_EQ(record["CompressedHeaderSize"].GetUInt(), headerGz.size());
            const std::string header = Gunzip(headerGz);
            // The separately served header has to be the exact start of the package, as its size
            // and CRC in the list are used for both.
            EXPECT_EQ(header, bytes.substr(0, headerSize)) << src;
            EXPECT_EQ(record["HeaderCRC"].GetUInt(), Crc(header)) << src;

            WadFile wad(dir.File(src), "", false);
            ASSERT_TRUE(wad.Open(WadFile::kLoadAlways)) << src;
            EXPECT_EQ(wad.GetHeaderEnd(), headerSize);
            std::map<std::string, SharedPointer<WadElement>> elements;
            wad.GetElements(elements);
            EXPECT_GE(elements.size(), 3u);
            // Running offset at which the next element must begin. The map yields names in
            // ascending byte order, the order the package stores them in, so this checks order and
            // gaps together. With a header of 100 bytes and stored sizes 40 and 25, the offsets
            // must be 100 and 140, and the final 165 must equal the package size, leaving no bytes
            // behind the last element.
            uint32_t expected = headerSize;
            for (auto& [name, element] : elements) {
                EXPECT_EQ(static_cast<uint32_t>(element->GetDataOffset()), expected) << name;
                expected += static_cast<uint32_t>(element->GetStoredSize());
                SharedPointer<WadElement> loaded;
                EXPECT_TRUE(wad.LoadElement(name, loaded)) << name;
            }
            EXPECT_EQ(expected, bytes.size()) << src;
        }
    }
    EXPECT_EQ(records, samplebuild::BuildFiles(description, 2).size());
    // Makes sure the sample description really has a file of each of these types; without one, the
    // branches above would pass by never running.
    EXPECT_EQ(typesSeen, (std::set<uint32_t>{0, 3, 4, 5}));
}

TEST_F(SampleBuildTest, OneDescriptionWrittenTwiceGivesIdenticalTrees) {
    qvtest::TempDir other;
    Write(2, dir.Path());
    Write(2, other.Path());
    const Tree first = ReadTree(dir.Path());
    // Two empty trees would be equal too, so the comparison needs proof that there is something to
    // compare.
    EXPECT_GT(first.size(), 10u);
    EXPECT_EQ(first, ReadTree(other.Path()));

    // An XML list is as stable as a binary one.
    description.listType = 1;
    // Build 1 goes into the folders that already hold build 2, so only the XML list, which the
    // binary runs did not write, is compared.
    Write(1, dir.Path());
    Write(1, other.Path());
    EXPECT_EQ(ReadTree(dir.Path()).at("LatestFileList.xml"), ReadTree(other.Path()).at("LatestFileList.xml"));
}

TEST_F(SampleBuildTest, InstallOfTheOlderBuildDiffersInFilesOfEveryKind) {
    qvtest::TempDir newer;
    std::string error;
    ASSERT_TRUE(samplebuild::WriteInstall(description, 1, dir.Path(), &error)) << error;
    ASSERT_TRUE(samplebuild::WriteInstall(description, 2, newer.Path(), &error)) << error;
    const Tree old = ReadTree(dir.Path());
    const Tree latest = ReadTree(newer.Path());

    EXPECT_EQ(old.at("AppStart.dat"), "./PatchClient/BankA/Gatehouse -r");
    EXPECT_EQ(old.at("LocalPackagesList.txt"), "Base\r\nDyn\r\n");
    for (const char* folder : {"PatchClient/BankA", "Bin", "PatchInfo"}) {
        // Asked of the file system directly because ReadTree doesn't report folders.
        EXPECT_TRUE(std::filesystem::is_directory(dir.File(folder))) << folder;
    }
    EXPECT_NE(old.at("PatchClient/BankA/Gatehouse"), latest.at("PatchClient/BankA/Gatehouse"));
    // The file first appears in build 2, so it must be absent from the older install.
    EXPECT_EQ(old.count("Data/new.txt"), 0u);
    EXPECT_EQ(latest.count("Data/new.txt"), 1u);

    // Per kind: what changed and what stayed.
    std::map<uint32_t, std::set<bool>> changedByType;
    // Walks the files of build 1, not 2: a description can add files later but has no way to drop
    // them, so each target exists in both installs. Walking build 2 would reach "Data/new.txt" and
    // make old.at() throw.
    for (const samplebuild::BuiltFile& file : samplebuild::BuildFiles(description, 1)) {
        const std::string target = file.package == "PatchClient" ? "PatchClient/BankA/" + file.tarFileName
                                                                 : file.srcFileName;
        // The set gathers both outcomes per type: {false, true} means at least one file stayed and
        // at least one changed, {true} that every file of the type changed.
        changedByType[file.fileType].insert(old.at(target) != latest.at(target));
    }
    EXPECT_EQ(changedByType[0], (std::set<bool>{false, true}));
    EXPECT_EQ(changedByType[4], (std::set<bool>{false, true}));
    EXPECT_EQ(changedByType[3], std::set<bool>{true});
    EXPECT_EQ(changedByType[5], std::set<bool>{true});

    // Inside the packages, elements changed, stayed, and one is new.
    for (const char* package : {"Data/Base.wad", "Data/Dyn.wad"}) {
        WadFile before(dir.File(package), "", false);
        WadFile after(newer.File(package), "", false);
        ASSERT_TRUE(before.Open(WadFile::kLoadAlways));
        ASSERT_TRUE(after.Open(WadFile::kLoadAlways));
        std::map<std::string, SharedPointer<WadElement>> elements;
        after.GetElements(elements);
        std::set<std::string> kinds;
        for (auto& [name, element] : elements) {
            // Looked up from the newer package's names, so an element the older one lacks comes
            // back null; that is tested first, before its CRC is read.
            SharedPointer<WadElement> old = before.FindElement(name);
            kinds.insert(!old ? "new" : old->GetCrc() == element->GetCrc() ? "same" : "changed");
        }
        EXPECT_TRUE(kinds.count("same") && kinds.count("changed")) << package;
    }
}

TEST(SampleBuildDescriptionTest, RefusesMalformedLines) {
    const std::vector<std::string> bad = {
        "file 0 a 1 1\n",                              // a file before any package
        "package P\nfile 0 a 1\n",                     // no seed
        "package P\nfile 3 Data/p.pak\n",              // a package without ".wad"
        "package P\nfile 0 a 1 1 changes=\n",          // empty change list
        "package P\nfile 0 a 1 1 color=red\n",         // unknown option
        "package P\nfile 0 a 1 1\nelement e 1 1\n",    // an element outside a package
        "package P\nfiles 3 0 f 1 1\n",               // a name without {n}
        "package P\nfiles 0 0 f{n} 1 1\n",            // no files
        "package P\nfiles 2 3 f{n}.wad 1 1\n",        // packages are not repeated
        "package P\nfiles 2 0 f{n} 1\n",              // no seed
        "list 3 L\n",                                  // no such list type
        "frobnicate\n",
    };
    for (const std::string& text : bad) {
        // A new description for each text, so that no package named by an earlier case can make a
        // later line valid.
        samplebuild::Description description;
        std::string error;
        EXPECT_FALSE(samplebuild::ParseDescription(text, description, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// A repeated line gives the same files as the lines written out one by one.
TEST(SampleBuildDescriptionTest, RepeatedFilesEqualTheirLinesWrittenOut) {
    samplebuild::Description repeated;
    samplebuild::Description written;
    std::string error;
    // The numbers are count 3, FileType 4, size 100 and first seed 7. {n} runs from 0 to 2 in both
    // names and the seed rises with it, giving seeds 7, 8 and 9 as in the lines below.
    ASSERT_TRUE(samplebuild::ParseDescription("package P\nfiles 3 4 d/f{n}.txt 100 7 tar=t/f{n}.txt since=2\n",
                                              repeated, &error))
        << error;
    ASSERT_TRUE(samplebuild::ParseDescription("package P\n"
                                              "file 4 d/f0.txt 100 7 tar=t/f0.txt since=2\n"
                                              "file 4 d/f1.txt 100 8 tar=t/f1.txt since=2\n"
                                              "file 4 d/f2.txt 100 9 tar=t/f2.txt since=2\n",
                                              written, &error))
        << error;
    ASSERT_EQ(repeated.files.size(), 3u);
    const std::vector<samplebuild::BuiltFile> a = samplebuild::BuildFiles(repeated, 2);
    const std::vector<samplebuild::BuiltFile> b = samplebuild::BuildFiles(written, 2);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].srcFileName, b[i].srcFileName);
        EXPECT_EQ(a[i].tarFileName, b[i].tarFileName);
        EXPECT_EQ(a[i].bytes, b[i].bytes) << a[i].srcFileName;
        EXPECT_EQ(a[i].gzip, b[i].gzip) << a[i].srcFileName;
    }
    // Shows that the rising seed matters: files of the same size still get different bytes.
    EXPECT_NE(a[0].bytes, a[1].bytes);
    // since=2 has to reach every repeated file, so build 1 holds none of them.
    EXPECT_TRUE(samplebuild::BuildFiles(repeated, 1).empty());
}

}  // namespace
