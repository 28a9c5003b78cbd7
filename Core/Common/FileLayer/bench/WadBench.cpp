// Reading every element of a generated package: through LoadElement (one
// open of the package per element), through LoadWadBody on one open file,
// and, for comparison, zlib's uncompress of the same stored streams from
// memory into fresh buffers kept until the round ends, as the loader keeps
// them. Throughput counts element data (uncompressed bytes).
//
// The package: 2048 compressed text-like elements whose sizes spread
// log-uniformly from 1 KiB to 1 MiB (a fixed seed), in a temporary folder.
//
// Opening a package of 65,536 small elements (its table), beside reading
// the table's bytes with one read and parsing the entries from memory into
// a hash map of names, as the package keeps them.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/WadFile.h"
#include "Core/Common/FileLayer/tests/WadTestWriter.h"
#include "Testing/Support/TempDir.h"

namespace {

constexpr int kElements = 2048;

// names, streams and sizes run in parallel: index i means the same element in each. totalBytes is
// the sum of sizes, the uncompressed bytes one round yields.
struct Package {
    qvtest::TempDir dir;
    std::string path;
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> streams;  // the stored bytes of each element
    std::vector<uint32_t> sizes;
    int64_t totalBytes = 0;
};

// Strings random words together until the text reaches `size`, then cuts it to exactly that
// length. About one separator in eleven is a line break and about one word in seven is followed by
// a number, so the text compresses without being a plain repetition. The 16 spare bytes cover the
// last round: it starts at `size` - 1 at most and adds up to 14 ("launcher", a separator, four
// digits, a space), so the string never reallocates.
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

// The first call builds the package and later calls return the same one, so the benchmarks compare
// the same bytes. Each benchmark calls this before its timed loop, which keeps the building out of
// the measurement. The package is never deleted.
const Package& ThePackage() {
    static Package* const package = [] {
        auto* p = new Package;
        std::mt19937 random(12345);
        std::uniform_real_distribution<double> exponent(10.0, 20.0);  // 1 KiB .. 1 MiB
        std::vector<wadtest::ElementSpec> specs;
        for (int i = 0; i < kElements; ++i) {
            // Drawing the exponent rather than the size gives each doubling about the same share,
            // some 205 of the 2048 elements: an exponent of 10 makes 1024 bytes, 15 makes 32,768.
            const auto size = static_cast<size_t>(std::pow(2.0, exponent(random)));
            specs.push_back({"Data/element" + std::to_string(i) + ".txt", TextLike(random, size), true});
            p->names.push_back(specs.back().name);
            p->sizes.push_back(static_cast<uint32_t>(size));
            p->totalBytes += static_cast<int64_t>(size);
        }
        std::vector<wadtest::WrittenElement> written;
        const std::vector<uint8_t> bytes = wadtest::WritePackage(1, 0, specs, 7, &written);
        // Cuts each element's stored bytes out of the package image by its offset and stored size.
        // This relies on `written` having the order of `specs`, since the zlib benchmark pairs
        // streams[i] with sizes[i].
        for (const auto& element : written) {
            p->streams.emplace_back(bytes.begin() + element.offset, bytes.begin() + element.offset + element.storedSize);
        }
        p->path = p->dir.File("bench.wad");
        if (!FileDisk::SaveFile(p->path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()))) std::abort();
        return p;
    }();
    return *package;
}

// Gives back the data but leaves the elements in the table, so the next round can load them again
// without a new Open. The walk takes no lock, which suits a package used by one thread.
void FreeAll(WadFile& wad) {
    WadFile::Cursor cursor;
    for (auto element = wad.GetFirstElement(cursor); element; element = wad.GetNextElement(cursor)) {
        element->FreeData();
    }
}

// The table is read once, before the loop. No file is attached to the package, so each LoadElement
// opens it anew, and that cost is what sets this figure apart from the LoadWadBody one.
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
        // Freeing 2048 buffers is no part of loading, so the clock stands still meanwhile.
        state.PauseTiming();
        FreeAll(wad);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * package.totalBytes);
}
// Wall-clock time is used so that waiting for the disk counts too, which CPU time would leave out.
BENCHMARK(BM_LoadElementOpeningThePackagePerElement)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadWadBodyOnOneOpenFile(benchmark::State& state) {
    const Package& package = ThePackage();
    WadFile wad(package.path, "", false);
    if (!wad.Open(WadFile::kLoadAlways)) state.SkipWithError("open failed");
    // Opened outside the loop: the rounds share one handle, and no open is timed.
    FileDisk file(package.path, FileDisk::kRead);
    for (auto _ : state) {
        // `true` asks for every element, whether or not it already holds data.
        if (!wad.LoadWadBody(file, true)) state.SkipWithError("load failed");
        state.PauseTiming();
        FreeAll(wad);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * package.totalBytes);
}
BENCHMARK(BM_LoadWadBodyOnOneOpenFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline without file access, table lookup or element objects. It allocates within the timed
// part, because the loader has to find memory for its data as well.
void BM_ZlibUncompressFromMemory(benchmark::State& state) {
    const Package& package = ThePackage();
    std::vector<uint8_t*> kept(package.streams.size(), nullptr);
    for (auto _ : state) {
        for (size_t i = 0; i < package.streams.size(); ++i) {
            // The extra byte holds the zero written behind the data below.
            auto* out = static_cast<uint8_t*>(std::malloc(package.sizes[i] + 1));
            // uncompress takes the buffer's capacity in `length` and replaces it with the number
            // of bytes produced, so it must be set afresh for each stream.
            uLongf length = package.sizes[i];
            if (out == nullptr ||
                uncompress(out, &length, package.streams[i].data(), package.streams[i].size()) != Z_OK) {
                state.SkipWithError("uncompress failed");
            }
            if (out != nullptr) out[length] = 0;
            kept[i] = out;
            benchmark::DoNotOptimize(out);
        }
        state.PauseTiming();
        for (uint8_t*& out : kept) {
            std::free(out);
            out = nullptr;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * package.totalBytes);
}
BENCHMARK(BM_ZlibUncompressFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kTableElements = 65536;

// tableStart and tableEnd are file positions that bracket the entry table. The 13 bytes before it
// are the five letters of "QVWAD", a 4-byte version and a 4-byte count.
struct LargeTable {
    qvtest::TempDir dir;
    std::string path;
    uint32_t tableStart = 13;  // a version 1 header
    uint32_t tableEnd = 0;
};

const LargeTable& TheLargeTable() {
    static LargeTable* const table = [] {
        auto* t = new LargeTable;
        std::vector<wadtest::ElementSpec> specs;
        for (int i = 0; i < kTableElements; ++i) {
            specs.push_back({"Data/Zone" + std::to_string(i % 97) + "/element" + std::to_string(i) + ".xml",
                             "<e>" + std::to_string(i) + "</e>", false});
            // An entry has 21 fixed bytes (offset, size, stored size, a compressed byte, checksum,
            // name length), then the name and its terminating zero. "Data/Zone3/element100.xml"
            // has 25 characters and so takes 21 + 25 + 1 = 47 bytes.
            t->tableEnd += 21 + static_cast<uint32_t>(specs.back().name.size()) + 1;
        }
        // Until here tableEnd held only the table's length; adding the start makes it a position.
        t->tableEnd += t->tableStart;
        const std::vector<uint8_t> bytes = wadtest::WritePackage(1, 0, specs, 7);
        t->path = t->dir.File("table.wad");
        if (!FileDisk::SaveFile(t->path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()))) std::abort();
        return t;
    }();
    return *table;
}

// The WadFile is made inside the loop, so building and destroying its table are both timed. The
// name looked up exists because 100 % 97 is 3.
void BM_OpenPackageOf65536Elements(benchmark::State& state) {
    const LargeTable& table = TheLargeTable();
    for (auto _ : state) {
        WadFile wad(table.path, "", false);
        if (!wad.Open(WadFile::kLoadAlways)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(wad.FindElement("Data/Zone3/element100.xml"));
    }
    state.SetItemsProcessed(state.iterations() * kTableElements);
}
BENCHMARK(BM_OpenPackageOf65536Elements)->Unit(benchmark::kMillisecond)->UseRealTime();

struct AnchorEntry {
    int32_t offset;
    int32_t size;
    int32_t storedSize;
    bool compressed;
    uint32_t crc;
};

// Times the least work that yields a comparable map: open, one read, one pass over the entries.
// The file is opened in each round, as it is in the benchmark above.
void BM_ReadAndParseTableFromMemory(benchmark::State& state) {
    const LargeTable& table = TheLargeTable();
    for (auto _ : state) {
        FileDisk file(table.path, FileDisk::kRead);
        std::vector<uint8_t> bytes(table.tableEnd - table.tableStart);
        file.Seek(table.tableStart);
        if (file.Read(bytes.data(), static_cast<uint32_t>(bytes.size())) != static_cast<int32_t>(bytes.size())) {
            state.SkipWithError("read failed");
        }
        std::unordered_map<std::string, AnchorEntry> entries;
        const uint8_t* p = bytes.data();
        const uint8_t* end = p + bytes.size();
        // The top byte is made unsigned before its shift, since as a plain int a value of 0x80 or
        // more would be shifted into the sign bit.
        auto le32 = [](const uint8_t* at) {
            return static_cast<uint32_t>(at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24);
        };
        while (end - p >= 21) {
            // The name length follows 4 + 4 + 4 + 1 + 4 = 17 bytes of other fields.
            const uint32_t nameLength = le32(p + 17);
            // The length counts the terminating zero, so 1 means an empty name. The name must also
            // fit into what is left of the buffer. A bad entry ends the loop, and the count check
            // below then reports it.
            if (nameLength < 1 || nameLength > 256 || end - p - 21 < static_cast<std::ptrdiff_t>(nameLength)) break;
            AnchorEntry entry{static_cast<int32_t>(le32(p)), static_cast<int32_t>(le32(p + 4)),
                              static_cast<int32_t>(le32(p + 8)), p[12] != 0, le32(p + 13)};
            entries.emplace(std::string(reinterpret_cast<const char*>(p + 21), nameLength - 1), entry);
            p += 21 + nameLength;
        }
        // Each name contains its own index, so none collapse in the map and a full parse gives
        // exactly kTableElements.
        if (entries.size() != kTableElements) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(entries.find("Data/Zone3/element100.xml"));
    }
    state.SetItemsProcessed(state.iterations() * kTableElements);
}
BENCHMARK(BM_ReadAndParseTableFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
