// CRC-32 throughput on a 64 MiB buffer: Crc32Update against the plain
// byte-table loop, zlib's crc32_z and a direct libdeflate_crc32 (what
// Crc32Update calls, so the two should match), and a plain read of the same
// buffer, the ceiling that memory bandwidth sets for any checksum. Run with
// --benchmark_counters_tabular for a compact table; bytes_per_second gives
// the throughput.

#include "Core/Common/Utility/Hash.h"
#include "Core/Common/Utility/tests/Crc32Reference.h"

#include <emmintrin.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr size_t kBufferSize = 64u << 20;

const std::vector<unsigned char>& Buffer() {
    static const std::vector<unsigned char> buffer = [] {
        std::vector<unsigned char> b(kBufferSize);
        std::mt19937 rng(1);
        for (auto& byte : b) byte = static_cast<unsigned char>(rng());
        return b;
    }();
    return buffer;
}

void BM_Crc32Update(benchmark::State& state) {
    const auto& buffer = Buffer();
    for (auto _ : state) benchmark::DoNotOptimize(Crc32Update(buffer.data(), buffer.size(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

void BM_ByteTableLoop(benchmark::State& state) {
    const auto& buffer = Buffer();
    for (auto _ : state) benchmark::DoNotOptimize(qvtest::Crc32Reference(buffer.data(), buffer.size(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

void BM_ZlibCrc32(benchmark::State& state) {
    const auto& buffer = Buffer();
    // zlib gives the standard (inverted) CRC; the inversions cost nothing
    // next to the buffer, so they are left out.
    for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, buffer.data(), buffer.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

void BM_LibdeflateCrc32(benchmark::State& state) {
    const auto& buffer = Buffer();
    for (auto _ : state) benchmark::DoNotOptimize(libdeflate_crc32(0, buffer.data(), buffer.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

// Reads every byte once, 64 bytes a step in four 16-byte loads folded with
// xor: no checksum is faster than this on the same buffer.
void BM_PlainRead(benchmark::State& state) {
    const auto& buffer = Buffer();
    for (auto _ : state) {
        __m128i folded[4] = {};
        for (size_t at = 0; at + 64 <= buffer.size(); at += 64) {
            const auto* block = reinterpret_cast<const __m128i*>(buffer.data() + at);
            for (int i = 0; i < 4; ++i) folded[i] = _mm_xor_si128(folded[i], _mm_loadu_si128(block + i));
        }
        const __m128i all = _mm_xor_si128(_mm_xor_si128(folded[0], folded[1]), _mm_xor_si128(folded[2], folded[3]));
        benchmark::DoNotOptimize(_mm_cvtsi128_si64(all));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

}  // namespace

BENCHMARK(BM_Crc32Update)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByteTableLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibdeflateCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
