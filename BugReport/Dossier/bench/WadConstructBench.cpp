// Saving packages with the writer's sixteen compression threads, beside two
// anchors over the same bytes in the same run: zlib's compress2 at level 9
// (the writer's compression type 3) on one thread, and a plain write of the
// same byte count.
//
// Two sets: 32 elements of 2 MiB (text-like), and one core-like element of
// 48 MiB (code-like bytes, zero pages, random bytes), which one worker
// compresses alone. Run restricted to a known number of cores, e.g.
// `taskset -c 0-3 build/default/bench/qv_dossier_wad_bench`.

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "BugReport/Dossier/WadConstruct.h"
#include "Core/Common/FileLayer/FileDisk.h"
#include "Testing/Support/TempDir.h"

namespace {

std::string TextLike(std::mt19937& random, size_t size) {
    static const char* const kWords[] = {"crash", "thread", "module", "stack", "frame", "0x7ffd", "map",
                                         "zone",  "player", "error",  "load",  "asset", "render", "sound"};
    std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
    std::string text;
    text.reserve(size + 16);
    while (text.size() < size) {
        text += kWords[word(random)];
        text += random() % 9 == 0 ? "\n" : " ";
        if (random() % 5 == 0) text += std::to_string(random() % 100000) + " ";
    }
    text.resize(size);
    return text;
}

// Code-like (a small repeated instruction alphabet), zero pages and random
// bytes, a third each, as a core file holds them.
std::string CoreLike(std::mt19937& random, size_t size) {
    std::string bytes(size, '\0');
    const size_t third = size / 3;
    static const uint8_t kOps[] = {0x48, 0x89, 0xe5, 0x8b, 0x45, 0xfc, 0xc3, 0xe8, 0x0f, 0x1f, 0x44, 0x00};
    for (size_t i = 0; i < third; ++i) bytes[i] = static_cast<char>(kOps[random() % sizeof kOps]);
    for (size_t i = 2 * third; i < size; ++i) bytes[i] = static_cast<char>(random());
    return bytes;
}

struct Set {
    qvtest::TempDir dir;
    std::vector<std::string> files;
    std::vector<std::string> contents;
    size_t total = 0;
};

// Made on first use; the folders go when the program ends.
const Set& SetOf(bool many) {
    static Set sets[2];
    Set& set = sets[many ? 1 : 0];
    if (set.files.empty()) {
        std::mt19937 random(many ? 32 : 48);
        const int count = many ? 32 : 1;
        for (int i = 0; i < count; ++i) {
            std::string bytes = many ? TextLike(random, 2u << 20) : CoreLike(random, 48u << 20);
            set.files.push_back(set.dir.Write("in" + std::to_string(i), bytes));
            set.total += bytes.size();
            set.contents.push_back(std::move(bytes));
        }
    }
    return set;
}

void Save(benchmark::State& state, bool many) {
    const Set& set = SetOf(many);
    const std::string path = set.dir.File("out.wad");
    for (auto _ : state) {
        state.PauseTiming();
        WadConstruct writer(path, "", false);
        for (size_t i = 0; i < set.files.size(); ++i) writer.Import(set.files[i], "e" + std::to_string(i), true);
        state.ResumeTiming();
        if (!writer.Save()) state.SkipWithError("save failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.total));
}

void Compress2(benchmark::State& state, bool many) {
    const Set& set = SetOf(many);
    std::vector<Bytef> out;
    for (auto _ : state) {
        for (const std::string& bytes : set.contents) {
            uLongf length = compressBound(bytes.size());
            out.resize(length);
            compress2(out.data(), &length, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), 9);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.total));
}

void PlainWrite(benchmark::State& state, bool many) {
    const Set& set = SetOf(many);
    const std::string path = set.dir.File("plain.bin");
    for (auto _ : state) {
        FileDisk file(path, FileDisk::kWrite);
        for (const std::string& bytes : set.contents) file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.total));
}

BENCHMARK_CAPTURE(Save, Elements32x2MiB, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Compress2, Elements32x2MiB, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(PlainWrite, Elements32x2MiB, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Save, Core48MiB, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Compress2, Core48MiB, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(PlainWrite, Core48MiB, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
