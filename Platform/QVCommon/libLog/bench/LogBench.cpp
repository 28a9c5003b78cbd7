// Cost of the log call: a call filtered out at the site (on 1, 4 and 8
// threads at once, each figure per call on one thread) beside spdlog's, and
// entries per second through the "DISK_FILE" sink into a file under TMPDIR
// (or /tmp).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libLog/LogCore.h"
#include "Platform/QVCommon/libLog/LogFileSink.h"

namespace {

void BM_FilteredCall(benchmark::State& state) {
    if (state.thread_index() == 0) {
        RemoveAllLogSinks();
        SetLogLevel(LL_Status);
    }
    int i = 0;
    for (auto _ : state) {
        QV_LOG(LL_Trace, "BENCH", "Bench::Filtered", "filtered %d", i);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredCall)->Threads(1)->Threads(4)->Threads(8);

// The anchor: spdlog's filtered call on a logger the caller holds, whose
// level turns the call away (a null sink behind it). Asking for the default
// logger on every call would cost spdlog more than its level check.
void BM_FilteredCallSpdlog(benchmark::State& state) {
    if (state.thread_index() == 0) {
        static const bool made = [] {
            auto logger = std::make_shared<spdlog::logger>("anchor", std::make_shared<spdlog::sinks::null_sink_mt>());
            logger->set_level(spdlog::level::info);
            spdlog::set_default_logger(logger);
            return true;
        }();
        benchmark::DoNotOptimize(made);
    }
    spdlog::logger* logger = spdlog::default_logger_raw();
    int i = 0;
    for (auto _ : state) {
        logger->trace("filtered {}", i);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredCallSpdlog)->Threads(1)->Threads(4)->Threads(8);

// Entries go through the core (folding, entry, dispatch) to the writer
// thread, which formats them in layout 2 and flushes each line. With
// `waitForWriter` each batch waits until the writer has written it, so a
// full queue never drops any and the figure counts entries written to the
// file; without it the figure counts log calls, and the "dropped" counter
// says how many of them a full queue turned away.
void DiskFileEntries(benchmark::State& state, bool waitForWriter) {
    const char* temp = std::getenv("TMPDIR");
    std::string pattern = std::string(temp != nullptr && *temp != '\0' ? temp : "/tmp") + "/qvlogbenchXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string folder = pattern;
    const std::string path = folder + "/Gatehouse.Log.txt";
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
        while (waitForWriter && sink->Statistics().written.load() + sink->Statistics().dropped.load() <
                                    static_cast<uint32_t>(written)) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(written);
    // Read before the sink is removed: removing it writes what is queued.
    state.counters["dropped"] = static_cast<double>(sink->Statistics().dropped.load());
    RemoveAllLogSinks();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
void BM_DiskFileEntries(benchmark::State& state) { DiskFileEntries(state, true); }
BENCHMARK(BM_DiskFileEntries)->Arg(1000)->UseRealTime();
void BM_DiskFileEntriesWithoutWaiting(benchmark::State& state) { DiskFileEntries(state, false); }
BENCHMARK(BM_DiskFileEntriesWithoutWaiting)->Arg(1000)->UseRealTime();

}  // namespace
