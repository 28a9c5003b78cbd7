// The debug heap's tracked allocations beside plain malloc, in one run: an
// allocation of 64 bytes and its free, per tracking mode. Mode 1 walks the
// stack to its caller's caller and counts both call sites under the bank's
// lock; mode 2 keeps 8 return addresses and links the block into its bank.

#include <benchmark/benchmark.h>

#include <cstdlib>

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

}  // namespace
