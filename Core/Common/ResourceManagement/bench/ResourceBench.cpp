// Requests of small resources through ResourceManager::RequestAsset with the
// raw loader, in requests per second:
// - Uncached: search type 1 without caching (the road of the message
//   modules): the element is read from "Root.wad" and, when stored
//   compressed, inflated on every request, and the loose-file override is
//   checked first.
// - CacheHit: the same names requested with caching after one warm-up pass:
//   a lookup, a typed access and a recency move per request; with 512,
//   4,096 and 32,768 cached entries, beside a plain LRU map of the same
//   names (a hash map to positions in a recency list) handing out a shared
//   pointer per hit.
//
// The package: 512 elements of 256 to 4096 bytes of text-like data (a fixed
// seed), in a temporary folder; the larger caches read packages of as many
// elements of 64 bytes.

#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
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

Data* MakeData(int elements, int smallest, int largest, bool compressed) {
    auto* data = new Data;
    std::mt19937 random(777);
    std::uniform_int_distribution<int> size(smallest, largest);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::vector<wadtest::ElementSpec> specs;
    for (int i = 0; i < elements; ++i) {
        std::string text(static_cast<size_t>(size(random)), ' ');
        for (size_t j = 0; j < text.size(); j += 1 + j % 7) text[j] = static_cast<char>(letter(random));
        data->names.push_back("Data/Item" + std::to_string(i) + ".xml");
        specs.push_back({data->names.back(), text, compressed});
    }
    data->dir.Write("Root.wad", wadtest::AsText(wadtest::WritePackage(1, 0, specs)));
    return data;
}

const Data& TheData(bool compressed) {
    static Data* const stored = MakeData(kElements, 256, 4096, false);
    static Data* const packed = MakeData(kElements, 256, 4096, true);
    return compressed ? *packed : *stored;
}

const Data& TheData(int elements) {
    if (elements == kElements) return TheData(true);
    static std::map<int, Data*>* const made = new std::map<int, Data*>;
    Data*& data = (*made)[elements];
    if (data == nullptr) data = MakeData(elements, 64, 64, true);
    return *data;
}

void Requests(benchmark::State& state, const Data& data, bool cached) {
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

void BM_UncachedStored(benchmark::State& state) { Requests(state, TheData(false), false); }
void BM_UncachedCompressed(benchmark::State& state) { Requests(state, TheData(true), false); }
void BM_CacheHit(benchmark::State& state) { Requests(state, TheData(static_cast<int>(state.range(0))), true); }

BENCHMARK(BM_UncachedStored);
BENCHMARK(BM_UncachedCompressed);
BENCHMARK(BM_CacheHit)->Arg(512)->Arg(4096)->Arg(32768);

// The anchor: the same names in a plain LRU map, each hit moving its entry
// to the recency list's end and copying its shared pointer out.
void BM_CacheHitPlainLru(benchmark::State& state) {
    const Data& data = TheData(static_cast<int>(state.range(0)));
    struct Entry {
        std::shared_ptr<std::vector<uint8_t>> asset;
        std::list<const std::string*>::iterator recency;
    };
    std::unordered_map<std::string, Entry> map;
    std::list<const std::string*> recency;
    for (const std::string& name : data.names) {
        auto [it, added] = map.emplace(name, Entry{std::make_shared<std::vector<uint8_t>>(64), {}});
        it->second.recency = recency.insert(recency.end(), &it->first);
    }
    std::shared_ptr<std::vector<uint8_t>> asset;
    size_t next = 0;
    for (auto _ : state) {
        auto found = map.find(data.names[next]);
        const bool hit = found != map.end();
        if (hit) {
            recency.splice(recency.end(), recency, found->second.recency);
            asset = found->second.asset;
        }
        benchmark::DoNotOptimize(hit);
        next = (next + 1) % data.names.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHitPlainLru)->Arg(512)->Arg(4096)->Arg(32768);

}  // namespace
