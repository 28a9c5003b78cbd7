// The package engines against the fault server, with packages from the
// sample build generator: what is reused, resumed, fetched as ranges or
// zero-filled; forged headers; and the dynamic package's finish cut at each
// rename.

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/FileLayer/UtdTable.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Launcher/Patching/DownloadEngines.h"
#include "Launcher/Patching/tests/RecordingClient.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/SampleBuild/SampleBuild.h"
#include "Testing/Support/TempDir.h"

namespace {

using qvtest::ClientEvent;
using qvtest::Crc;
using qvtest::HttpFault;
using qvtest::RecordingClient;

constexpr uint32_t kTimeoutMs = 2000;

// Build 1 is installed, build 2 is served. In "Data/P.wad" elements 1 to 3
// change in a row, 4 stays, 5 changes, 6 stays, 7 changes, 8 stays; the
// dynamic "Data/D.wad" changes one element of three.
const char* const kDescription = R"(
list 2 LatestFileList
package P
file 3 Data/P.wad
element e00 3000 1 z
element e01 3000 2 changes=2
element e02 3000 3 z changes=2
element e03 3000 4 changes=2
element e04 3000 5
element e05 3000 6 changes=2
element e06 3000 7 z
element e07 3000 8 changes=2
element e08 3000 9
package D
file 5 Data/D.wad
element d0 5000 20 z
element d1 5000 21 changes=2
element d2 5000 22
)";

// A fixed 1 TiB (2^40 bytes), so the free space reported to the sessions does not depend on the
// machine's disk.
uint64_t FreeSpace() { return 1ull << 40; }

std::string Gzip(const std::string& data) { return samplebuild::Gzip(data); }

// "GET <path> [<range>]" per request.
std::vector<std::string> RequestLog(const qvtest::HttpFaultServer& server) {
    // Covers the server's requests since it started, in its order; Run cuts off those of earlier
    // runs. A request without a Range header is logged as its path alone.
    std::vector<std::string> log;
    for (const auto& request : server.Requests()) {
        const std::string range = request.Header("Range");
        log.push_back(request.path + (range.empty() ? "" : " " + range));
    }
    return log;
}

// Joining both logs lets a failed comparison show the two whole sequences on one line. An empty
// list becomes "-", so two runs without requests still compare equal and the printed table has no
// blank cell.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "; ") + line;
    return text.empty() ? "-" : text;
}

// The package's elements in name order: name -> (offset, stored size).
std::map<std::string, std::pair<uint32_t, uint32_t>> Layout(const std::string& path) {
    std::map<std::string, std::pair<uint32_t, uint32_t>> layout;
    WadFile package(path, "./", false);
    // A package that does not open gives an empty layout, and a later at() on it throws instead of
    // yielding a wrong offset.
    if (!package.Open(WadFile::kLoadAlways)) return layout;
    std::map<std::string, SharedPointer<WadElement>> elements;
    package.GetElements(elements);
    for (auto& [name, element] : elements) {
        layout[name] = {static_cast<uint32_t>(element->GetDataOffset()),
                        static_cast<uint32_t>(element->GetStoredSize())};
    }
    return layout;
}

// Offsets of the ".utd" records.
std::vector<uint32_t> SideFileOffsets(const std::string& bytes) {
    std::vector<uint32_t> offsets;
    // Records are 16 bytes with the offset at byte 4. A trailing partial record is ignored: 40
    // bytes give two offsets.
    for (size_t i = 0; i + 16 <= bytes.size(); i += 16) {
        offsets.push_back(GetLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + i + 4));
    }
    return offsets;
}

// True when every element the side file (or its absence) marks current
// holds its own bytes: no zero-filled element reads as data.
bool NothingFalselyCurrent(const std::string& path, std::string* which) {
    WadFile package(path, "./", false);
    // Without a readable package there is nothing that could be marked wrongly, so this counts as
    // success. A test that needs the package to exist has to check that itself.
    if (!package.Open(WadFile::kLoadAlways)) return true;
    UtdTable utd;
    // The result of Load is not looked at because an absent side file is one of the states to
    // judge: it marks the elements current.
    utd.Load(path + ".utd");
    std::map<std::string, SharedPointer<WadElement>> elements;
    package.GetElements(elements);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bool sound = true;
    for (auto& [name, element] : elements) {
        // Elements not marked current may hold zeros or damage, so only the marked ones are
        // compared.
        if (!utd.IsElementCurrent(*element)) continue;
        std::string bytes(static_cast<size_t>(element->GetStoredSize()), '\0');
        std::fseek(file, element->GetDataOffset(), SEEK_SET);
        const bool read = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
        // The CRC is taken over the stored bytes as they lie in the file, without unpacking them.
        // A short read counts as a wrong element too. With several wrong elements, the last one in
        // name order is reported.
        if (!read || Crc(bytes) != element->GetCrc()) {
            *which = name;
            sound = false;
        }
    }
    std::fclose(file);
    return sound;
}

class WadDownloadEnginesTest : public ::testing::Test {
protected:
    // Prints the heading of the table to which each Run adds a row.
    static void SetUpTestSuite() { std::printf("| case | result | requests | target folder |\n"); }

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(samplebuild::ParseDescription(kDescription, description, &error)) << error;
        // Both builds come from the same description, so they differ only in the elements marked
        // changes=2. Build 1 is kept in memory until a test installs it; build 2 alone is written
        // to the served folder, each package next to its compressed header.
        for (const samplebuild::BuiltFile& file : samplebuild::BuildFiles(description, 1)) old[file.srcFileName] = file;
        for (const samplebuild::BuiltFile& file : samplebuild::BuildFiles(description, 2)) latest[file.srcFileName] = file;
        for (const auto& [name, file] : latest) {
            served.Write(name, file.bytes);
            served.Write(samplebuild::HeaderFileName(name), file.headerGzip);
        }
        ASSERT_TRUE(server.Start());
        // The source is set for the session class and not for one client, so TearDown has to put
        // it back or later tests in this process would keep the 1 TiB answer.
        QVHttpFileSession::SetFreeSpaceSource(&FreeSpace);
    }
    void TearDown() override { QVHttpFileSession::SetFreeSpaceSource(nullptr); }

    // Writes straight into the target folder without a request. Tests also use it for the ".tmp"
    // and ".utd" files next to a package, to start from an interrupted or earlier state.
    void Install(const std::string& name, const std::string& bytes) { target.Write(name, bytes); }
    std::string Path(const std::string& name) const { return target.File(name); }

    // The rows fill this by position, so the order of the fields matters: {4, 0, 1} is kind 4, no
    // force, with element check, and {3, 1, 0, 0x12345678} forces kind 3 with another listed CRC.
    struct Options {
        uint32_t kind = 3;
        uint8_t force = 0;
        uint8_t elementCheck = 0;
        uint32_t crc = 0;  // 0: the list's
    };

    // Runs one package request of the served build through a one-session
    // client; the last callback.
    ClientEvent Run(const std::string& label, const std::string& name, const Options& options) {
        // The values a list would give are taken from this entry. A test that edits `latest`
        // therefore changes what the client is told without changing what the server sends.
        const samplebuild::BuiltFile& file = latest.at(name);
        // The server keeps the requests of earlier runs, so this count marks where the new ones
        // begin. With 3 requests before and 5 afterwards, the last 2 belong to this run.
        const size_t before = server.RequestCount();
        RecordingClient client(1);
        EXPECT_EQ(0, client.Open("Quorvane Patcher", INTERNET_OPEN_TYPE_DIRECT, kTimeoutMs, kTimeoutMs));
        EXPECT_EQ(0, client.AddFile(server.Url("/" + name).c_str(), Path(name).c_str(), options.kind, 0,
                                    static_cast<uint32_t>(file.bytes.size()), options.crc != 0 ? options.crc : file.crc,
                                    static_cast<uint32_t>(file.header.size()),
                                    static_cast<uint32_t>(file.headerGzip.size()), file.headerCrc, options.force,
                                    options.elementCheck));
        EXPECT_EQ(0, client.Start());
        // Waits for the end of the whole queue and not for one event. A timeout is noted as a
        // failure, but the run still goes on to print its row.
        EXPECT_TRUE(RecordingClient::Pump([&] { return client.allProcessed > 0; }));
        ClientEvent last;
        for (const ClientEvent& e : client.events) {
            // Only these three end a file; start, progress and interruption are passed over. If
            // none of them came, the returned event has an empty name, which matches no expected
            // result.
            if (e.name == "downloaded" || e.name == "failed" || e.name == "skipped") last = e;
        }
        std::vector<std::string> log = RequestLog(server);
        log.erase(log.begin(), log.begin() + static_cast<long>(before));
        lastLog = log;
        lastPorts.clear();
        const auto requests = server.Requests();
        // Requests over one connection share the client's port, so the size of this set is the
        // number of connections seen. It is 0 for a run without requests.
        for (size_t i = before; i < requests.size(); ++i) lastPorts.insert(requests[i].remotePort);
        std::string listing;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(target.Path())) {
            if (!entry.is_regular_file()) continue;
            listing += (listing.empty() ? "" : " ") + std::filesystem::relative(entry.path(), target.Path()).string() +
                       "(" + std::to_string(entry.file_size()) + ")";
        }
        // The number after the result is the failure code for a failed file and the byte count
        // otherwise.
        std::printf("| %s | %s %u | %s | %s |\n", label.c_str(), last.name.c_str(),
                    last.name == "failed" ? last.code : last.bytes, Joined(log).c_str(), listing.c_str());
        return last;
    }

    // "GET"s of a package: its header, then ranges "first-last" of the
    // elements given (inclusive runs of names).
    std::string Range(const std::string& name, const std::string& first, const std::string& last) {
        // Offsets are read from the served package, since that is the file the ranges refer to.
        const auto layout = Layout(served.File(name));
        const uint32_t start = layout.at(first).first;
        // The last byte of a range is inclusive, hence the - 1: a run starting at 100 whose last
        // element is stored at 150 with 50 bytes becomes bytes=100-199.
        const uint32_t end = layout.at(last).first + layout.at(last).second - 1;
        return "/" + name + " bytes=" + std::to_string(start) + "-" + std::to_string(end);
    }
    std::string HeaderRequest(const std::string& name) { return "/" + samplebuild::HeaderFileName(name); }

    samplebuild::Description description;
    std::map<std::string, samplebuild::BuiltFile> old;
    // Run reads its list values from here, so the forged header test rewrites entries to describe
    // a package that does not exist.
    std::map<std::string, samplebuild::BuiltFile> latest;
    // Has to be declared before the server, which takes this folder's path when it is constructed
    // and is destroyed before the folder.
    qvtest::TempDir served;
    qvtest::TempDir target;
    qvtest::HttpFaultServer server{served.Path()};
    std::vector<std::string> lastLog;
    std::set<int> lastPorts;  // the client ends of the last run's requests
};

const std::string kP = "Data/P.wad";
const std::string kD = "Data/D.wad";

TEST_F(WadDownloadEnginesTest, PackagesAreRebuiltFromWhatIsThere) {
    const std::string server2 = latest.at(kP).bytes;
    // The rows' lambdas capture these by reference, so they are declared here to outlive the loop
    // over the cases.
    const auto dynLayout = Layout(served.File(kD));
    const uint32_t dynHeader = static_cast<uint32_t>(latest.at(kD).header.size());

    // Each row: what the folder holds before, the request, the expected
    // callback and request log, and a check of the folder afterwards.
    struct Case {
        std::string what;
        std::function<void()> setUp;
        std::string name;
        Options options;
        std::string result;
        // A function, not a list, because the expected ranges are worked out from the served
        // package when the row is compared. The same goes for setUp, which must run after the
        // folder has been emptied.
        std::function<std::vector<std::string>()> requests;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"kind 3, no element changed: rebuilt from the old package",
         [&] { Install(kP, server2); }, kP, {3, 1}, "downloaded",
         [&] { return std::vector<std::string>{HeaderRequest(kP)}; },
         [&] { EXPECT_EQ(target.Read(kP), server2); }},
        {"kind 3, no element changed, another CRC listed: old package kept",
         [&] { Install(kP, server2); }, kP, {3, 1, 0, 0x12345678}, "failed 5",
         [&] { return std::vector<std::string>{HeaderRequest(kP)}; },
         [&] {
             // The rebuilt bytes are right and only the listed CRC disagrees. The package must
             // stay in place, and the finished rebuild is left beside it as the .tmp.
             EXPECT_EQ(target.Read(kP), server2);
             EXPECT_EQ(target.Read(kP + ".tmp"), server2);
         }},
        {"kind 3, changed runs: one range per run",
         [&] { Install(kP, old.at(kP).bytes); }, kP, {3}, "downloaded",
         [&] {
             // e01, e02 and e03 lie next to each other and all changed, so they share one range.
             // The unchanged e04 and e06 separate e05 and e07, which makes three ranges for five
             // changed elements.
             return std::vector<std::string>{HeaderRequest(kP), Range(kP, "e01", "e03"), Range(kP, "e05", "e05"),
                                             Range(kP, "e07", "e07")};
         },
         [&] {
             EXPECT_EQ(target.Read(kP), server2);
             // Success must also clear away the working files, the .tmp and the compressed header.
             EXPECT_FALSE(QV_OS::Exists(Path(kP + ".tmp").c_str()));
             EXPECT_FALSE(QV_OS::Exists(Path(kP + ".hdr.gz").c_str()));
         }},
        {"kind 3, interrupted before: the .tmp's elements below its size kept",
         [&] {
             Install(kP, old.at(kP).bytes);
             const auto layout = Layout(served.File(kP));
             // The .tmp is cut exactly behind e05, so the header and e00 to e05 are whole in it.
             // e06 and e08 did not change and come from the old package, which leaves e07 as the
             // only range.
             Install(kP + ".tmp", server2.substr(0, layout.at("e05").first + layout.at("e05").second));
         },
         kP, {3}, "downloaded",
         [&] { return std::vector<std::string>{HeaderRequest(kP), Range(kP, "e07", "e07")}; },
         [&] { EXPECT_EQ(target.Read(kP), server2); }},
        {"kind 3, no local copy: fetched whole", [] {}, kP, {3}, "downloaded",
         [&] { return std::vector<std::string>{"/" + kP}; }, [&] { EXPECT_EQ(target.Read(kP), server2); }},
        {"kind 4, no local copy: zeros and an empty .utd", [] {}, kD, {4}, "downloaded",
         [&] { return std::vector<std::string>{HeaderRequest(kD)}; },
         [&] {
             const std::string bytes = target.Read(kD);
             ASSERT_EQ(bytes.size(), latest.at(kD).bytes.size());
             // The package has its final size and a true header at once, but no element data: from
             // the end of the header on, no byte other than 0 may be found.
             EXPECT_EQ(bytes.substr(0, dynHeader), latest.at(kD).header);
             EXPECT_EQ(bytes.find_first_not_of('\0', dynHeader), std::string::npos);
             // Existence is checked apart from the contents because the two states mean opposite
             // things: an empty .utd marks no element current, while an absent one marks them all
             // current.
             EXPECT_TRUE(QV_OS::Exists(Path(kD + ".utd").c_str()));
             EXPECT_EQ(target.Read(kD + ".utd"), "");
         }},
        {"kind 4, local copy: reusable elements written and listed, the others zero",
         [&] { Install(kD, old.at(kD).bytes); }, kD, {4}, "downloaded",
         [&] { return std::vector<std::string>{HeaderRequest(kD)}; },
         [&] {
             const std::string bytes = target.Read(kD);
             const std::string& want = latest.at(kD).bytes;
             ASSERT_EQ(bytes.size(), want.size());
             // d0 and d2 are the same in both builds and can be copied from the old package. d1
             // changed, so its place stays zero and its offset must not appear in the .utd.
             for (const char* name : {"d0", "d2"}) {
                 const auto [offset, stored] = dynLayout.at(name);
                 EXPECT_EQ(bytes.substr(offset, stored), want.substr(offset, stored)) << name;
             }
             const auto [offset, stored] = dynLayout.at("d1");
             EXPECT_EQ(bytes.substr(offset, stored), std::string(stored, '\0'));
             EXPECT_EQ(SideFileOffsets(target.Read(kD + ".utd")),
                       (std::vector<uint32_t>{dynLayout.at("d0").first, dynLayout.at("d2").first}));
         }},
        {"kind 4, current, element check: validated, not skipped",
         [&] { Install(kD, latest.at(kD).bytes); }, kD, {4, 0, 1}, "downloaded",
         [] { return std::vector<std::string>{}; },
         [&] { EXPECT_EQ(SideFileOffsets(target.Read(kD + ".utd")).size(), 3u); }},
        {"kind 4, current, element check: two good and one damaged element listed",
         [&] {
             std::string bytes = latest.at(kD).bytes;
             // XOR with a value other than 0 is certain to change the byte. The file's size and
             // header stay as they were, so only the check of d1's own bytes can notice the
             // damage.
             bytes[dynLayout.at("d1").first + 10] ^= 0x55;
             Install(kD, bytes);
             std::string utd;
             for (const char* name : {"d0", "d1", "d2"}) {
                 const auto [offset, stored] = dynLayout.at(name);
                 // The first four bytes stay 0; offset, stored size and CRC follow, each
                 // little-endian. The CRC comes from the undamaged build, so the record for d1
                 // disagrees with the bytes in the file.
                 uint8_t record[16] = {};
                 PutLE32(record + 4, offset);
                 PutLE32(record + 8, stored);
                 PutLE32(record + 12, Crc(latest.at(kD).bytes.substr(offset, stored)));
                 utd.append(reinterpret_cast<const char*>(record), 16);
             }
             Install(kD + ".utd", utd);
         },
         kD, {4, 0, 1}, "downloaded", [] { return std::vector<std::string>{}; },
         [&] {
             // The record of the damaged d1 is dropped and the other two stay. Nothing is fetched
             // to replace it, as the empty request log shows.
             EXPECT_EQ(SideFileOffsets(target.Read(kD + ".utd")),
                       (std::vector<uint32_t>{dynLayout.at("d0").first, dynLayout.at("d2").first}));
         }},
        {"kind 4, current, element check, empty .utd: done at once",
         [&] {
             // The package is whole, but its empty .utd marks no element current, so the element
             // check has nothing to validate and must not add records.
             Install(kD, latest.at(kD).bytes);
             Install(kD + ".utd", "");
         },
         kD, {4, 0, 1}, "downloaded", [] { return std::vector<std::string>{}; },
         [&] { EXPECT_EQ(target.Read(kD + ".utd"), ""); }},
        {"kind 4, current, no element check: skipped", [&] { Install(kD, latest.at(kD).bytes); }, kD, {4},
         "skipped", [] { return std::vector<std::string>{}; },
         [&] { EXPECT_FALSE(QV_OS::Exists(Path(kD + ".utd").c_str())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows must not see each other's packages, .tmp or .utd files. The served folder is left
        // alone, because this test does not change it.
        std::filesystem::remove_all(target.File("Data"));
        c.setUp();
        const ClientEvent e = Run(c.what, c.name, c.options);
        EXPECT_EQ(e.name == "failed" ? "failed " + std::to_string(e.code) : e.name, c.result);
        EXPECT_EQ(Joined(lastLog), Joined(c.requests()));
        // Header and ranges share one connection.
        EXPECT_LE(lastPorts.size(), 1u);
        c.check();
        std::string which;
        // Checked after each row, kind 3 included: those packages have no .utd, so each of their
        // elements counts as current and must match its CRC.
        EXPECT_TRUE(NothingFalselyCurrent(Path(c.name), &which)) << which;
    }
}

// A package header with an entry table from the fields given.
struct ForgedEntry {
    std::string name;
    uint32_t offset;
    uint32_t stored;
    uint32_t nameLength = 0;  // 0: the name's own, with its 0
};

// The fixed part is 13 bytes: 5 of tag and two 4-byte numbers. An entry adds 21 bytes, its name
// and a closing 0, so 23 for a one-letter name. The count is passed separately so that it can
// contradict the entries that follow.
std::string ForgedHeader(const std::vector<ForgedEntry>& entries, uint32_t count) {
    std::string header("QVWAD", 5);
    uint8_t word[4];
    PutLE32(word, 1);
    header.append(reinterpret_cast<const char*>(word), 4);
    PutLE32(word, count);
    header.append(reinterpret_cast<const char*>(word), 4);
    for (const ForgedEntry& entry : entries) {
        uint8_t fixed[21] = {};
        PutLE32(fixed, entry.offset);
        PutLE32(fixed + 4, entry.stored);
        PutLE32(fixed + 8, 0xFFFFFFFF);
        // Written at byte 17 of the entry. A given nameLength changes only this number, not the
        // name appended below: the row with 300 states 300 but still carries two bytes, "a" and
        // its 0.
        PutLE32(fixed + 17, entry.nameLength != 0 ? entry.nameLength : static_cast<uint32_t>(entry.name.size() + 1));
        header.append(reinterpret_cast<const char*>(fixed), 21);
        header.append(entry.name);
        header.push_back('\0');
    }
    return header;
}

TEST_F(WadDownloadEnginesTest, ForgedHeadersEndBeforeAnyRangeOrWrite) {
    // Every forged header claims a package of 100000 bytes.
    constexpr uint32_t kSize = 100000;
    struct Case {
        std::string what;
        std::string header;          // the decompressed header served
        int32_t headerSizeDelta = 0;  // the list's HeaderSize against the header's length
        int32_t compressedDelta = 0;  // the list's CompressedHeaderSize against the .gz's
        bool wrongCrc = false;
        uint32_t code;               // failure callback code (4 transfer, 5 mismatch)
    };
    // The header is 59 bytes (13 + 2 * 23), so "a" covers 59 up to 50059. A fitting "b" starts at
    // 50059 and has 49941 bytes, ending exactly at 100000.
    auto two = [](uint32_t secondOffset, uint32_t secondStored) {
        const uint32_t table = 13 + 2 * 23;
        return ForgedHeader({{"a", table, 50000}, {"b", secondOffset, secondStored}}, 2);
    };
    const uint32_t table = 13 + 2 * 23;
    std::vector<ForgedEntry> many;
    // In the first row "b" starts at 40059, inside "a", though it ends at 100000; in the second it
    // starts at 50069, 10 bytes late; in the third it would end at 150059. Code 5 goes with
    // headers that arrive as listed but describe an impossible layout, code 4 with headers that
    // differ from the listed sizes or CRC.
    const std::vector<Case> cases = {
        {"overlapping offsets", two(table + 40000, kSize - table - 40000), 0, 0, false, 5},
        {"a gap", two(table + 50010, kSize - table - 50010), 0, 0, false, 5},
        {"an element past the size", two(table + 50000, kSize), 0, 0, false, 5},
        {"a million entries in a small header",
         ForgedHeader({{"a", 13 + 23, kSize - 13 - 23}}, 1000000), 0, 0, false, 5},
        {"a name length of 300",
         ForgedHeader({{"a", 13 + 23, kSize - 13 - 23, 300}}, 1), 0, 0, false, 5},
        {"a header that inflates past HeaderSize", two(table + 50000, kSize - table - 50000), -10, 0, false, 4},
        {"a compressed header longer than announced", two(table + 50000, kSize - table - 50000), 0, -5, false, 4},
        {"a wrong HeaderCRC", two(table + 50000, kSize - table - 50000), 0, 0, true, 4},
    };
    // The check itself accepts the unforged layout.
    const std::string good = two(table + 50000, kSize - table - 50000);
    std::string problem;
    // Without this counter-check, a mistake in ForgedHeader itself could make the rows below fail
    // as expected for the wrong reason.
    EXPECT_TRUE(QVHttpFileSession::WadDownloadEngine::CheckHeader(reinterpret_cast<const uint8_t*>(good.data()),
                                                                  static_cast<uint32_t>(good.size()), kSize, &problem))
        << problem;

    for (uint32_t kind : {3u, 4u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what + " kind " + std::to_string(kind));
            std::filesystem::remove_all(target.File("Data"));
            const std::string name = kind == 3 ? kP : kD;
            const std::string oldBytes = old.at(name).bytes;
            // A local copy is needed to reach the header path for kind 3, which fetches the
            // package whole when there is none.
            Install(name, oldBytes);
            // Exactly 16 characters, the length of one record, so that any rewriting of the side
            // file shows up below.
            Install(name + ".utd", "sixteen bytes!!!");
            const std::string gz = Gzip(c.header);
            served.Write(samplebuild::HeaderFileName(name), gz);
            samplebuild::BuiltFile& file = latest.at(name);
            // Run uses only the sizes of bytes, header and headerGzip, so filler is enough here.
            // The server sends the real gz written above, and the two deltas make the listed sizes
            // disagree with it.
            file.bytes.assign(kSize, 'x');
            file.header = c.header;
            file.header.resize(static_cast<size_t>(static_cast<int64_t>(c.header.size()) + c.headerSizeDelta));
            file.headerGzip.assign(static_cast<size_t>(static_cast<int64_t>(gz.size()) + c.compressedDelta), 'g');
            // Flipping one bit guarantees a CRC that differs from the true one.
            file.headerCrc = Crc(c.header) ^ (c.wrongCrc ? 1u : 0u);
            file.crc = 1;
            const ClientEvent e = Run(c.what, name, {kind, 1});
            EXPECT_EQ(e.name, "failed");
            EXPECT_EQ(e.code, c.code);
            // The header is the only request: no range may be asked for on the word of a header
            // that was refused.
            EXPECT_EQ(Joined(lastLog), HeaderRequest(name));
            // file.header now has the listed length, so the .tmp may hold at most a header and no
            // element data. file_size throws if there is no .tmp, so the file has to exist as
            // well.
            EXPECT_LE(std::filesystem::file_size(Path(name + ".tmp")), file.header.size());
            EXPECT_EQ(target.Read(name), oldBytes);
            EXPECT_EQ(target.Read(name + ".utd"), "sixteen bytes!!!");
            EXPECT_FALSE(QV_OS::Exists(Path(name + ".hdr.gz").c_str()));
        }
    }
}

// Fails the replacing move whose number (from 1) is `failAt`.
struct FailingMove : QV_OS::ReplaceFileSeam {
    // The move is recorded before the decision, so the failing one is part of the list and
    // numbering starts at 1. With failAt at 0 no move fails.
    int BeforeReplace(const char* oldPath, const char* newPath) override {
        moves.push_back(std::filesystem::path(oldPath).filename().string() + ">" +
                        std::filesystem::path(newPath).filename().string());
        return static_cast<int>(moves.size()) == failAt ? EIO : 0;
    }
    int failAt = 0;
    std::vector<std::string> moves;
};

TEST_F(WadDownloadEnginesTest, DynamicFinishCutAtEachMoveLeavesNoZerosMarkedCurrent) {
    // The old package has no .utd (every element current) and the new one
    // has a zero-filled element.
    for (int failAt = 1; failAt <= 4; ++failAt) {
        SCOPED_TRACE(failAt);
        std::filesystem::remove_all(target.File("Data"));
        Install(kD, old.at(kD).bytes);
        FailingMove seam;
        seam.failAt = failAt;
        QV_OS::SetReplaceFileSeam(&seam);
        const ClientEvent e = Run(failAt <= 3 ? "dynamic finish, move " + std::to_string(failAt) + " fails"
                                              : std::string("dynamic finish, no move fails"),
                                  kD, {4});
        // The seam is a local object, so the pointer has to be withdrawn before it goes out of
        // scope. It is done ahead of the ASSERT below, which would leave the function at once.
        QV_OS::SetReplaceFileSeam(nullptr);
        // A failed move must end the finish: when the second one fails, exactly two were
        // attempted.
        ASSERT_EQ(seam.moves.size(), failAt <= 3 ? static_cast<size_t>(failAt) : 3u);
        // The emptied .utd has to come first. If the new package were moved in before it and the
        // finish were cut there, the absent side file would mark the zero-filled d1 as current.
        EXPECT_EQ(seam.moves[0], "D.wad.utd.empty>D.wad.utd");
        EXPECT_EQ(e.name, failAt <= 3 ? "failed" : "downloaded");
        std::string which;
        EXPECT_TRUE(NothingFalselyCurrent(Path(kD), &which)) << which;
        // The package in place is whole: the old one or the new one.
        const std::string now = target.Read(kD);
        // The new package is compared by size only, because its d1 is zeros and its bytes
        // therefore differ from the served ones.
        EXPECT_TRUE(now == old.at(kD).bytes || now.size() == latest.at(kD).bytes.size());
    }
    // An old .utd whose offsets would vouch for the new package's zeros is
    // emptied first as well.
    const auto layout = Layout(served.File(kD));
    std::filesystem::remove_all(target.File("Data"));
    Install(kD, old.at(kD).bytes);
    std::string utd(16, '\0');
    // The record is built for d1's place in the new package, with the CRC of that many zeros, so
    // it agrees with what the zero-filled place will hold.
    const auto [offset, stored] = layout.at("d1");
    uint8_t* record = reinterpret_cast<uint8_t*>(utd.data());
    PutLE32(record + 4, offset);
    PutLE32(record + 8, stored);
    PutLE32(record + 12, Crc(std::string(stored, '\0')));
    Install(kD + ".utd", utd);
    FailingMove seam;
    // Failing the last move keeps the final .utd from arriving, so the check below judges what the
    // earlier moves left behind.
    seam.failAt = 3;
    QV_OS::SetReplaceFileSeam(&seam);
    Run("dynamic finish with a forged old .utd, last move fails", kD, {4});
    QV_OS::SetReplaceFileSeam(nullptr);
    std::string which;
    EXPECT_TRUE(NothingFalselyCurrent(Path(kD), &which)) << which;
}

TEST_F(WadDownloadEnginesTest, CutRangeOr200KeepsTheTmpForTheResume) {
    // One fault answers a range request without regard to the range, the other cuts the body
    // short. Both must end the same way, with nothing from the faulty answer kept.
    for (const HttpFault& fault : {HttpFault::IgnoreRange(), HttpFault::CutBody(100)}) {
        SCOPED_TRACE(fault.kind);
        std::filesystem::remove_all(target.File("Data"));
        Install(kP, old.at(kP).bytes);
        // Set for the package's path only. The header has a path of its own and still arrives, so
        // the failure falls on the first range, e01 to e03.
        server.SetFault("/" + kP, fault);
        const ClientEvent e = Run("range answered with a fault", kP, {3});
        server.ClearFaults();
        EXPECT_EQ(e.name, "failed");
        EXPECT_EQ(e.code, 4u);
        // The header and the reused element before the first range stay.
        const auto layout = Layout(served.File(kP));
        // e00 did not change and is copied from the old package, so the .tmp must end exactly
        // where e01 begins.
        EXPECT_EQ(target.Read(kP + ".tmp"), latest.at(kP).bytes.substr(0, layout.at("e01").first));
        EXPECT_EQ(target.Read(kP), old.at(kP).bytes);

        // The next attempt resumes and completes.
        const ClientEvent again = Run("resumed after the fault", kP, {3});
        // The second run starts from the .tmp left behind, with the faults cleared, and must reach
        // the same bytes as an undisturbed download.
        EXPECT_EQ(again.name, "downloaded");
        EXPECT_EQ(target.Read(kP), latest.at(kP).bytes);
    }
}

}  // namespace

namespace {

// A gzip file of `size` zero bytes, deflated as it goes (no buffer of that size).
std::string GzipOfZeros(uint64_t size) {
    z_stream stream{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own.
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    const std::vector<uint8_t> zeros(1 << 20, 0);
    std::vector<uint8_t> out(1 << 20);
    std::string gz;
    uint64_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        // The same 1 MiB of zeros is fed again and again. For 2.5 MiB the pieces are 1, 1 and 0.5
        // MiB, and only the last goes in with Z_FINISH. The loop body runs at least once, so size
        // 0 still gives a complete, empty gzip file.
        const uint64_t piece = std::min<uint64_t>(left, zeros.size());
        stream.next_in = const_cast<Bytef*>(zeros.data());
        stream.avail_in = static_cast<uInt>(piece);
        left -= piece;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means deflate may have more to hand out, so it is called again
        // until it leaves room. Only then is the piece used up and next_in free to be set anew.
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            gz.append(reinterpret_cast<const char*>(out.data()), out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
    return gz;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of shadow and keep freed blocks: neither
// an address-space limit nor resident memory says what the engine holds.
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// The peak resident memory of this process, in bytes.
uint64_t PeakResidentBytes() {
    // Reads the VmHWM line that Linux keeps for the process, given in kB and returned in bytes.
    // The result is 0 if the file cannot be opened or has no such line.
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    unsigned long kib = 0;
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) break;
    }
    std::fclose(status);
    return static_cast<uint64_t>(kib) * 1024;
}

// Header bombs: a package whose list gives a huge HeaderSize and whose
// ".wad.hdr.gz" inflates to that many zeros. Each runs in a child process
// whose address space is held to 1.5 GB: the package fails with a transfer
// or mismatch code, the process goes on, and its peak resident memory stays
// under 100 MB.
TEST_F(WadDownloadEnginesTest, HeaderBombsFailWithoutEndingTheProcess) {
    constexpr uint64_t kMiB = 1 << 20;
    constexpr uint64_t kResidentBound = 100 * 1000 * 1000;
    struct Case {
        const char* what;
        // Kept apart from headerSize, since a row may serve more zeros than the list announces.
        uint64_t inflated;    // bytes the served header inflates to
        uint32_t headerSize;  // the list's HeaderSize
        uint32_t size;        // the list's Size
        bool fetched;         // the header is plausible enough to be fetched
    };
    // Four rows list a header that must be refused from the numbers alone, without a request. The
    // 60 MiB row is fetched and must be stopped while inflating: holding all 256 MiB (268,435,456
    // bytes) would break the bound of 100,000,000.
    const Case cases[] = {
        {"256 MiB header", 256 * kMiB, 256 * kMiB, 0x7FFFFFFF, false},
        {"1 GiB header", 1024 * kMiB, 1024 * kMiB, 0x7FFFFFFF, false},
        {"header near 4 GiB, 256 MiB of zeros", 256 * kMiB, 0xFFFFFF00u, 0xFFFFFFFFu, false},
        {"60 MiB header inflating to 256 MiB", 256 * kMiB, 60 * kMiB, 0x7FFFFFFF, true},
        {"header past the package's size", 256 * kMiB, 2 * kMiB, kMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(target.File("Data"));
        // With a local package the package engine rebuilds it from the header.
        Install(kP, old.at(kP).bytes);
        const std::string gz = GzipOfZeros(c.inflated);
        served.Write(samplebuild::HeaderFileName(kP), gz);
        const std::string url = server.Url("/" + kP);
        const std::string path = Path(kP);
        // The result travels through a file because a forked child has its own copy of memory, and
        // nothing it writes to variables reaches the test. The file lies outside "Data", so
        // emptying that folder does not touch it.
        const std::string record = target.File("child.txt");
        // The server runs in the test process, so its counts include what the child requests.
        // Earlier rows asked for the same path, hence the comparison with this starting value.
        const size_t headerRequests = server.RequestCount("/" + samplebuild::HeaderFileName(kP));
        // The download of the package: its failure code and the peak resident
        // memory go to `record`; 0, or the step that went wrong.
        const auto download = [&]() -> int {
            uint32_t code = 0;
            {
                RecordingClient client(1);
                // The compressed size is the true one, so these rows do not fail over a wrong .gz
                // length. || stops at the first step that goes wrong, and all of them share code
                // 11.
                if (client.Open("Quorvane Patcher", INTERNET_OPEN_TYPE_DIRECT, kTimeoutMs, kTimeoutMs) != 0 ||
                    client.AddFile(url.c_str(), path.c_str(), 3, 0, c.size, 1, c.headerSize,
                                   static_cast<uint32_t>(gz.size()), 0, 1, 0) != 0 ||
                    client.Start() != 0 ||
                    !RecordingClient::Pump([&] { return client.allProcessed > 0; }, std::chrono::seconds(120))) {
                    return 11;
                }
                for (const ClientEvent& e : client.events) {
                    // Stays 0 if no failure was reported, which the check for 4 or 5 then turns
                    // down.
                    if (e.name == "failed") code = e.code;
                }
            }
            // Written after the block above has destroyed the client. The peak is a high-water
            // mark, so memory already given back is still counted.
            FILE* out = std::fopen(record.c_str(), "w");
            if (out == nullptr) return 12;
            std::fprintf(out, "%u %llu\n", code, static_cast<unsigned long long>(PeakResidentBytes()));
            std::fclose(out);
            return 0;
        };
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer starts no thread in a child forked from a process
        // that has threads; nothing is measured under it, so the download
        // runs in this process.
        ASSERT_EQ(download(), 0);
#else
        // fork copies unwritten stdio buffers, and text waiting in them could then be printed by
        // both processes.
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Sets the soft and the hard limit alike, in the child only, so the test process keeps
            // its own address space. Memory requests beyond 1.5 GB then fail instead of being
            // granted.
            const rlimit limit{1500ull * 1000 * 1000, 1500ull * 1000 * 1000};
            if (kMemoryIsMeasurable && setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
            // _exit leaves without running the exit handlers and destructors copied from the test
            // process, whose folders and server are still in use there.
            _exit(download());
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child ended by a signal, as after an uncaught failed allocation, is the outcome this
        // test rules out, so the signal number is reported.
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        // Other values name the step: 10 the memory limit, 11 the client's calls or the wait, 12
        // the record file.
        ASSERT_EQ(WEXITSTATUS(status), 0);
#endif
        unsigned code = 0;
        unsigned long long peak = 0;
        ASSERT_EQ(std::sscanf(target.Read("child.txt").c_str(), "%u %llu", &code, &peak), 2);
        std::printf("| %s | failed %u | peak resident %llu bytes | .hdr.gz %zu bytes |\n", c.what, code, peak,
                    gz.size());
        EXPECT_TRUE(code == 4 || code == 5) << code;
        if (kMemoryIsMeasurable) {
            EXPECT_LT(peak, kResidentBound);
        }
        EXPECT_FALSE(QV_OS::Exists(Path(kP + ".hdr.gz").c_str()));
        EXPECT_TRUE(target.Read(kP) == old.at(kP).bytes);
        // For a header that is not plausible the count must stay the same; for the fetched row it
        // must have grown, without fixing by how much.
        EXPECT_EQ(server.RequestCount("/" + samplebuild::HeaderFileName(kP)) > headerRequests, c.fetched);
    }
}

}  // namespace
