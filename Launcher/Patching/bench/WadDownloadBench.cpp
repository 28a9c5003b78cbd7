// Package engines on a 1 GiB package of 4000 elements.
//
// Rebuild: the old package is installed, every tenth element changed on the
// server (nginx on loopback); the session rebuilds it (reused elements read
// from the old package, 400 byte ranges, the final CRC), beside libcurl
// fetching the same byte ranges in the same order on one connection.
//
// The floor of any rebuild on this disk: copying the old package into a new
// file with plain reads and writes.
//
// Element check: DynWadValidateEngine over the current package in the page
// cache, beside Crc32Update over the same bytes already in memory and a plain
// read of the file.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/FileLayer/ByteOrder.h"
#include "Core/Common/Utility/Hash.h"
#include "Launcher/Patching/QVHttpFileClient.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Testing/SampleBuild/SampleBuild.h"
#include "Testing/Support/TempDir.h"
#include "Testing/nginx/NginxServer.h"

namespace {

// The whole package is 108013 header bytes plus 4000 * 268400, which is 1073708013, so every
// offset and the total fit the uint32_t fields of the table.
constexpr uint32_t kElements = 4000;
// Keep this a multiple of 8: FillElement writes whole 8-byte words (33550 here) and leaves a
// shorter tail untouched.
constexpr uint32_t kElementSize = 268400;  // 4000 of them: about 1 GiB
constexpr uint32_t kChangedEvery = 10;

// Header and table bytes of the package: 13 + 4000 entries of 21 + 6.
constexpr uint32_t kTableEnd = 13 + kElements * 27;

// Reports 2^50 bytes free; the suffix makes the shift 64 bits wide.
uint64_t NoSpaceLimit() { return 1ull << 50; }

// Element bytes from a fast generator; `generation` changes them.
void FillElement(std::vector<char>& bytes, uint32_t element, uint32_t generation) {
    // The final xor keeps the seed of generation 0 nonzero even for element 0. A zero state would
    // stay zero through the shifts below and give an element of zeros.
    uint64_t state = (static_cast<uint64_t>(element) << 32) ^ (generation * 0x9E3779B97F4A7C15ull) ^ 1;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(bytes.data() + i, &state, 8);
    }
}

// What a client must be told about a package, kept so that no benchmark has to parse the file
// again. Each range holds the first and last byte, both inclusive, as an HTTP range does.
struct Package {
    std::string header;
    uint32_t size = 0;
    uint32_t crc = 0;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // changed elements, in order
};

// Writes a package whose elements `changed` selects are of generation 1.
Package WritePackage(const std::string& path, bool changed) {
    Package package;
    std::string& header = package.header;
    header.assign("QVWAD", 5);
    uint8_t word[4];
    PutLE32(word, 1);
    header.append(reinterpret_cast<char*>(word), 4);
    PutLE32(word, kElements);
    header.append(reinterpret_cast<char*>(word), 4);
    uint32_t offset = kTableEnd;
    std::vector<char> bytes(kElementSize);
    std::vector<uint32_t> crcs(kElements);
    // The table comes before the data and holds each element's CRC, so the elements are generated
    // once here for the CRCs and again below for the file. That avoids holding 1 GiB in memory,
    // but both passes must choose the same generation.
    for (uint32_t i = 0; i < kElements; ++i) {
        // The remainder 5 picks elements 5, 15, up to 3995: 400 in all, never two adjacent, so no
        // two ranges touch.
        FillElement(bytes, i, changed && i % kChangedEvery == 5 ? 1 : 0);
        crcs[i] = Crc32Update(bytes.data(), bytes.size(), 0);
    }
    for (uint32_t i = 0; i < kElements; ++i) {
        char name[16];
        // Five characters and the terminating NUL make the 6 bytes that the length field and the
        // append below count on. Five-digit element numbers would break this and kTableEnd.
        std::snprintf(name, sizeof(name), "e%04u", i);
        // Byte 12 is not written below and stays zero from this initializer.
        uint8_t fixed[21] = {};
        PutLE32(fixed, offset);
        PutLE32(fixed + 4, kElementSize);
        PutLE32(fixed + 8, 0xFFFFFFFF);
        PutLE32(fixed + 13, crcs[i]);
        PutLE32(fixed + 17, 6);
        header.append(reinterpret_cast<char*>(fixed), 21);
        header.append(name, 6);
        // For element 5 the offset is 108013 + 5 * 268400 = 1450013, and its last byte is 1718412.
        if (changed && i % kChangedEvery == 5) package.ranges.push_back({offset, offset + kElementSize - 1});
        offset += kElementSize;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    // Seeded with the header's CRC and carried through the elements in file order, this ends as
    // the CRC of the whole file.
    uint32_t crc = Crc32Update(header.data(), header.size(), 0);
    for (uint32_t i = 0; i < kElements; ++i) {
        FillElement(bytes, i, changed && i % kChangedEvery == 5 ? 1 : 0);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        crc = Crc32Update(bytes.data(), bytes.size(), crc);
    }
    package.size = offset;
    package.crc = crc;
    return package;
}

// Holds the changed package in the served folder and the old one in the install folder. The
// folders are declared before nginx, so they are destroyed after the server object that uses them.
struct Fixture {
    qvtest::TempDir served;
    qvtest::TempDir work;
    qvtest::TempDir install;
    std::unique_ptr<qvtest::NginxServer> nginx;
    Package latest;
    Package old;
    bool ok = false;

    Fixture() {
        latest = WritePackage(served.File("big.wad"), true);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before nginx starts.
        std::ofstream(served.File("big.wad.hdr.gz"), std::ios::binary) << samplebuild::Gzip(latest.header);
        old = WritePackage(install.File("old.wad"), false);
        nginx = std::make_unique<qvtest::NginxServer>(served.Path(), work.Path());
        ok = nginx->Start();
        // Set on the class, not on one session, so it holds for the clients RunOne creates later.
        QVHttpFileSession::SetFreeSpaceSource(&NoSpaceLimit);
    }
    // Compresses the header again on each call; the length matches the served .hdr.gz as long as
    // Gzip gives the same output for the same input.
    uint32_t CompressedHeaderSize() const {
        return static_cast<uint32_t>(samplebuild::Gzip(latest.header).size());
    }
};

// Built on the first call. The benchmarks call it ahead of their loops, so writing both packages
// is not timed.
Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

class OneFileClient : public QVHttpFileClient {
public:
    using QVHttpFileClient::QVHttpFileClient;
    // Stops while this class's overrides still exist; from the base destructor a virtual callback
    // would no longer reach them.
    ~OneFileClient() override { Stop(); }
    bool done = false;
    bool downloaded = false;

protected:
    int OnFileDownloaded(const char*, const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t) override {
        downloaded = true;
        return 0;
    }
    // Leaves downloaded false, which is how RunOne learns of the failure once done is set.
    int OnFileDownloadFailed(uint32_t, const char*, const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                             uint32_t, uint32_t) override {
        return UA_STOP;
    }
    void OnAllFilesProcessed() override { done = true; }
};

// Runs one file through a new client and turns this thread's loop until OnAllFilesProcessed. The
// expected size and CRCs always come from the latest package, whatever the target holds.
bool RunOne(const std::string& url, const std::string& target, uint32_t kind, uint8_t elementCheck) {
    Fixture& f = Shared();
    OneFileClient client(1);
    client.Open("Quorvane Patcher", INTERNET_OPEN_TYPE_DIRECT, 30000, 30000);
    client.AddFile(url.c_str(), target.c_str(), kind, 0, f.latest.size, f.latest.crc,
                   static_cast<uint32_t>(f.latest.header.size()), f.CompressedHeaderSize(),
                   Crc32Update(f.latest.header.data(), f.latest.header.size(), 0), 0, elementCheck);
    client.Start();
    while (!client.done) QVThread::Current()->RunOnce(true, false);
    return client.downloaded;
}

void BM_WadRebuildFromNginx(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.ok) return state.SkipWithError("nginx did not start");
    const std::string target = f.install.File("big.wad");
    for (auto _ : state) {
        state.PauseTiming();
        unlink(target.c_str());
        unlink((target + ".tmp").c_str());
        // A hard link puts the old package in place without copying 1 GiB. Both names share one
        // inode, so writing into the target in place would also alter old.wad, which later
        // iterations and BM_CopyOldPackage read. The unlink above is needed because link fails on
        // an existing name.
        link(f.install.File("old.wad").c_str(), target.c_str());
        state.ResumeTiming();
        if (!RunOne(f.nginx->Url("/big.wad"), target, 3, 0)) return state.SkipWithError("rebuild failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.latest.size);
    state.counters["ranges"] = static_cast<double>(f.latest.ranges.size());
}

// libcurl fails the transfer unless the callback returns the full byte count.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_CurlSameRanges(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.ok) return state.SkipWithError("nginx did not start");
    // One handle serves all ranges so that libcurl can reuse its connection; only CURLOPT_RANGE
    // changes between requests.
    CURL* easy = curl_easy_init();
    const std::string url = f.nginx->Url("/big.wad");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& [first, last] : f.latest.ranges) {
            const std::string range = std::to_string(first) + "-" + std::to_string(last);
            curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
            if (curl_easy_perform(easy) != CURLE_OK) return state.SkipWithError("curl failed");
            bytes += last - first + 1;
        }
    }
    curl_easy_cleanup(easy);
    // Counted as the package it rebuilds, to compare with the engine.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.latest.size);
    // Per iteration this is 400 * 268400 = 107360000 bytes, about a tenth of the package.
    state.counters["range_bytes"] = static_cast<double>(bytes / state.iterations());
}

void BM_CopyOldPackage(benchmark::State& state) {
    Fixture& f = Shared();
    const std::string copy = f.install.File("copy.wad");
    std::vector<char> block(1 << 20);
    for (auto _ : state) {
        const int in = open(f.install.File("old.wad").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ssize_t got = 0;
        // A short write counts as a failure; a short read is simply copied at its own length.
        while ((got = read(in, block.data(), block.size())) > 0) {
            if (write(out, block.data(), static_cast<size_t>(got)) != got) return state.SkipWithError("write failed");
        }
        close(in);
        close(out);
    }
    unlink(copy.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.old.size);
}

void BM_DynWadValidate(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.ok) return state.SkipWithError("nginx did not start");
    // The served file doubles as the installed one, so it is already current. BM_Crc32InMemory and
    // BM_PlainRead use it too.
    const std::string target = f.served.File("big.wad");
    for (auto _ : state) {
        state.PauseTiming();
        // Removed outside the timing so that no run starts with the .utd file of an earlier one.
        unlink((target + ".utd").c_str());
        state.ResumeTiming();
        if (!RunOne(f.nginx->Url("/big.wad"), target, 4, 1)) return state.SkipWithError("check failed");
    }
    unlink((target + ".utd").c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.latest.size);
}

void BM_Crc32InMemory(benchmark::State& state) {
    Fixture& f = Shared();
    std::vector<char> bytes(f.latest.size);
    const int fd = open(f.served.File("big.wad").c_str(), O_RDONLY | O_CLOEXEC);
    size_t done = 0;
    // One read may return less than asked, so the loop continues from done until the buffer is
    // full.
    while (done < bytes.size()) {
        const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    for (auto _ : state) benchmark::DoNotOptimize(Crc32Update(bytes.data(), bytes.size(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.latest.size);
}

// Reuses one 1 MiB block, so the figure includes the copy out of the kernel but no CRC.
void BM_PlainRead(benchmark::State& state) {
    Fixture& f = Shared();
    std::vector<char> block(1 << 20);
    for (auto _ : state) {
        const int fd = open(f.served.File("big.wad").c_str(), O_RDONLY | O_CLOEXEC);
        while (read(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.latest.size);
}

// Real time is used because nginx works in another process and waiting for it costs this thread no
// CPU time.
BENCHMARK(BM_WadRebuildFromNginx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlSameRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CopyOldPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DynWadValidate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Crc32InMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
