// Requests of small resources through ResourceManager::RequestAsset with the
// raw loader, in requests per second:
// - Uncached: search type 1 without caching (the road of the message
//   modules): the element is read from "Root.wad" and, when stored
//   compressed, inflated on every request, and the loose-file override is
//   checked first.
// - CacheHit: the same names requested with caching after one warm-up pass:
//   a lookup, a typed access and a recency move per request.
//
// The package: 512 elements of 256 to 4096 bytes of text-like data (a fixed
// seed), in a temporary folder.

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Core/Common/FileLayer/tests/WadTestWriter.h"
#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Testing/Support/TempDir.h"

namespace {

constexpr int kElements = 512;

struct Data {
    qvtest::TempDir dir;
    std::vector<std::string> names;
};

const Data& TheData(bool compressed) {
    static Data* const stored = new Data;
    static Data* const packed = new Data;
    Data* data = compressed ? packed : stored;
    if (data->names.empty()) {
        std::mt19937 random(777);
        std::uniform_int_distribution<int> size(256, 4096);
        std::uniform_int_distribution<int> letter('a', 'z');
        std::vector<wadtest::ElementSpec> specs;
        for (int i = 0; i < kElements; ++i) {
            std::string text(static_cast<size_t>(size(random)), ' ');
            for (size_t j = 0; j < text.size(); j += 1 + j % 7) text[j] = static_cast<char>(letter(random));
            data->names.push_back("Data/Item" + std::to_string(i) + ".xml");
            specs.push_back({data->names.back(), text, compressed});
        }
        data->dir.Write("Root.wad", wadtest::AsText(wadtest::WritePackage(1, 0, specs)));
    }
    return *data;
}

void Requests(benchmark::State& state, bool compressed, bool cached) {
    const Data& data = TheData(compressed);
    ResourceManager manager;
    manager.Initialize(data.dir.Path() + "/", "");
    RawAssetDataLoader loader;
    SharedPointer<RawAssetData> asset;
    if (cached) {
        for (const std::string& name : data.names) manager.RequestAsset<RawAssetData>(name, asset, 1, loader, true);
    }
    size_t next = 0;
    for (auto _ : state) {
        const bool found =
            manager.RequestAsset<RawAssetData>(data.names[next], asset, 1, loader, cached);
        benchmark::DoNotOptimize(found);
        if (!found) {
            state.SkipWithError("a request failed");
            break;
        }
        next = (next + 1) % data.names.size();
    }
    state.SetItemsProcessed(state.iterations());
    manager.Shutdown();
}

void BM_UncachedStored(benchmark::State& state) { Requests(state, false, false); }
void BM_UncachedCompressed(benchmark::State& state) { Requests(state, true, false); }
void BM_CacheHit(benchmark::State& state) { Requests(state, true, true); }

BENCHMARK(BM_UncachedStored);
BENCHMARK(BM_UncachedCompressed);
BENCHMARK(BM_CacheHit);

}  // namespace
