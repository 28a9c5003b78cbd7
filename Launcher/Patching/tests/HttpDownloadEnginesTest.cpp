// The engines against a scripted server: one table of cases, each giving the
// callback with its counters and what the target folder holds afterwards.

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Launcher/Patching/QVHttpFileSession.h"
#include "Launcher/Patching/tests/RecordingClient.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/Support/TempDir.h"

namespace {

using qvtest::ClientEvent;
using qvtest::HttpFault;
using qvtest::Crc;
using qvtest::Pattern;
using qvtest::RecordingClient;

// The connect and receive bound of a request whose time-out is not what its
// case checks. The bound runs from the request's start until the answer's
// headers too, and a loaded machine may hold the server's threads for more
// than a second: under a short bound a late answer fails the opening as a
// refused connection does (code 2), whatever the answer would have been.
constexpr uint32_t kAnswerWithinMs = 60000;
// The bound of the stall case, the one case that measures it: it ends the
// stalled body, and the answer's headers must come within it too, so it
// leaves a loaded machine some seconds for them while staying well below
// the server's hold of a stalled answer (60 s).
constexpr uint32_t kStallBoundMs = 5000;
// How soon a stop during a body returns, at most.
constexpr uint32_t kStopWithinMs = 5000;


std::string Gzip(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

uint64_t g_freeSpace = 0;
uint64_t FakeFreeSpace() { return g_freeSpace; }

// Bytes of every file in the folder but `except`; entries may come and go
// while it runs.
uint64_t BytesBeside(const std::string& folder, const std::string& except) {
    uint64_t total = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() == except) continue;
        std::error_code sizeError;
        const uintmax_t size = std::filesystem::file_size(it->path(), sizeError);
        if (!sizeError) total += size;
    }
    return total;
}

// What the target folder holds: "name(size)" for every entry, sorted.
std::string Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string size = entry.is_symlink()     ? "link"
                                 : entry.is_directory() ? "folder"
                                                        : std::to_string(entry.file_size());
        names.push_back(entry.path().filename().string() + "(" + size + ")");
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text.empty() ? "-" : text;
}

std::string Describe(const ClientEvent& e) {
    char text[160];
    if (e.name == "failed") {
        std::snprintf(text, sizeof(text), "failed code %u, counters %u/%u/%u/%u", e.code, e.counters[0],
                      e.counters[1], e.counters[2], e.counters[3]);
    } else {
        std::snprintf(text, sizeof(text), "%s, bytes %u", e.name.c_str(), e.bytes);
    }
    return text;
}

struct Request {
    std::string path;  // on the server, or a whole URL
    uint32_t kind = 0;
    uint32_t nameHash = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
    uint32_t headerSize = 0;
    uint32_t headerCrc = 0;
    bool exact = false;  // size is the file's even when 0, as the list gives it
    std::string root = std::string();  // the folder the files stay below
};

class HttpDownloadEnginesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::printf("| case | result | callback and counters | target folder |\n"); }

    void SetUp() override {
        m_file = Pattern(200000, 1);
        m_served.Write("file.bin", m_file);
        m_served.Write("file.bin.gz", Gzip(m_file));
        m_served.Write("bomb.bin.gz", Gzip(std::string(20 * 1024 * 1024, '\0')));
        m_served.Write("page.html", "<html>maintenance</html>");
        ASSERT_TRUE(m_server.Start());
        g_freeSpace = 1ull << 40;
        QVHttpFileSession::SetFreeSpaceSource(&FakeFreeSpace);
    }
    void TearDown() override { QVHttpFileSession::SetFreeSpaceSource(nullptr); }

    std::string Target(const char* name = "file.bin") const { return m_target.File(name); }

    // The one fault the server answers with from now on (none for kNone).
    void Script(const char* path, const HttpFault& fault) {
        m_server.ClearFaults();
        if (fault.kind != HttpFault::kNone) m_server.SetFault(path, fault);
    }

    // Runs one request through a one-session client until the batch is done.
    ClientEvent Run(const std::string& label, const Request& r, const std::string& target) {
        RecordingClient client(1);
        EXPECT_EQ(0, client.Open("Quorvane Patcher", INTERNET_OPEN_TYPE_DIRECT, m_timeoutMs, m_timeoutMs));
        const std::string url = r.path.rfind("http", 0) == 0 ? r.path : m_server.Url(r.path);
        EXPECT_EQ(0, client.AddFile(url.c_str(), target.c_str(), r.kind, r.nameHash, r.size, r.crc, r.headerSize, 0,
                                    r.headerCrc, 0, 0,
                                    r.exact ? RecordingClient::kSizeExact : RecordingClient::kZeroSizeUnknown,
                                    r.root.empty() ? nullptr : r.root.c_str()));
        client.SetUnknownSizeLimit(m_unknownSizeLimit);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, client.Start());
        m_peakBeside = 0;
        EXPECT_TRUE(RecordingClient::Pump([&] {
            m_peakBeside = std::max(m_peakBeside, BytesBeside(m_target.Path(), "file.bin"));
            return client.allProcessed > 0;
        }, std::chrono::milliseconds(m_timeoutMs) + std::chrono::seconds(10)));
        m_elapsed = std::chrono::steady_clock::now() - start;
        ClientEvent last;
        for (const ClientEvent& e : client.events) {
            if (e.name == "downloaded" || e.name == "failed" || e.name == "skipped") last = e;
        }
        EXPECT_EQ(1, client.allProcessed) << label;
        std::printf("| %s | %s | %s | %s |\n", label.c_str(), last.name == "failed" ? "fail" : last.name.c_str(),
                    Describe(last).c_str(), Listing(m_target.Path()).c_str());
        return last;
    }

    qvtest::TempDir m_served;
    qvtest::TempDir m_target;
    qvtest::HttpFaultServer m_server{m_served.Path()};
    std::string m_file;
    std::chrono::steady_clock::duration m_elapsed{};
    uint64_t m_unknownSizeLimit = QVHttpFileSession::kDefaultUnknownSizeLimit;
    uint32_t m_timeoutMs = kAnswerWithinMs;  // connect (name look-up included) and receive
    // The most bytes seen beside the target while the last request ran.
    uint64_t m_peakBeside = 0;
};

TEST_F(HttpDownloadEnginesTest, WholeFileIsVerifiedAndRenamedIntoPlace) {
    m_target.Write("file.bin", "old contents");
    std::filesystem::permissions(Target(), std::filesystem::perms(0640));
    const ClientEvent e = Run("whole file", {"/file.bin", 0, 7, 200000, Crc(m_file)}, Target());
    EXPECT_EQ("downloaded", e.name);
    EXPECT_EQ(200000u, e.bytes);
    EXPECT_EQ(Crc(m_file), e.crc);
    EXPECT_EQ(7u, e.nameHash);
    EXPECT_EQ(m_file, m_target.Read("file.bin"));
    EXPECT_EQ(std::filesystem::perms(0640), std::filesystem::status(Target()).permissions());
    EXPECT_EQ("file.bin(200000)", Listing(m_target.Path()));
}

TEST_F(HttpDownloadEnginesTest, GzipFileIsInflatedIntoTheTarget) {
    const uint32_t compressed = static_cast<uint32_t>(m_served.Read("file.bin.gz").size());
    const ClientEvent e = Run("gzip", {"/file.bin.gz", 1, 0, 200000, Crc(m_file), compressed}, Target());
    EXPECT_EQ("downloaded", e.name);
    EXPECT_EQ(m_file, m_target.Read("file.bin"));
    EXPECT_EQ("file.bin(200000)", Listing(m_target.Path()));
}

TEST_F(HttpDownloadEnginesTest, ByteRangeIsWrittenIntoThePackageAndRecorded) {
    const std::string package(200000, '\0');
    m_target.Write("file.bin", package);
    const std::string range = m_file.substr(100, 2);
    const ClientEvent e = Run("2-byte range at 100", {"/file.bin", 2, 100, 200000, 0, 2, Crc(range)}, Target());
    EXPECT_EQ("downloaded", e.name);
    const std::string written = m_target.Read("file.bin");
    EXPECT_EQ(range, written.substr(100, 2));
    EXPECT_EQ(package.substr(0, 100), written.substr(0, 100));
    EXPECT_EQ(package.substr(102), written.substr(102));
    // One record {0, offset, size, CRC}, little-endian.
    const std::string utd = m_target.Read("file.bin.utd");
    ASSERT_EQ(16u, utd.size());
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(utd[at + static_cast<size_t>(b)]);
        return v;
    };
    EXPECT_EQ(0u, u32(0));
    EXPECT_EQ(100u, u32(4));
    EXPECT_EQ(2u, u32(8));
    EXPECT_EQ(Crc(range), u32(12));
    const auto requests = m_server.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("bytes=100-101", requests[0].Header("Range"));
}

TEST_F(HttpDownloadEnginesTest, FailuresLeaveTheOldTargetAndCountTheirKind) {
    struct Case {
        const char* label;
        const char* path;
        HttpFault fault;
        uint32_t size;
        uint32_t code;
        int counter;  // 0 connection, 1 transfer, 2 file, 3 verification
    };
    const uint32_t crc = Crc(m_file);
    const Case cases[] = {
        {"404", "/missing.bin", HttpFault{}, 200000, 2, 0},
        {"500", "/file.bin", HttpFault::Status(500), 200000, 2, 0},
        {"cut body", "/file.bin", HttpFault::CutBody(50000), 200000, 4, 1},
        {"wrong length", "/file.bin", HttpFault::WrongLength(150000), 200000, 5, 3},
        {"text/html", "/page.html", HttpFault::ContentType("text/html"), 200000, 5, 3},
        {"stall", "/file.bin", HttpFault::Stall(30000), 200000, 4, 1},
        {"redirect to file:", "/moved", HttpFault::Redirect("file:///etc/hostname"), 200000, 2, 0},
    };
    for (const Case& c : cases) {
        const bool stall = std::string(c.label) == "stall";
        Script(c.path, c.fault);
        m_target.Write("file.bin", "old contents");
        m_timeoutMs = stall ? kStallBoundMs : kAnswerWithinMs;
        const ClientEvent e = Run(c.label, {c.path, 0, 0, c.size, crc}, Target());
        EXPECT_EQ("failed", e.name) << c.label;
        EXPECT_EQ(c.code, e.code) << c.label;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(i == c.counter ? 1u : 0u, e.counters[i]) << c.label << " counter " << i;
        EXPECT_EQ("old contents", m_target.Read("file.bin")) << c.label;
        EXPECT_EQ("file.bin(12)", Listing(m_target.Path())) << c.label;
        if (stall) {
            EXPECT_LT(m_elapsed, std::chrono::seconds(20));
        }
    }
}

TEST_F(HttpDownloadEnginesTest, ErrorStatusCreatesNoFile) {
    const ClientEvent e = Run("404, no old target", {"/missing.bin", 0, 0, 0, 0}, Target());
    EXPECT_EQ(2u, e.code);
    EXPECT_EQ(1u, e.counters[0]);
    EXPECT_EQ("-", Listing(m_target.Path()));
}

TEST_F(HttpDownloadEnginesTest, RangeAnsweredWithTheWholeFileLeavesThePackageUntouched) {
    const std::string package = Pattern(200000, 9);
    m_target.Write("file.bin", package);
    m_server.SetFault("/file.bin", HttpFault::IgnoreRange());
    const ClientEvent e = Run("200 for a range", {"/file.bin", 2, 100, 200000, 0, 2, Crc(m_file.substr(100, 2))},
                              Target());
    EXPECT_EQ("failed", e.name);
    EXPECT_EQ(4u, e.code);
    EXPECT_EQ(1u, e.counters[1]);
    EXPECT_EQ(package, m_target.Read("file.bin"));
    EXPECT_EQ("file.bin(200000)", Listing(m_target.Path()));
}

TEST_F(HttpDownloadEnginesTest, GzipBombStopsAtTheRequestedSize) {
    const uint32_t compressed = static_cast<uint32_t>(m_served.Read("bomb.bin.gz").size());
    const ClientEvent e = Run("gzip bomb", {"/bomb.bin.gz", 1, 0, 100000, 0, compressed}, Target());
    EXPECT_EQ("failed", e.name);
    EXPECT_EQ(6u, e.code);
    EXPECT_EQ(1u, e.counters[2]);
    EXPECT_FALSE(std::filesystem::exists(Target()));
    EXPECT_FALSE(std::filesystem::exists(Target("file.bin.tmp")));
}

// A hostile server never makes a download write past what was asked: each
// case fails with its code, the old target stays byte for byte, nothing is
// left beside it, and no file beside it ever grew past the bound.
TEST_F(HttpDownloadEnginesTest, HostileAnswersFailWithinTheBoundAndLeaveTheOldTarget) {
    constexpr uint64_t kMiB = 1 << 20;
    const uint32_t bomb = static_cast<uint32_t>(m_served.Read("bomb.bin.gz").size());
    struct Case {
        const char* label;
        const char* path;
        HttpFault fault;
        uint32_t kind;
        uint32_t size;
        uint32_t headerSize;
        uint64_t freeSpace;  // above the 1 MiB margin
        uint64_t limit;      // the session's unknown-size limit
        uint32_t code;
        uint64_t bound;      // the most bytes the files beside the target may hold
        bool exact = false;  // the size is the list's: 0 is an empty file
    };
    const uint64_t kPlenty = 1ull << 40;
    const uint64_t kDefault = QVHttpFileSession::kDefaultUnknownSizeLimit;
    const Case cases[] = {
        {"no length, endless, size 1000", "/file.bin", HttpFault::NoLength(0), 0, 1000, 0, kPlenty, kDefault, 5, 1000},
        {"no length, endless, size 0", "/file.bin", HttpFault::NoLength(0), 0, 0, 0, kPlenty, kMiB, 5, kMiB},
        {"chunked, endless, size 1000", "/file.bin", HttpFault::Chunked(0), 0, 1000, 0, kPlenty, kDefault, 5, 1000},
        {"chunked, endless, size 0, 300000 free", "/file.bin", HttpFault::Chunked(0), 0, 0, 0, kMiB + 300000,
         kDefault, 1, 300000},
        {"Content-Length 2^40, slow body, size 0", "/file.bin", HttpFault::WrongLength(1ull << 40).Dripping(2000), 0,
         0, 0, kPlenty, kDefault, 5, 0},
        {"Content-Length 2^40, slow body, size 1000", "/file.bin", HttpFault::WrongLength(1ull << 40).Dripping(2000),
         0, 1000, 0, kPlenty, kDefault, 5, 0},
        {"Content-Length 3 MiB, size 0, 2 MiB free", "/file.bin", HttpFault::WrongLength(3 * kMiB), 0, 0, 0,
         3 * kMiB, kDefault, 1, 0},
        {"no length, 1 byte more than asked", "/file.bin", HttpFault::NoLength(200001), 0, 200000, 0, kPlenty,
         kDefault, 5, 200000},
        {"chunked, 1 byte more than asked", "/file.bin", HttpFault::Chunked(200001), 0, 200000, 0, kPlenty, kDefault,
         5, 200000},
        {"204, size and CRC 0", "/file.bin", HttpFault::Status(204), 0, 0, 0, kPlenty, kDefault, 2, 0},
        {"304, size and CRC 0", "/file.bin", HttpFault::Status(304), 0, 0, 0, kPlenty, kDefault, 2, 0},
        {"302 without Location, size and CRC 0", "/file.bin", HttpFault::Status(302), 0, 0, 0, kPlenty, kDefault, 2,
         0},
        {"gzip bomb, size 0", "/bomb.bin.gz", HttpFault{}, 1, 0, bomb, kPlenty, kMiB, 6, kMiB + bomb},
        {"gzip bomb, size 100000", "/bomb.bin.gz", HttpFault{}, 1, 100000, bomb, kPlenty, kDefault, 6,
         100000 + bomb},
        {"gzip, endless compressed body", "/file.bin.gz", HttpFault::NoLength(0), 1, 200000, 1000, kPlenty, kDefault,
         5, 1000},
        {"listed empty file sent 64 MiB", "/file.bin", HttpFault::WrongLength(64 * kMiB), 0, 0, 0, kPlenty, kDefault,
         5, 0, true},
        {"listed empty file, endless body", "/file.bin", HttpFault::NoLength(0), 0, 0, 0, kPlenty, kDefault, 5, 0,
         true},
        {"listed empty gzip file inflating to 20 MiB", "/bomb.bin.gz", HttpFault{}, 1, 0, bomb, kPlenty, kDefault, 6,
         bomb, true},
    };
    for (const Case& c : cases) {
        Script(c.path, c.fault);
        m_target.Write("file.bin", "old contents");
        g_freeSpace = c.freeSpace;
        m_unknownSizeLimit = c.limit;
        const ClientEvent e = Run(c.label, {c.path, c.kind, 0, c.size, 0, c.headerSize, 0, c.exact}, Target());
        EXPECT_EQ("failed", e.name) << c.label;
        EXPECT_EQ(c.code, e.code) << c.label;
        EXPECT_LE(m_peakBeside, c.bound) << c.label;
        EXPECT_EQ("old contents", m_target.Read("file.bin")) << c.label;
        EXPECT_EQ("file.bin(12)", Listing(m_target.Path())) << c.label;
        std::printf("|   peak beside the target %llu, bound %llu, %lld ms |\n",
                    static_cast<unsigned long long>(m_peakBeside), static_cast<unsigned long long>(c.bound),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(m_elapsed).count()));
    }
}

// Answers whose framing contradicts itself fail: two Content-Length headers
// that disagree fail the request, and a range answer whose body runs past
// the asked range is the wrong length; the package stays as it was.
TEST_F(HttpDownloadEnginesTest, ContradictoryFramingFails) {
    struct Case {
        const char* label;
        HttpFault fault;
        Request request;
        uint32_t code;
    };
    const std::string package = Pattern(200000, 9);
    const Case cases[] = {
        {"Content-Length 3 and 200000", HttpFault::TwoLengths(3), {"/file.bin", 0, 0, 0, 0}, 2},
        {"Content-Length 3 and 200000, size listed", HttpFault::TwoLengths(3), {"/file.bin", 0, 0, 200000, Crc(m_file)},
         2},
        {"206 with 1000 bytes past the range", HttpFault::LongRange(1000),
         {"/file.bin", 2, 100, 200000, 0, 50, Crc(m_file.substr(100, 50))}, 4},
        {"206 with 1 byte past the range", HttpFault::LongRange(1),
         {"/file.bin", 2, 100, 200000, 0, 50, Crc(m_file.substr(100, 50))}, 4},
    };
    for (const Case& c : cases) {
        Script("/file.bin", c.fault);
        m_target.Write("file.bin", package);
        m_target.Write("file.bin.utd", "");
        const ClientEvent e = Run(c.label, c.request, Target());
        EXPECT_EQ("failed", e.name) << c.label;
        EXPECT_EQ(c.code, e.code) << c.label;
        EXPECT_EQ(package, m_target.Read("file.bin")) << c.label;
        EXPECT_EQ("", m_target.Read("file.bin.utd")) << c.label;
    }
    // The same range answered exactly goes in.
    Script("/file.bin", HttpFault{});
    const ClientEvent e = Run("206 exactly the range", {"/file.bin", 2, 100, 200000, 0, 50, Crc(m_file.substr(100, 50))},
                              Target());
    EXPECT_EQ("downloaded", e.name);
    EXPECT_EQ(m_file.substr(100, 50), m_target.Read("file.bin").substr(100, 50));
}

// Symbolic links a local user left in the install never take a download
// outside it: a link at a temporary's name is replaced by a new file, a link
// at the target is replaced by the checked file or refused where the target
// is written in place, and a folder on the way that is a link is refused.
TEST_F(HttpDownloadEnginesTest, LinksInTheInstallNeverTakeWritesOutsideIt) {
    namespace fs = std::filesystem;
    qvtest::TempDir outside;
    const std::string root = m_target.Path() + "/";
    const uint32_t compressed = static_cast<uint32_t>(m_served.Read("file.bin.gz").size());
    struct Case {
        const char* label;
        const char* link;    // below the target folder, to the file "victim" (or the folder) outside
        bool toFolder;
        Request request;
        const char* target;  // below the target folder
        const char* result;  // "downloaded" or the failure code
    };
    const Case cases[] = {
        {"link at <target>.tmp", "file.bin.tmp", false, {"/file.bin", 0, 0, 200000, Crc(m_file)}, "file.bin",
         "downloaded"},
        {"link at <target>", "file.bin", false, {"/file.bin", 0, 0, 200000, Crc(m_file)}, "file.bin", "downloaded"},
        {"link at <target>.gz and .tmp", "file.bin.gz", false, {"/file.bin.gz", 1, 0, 200000, Crc(m_file), compressed},
         "file.bin", "downloaded"},
        {"link at the package a range goes into", "file.bin", false,
         {"/file.bin", 2, 100, 200000, 0, 50, Crc(m_file.substr(100, 50))}, "file.bin", "6"},
        {"folder on the way is a link", "sub", true, {"/file.bin", 0, 0, 200000, Crc(m_file)}, "sub/file.bin", "6"},
    };
    for (const Case& c : cases) {
        fs::remove_all(m_target.Path());
        fs::create_directories(m_target.Path());
        outside.Write("victim", "outside contents");
        fs::create_symlink(c.toFolder ? outside.Path() : outside.File("victim"), m_target.File(c.link));
        if (std::string(c.label).find(".gz") != std::string::npos) {
            fs::create_symlink(outside.File("victim"), m_target.File("file.bin.tmp"));
        }
        Request request = c.request;
        request.root = root;
        const ClientEvent e = Run(c.label, request, m_target.File(c.target));
        EXPECT_EQ(c.result, e.name == "failed" ? std::to_string(e.code) : e.name) << c.label;
        EXPECT_EQ("outside contents", outside.Read("victim")) << c.label;
        EXPECT_EQ(1u, static_cast<size_t>(std::distance(fs::directory_iterator(outside.Path()), {}))) << c.label;
        if (e.name == "downloaded") {
            EXPECT_FALSE(fs::is_symlink(m_target.File(c.target))) << c.label;
            EXPECT_TRUE(m_file == m_target.Read(c.target)) << c.label;
        }
    }
}

// The bounds let a body of unknown size through when it stays within them.
TEST_F(HttpDownloadEnginesTest, UnknownSizesWithinTheBoundAreDownloaded) {
    struct Case {
        const char* label;
        const char* path;
        HttpFault fault;
        uint32_t kind;
        uint32_t headerSize;
    };
    const uint32_t compressed = static_cast<uint32_t>(m_served.Read("file.bin.gz").size());
    const Case cases[] = {
        {"no length, size 0", "/file.bin", HttpFault::NoLength(200000), 0, 0},
        {"chunked, size 0", "/file.bin", HttpFault::Chunked(200000), 0, 0},
        {"gzip, size 0", "/file.bin.gz", HttpFault{}, 1, compressed},
    };
    m_unknownSizeLimit = 200000;
    for (const Case& c : cases) {
        Script(c.path, c.fault);
        const ClientEvent e = Run(c.label, {c.path, c.kind, 0, 0, 0, c.headerSize}, Target());
        EXPECT_EQ("downloaded", e.name) << c.label;
        EXPECT_TRUE(m_file == m_target.Read("file.bin")) << c.label;
        EXPECT_EQ("file.bin(200000)", Listing(m_target.Path())) << c.label;
    }
}

// A stop while a body arrives or a file inflates returns within one block's
// time and leaves the old target alone, with nothing beside it.
TEST_F(HttpDownloadEnginesTest, StopDuringABodyDeletesThePartialFiles) {
    // Concatenated gzip members inflate as one file: 1 GiB of zeros.
    const std::string member = Gzip(std::string(1 << 20, '\0'));
    std::string huge;
    for (int i = 0; i < 1024; ++i) huge += member;
    m_served.Write("huge.bin.gz", huge);
    const uint32_t compressed = static_cast<uint32_t>(m_served.Read("file.bin.gz").size());
    struct Case {
        const char* label;
        const char* path;
        HttpFault fault;
        uint32_t kind;
        uint32_t headerSize;
        const char* growing;  // the file whose first bytes start the stop
    };
    const Case cases[] = {
        {"drip", "/file.bin", HttpFault::Throttle(20000), 0, 0, "file.bin.tmp"},
        {"Content-Length 4e9", "/file.bin", HttpFault::WrongLength(4000000000ull), 0, 0, "file.bin.tmp"},
        {"gzip drip", "/file.bin.gz", HttpFault::Throttle(20000), 1, compressed, "file.bin.gz"},
        {"gzip of 1 GiB inflating", "/huge.bin.gz", HttpFault{}, 1, static_cast<uint32_t>(huge.size()),
         "file.bin.tmp"},
    };
    for (const Case& c : cases) {
        Script(c.path, c.fault);
        m_target.Write("file.bin", "old contents");
        RecordingClient client(1);
        ASSERT_EQ(0, client.Open("Quorvane Patcher", INTERNET_OPEN_TYPE_DIRECT, kAnswerWithinMs, kAnswerWithinMs));
        ASSERT_EQ(0, client.AddFile(m_server.Url(c.path).c_str(), Target().c_str(), c.kind, 0, 0, 0, c.headerSize, 0,
                                    0, 0, 0));
        ASSERT_EQ(0, client.Start());
        const std::string growing = Target(c.growing);
        ASSERT_TRUE(RecordingClient::Pump([&] {
            std::error_code error;
            return std::filesystem::file_size(growing, error) > 0 && !error;
        })) << c.label;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, client.Stop()) << c.label;
        const auto stopped = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(RecordingClient::Pump([&] { return !client.Named("interrupted").empty(); })) << c.label;
        EXPECT_TRUE(client.Named("failed").empty()) << c.label;
        EXPECT_TRUE(client.Named("downloaded").empty()) << c.label;
        // One block is read or inflated between two stop checks, so the stop
        // returns in milliseconds; the bound leaves a loaded machine room and
        // stays below what a stop that let the body run on would take (the
        // drips' rest, about 10 s; the 4 GB body's).
        EXPECT_LT(stopped, std::chrono::milliseconds(kStopWithinMs)) << c.label;
        EXPECT_EQ("old contents", m_target.Read("file.bin")) << c.label;
        EXPECT_EQ("file.bin(12)", Listing(m_target.Path())) << c.label;
        std::printf("| stop during %s | interrupted | Stop returned in %lld ms | %s |\n", c.label,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()),
                    Listing(m_target.Path()).c_str());
    }
}

TEST_F(HttpDownloadEnginesTest, CurrentTargetIsSkippedWithoutAnyRequest) {
    m_target.Write("file.bin", m_file);
    const ClientEvent e = Run("target already current", {"/file.bin", 0, 0, 200000, Crc(m_file)}, Target());
    EXPECT_EQ("skipped", e.name);
    EXPECT_EQ(200000u, e.bytes);
    EXPECT_EQ(0u, m_server.RequestCount());
}

TEST_F(HttpDownloadEnginesTest, LowDiskSpaceFailsBeforeAnyConnection) {
    g_freeSpace = 200000 + 1048576;  // not more than size + 1 MiB
    const ClientEvent e = Run("free space = size + 1 MiB", {"/file.bin", 0, 0, 200000, Crc(m_file)}, Target());
    EXPECT_EQ("failed", e.name);
    EXPECT_EQ(1u, e.code);
    EXPECT_EQ(0u, m_server.RequestCount());
    EXPECT_EQ("-", Listing(m_target.Path()));
}

TEST_F(HttpDownloadEnginesTest, UnresolvedNameIsResultOne) {
    const ClientEvent e = Run("unresolved name", {"http://name.invalid/file.bin", 0, 0, 200000, 0}, Target());
    EXPECT_EQ("failed", e.name);
    EXPECT_EQ(3u, e.code);
    EXPECT_EQ(1u, e.counters[0]);
}

TEST(HttpUrlSplitTest, SplitsHostPortAndPath) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
        const char* path;
    };
    const Case cases[] = {
        {"http://host/a/b.wad", true, "host", 80, "/a/b.wad"},
        {"http://host:8080/a", true, "host", 8080, "/a"},
        {"http://h/", true, "h", 80, "/"},
        {"http://host:0/a", false, "", 0, ""},
        {"http://host:65536/a", false, "", 0, ""},
        {"http://host:80x/a", false, "", 0, ""},
        {"http://host:/a", false, "", 0, ""},
        {"http://host", false, "", 0, ""},
        {"http:///a", false, "", 0, ""},
        {"http://", false, "", 0, ""},
        {"https://host/a", false, "", 0, ""},
        {"ftp://host/a", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        std::string host = "unset";
        std::string path = "unset";
        uint16_t port = 1;
        EXPECT_EQ(c.ok, QVHttpFileSession::SplitUrl(c.url, &host, &port, &path)) << c.url;
        if (c.ok) {
            EXPECT_EQ(c.host, host) << c.url;
            EXPECT_EQ(c.port, port) << c.url;
            EXPECT_EQ(c.path, path) << c.url;
        }
        std::printf("| %s | %s | %s | %u | %s |\n", c.url, c.ok ? "split" : "refused", c.ok ? host.c_str() : "",
                    c.ok ? port : 0u, c.ok ? path.c_str() : "");
    }
}

}  // namespace
