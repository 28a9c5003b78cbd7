// Reading a 50 MiB file in 4 KiB pieces through the directory volume: once
// through a mapped handle (open flags 1) and once through a disk handle
// (open flags 0).

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "Core/Common/FileLayer/Volumes/VolumeDisk.h"
#include "Testing/Support/TempDir.h"

namespace {

constexpr uint32_t kFileSize = 50u * 1024 * 1024;
constexpr uint32_t kPiece = 4096;

// One 50 MiB file of real bytes (not a hole), made once for all runs.
const qvtest::TempDir& Folder() {
    static qvtest::TempDir* dir = [] {
        auto* made = new qvtest::TempDir();
        const int fd = open(made->File("big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        std::vector<char> block(1024 * 1024);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
        for (uint32_t written = 0; written < kFileSize; written += block.size()) {
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
        }
        close(fd);
        return made;
    }();
    return *dir;
}

void ReadWholeFile(benchmark::State& state, int32_t flags) {
    SharedPointer<VolumeDisk> volume(new VolumeDisk(Folder().Path()));
    volume->OnMount(0, "", 0);
    std::vector<char> buffer(kPiece);
    for (auto _ : state) {
        const Volume::Handle handle = volume->Open("big.bin", 0, flags);
        uint64_t total = 0;
        for (uint32_t n; (n = volume->Read(handle, buffer.data(), kPiece)) != 0;) total += n;
        volume->Close(handle);
        if (total != kFileSize) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

void BM_ReadMapped(benchmark::State& state) { ReadWholeFile(state, 1); }
void BM_ReadDisk(benchmark::State& state) { ReadWholeFile(state, 0); }

BENCHMARK(BM_ReadMapped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDisk)->Unit(benchmark::kMillisecond);

}  // namespace
