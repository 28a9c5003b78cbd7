// Loading a one-file XML database from memory: one table of 20,000 records
// of eight fields (the latest file list's shape), in records per second,
// beside TinyXML parsing the same text into its document (the anchor of the
// same run). And a list of 16,383 empty tables without a table list, whose
// names are kept as names alone: ordinary names, and names chosen so that
// the standard string hash puts them all in one narrow band of any table of
// slots up to 32768, timed against ordinary names in the same iteration (the
// counter "vs_ordinary"). And a list at the launcher's bound of 16,384
// tables, one of whose empty tables is then repeated until the list weighs
// the row's argument in MiB, timed against a list of file records of the
// same weight ("vs_ordinary"); both hand their rows to a row taker as they
// are read, as the latest file list does.

#include <benchmark/benchmark.h>

#include <tinyxml.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"

namespace {

constexpr int kRecords = 20000;

// The i-th file record of a list, in the latest file list's shape.
void AppendFileRecord(std::string& out, int i) {
    std::string n = std::to_string(i);
    out += "\n  <RECORD>\n";
    out += "    <Name TYPE=\"STR\">Data/Package" + n + ".wad</Name>\n";
    out += "    <Folder TYPE=\"STR\">Data</Folder>\n";
    out += "    <Size TYPE=\"UINT\">" + std::to_string(1000 + i * 37) + "</Size>\n";
    out += "    <CRC TYPE=\"UINT\">" + std::to_string(2654435761u * static_cast<unsigned>(i)) + "</CRC>\n";
    out += "    <Version TYPE=\"INT\">" + std::to_string(i % 50) + "</Version>\n";
    out += "    <Package TYPE=\"STR\">Root</Package>\n";
    out += "    <Compressed TYPE=\"UBYT\">" + std::to_string(i & 1) + "</Compressed>\n";
    out += "    <Time TYPE=\"GID\">" + std::to_string(1797170709250ull + static_cast<unsigned>(i)) + "</Time>\n";
    out += "  </RECORD>";
}

const std::string& ListText() {
    static const std::string text = [] {
        std::string out = "<?xml version=\"1.0\" ?>\n<LatestFileList>\n<Files>";
        for (int i = 0; i < kRecords; ++i) {
            AppendFileRecord(out, i);
        }
        out += "\n</Files>\n</LatestFileList>\n";
        return out;
    }();
    return text;
}

void BM_LoadFromMemory(benchmark::State& state) {
    SetLogLevel(LL_None);
    const std::string& text = ListText();
    for (auto _ : state) {
        DMLDatabase database;
        if (!LoadDatabaseFromMemory(database, text.data(), text.size()) ||
            database.GetTable("Files")->Size() != static_cast<uint32_t>(kRecords)) {
            state.SkipWithError("load failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_TinyXmlParse(benchmark::State& state) {
    const std::string& text = ListText();
    for (auto _ : state) {
        TiXmlDocument document;
        document.Parse(text.c_str());
        if (document.Error()) {
            state.SkipWithError("parse failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

constexpr int kEmptyTables = 16383;

// Names of eight bytes: a letter and seven hex digits.
std::string EightByteName(char letter, uint32_t number) {
    char name[16];
    std::snprintf(name, sizeof name, "%c%07x", letter, number & 0xfffffffu);
    return name;
}

// The candidates kept are those whose standard
// hash has bits 9 to 14 clear, so that each lands in the first 512 slots of
// a power-of-two table of up to 32768 slots (about 64 tries a name).
std::vector<std::string> CraftedNames() {
    std::vector<std::string> names;
    names.reserve(kEmptyTables);
    for (uint32_t candidate = 0; names.size() < kEmptyTables; ++candidate) {
        std::string name = EightByteName('C', candidate);
        if ((std::hash<std::string_view>{}(name) & 0x7e00u) == 0) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

std::vector<std::string> OrdinaryNames() {
    std::vector<std::string> names;
    names.reserve(kEmptyTables);
    for (uint32_t i = 0; i < kEmptyTables; ++i) {
        names.push_back(EightByteName('T', i));
    }
    return names;
}

// The list: "About" with its version, then one empty table per name.
std::string EmptyTablesText(const std::vector<std::string>& names) {
    std::string out = "<?xml version=\"1.0\" ?>\n<LatestFileList>\n<About>\n  <RECORD>\n"
                      "    <Version TYPE=\"UINT\">7</Version>\n  </RECORD>\n</About>";
    for (const std::string& name : names) {
        out += "\n<" + name + ">\n</" + name + ">";
    }
    out += "\n</LatestFileList>\n";
    return out;
}

// Takes every row as it is read and keeps nothing of it, as the latest
// file list keeps its rows outside the tables.
class RowDropper : public DMLRowTaker {
public:
    bool TakeRow(DMLTable&, DMLRecord&) override { return true; }
};

// Seconds to load the text, or a negative value when the load failed or
// did not give `tables` tables. A row taker, when given, takes the rows.
double TimedLoad(const std::string& text, size_t tables = static_cast<size_t>(kEmptyTables) + 1,
                 DMLRowTaker* taker = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    DMLDatabase database;
    database.SetRowTaker(taker);
    const bool loaded = LoadDatabaseFromMemory(database, text.data(), text.size()) && database.GetTableCount() == tables;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return loaded ? took.count() : -1.0;
}

void BM_EmptyTablesOrdinaryNames(benchmark::State& state) {
    SetLogLevel(LL_None);
    const std::string text = EmptyTablesText(OrdinaryNames());
    for (auto _ : state) {
        const double seconds = TimedLoad(text);
        if (seconds < 0) {
            state.SkipWithError("load failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kEmptyTables);
    state.counters["bytes"] = static_cast<double>(text.size());
}

// Loads `text` and then `ordinary` in each iteration and times the first;
// the counter "vs_ordinary" is the ratio of their times over the run.
void TimeAgainstOrdinary(benchmark::State& state, const std::string& text, size_t tables,
                         const std::string& ordinary, size_t ordinaryTables, DMLRowTaker* taker) {
    double seconds = 0;
    double ordinarySeconds = 0;
    for (auto _ : state) {
        const double load = TimedLoad(text, tables, taker);
        const double ordinaryLoad = TimedLoad(ordinary, ordinaryTables, taker);
        if (load < 0 || ordinaryLoad < 0) {
            state.SkipWithError("load failed");
            break;
        }
        state.SetIterationTime(load);
        seconds += load;
        ordinarySeconds += ordinaryLoad;
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    if (ordinarySeconds > 0) {
        state.counters["vs_ordinary"] = seconds / ordinarySeconds;
    }
}

void BM_EmptyTablesCraftedNames(benchmark::State& state) {
    SetLogLevel(LL_None);
    const size_t tables = static_cast<size_t>(kEmptyTables) + 1;
    TimeAgainstOrdinary(state, EmptyTablesText(CraftedNames()), tables, EmptyTablesText(OrdinaryNames()), tables,
                        nullptr);
    state.SetItemsProcessed(state.iterations() * kEmptyTables);
}

constexpr size_t kMiB = size_t{1} << 20;
// About, Base and 16,382 empty tables: a list at the launcher's table bound.
constexpr int kBoundTables = 16384;
const std::string kListHead = "<?xml version=\"1.0\" ?>\n<LatestFileList>\n<About>\n  <RECORD>\n"
                              "    <Version TYPE=\"UINT\">7</Version>\n  </RECORD>\n</About>\n<Base>";
const std::string kListEnd = "\n</LatestFileList>\n";

// The bound's tables, then the table "T1" again and again, each holding
// nothing, until the list weighs `bytes`.
std::string RepeatedNameText(size_t bytes) {
    std::string out = kListHead;
    AppendFileRecord(out, 0);
    out += "\n</Base>";
    for (int i = 0; i < kBoundTables - 2; ++i) {
        out += "<T" + std::to_string(i) + "></T" + std::to_string(i) + ">";
    }
    while (out.size() + kListEnd.size() < bytes) {
        out += "<T1></T1>";
    }
    return out + kListEnd;
}

// About and one package table of file records, weighing `bytes` too.
std::string OrdinaryRecordsText(size_t bytes) {
    std::string out = kListHead;
    for (int i = 0; out.size() + kListEnd.size() + 8 < bytes; ++i) {
        AppendFileRecord(out, i);
    }
    return out + "\n</Base>" + kListEnd;
}

void BM_EmptyTablesRepeatedName(benchmark::State& state) {
    SetLogLevel(LL_None);
    const size_t bytes = static_cast<size_t>(state.range(0)) * kMiB;
    RowDropper taker;
    TimeAgainstOrdinary(state, RepeatedNameText(bytes), kBoundTables, OrdinaryRecordsText(bytes), 2, &taker);
}

BENCHMARK(BM_LoadFromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyXmlParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyTablesOrdinaryNames)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyTablesCraftedNames)->UseManualTime()->Unit(benchmark::kMillisecond);
// 8 MiB by default; 63 MiB (just under the launcher's list bound) is a
// longer run.
BENCHMARK(BM_EmptyTablesRepeatedName)->Arg(8)->Arg(63)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
