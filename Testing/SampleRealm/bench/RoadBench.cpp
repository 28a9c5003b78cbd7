// The launcher's game patch on the whole road, each beside its anchors in
// the same run, against the same nginx:
// - a game of about 52 MB in 7 new files ("Large.build"): the launcher's
//   MB/s beside curl fetching the same paths one after another;
// - a game of 2000 new files of 64 KiB ("Many.build"): the launcher's
//   files/s beside the patcher alone (one session, its own loop blocking on
//   input) and curl.
// A launcher run is timed as the road on a fresh install less the road again
// on the patched install (which downloads nothing), so the time is the game
// patch's own. The stand-in Portico records every IFnTick, so the ticks the
// patch took and their pace come out as counters; the tick's own parts
// (a non-blocking pass of an idle loop and the 1 ms sleep) are timed alone.
// The "Large" anchor inflates the game's one ".gz" file after fetching it,
// as the launcher must.
// The tick's idle: 10 s of idle ticks, the processor time they take with
// the 1 ms sleep and with the wait that ends on work; a whole launcher's
// processor time at "Ready to play"; and how soon a window message posted
// from another thread is handled by a loop of such ticks.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Launcher/PatchInterface.h"
#include "Launcher/RaiseChannel.h"
#include "Launcher/Patching/Patcher.h"
#include "Launcher/Patching/bench/BenchPatcher.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Testing/SampleRealm/OwnProcesses.h"
#include "Testing/SampleRealm/SampleRealm.h"
#include "Testing/Support/TempDir.h"

namespace {

constexpr int kManyFiles = 2000;

// One realm whose road ran once on a fresh install and once again.
struct Run {
    std::unique_ptr<qvtest::TempDir> folder;
    std::unique_ptr<samplerealm::SampleRealm> realm;
    std::vector<std::string> paths;  // what the launcher fetched, in order
    uint64_t bytes = 0;              // what nginx served for them
    double patched = 0;              // the road on the fresh install, seconds
    double again = 0;                // the road again, seconds
    long ticks = 0;                  // the launchers' ticks in the first road less those of the second
    std::string error;
};

long Ticks(const samplerealm::SampleRealm& realm) {
    long ticks = 0;
    for (const char* bank : {"BankA", "BankB"}) {
        std::ifstream record(realm.RecordOf(bank));
        for (std::string line; std::getline(record, line);) ticks += line == "IFnTick";
    }
    return ticks;
}

// The realm of `description` in a new folder (the last one is kept for the
// anchors that follow), its road on the fresh install and again.
std::unique_ptr<Run> RoadTwice(const std::string& description) {
    auto run = std::make_unique<Run>();
    run->folder = std::make_unique<qvtest::TempDir>();
    samplerealm::Options options;
    options.folder = run->folder->Path();
    options.description = std::string(QV_REALM_FOLDER) + "/" + description;
    run->realm = std::make_unique<samplerealm::SampleRealm>(options);
    if (!run->realm->Start(&run->error)) return run;
    const size_t logFrom = run->realm->AccessLogLines();
    const samplerealm::Outcome first = run->realm->RunKickoff();
    const long ticksFirst = Ticks(*run->realm);
    run->paths = run->realm->PathsSince(logFrom);
    run->bytes = run->realm->ServedSince(logFrom).bytes;
    const size_t againFrom = run->realm->AccessLogLines();
    const samplerealm::Outcome again = run->realm->RunKickoff();
    if (!first.gameSignalled || !again.gameSignalled) run->error = "the road did not reach the game";
    if (run->realm->ServedSince(againFrom).requests != 0) run->error = "the second road downloaded files";
    run->patched = first.seconds;
    run->again = again.seconds;
    run->ticks = ticksFirst - (Ticks(*run->realm) - ticksFirst);
    return run;
}

std::unique_ptr<Run> g_large;
std::unique_ptr<Run> g_many;

// The launcher's road, timed as the game patch's own time (see the top).
void LauncherRoad(benchmark::State& state, const std::string& description, std::unique_ptr<Run>& kept,
                  bool countFiles) {
    double ticks = 0;
    double patched = 0;
    double again = 0;
    double msPerTick = 0;
    double megabytesPerSecond = 0;
    for (auto _ : state) {
        kept.reset();
        kept = RoadTwice(description);
        if (!kept->error.empty()) {
            state.SkipWithError(kept->error.c_str());
            return;
        }
        const double seconds = kept->patched - kept->again;
        state.SetIterationTime(seconds);
        ticks += static_cast<double>(kept->ticks);
        patched += kept->patched;
        again += kept->again;
        msPerTick += seconds * 1000 / static_cast<double>(kept->ticks);
        megabytesPerSecond += static_cast<double>(kept->bytes) / 1e6 / seconds;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ms_per_tick"] = msPerTick / n;
    state.counters["MB_per_s"] = megabytesPerSecond / n;
    state.counters["ticks"] = ticks / n;
    state.counters["road_s"] = patched / n;
    state.counters["road_again_s"] = again / n;
    state.counters["requests"] = static_cast<double>(kept->paths.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kept->bytes));
    if (countFiles) state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kManyFiles);
}

size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Inflates a gzip file into `to` in blocks, as the launcher's gzip engine does.
bool Gunzip(const std::string& from, const std::string& to) {
    gzFile in = gzopen(from.c_str(), "rb");
    FILE* out = std::fopen(to.c_str(), "wb");
    bool ok = in != nullptr && out != nullptr;
    std::vector<char> block(131072);
    while (ok) {
        const int got = gzread(in, block.data(), static_cast<unsigned>(block.size()));
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = std::fwrite(block.data(), 1, static_cast<size_t>(got), out) == static_cast<size_t>(got);
    }
    if (in != nullptr) gzclose(in);
    if (out != nullptr) std::fclose(out);
    return ok;
}

// curl fetches the paths the launcher fetched from the same nginx, one
// after another on one connection, each into a file of its own.
void CurlPaths(benchmark::State& state, const std::unique_ptr<Run>& run, bool countFiles) {
    if (!run || !run->error.empty()) {
        state.SkipWithError("no launcher run to follow");
        return;
    }
    CURL* easy = curl_easy_init();
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto target = std::make_unique<qvtest::TempDir>();
        bytes = 0;
        state.ResumeTiming();
        int number = 0;
        for (const std::string& path : run->paths) {
            const std::string file = target->File(std::to_string(number++));
            FILE* out = std::fopen(file.c_str(), "wb");
            const std::string url = run->realm->FileUrl(path);
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
            if (out == nullptr || curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
            if (out != nullptr) bytes += static_cast<uint64_t>(std::ftell(out));
            if (out != nullptr) std::fclose(out);
            if (EndsWith(path, ".gz") && !Gunzip(file, file + ".out")) state.SkipWithError("cannot inflate");
        }
        state.PauseTiming();
        target.reset();
        state.ResumeTiming();
    }
    curl_easy_cleanup(easy);
    if (bytes != run->bytes) state.SkipWithError("curl fetched other bytes than nginx served the launcher");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    if (countFiles) state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kManyFiles);
}

void BM_LauncherLargeGame(benchmark::State& state) { LauncherRoad(state, "Large.build", g_large, false); }
void BM_CurlLargeGame(benchmark::State& state) { CurlPaths(state, g_large, false); }
void BM_LauncherManyFiles(benchmark::State& state) { LauncherRoad(state, "Many.build", g_many, true); }
void BM_CurlManyFiles(benchmark::State& state) { CurlPaths(state, g_many, true); }

// The patcher alone patches the same package from the same servers into a
// copy of the old install's package (its one current file).
void BM_PatcherManyFiles(benchmark::State& state) {
    if (!g_many || !g_many->error.empty()) {
        state.SkipWithError("no launcher run to follow");
        return;
    }
    samplerealm::SampleRealm& realm = *g_many->realm;
    // The patcher reads its messages through the process's catalogue.
    static ResourceManager resources;
    static MessageManager catalogue;
    static const bool loaded =
        resources.Initialize(std::string(QV_MESSAGE_MODULES) + "/", std::string(QV_MESSAGE_MODULES) + "/") &&
        catalogue.LoadMessageModule("ExtendedBaseMessages");
    if (!loaded) {
        state.SkipWithError("cannot load the message modules");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto target = std::make_unique<qvtest::TempDir>();
        qvtest::TempDir cache;
        std::filesystem::create_directories(target->File("Bin"));
        std::filesystem::copy_file(realm.Game() + "/Bin/Game.cfg", target->File("Bin/Game.cfg"));
        CountedRef<BenchPatcher> patcher(new BenchPatcher);
        patcher->SetLocale("en-US");
        state.ResumeTiming();
        const bool started =
            patcher->StartPatcher(Patcher::kModeLatestListCache, "Base", (target->Path() + "/").c_str(),
                                  QV_MESSAGE_MODULES, "127.0.0.1", realm.PatchPort(), 0, 6, cache.Path().c_str()) == 0;
        while (started && patcher->stopped == 0) QVThread::Current()->RunOnce(true, false);
        if (!started || patcher->failCode != 0 || patcher->altered != kManyFiles) {
            state.SkipWithError("the patch failed");
            break;
        }
        state.PauseTiming();
        patcher.Reset();
        target.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kManyFiles);
}

// The tick's own parts: a non-blocking pass of the thread's loop with
// nothing to do, and the 1 ms sleep.
void BM_TickPassAndSleep(benchmark::State& state) {
    for (auto _ : state) {
        QVThread::Current()->RunOnce(false, false);
        QV_OS::Sleep(1);
    }
}

void BM_TickPassAlone(benchmark::State& state) {
    for (auto _ : state) QVThread::Current()->RunOnce(false, false);
}

double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The launcher's idle tick, less what both kinds share (the dialog's loop,
// the interface library's tick): a non-blocking pass of the thread's loop,
// the other launchers' raise channel, then the 1 ms sleep or the wait that
// ends on work. With the sleep the channel is asked at every tick, as the
// tick did before its loop watched it; with the wait the loop watches it
// and it is asked only when the loop found a connection there.
class IdleTick {
public:
    explicit IdleTick(bool sleep) : m_sleep(sleep) {
        m_channel.Open();
        if (!sleep) m_channel.WatchFromLoop();
    }
    void Run() {
        m_thread->RunOnce(false, false);
        if (m_sleep) {
            m_channel.Poll();
            QV_OS::Sleep(1);
        } else {
            m_channel.TakeMarkedRequests();
            CPatchInterface::WaitForWorkOrMessage(1);
        }
    }

private:
    const bool m_sleep;
    QVThread* const m_thread = QVThread::Current();
    RaiseChannel::Listener m_channel;
};

// 10 s of idle ticks, with the window layer's queue of the thread in use:
// the processor time they take.
void IdleTicks(benchmark::State& state, bool sleep) {
    IdleTick tick(sleep);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    for (auto _ : state) {
        const double cpuFrom = ThreadCpuMs();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        long ticks = 0;
        while (std::chrono::steady_clock::now() < end) {
            tick.Run();
            ++ticks;
        }
        state.counters["cpu_ms_per_10s"] = ThreadCpuMs() - cpuFrom;
        state.counters["ticks"] = static_cast<double>(ticks);
    }
}
void BM_IdleTicksSleep(benchmark::State& state) { IdleTicks(state, true); }
void BM_IdleTicksWait(benchmark::State& state) { IdleTicks(state, false); }

// Both kinds of idle tick in one run, alternating in blocks of 100 ticks, so
// that the machine's drift between runs falls on both alike: the processor
// time per tick of each.
void BM_IdleTicksAlternating(benchmark::State& state) {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    for (auto _ : state) {
        double cpu[2] = {0, 0};
        long ticks[2] = {0, 0};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int kind = 0; std::chrono::steady_clock::now() < end; kind ^= 1) {
            // Made outside the measure: each kind's channel as its tick has it.
            IdleTick tick(kind == 0);
            const double from = ThreadCpuMs();
            for (int i = 0; i < 100; ++i) tick.Run();
            cpu[kind] += ThreadCpuMs() - from;
            ticks[kind] += 100;
        }
        state.counters["sleep_us_per_tick"] = cpu[0] * 1e3 / static_cast<double>(ticks[0]);
        state.counters["wait_us_per_tick"] = cpu[1] * 1e3 / static_cast<double>(ticks[1]);
    }
}

// The processor time of process `pid`'s threads so far, in ms (the
// scheduler's own count, in ns, of each thread).
double ProcessCpuMs(int pid, bool mainThreadOnly) {
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        if (mainThreadOnly && task.path().filename() != std::to_string(pid)) continue;
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) total += ns / 1e6;
    }
    return total;
}

// A launcher at "Ready to play" on the sample realm (the stand-in interface
// library holds Play back until a file exists): the processor time its
// process and its main thread take over 10 s, after 2 s to settle. The
// stand-in's own pass (it records each "Tick") is part of it.
void BM_LauncherReadyIdle(benchmark::State& state) {
    for (auto _ : state) {
        qvtest::TempDir folder;
        samplerealm::Options options;
        options.folder = folder.Path();
        options.playWhen = folder.Path() + "/records/play";
        samplerealm::SampleRealm realm(options);
        std::string error;
        if (!realm.Start(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const int kickoff = realm.StartKickoff();
        const auto ready = [&] {
            std::ifstream record(realm.RecordOf("BankB"));
            for (std::string line; std::getline(record, line);) {
                if (line == "IFnReadyToPlay") return true;
            }
            return false;
        };
        // Pumped every 20 ms rather than at the tests' pace (about 1 ms):
        // each pump walks /proc, and this process must stay quiet beside the
        // launcher it measures.
        const auto pumpFor = [&](std::chrono::milliseconds longest, const std::function<bool()>& done) {
            const auto end = std::chrono::steady_clock::now() + longest;
            while (!done() && std::chrono::steady_clock::now() < end) {
                realm.Pump();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        };
        pumpFor(std::chrono::seconds(120), [&] { return ready() && realm.RunningLaunchers().size() == 1; });
        const std::vector<int> launchers = realm.RunningLaunchers();
        if (launchers.size() != 1) {
            state.SkipWithError("no launcher reached Ready to play");
            return;
        }
        const int launcher = launchers.front();
        pumpFor(std::chrono::seconds(2), [] { return false; });
        const double processFrom = ProcessCpuMs(launcher, false);
        const double mainFrom = ProcessCpuMs(launcher, true);
        pumpFor(std::chrono::seconds(10), [] { return false; });
        state.counters["process_ms_per_10s"] = ProcessCpuMs(launcher, false) - processFrom;
        state.counters["main_ms_per_10s"] = ProcessCpuMs(launcher, true) - mainFrom;
        std::ofstream(options.playWhen) << "";
        realm.Follow({kickoff});
    }
}

LRESULT LatencyWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A window message posted from another thread, handled by a loop of ticks
// (messages first, then a pass and the tick's wait, as the modal loop and
// the launcher's tick do): the time from the post to its handling, over 100
// posts at odd moments of the ticks.
void PostedMessageLatency(benchmark::State& state, bool sleep) {
    constexpr UINT kProbe = WM_USER + 73;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &LatencyWindowProc;
    windowClass.lpszClassName = L"QVRoadBenchLatency";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, L"QVRoadBenchLatency", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        state.SkipWithError("no window");
        return;
    }
    QVThread* thread = QVThread::Current();
    for (auto _ : state) {
        std::vector<double> latencies;
        std::atomic<int> handled{0};
        std::thread poster([&] {
            for (int i = 0; i < 100; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(300 + (i * 137) % 900));
                const auto posted = std::chrono::steady_clock::now().time_since_epoch().count();
                PostMessageW(window, kProbe, 0, static_cast<LPARAM>(posted));
                while (handled.load() <= i) std::this_thread::yield();
            }
        });
        while (handled.load() < 100) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == kProbe) {
                    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
                    latencies.push_back(static_cast<double>(now - static_cast<int64_t>(msg.lParam)) / 1e6);
                    handled.fetch_add(1);
                }
                DispatchMessageW(&msg);
            }
            thread->RunOnce(false, false);
            if (sleep) {
                QV_OS::Sleep(1);
            } else {
                CPatchInterface::WaitForWorkOrMessage(1);
            }
        }
        poster.join();
        std::sort(latencies.begin(), latencies.end());
        state.counters["median_ms"] = latencies[latencies.size() / 2];
        state.counters["max_ms"] = latencies.back();
        state.counters["over_2ms"] =
            static_cast<double>(std::count_if(latencies.begin(), latencies.end(), [](double ms) { return ms > 2; }));
    }
    DestroyWindow(window);
}
void BM_PostedMessageLatencySleep(benchmark::State& state) { PostedMessageLatency(state, true); }
void BM_PostedMessageLatencyWait(benchmark::State& state) { PostedMessageLatency(state, false); }

// Five rounds each; compare medians (the machine may be shared).
BENCHMARK(BM_LauncherLargeGame)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlLargeGame)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LauncherManyFiles)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatcherManyFiles)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlManyFiles)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickPassAndSleep)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickPassAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleTicksSleep)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleTicksWait)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleTicksAlternating)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LauncherReadyIdle)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostedMessageLatencySleep)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostedMessageLatencyWait)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The last realms (kept for the anchors) end, their nginx stopped and their
// folders removed, before main returns.
// The benchmark's launchers run apart from those of other runs on the
// machine, which would otherwise end each other's road at once.
int main(int argc, char** argv) {
    samplerealm::RunInOwnProcesses(argv[0]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_large.reset();
    g_many.reset();
    return 0;
}
