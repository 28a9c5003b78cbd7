// Loading a latest file list of 20,000 rows of eight fields: from a binary
// file through FileBinary, beside its anchor (the same row messages decoded
// with DMLRecord::FromBinary from one memory block into rows it keeps until
// the round ends, as a table keeps them) and beside the same
// table loaded from an XML file through FileXML. Rows per second.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/StorageAbstraction/FileBinary.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"

namespace {

// Builds one list of 20,000 rows once, stores it as a binary file, as an XML file and as a memory
// block of row messages, and times the loading of each form. The three benchmarks share that data
// through Shared(), which has to be called before a timing loop starts. The two storage benchmarks
// differ only in the storage they hand to LoadWith, while the anchor decodes the block without any
// table. Each reports an error when a round yields a number of rows other than kRows.
constexpr uint32_t kRows = 20000;

struct Fixture {
    Fixture() {
        SetLogLevel(LL_None);
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qv_filebinary_bench_XXXXXX";
        folder = mkdtemp(pattern);
        std::ifstream in(std::string(QV_MESSAGE_MODULES) + "/ExtendedBaseMessages.xml", std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        std::string text = bytes.str();
        catalogue.LoadMessageModuleFromMemory("ExtendedBaseMessages", text.data(), text.size());

        DMLDatabase database("List");
        DMLTable* files = database.MakeTable("Files", false);
        for (uint32_t i = 0; i < kRows; ++i) {
            DMLRecord& row = *files->AddRecords(1, false);
            row["Name"].SetString("Data/Zone" + std::to_string(i % 97) + "/File" + std::to_string(i) + ".wad");
            row["Folder"].SetString("Data/Zone" + std::to_string(i % 97));
            row["Size"].SetUInt(4096 + i * 13);
            // The product wraps modulo 2^32, which spreads the values over the whole range: i = 2
            // gives 0x3C6EF372.
            row["CRC"].SetUInt(0x9E3779B9u * i);
            row["Version"].SetInt(static_cast<int32_t>(i % 40));
            row["Package"].SetString("Root");
            row["Compressed"].SetUByte(static_cast<uint8_t>(i & 1));
            row["Time"].SetInt64(1797170709250ULL + i);
        }
        FileBinary binary(&catalogue);
        binary.SetLayout(1);
        database.OpenStorage(&binary, folder + "/", "List", "", "");
        database.SaveStorage();
        database.DetachStorage();
        FileXML xml;
        xml.SetLayout(1);
        database.OpenStorage(&xml, folder + "/", "List", "", "");
        database.SaveStorage();
        database.DetachStorage();

        // The anchor's block: the rows as the binary file holds them.
        description = *files->GetRecord(0);
        // The copy outlives the database, which is local to this constructor, so it must not go on
        // pointing at the table it came from.
        description.SetTable(nullptr);
        for (uint32_t i = 0; i < kRows; ++i) {
            DMLRecord& row = *files->GetRecord(i);
            // The headers go on only after both saves, so the two files are written from rows that
            // do not carry them.
            row.SetHeader(2, GetMsgCustomRecord());
            std::string message;
            row.ToBinary(message, &description);
            block += message;
        }
    }
    ~Fixture() {
        std::error_code failed;
        std::filesystem::remove_all(folder, failed);
        if (failed) std::abort();
    }

    std::string folder;
    MessageManager catalogue{MessageManager::InstanceScope::kPrivate};
    DMLRecord description;
    std::string block;
};

Fixture& Shared() {
    // Built by the first call and destroyed at program exit, which is when the folder is removed.
    static Fixture fixture;
    return fixture;
}

template <class Storage>
void LoadWith(benchmark::State& state, Storage& storage) {
    // Fetched ahead of the loop, so that building the files is never counted as loading time.
    Fixture& fixture = Shared();
    for (auto _ : state) {
        // A new database for each round; its destruction, rows included, falls inside the timed
        // loop, just as the anchor frees its rows there.
        DMLDatabase database;
        database.OpenStorage(&storage, fixture.folder + "/", "List", "", "");
        database.LoadStorage();
        database.DetachStorage();
        if (database.GetTable("Files") == nullptr || database.GetTable("Files")->Size() != kRows) {
            state.SkipWithError("the table did not load whole");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_FileBinaryLoad(benchmark::State& state) {
    FileBinary storage(&Shared().catalogue);
    storage.SetLayout(1);
    LoadWith(state, storage);
}
BENCHMARK(BM_FileBinaryLoad)->Unit(benchmark::kMillisecond);

void BM_RowsFromBinaryAnchor(benchmark::State& state) {
    Fixture& fixture = Shared();
    const auto* data = reinterpret_cast<const uint8_t*>(fixture.block.data());
    for (auto _ : state) {
        // The rows are kept until the round ends, as the table keeps them.
        std::vector<std::unique_ptr<DMLRecord>> rows;
        rows.reserve(kRows);
        uint32_t offset = 0;
        while (offset < fixture.block.size()) {
            auto record = std::make_unique<DMLRecord>();
            int used = record->FromBinary(data + offset, static_cast<uint32_t>(fixture.block.size() - offset),
                                          &fixture.description);
            // A result of zero or less would leave the offset where it is and the loop without an
            // end; the size check below then reports the short round.
            if (used <= 0) break;
            offset += static_cast<uint32_t>(used);
            rows.push_back(std::move(record));
        }
        if (rows.size() != kRows) {
            state.SkipWithError("the block did not decode whole");
            break;
        }
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RowsFromBinaryAnchor)->Unit(benchmark::kMillisecond);

void BM_FileXmlLoad(benchmark::State& state) {
    FileXML storage;
    storage.SetLayout(1);
    LoadWith(state, storage);
}
BENCHMARK(BM_FileXmlLoad)->Unit(benchmark::kMillisecond);

}  // namespace
