// Cost of the log call: a call filtered out at the site, and entries per
// second through the "DISK_FILE" sink into a file.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libLog/LogCore.h"
#include "Platform/QVCommon/libLog/LogFileSink.h"

namespace {

void BM_FilteredCall(benchmark::State& state) {
    RemoveAllLogSinks();
    SetLogLevel(LL_Status);
    int i = 0;
    for (auto _ : state) {
        QV_LOG(LL_Trace, "BENCH", "Bench::Filtered", "filtered %d", i);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredCall);

// Entries go through the core (folding, entry, dispatch) to the writer
// thread, which formats them in layout 2 and flushes each line. The figure
// counts entries written to the file: each batch waits until the writer has
// written it, so a full queue never drops any.
void BM_DiskFileEntries(benchmark::State& state) {
    char folder[] = "/tmp/qvlogbenchXXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(folder) + "/Gatehouse.Log.txt";
    RemoveAllLogSinks();
    CountedRef<LogFileSink> sink(new LogFileSink(path.c_str(), true, 50000, 5000, "DISK_FILE", 0));
    AddLogSink(sink.Get());
    SetLogSinkLayout("DISK_FILE", 2);
    SetLogLevel(LL_All);

    const int batch = static_cast<int>(state.range(0));
    int64_t written = 0;
    int i = 0;
    for (auto _ : state) {
        for (int n = 0; n < batch; ++n, ++i) {
            QV_LOG(LL_Status, "BENCH", "Bench::DiskFile", "entry %d with a short text", i);
        }
        written += batch;
        while (sink->Statistics().written.load() + sink->Statistics().dropped.load() <
               static_cast<uint32_t>(written)) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(written);
    state.counters["dropped"] = static_cast<double>(sink->Statistics().dropped.load());
    RemoveAllLogSinks();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_DiskFileEntries)->Arg(1000)->UseRealTime();

}  // namespace
