// Loading a one-file XML database from memory: one table of 20,000 records
// of eight fields (the latest file list's shape), in records per second,
// beside TinyXML parsing the same text into its document (the anchor of the
// same run).

#include <benchmark/benchmark.h>

#include <tinyxml.h>

#include <cstdlib>
#include <string>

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

BENCHMARK(BM_LoadFromMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyXmlParse)->Unit(benchmark::kMillisecond);

}  // namespace
