// Reading every element of a generated package: through LoadElement (one
// open of the package per element), through LoadWadBody on one open file,
// and, for comparison, zlib's uncompress of the same stored streams from
// memory. Throughput counts element data (uncompressed bytes).
//
// The package: 2048 compressed text-like elements whose sizes spread
// log-uniformly from 1 KiB to 1 MiB (a fixed seed), in a temporary folder.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Core/Common/FileLayer/tests/WadTestWriter.h"
#include "Testing/Support/TempDir.h"

namespace {

constexpr int kElements = 2048;

struct Package {
    qvtest::TempDir dir;
    std::string path;
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> streams;  // the stored bytes of each element
    std::vector<uint32_t> sizes;
    int64_t totalBytes = 0;
};

std::string TextLike(std::mt19937& random, size_t size) {
    static const char* const kWords[] = {"the",   "patch",  "server", "element", "package", "launcher", "realm",
                                         "of",    "and",    "file",   "version", "data",    "table",    "zone",
                                         "sword", "shield", "quest",  "stone",   "river",   "castle",   "gate"};
    std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> number(0, 9999);
    std::string text;
    text.reserve(size + 16);
    while (text.size() < size) {
        text += kWords[word(random)];
        text += (number(random) % 11 == 0) ? "\n" : " ";
        if (number(random) % 7 == 0) text += std::to_string(number(random)) + " ";
    }
    text.resize(size);
    return text;
}

const Package& ThePackage() {
    static Package* const package = [] {
        auto* p = new Package;
        std::mt19937 random(12345);
        std::uniform_real_distribution<double> exponent(10.0, 20.0);  // 1 KiB .. 1 MiB
        std::vector<wadtest::ElementSpec> specs;
        for (int i = 0; i < kElements; ++i) {
            const auto size = static_cast<size_t>(std::pow(2.0, exponent(random)));
            specs.push_back({"Data/element" + std::to_string(i) + ".txt", TextLike(random, size), true});
            p->names.push_back(specs.back().name);
            p->sizes.push_back(static_cast<uint32_t>(size));
            p->totalBytes += static_cast<int64_t>(size);
        }
        std::vector<wadtest::WrittenElement> written;
        const std::vector<uint8_t> bytes = wadtest::WritePackage(1, 0, specs, 7, &written);
        for (const auto& element : written) {
            p->streams.emplace_back(bytes.begin() + element.offset, bytes.begin() + element.offset + element.storedSize);
        }
        p->path = p->dir.File("bench.wad");
        if (!FileDisk::SaveFile(p->path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()))) std::abort();
        return p;
    }();
    return *package;
}

void FreeAll(WadFile& wad) {
    WadFile::Cursor cursor;
    for (auto element = wad.GetFirstElement(cursor); element; element = wad.GetNextElement(cursor)) {
        element->FreeData();
    }
}

void BM_LoadElementOpeningThePackagePerElement(benchmark::State& state) {
    const Package& package = ThePackage();
    WadFile wad(package.path, "", false);
    if (!wad.Open(WadFile::kLoadAlways)) state.SkipWithError("open failed");
    for (auto _ : state) {
        for (const std::string& name : package.names) {
            SharedPointer<WadElement> element;
            if (!wad.LoadElement(name, element)) state.SkipWithError("load failed");
            benchmark::DoNotOptimize(element->GetData());
        }
        state.PauseTiming();
        FreeAll(wad);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * package.totalBytes);
}
BENCHMARK(BM_LoadElementOpeningThePackagePerElement)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadWadBodyOnOneOpenFile(benchmark::State& state) {
    const Package& package = ThePackage();
    WadFile wad(package.path, "", false);
    if (!wad.Open(WadFile::kLoadAlways)) state.SkipWithError("open failed");
    FileDisk file(package.path, FileDisk::kRead);
    for (auto _ : state) {
        if (!wad.LoadWadBody(file, true)) state.SkipWithError("load failed");
        state.PauseTiming();
        FreeAll(wad);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * package.totalBytes);
}
BENCHMARK(BM_LoadWadBodyOnOneOpenFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZlibUncompressFromMemory(benchmark::State& state) {
    const Package& package = ThePackage();
    std::vector<uint8_t> out(1u << 20);
    for (auto _ : state) {
        for (size_t i = 0; i < package.streams.size(); ++i) {
            uLongf length = package.sizes[i];
            if (uncompress(out.data(), &length, package.streams[i].data(), package.streams[i].size()) != Z_OK) {
                state.SkipWithError("uncompress failed");
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * package.totalBytes);
}
BENCHMARK(BM_ZlibUncompressFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
