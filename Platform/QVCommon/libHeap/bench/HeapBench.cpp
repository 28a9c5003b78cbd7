// The debug heap's tracked allocations beside plain malloc, in one run: an
// allocation of 64 bytes and its free, per tracking mode. Mode 1 walks the
// stack to its caller's caller and counts both call sites in the thread's
// own table; mode 2 keeps 8 return addresses and links the block into its
// bank. Mode 1 and malloc run also on 4 threads at once, each allocating
// from 16 call sites in turn.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "Platform/QVCommon/libHeap/Heap.h"

namespace {

void BM_MallocFree64(benchmark::State& state) {
    for (auto _ : state) {
        void* block = std::malloc(64);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree64);

void HeapAllocateFree64(benchmark::State& state, int mode) {
    Heap::SetTrackingMode(mode);
    for (auto _ : state) {
        void* block = Heap::Allocate(64, 1);
        benchmark::DoNotOptimize(block);
        Heap::Free(block);
    }
    Heap::SetTrackingMode(0);
    state.SetItemsProcessed(state.iterations());
}

void BM_HeapMode0AllocateFree64(benchmark::State& state) { HeapAllocateFree64(state, 0); }
BENCHMARK(BM_HeapMode0AllocateFree64);
void BM_HeapMode1AllocateFree64(benchmark::State& state) { HeapAllocateFree64(state, 1); }
BENCHMARK(BM_HeapMode1AllocateFree64);
void BM_HeapMode2AllocateFree64(benchmark::State& state) { HeapAllocateFree64(state, 2); }
BENCHMARK(BM_HeapMode2AllocateFree64);

// Sixteen call sites: each instantiation calls from a place of its own.
template <int N>
__attribute__((noinline)) void* AllocateAtSite(std::size_t size) {
    void* block = Heap::Allocate(size, 1);
    benchmark::DoNotOptimize(block);
    return block;
}

template <int N>
__attribute__((noinline)) void* MallocAtSite(std::size_t size) {
    void* block = std::malloc(size);
    benchmark::DoNotOptimize(block);
    return block;
}

using SiteFunction = void* (*)(std::size_t);

template <template <int> class Site, std::size_t... I>
constexpr std::array<SiteFunction, sizeof...(I)> SiteTable(std::index_sequence<I...>) {
    return {Site<static_cast<int>(I)>::Call...};
}

template <int N>
struct HeapSite {
    static void* Call(std::size_t size) { return AllocateAtSite<N>(size); }
};
template <int N>
struct MallocSite {
    static void* Call(std::size_t size) { return MallocAtSite<N>(size); }
};

constexpr auto kHeapSites = SiteTable<HeapSite>(std::make_index_sequence<16>());
constexpr auto kMallocSites = SiteTable<MallocSite>(std::make_index_sequence<16>());

void BM_MallocFree64SixteenSites(benchmark::State& state) {
    std::size_t site = 0;
    for (auto _ : state) {
        void* block = kMallocSites[site](64);
        std::free(block);
        site = (site + 1) % kMallocSites.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree64SixteenSites)->Threads(1)->Threads(4);

void BM_HeapMode1AllocateFree64SixteenSites(benchmark::State& state) {
    if (state.thread_index() == 0) Heap::SetTrackingMode(1);
    std::size_t site = 0;
    for (auto _ : state) {
        void* block = kHeapSites[site](64);
        Heap::Free(block);
        site = (site + 1) % kHeapSites.size();
    }
    if (state.thread_index() == 0) Heap::SetTrackingMode(0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeapMode1AllocateFree64SixteenSites)->Threads(1)->Threads(4);

}  // namespace
