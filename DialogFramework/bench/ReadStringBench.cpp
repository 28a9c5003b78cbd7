// Reading a 1 MiB text file line by line: CStdioFile::ReadString in both of
// its modes beside std::getline on a std::ifstream of the same bytes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "DialogFramework/File.h"

namespace {

// Language-file-like lines of mostly ASCII text with some accented letters.
std::string MakeText(bool utf16) {
    std::string text;
    int id = 0;
    while (text.size() < (1u << 20)) {
        text += std::to_string(1000 + id++) + "\r\nA line of caf\xC3\xA9 text with an escape \\n inside it\r\n";
    }
    if (!utf16) return text;
    std::string wide = "\xFF\xFE";
    // Each byte becomes the low half of a little-endian unit with a zero high half, so the two
    // UTF-8 bytes of the accented letter give two units and the file is twice the text plus the
    // two-byte mark.
    for (char c : text) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    return wide;
}

std::string WriteTemp(const std::string& bytes) {
    char path[] = "/tmp/readstring-bench-XXXXXX";
    int fd = mkstemp(path);
    // A short write aborts as well, since a truncated file would still read without an error and
    // only make the figures wrong.
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
    close(fd);
    return path;
}

void ReadStringOver(benchmark::State& state, bool utf16) {
    std::string path = WriteTemp(MakeText(utf16));
    std::wstring wide(path.begin(), path.end());
    for (auto _ : state) {
        // The file is opened anew in each iteration, so the time covers opening and the first
        // buffer fill, as it does for the ifstream below.
        Casement::CStdioFile file;
        file.Open(wide.c_str(), Casement::CFile::OpenRead);
        Casement::CString line;
        size_t lines = 0;
        while (file.ReadString(line)) ++lines;
        benchmark::DoNotOptimize(lines);
    }
    // The rate counts a nominal 1 MiB of text per pass in both modes. The UTF-16 file holds about
    // twice that in bytes, so its figure is a rate of text, not of file bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
    unlink(path.c_str());
}

void BM_ReadStringUtf8(benchmark::State& state) { ReadStringOver(state, false); }
void BM_ReadStringUtf16(benchmark::State& state) { ReadStringOver(state, true); }

void BM_GetlineIfstream(benchmark::State& state) {
    std::string path = WriteTemp(MakeText(false));
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        size_t lines = 0;
        while (std::getline(in, line)) ++lines;
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
    unlink(path.c_str());
}

BENCHMARK(BM_ReadStringUtf8);
BENCHMARK(BM_ReadStringUtf16);
BENCHMARK(BM_GetlineIfstream);

}  // namespace
