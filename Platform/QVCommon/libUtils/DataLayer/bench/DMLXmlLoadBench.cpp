// Loading a one-file XML database from memory: one table of 20,000 records
// of eight fields (the latest file list's shape), in records per second,
// beside TinyXML parsing the same text into its document (the anchor of the
// same run). And a list of 16,383 empty tables without a table list, whose
// names are kept as names alone: ordinary names, and names chosen so that
// the standard string hash puts them all in one narrow band of any table of
// slots up to 32768, timed against ordinary names in the same iteration (the
// counter "vs_ordinary").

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

const std::string& ListText() {
    static const std::string text = [] {
        std::string out = "<?xml version=\"1.0\" ?>\n<LatestFileList>\n<Files>";
        for (int i = 0; i < kRecords; ++i) {
            std::string n = std::to_string(i);
            out += "\n  <RECORD>\n";
            out += "    <Name TYPE=\"STR\">Data/Package" + n + ".wad</Name>\n";
            out += "    <Folder TYPE=\"STR\">Data</Folder>\n";
            out += "    <Size TYPE=\"UINT\">" + std::to_string(1000 + i * 37) + "</Size>\n";
            out += "    <CRC TYPE=\"UINT\">" + std::to_string(2654435761u * static_cast<unsigned>(i)) + "</CRC>\n";
            out += "    <Version TYPE=\"INT\">" + std::to_string(i % 50) + "</Version>\n";
            out += "    <Package TYPE=\"STR\">Root</Package>\n";
            out += "    <Compressed TYPE=\"UBYT\">" + std::to_string(i & 1) + "</Compressed>\n";
            out += "    <Time TYPE=\"GID\">" + std::to_string(1797170709250ull + static_cast<unsigned>(i)) +
                   "</Time>\n";
            out += "  </RECORD>";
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

// Seconds to load the text, or a negative value when the load failed.
double TimedLoad(const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    DMLDatabase database;
    const bool loaded = LoadDatabaseFromMemory(database, text.data(), text.size()) &&
                        database.GetTableCount() == static_cast<size_t>(kEmptyTables) + 1;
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

void BM_EmptyTablesCraftedNames(benchmark::State& state) {
    SetLogLevel(LL_None);
    const std::string crafted = EmptyTablesText(CraftedNames());
    const std::string ordinary = EmptyTablesText(OrdinaryNames());
    double craftedSeconds = 0;
    double ordinarySeconds = 0;
    for (auto _ : state) {
        const double craftedLoad = TimedLoad(crafted);
        const double ordinaryLoad = TimedLoad(ordinary);
        if (craftedLoad < 0 || ordinaryLoad < 0) {
            state.SkipWithError("load failed");
            break;
        }
        state.SetIterationTime(craftedLoad);
        craftedSeconds += craftedLoad;
        ordinarySeconds += ordinaryLoad;
    }
    state.SetItemsProcessed(state.iterations() * kEmptyTables);
    state.counters["bytes"] = static_cast<double>(crafted.size());
    if (ordinarySeconds > 0) {
        state.counters["vs_ordinary"] = craftedSeconds / ordinarySeconds;
    }
}

BENCHMARK(BM_LoadFromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyXmlParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyTablesOrdinaryNames)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyTablesCraftedNames)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
