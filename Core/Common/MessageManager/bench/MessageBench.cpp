// The catalogue's road of one received message beside its anchors:
//  - MSG_USER_AUTHEN_V3 encoded, decoded and dispatched through the
//    catalogue, beside DMLRecord::ToBinary and DMLRecord::FromBinary with the
//    same template (the codec alone);
//  - EventDispatcher::SendEvent among 20 names beside a
//    std::unordered_multimap of std::functions.

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "Core/Common/Debug/AskUser.h"
#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/Utility/EventDispatcher/EventDispatcher.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// Logging is switched off first, so neither the loading nor the timed loops that follow write
// entries. The catalogue is private and leaves the global instance alone. QV_MESSAGE_MODULES is
// the folder of the module files, joined in at compile time.
std::unique_ptr<MessageManager> LoadedCatalogue() {
    SetLogLevel(LL_None);
    auto catalogue = std::make_unique<MessageManager>(MessageManager::InstanceScope::kPrivate);
    for (const char* module : {"BaseMessages", "ExtendedBaseMessages", "LoginMessages", "PatchMessages"}) {
        std::ifstream in(std::string(QV_MESSAGE_MODULES) + "/" + module + ".xml", std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        std::string text = bytes.str();
        catalogue->LoadMessageModuleFromMemory(module, text.data(), text.size());
    }
    return catalogue;
}

// Both codec benchmarks fill their request here, so they encode the same field values and their
// times can be compared.
void FillAuthenV3(DMLRecord& record) {
    record["Rec1"].SetString("c2VhbGVkIGNyZWRlbnRpYWwgcmVjb3JkIG9mIGEgdXNlcg==");
    record["MachineID"].SetInt64(0x001122334455ULL);
    record["Locale"].SetString("en-US");
    record["PatchClientID"].SetString("6f1e0c2a9b8d4e7f");
    record["IsSteamPatcher"].SetInt(0);
    record["SteamID"].SetString("0");
    record["SteamAuthTicket"].SetString("");
}

// A handler that does next to nothing, so the timings show the dispatch and not the work behind
// it. Reading the field count into a running total makes each call touch the record.
class Counter : public EventHandlerList {
public:
    explicit Counter(EventDispatcher* dispatcher) : EventHandlerList(dispatcher) {}
    int Count(DMLRecord& record) {
        total += record.GetFieldCount();
        // A result other than 0 counts as handled in the multimap loop below.
        return 1;
    }
    uint64_t total = 0;
};

void BM_CatalogueEncodeDecodeDispatch(benchmark::State& state) {
    auto catalogue = LoadedCatalogue();
    EventDispatcher dispatcher;
    // Declared after the dispatcher and so destroyed before it; the handler list never outlives
    // the dispatcher it was given.
    Counter counter(&dispatcher);
    // Events go out under the handler name, not the message name. This text has to equal what
    // GetEventName gives for the decoded record, or the loop would time a dispatch that finds no
    // handler.
    counter.RegisterHandler("MSG_UserAuthenV3", &counter, &Counter::Count, "Counter");
    DMLRecord request;
    FillAuthenV3(request);
    // The name is resolved to service and type once, outside the loop, so that lookup is not part
    // of the measured time.
    catalogue->SetMessageHeader(request, "MSG_USER_AUTHEN_V3");
    std::string bytes;
    for (auto _ : state) {
        catalogue->MessageToBinary(request, bytes);
        // A new record for each pass, so decoding starts from an empty one; making and destroying
        // it is part of the time.
        DMLRecord received;
        // 255 is the highest access level a byte can hold, so no template's level lies above the
        // caller's.
        int used = catalogue->MessageFromBinary(received, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                static_cast<uint32_t>(bytes.size()), 255);
        benchmark::DoNotOptimize(used);
        dispatcher.SendEvent(catalogue->GetEventName(received), received);
    }
    state.SetItemsProcessed(state.iterations());
    // The size of the last encoded message, shown beside the time.
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_CatalogueEncodeDecodeDispatch);

void BM_RecordToBinaryFromBinary(benchmark::State& state) {
    auto catalogue = LoadedCatalogue();
    // Fetched once before the loop: the catalogue's own lookups are what this anchor leaves out.
    DMLRecord* templ = catalogue->GetMessageTemplate("MSG_USER_AUTHEN_V3");
    DMLRecord request;
    FillAuthenV3(request);
    // ToBinary is called directly here, so the header is copied from the template by hand to give
    // the same service and type as the catalogue's road.
    request.SetHeader(templ->GetService(), templ->GetMessageType());
    std::string bytes;
    for (auto _ : state) {
        // Each pass encodes into an emptied string; clear() usually keeps the capacity, so later
        // passes can reuse the buffer.
        bytes.clear();
        request.ToBinary(bytes, templ);
        DMLRecord received;
        int used = received.FromBinary(reinterpret_cast<const uint8_t*>(bytes.data()),
                                       static_cast<uint32_t>(bytes.size()), templ);
        benchmark::DoNotOptimize(used);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordToBinaryFromBinary);

std::vector<std::string> TwentyNames() {
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back("MSG_Event" + std::to_string(i));
    }
    return names;
}

void BM_SendEventAmongTwentyNames(benchmark::State& state) {
    SetLogLevel(LL_None);
    EventDispatcher dispatcher;
    Counter counter(&dispatcher);
    std::vector<std::string> names = TwentyNames();
    for (const std::string& name : names) {
        // One handler for each name, so every event sent below has a single match among the
        // twenty.
        counter.RegisterHandler(name, &counter, &Counter::Count, "Counter");
    }
    DMLRecord record;
    record["a"].SetInt(1);
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dispatcher.SendEvent(names[next], record));
        // Steps through the names in a ring without a division: after index 19, next + 1 equals 20
        // and the index returns to 0.
        next = next + 1 == names.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendEventAmongTwentyNames);

void BM_UnorderedMultimapAmongTwentyNames(benchmark::State& state) {
    // No dispatcher is needed, as the lambdas below call Count directly.
    Counter counter(nullptr);
    std::unordered_multimap<std::string, std::function<int(DMLRecord&)>> handlers;
    std::vector<std::string> names = TwentyNames();
    for (const std::string& name : names) {
        // The lambda holds a reference; counter is declared before the map and therefore outlives
        // it.
        handlers.emplace(name, [&counter](DMLRecord& record) { return counter.Count(record); });
    }
    DMLRecord record;
    record["a"].SetInt(1);
    size_t next = 0;
    for (auto _ : state) {
        int result = 0;
        auto range = handlers.equal_range(names[next]);
        for (auto it = range.first; it != range.second; ++it) {
            int handled = it->second(record);
            // The last result other than 0 wins. With one handler for each name this is the 1 that
            // Count returns.
            if (handled != 0) result = handled;
        }
        benchmark::DoNotOptimize(result);
        next = next + 1 == names.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnorderedMultimapAmongTwentyNames);

}  // namespace
