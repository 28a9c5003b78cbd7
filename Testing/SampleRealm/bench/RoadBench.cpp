// The launcher's game patch on the whole road, each beside its anchors in
// the same run, against the same nginx:
// - a game of about 52 MB in 7 new files ("Large.build"): the launcher's
//   MB/s beside the wire and curl fetching the same paths one after another;
// - a game of 2000 new files of 64 KiB ("Many.build"): the launcher's
//   files/s beside the patcher alone (one session, its own loop blocking on
//   input), the wire and curl.
// A launcher run is timed by the launcher's own calls to the stand-in
// Portico, which stamps each line of its record with the monotonic clock:
// from its report that it patches the game to its report that the patch is
// done, so the time is the game patch's own and no part of the process's
// start or end. Right after it, in the same repetition, come the anchors:
// the wire (the same bytes from the same nginx into files through a plain
// socket and one large buffer: a pace no client that copies the bytes
// passes) and curl fetching
// the same paths into files, then inflating the game's one ".gz" file, as
// the launcher must. Each row holds its repetition's own figures: the
// launcher's MB/s, the wire's and curl's, and the launcher's time as a
// multiple of each anchor's (x_wire, x_curl). The ticks the patch took are
// the stand-in's "IFnTick" lines between the two reports; the tick's own
// parts (a non-blocking pass of an idle loop and the 1 ms sleep) are timed
// alone.
// The tick's idle: 10 s of idle ticks, the processor time they take with
// the 1 ms sleep and with the wait that ends on work; a whole launcher's
// processor time at "Ready to play"; and how soon a window message posted
// from another thread is handled by a loop of such ticks.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// curl's run over the paths the launcher fetched.
struct Fetched {
    double fetched = 0;   // seconds until the last byte was in its file
    double inflated = 0;  // seconds until the ".gz" files were inflated too
    uint64_t bytes = 0;
};

// One realm whose road ran once on a fresh install, and its anchors after it.
struct Run {
    std::unique_ptr<qvtest::TempDir> folder;
    std::unique_ptr<samplerealm::SampleRealm> realm;
    std::vector<std::string> paths;  // what the launcher fetched, in order
    uint64_t bytes = 0;              // what nginx served for them
    double road = 0;                 // the whole road, seconds
    double patch = 0;                // the game's patch by the launcher's calls, seconds
    long ticks = 0;                  // the launcher's ticks during the game's patch
    double wire = 0;                 // the same bytes on the wire alone, seconds
    Fetched curl;
    std::string error;
};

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

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// curl fetches the paths the launcher fetched from the same nginx, one
// after another on one connection, each into a file of its own, then
// inflates the ".gz" ones. The empty text, or what failed.
std::string CurlPaths(const samplerealm::SampleRealm& realm, const std::vector<std::string>& paths, Fetched* fetched) {
    qvtest::TempDir target;
    CURL* easy = curl_easy_init();
    std::string error = easy != nullptr ? "" : "curl failed";
    const auto start = std::chrono::steady_clock::now();
    for (size_t number = 0; number < paths.size() && error.empty(); ++number) {
        FILE* out = std::fopen(target.File(std::to_string(number)).c_str(), "wb");
        const std::string url = realm.FileUrl(paths[number]);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
        if (out == nullptr || curl_easy_perform(easy) != CURLE_OK) error = "curl failed";
        if (out != nullptr) fetched->bytes += static_cast<uint64_t>(std::ftell(out));
        if (out != nullptr) std::fclose(out);
    }
    fetched->fetched = SecondsSince(start);
    for (size_t number = 0; number < paths.size() && error.empty(); ++number) {
        const std::string file = target.File(std::to_string(number));
        if (EndsWith(paths[number], ".gz") && !Gunzip(file, file + ".out")) error = "cannot inflate";
    }
    fetched->inflated = SecondsSince(start);
    if (easy != nullptr) curl_easy_cleanup(easy);
    return error;
}

// One connection to nginx on 127.0.0.1, read through one large buffer.
class WireConnection {
public:
    explicit WireConnection(uint16_t port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~WireConnection() {
        if (m_fd >= 0) close(m_fd);
    }
    WireConnection(const WireConnection&) = delete;
    WireConnection& operator=(const WireConnection&) = delete;

    // GET `path`, its body written to `file`: the body's size, or -1 when
    // the request failed or the answer was no 200 with a length.
    int64_t Get(const std::string& path, const std::string& file) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        const ssize_t sent = m_fd >= 0 ? send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) : -1;
        if (sent != static_cast<ssize_t>(request.size())) return -1;
        // The head, and whatever part of the body came with it.
        std::string head;
        size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
            if (got <= 0 || head.size() > kHeadLimit) return -1;
            head.append(m_buffer.data(), static_cast<size_t>(got));
        }
        const size_t length = head.find("\r\nContent-Length: ");
        if (head.compare(0, 13, "HTTP/1.1 200 ") != 0 || length == std::string::npos || length > end) return -1;
        const int64_t size = std::strtoll(head.c_str() + length + 18, nullptr, 10);
        const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = out >= 0 && size >= 0 && head.size() - end - 4 <= static_cast<uint64_t>(size);
        const size_t early = ok ? head.size() - end - 4 : 0;
        ok = ok && write(out, head.data() + end + 4, early) == static_cast<ssize_t>(early);
        for (int64_t left = size - static_cast<int64_t>(early); ok && left > 0;) {
            const ssize_t got = recv(m_fd, m_buffer.data(), std::min(m_buffer.size(), static_cast<size_t>(left)), 0);
            ok = got > 0 && write(out, m_buffer.data(), static_cast<size_t>(got)) == got;
            left -= got;
        }
        if (out >= 0) close(out);
        return ok ? size : -1;
    }

private:
    static constexpr size_t kHeadLimit = 65536;
    int m_fd;
    std::vector<char> m_buffer = std::vector<char>(1 << 20);
};

// The wire: the paths the launcher fetched, from the same nginx one after
// another on one loopback connection, each body into a file of its own
// through one 1 MiB buffer, a receive and a write per block and no other
// work: the pace of the loopback into files, which a client that copies
// the bytes, the launcher included, does not pass. The seconds, or a
// negative number when a fetch failed or the bytes differ from what nginx
// served the launcher.
double WirePaths(const samplerealm::SampleRealm& realm, const std::vector<std::string>& paths, uint64_t bytes) {
    const std::string root = realm.FileUrl("/");
    const uint16_t port = static_cast<uint16_t>(std::atoi(root.c_str() + root.rfind(':') + 1));
    qvtest::TempDir target;
    const auto start = std::chrono::steady_clock::now();
    WireConnection connection(port);
    uint64_t got = 0;
    for (size_t number = 0; number < paths.size(); ++number) {
        const int64_t size = connection.Get(paths[number], target.File(std::to_string(number)));
        if (size < 0) return -1;
        got += static_cast<uint64_t>(size);
    }
    const double seconds = SecondsSince(start);
    return got == bytes ? seconds : -1;
}

// A line of a clocked record: the call as the plain record has it
// ("IFnTick") and its time in seconds (negative when the line has none).
struct Call {
    std::string text;
    double at = -1;
};

Call ReadCall(const std::string& line) {
    const size_t field = line.rfind("|@");
    if (field == std::string::npos) return {line, -1};
    return {line.substr(0, field), std::strtod(line.c_str() + field + 2, nullptr)};
}

// The game's patch in a bank's clocked record: from the launcher's last
// report that it patches ("IFnPatchingPatchClient", the launcher's own
// package first, then the game's) to its report that the game is patched
// ("IFnLaunchingGameClient|0"), and the ticks between. False when the
// record holds no such pair.
bool GamePatch(const std::string& record, double* seconds, long* ticks) {
    std::ifstream in(record);
    double from = -1;
    long ticksFrom = 0;
    long ticksSoFar = 0;
    for (std::string line; std::getline(in, line);) {
        const Call call = ReadCall(line);
        if (call.text == "IFnTick") {
            ++ticksSoFar;
        } else if (call.text == "IFnPatchingPatchClient") {
            from = call.at;
            ticksFrom = ticksSoFar;
        } else if (call.text == "IFnLaunchingGameClient|0" && from >= 0 && call.at >= from) {
            *seconds = call.at - from;
            *ticks = ticksSoFar - ticksFrom;
            return true;
        }
    }
    return false;
}

// Writes the file system of `folder` out to its disk, so that the next
// measure does not pay for the writes of the one before (the realm's
// files, the launcher's patch).
void WriteOut(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    syncfs(fd);
    close(fd);
}

// The realm of `description` in a new folder, its road on a fresh install
// with a clocked record, then the wire and curl over the same paths, each
// the best of kAnchorRuns, so that a busy moment of the machine does not
// make an anchor slower than it is.
std::unique_ptr<Run> RoadAndAnchors(const std::string& description) {
    constexpr int kAnchorRuns = 3;
    auto run = std::make_unique<Run>();
    run->folder = std::make_unique<qvtest::TempDir>();
    samplerealm::Options options;
    options.folder = run->folder->Path();
    options.description = std::string(QV_REALM_FOLDER) + "/" + description;
    options.clockedRecords = true;
    run->realm = std::make_unique<samplerealm::SampleRealm>(options);
    if (!run->realm->Start(&run->error)) return run;
    WriteOut(run->folder->Path());
    const size_t logFrom = run->realm->AccessLogLines();
    const samplerealm::Outcome road = run->realm->RunKickoff();
    run->road = road.seconds;
    run->paths = run->realm->PathsSince(logFrom);
    run->bytes = run->realm->ServedSince(logFrom).bytes;
    bool timed = false;
    for (const char* bank : {"BankA", "BankB"}) {
        timed = timed || GamePatch(run->realm->RecordOf(bank), &run->patch, &run->ticks);
    }
    if (!road.gameSignalled || !timed) {
        run->error = road.gameSignalled ? "no record holds the game's timed patch" : "the road did not reach the game";
        return run;
    }
    WriteOut(run->folder->Path());
    for (int attempt = 0; attempt < kAnchorRuns; ++attempt) {
        const double wire = WirePaths(*run->realm, run->paths, run->bytes);
        if (wire < 0) {
            run->error = "the wire's fetch failed";
            return run;
        }
        run->wire = attempt == 0 ? wire : std::min(run->wire, wire);
    }
    for (int attempt = 0; attempt < kAnchorRuns; ++attempt) {
        Fetched curl;
        run->error = CurlPaths(*run->realm, run->paths, &curl);
        if (run->error.empty() && curl.bytes != run->bytes) run->error = "curl fetched other bytes than the launcher";
        if (!run->error.empty()) return run;
        if (attempt == 0 || curl.inflated < run->curl.inflated) run->curl = curl;
    }
    return run;
}

std::unique_ptr<Run> g_many;  // the last "Many" realm, for the patcher that follows

// The launcher's road, timed as the game patch's own time (see the top),
// with its anchors' figures in the same repetition and the launcher's time
// as a multiple of each.
void LauncherRoad(benchmark::State& state, const std::string& description, std::unique_ptr<Run>& kept,
                  bool countFiles) {
    for (auto _ : state) {
        kept.reset();
        kept = RoadAndAnchors(description);
        if (!kept->error.empty()) {
            state.SkipWithError(kept->error.c_str());
            return;
        }
        const Run& run = *kept;
        state.SetIterationTime(run.patch);
        const double megabytes = static_cast<double>(run.bytes) / 1e6;
        state.counters["road_s"] = run.road;
        state.counters["ticks"] = static_cast<double>(run.ticks);
        state.counters["ms_per_tick"] = run.patch * 1000 / static_cast<double>(std::max(run.ticks, 1L));
        state.counters["MB_per_s"] = megabytes / run.patch;
        state.counters["wire_MB_per_s"] = megabytes / run.wire;
        state.counters["curl_MB_per_s"] = megabytes / run.curl.fetched;
        state.counters["x_wire"] = run.patch / run.wire;
        state.counters["x_curl"] = run.patch / run.curl.inflated;
        state.counters["requests"] = static_cast<double>(run.paths.size());
    }
    if (!kept || !kept->error.empty()) return;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kept->bytes));
    if (countFiles) state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kManyFiles);
}

void BM_LauncherLargeGame(benchmark::State& state) {
    std::unique_ptr<Run> run;
    LauncherRoad(state, "Large.build", run, false);
}
void BM_LauncherManyFiles(benchmark::State& state) { LauncherRoad(state, "Many.build", g_many, true); }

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
// tick did before the message loops served it; with the wait the window
// layer watches it and posts a message only when a connection is there,
// which the dialog's loop would dispatch.
class IdleTick {
public:
    explicit IdleTick(bool sleep) : m_sleep(sleep) {
        m_channel.Open();
        if (!sleep) m_channel.ServeFromMessages(nullptr);
    }
    void Run() {
        m_thread->RunOnce(false, false);
        if (m_sleep) {
            m_channel.Poll();
            QV_OS::Sleep(1);
        } else {
            CPatchInterface::WaitForWorkOrMessage(1);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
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

double Least(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double Most(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// A road's rounds: one run each, as many as --benchmark_repetitions asks
// (five unless given, see main), with their spread beside the median (the
// machine may be shared). Every round's row holds its own figures.
void Rounds(benchmark::internal::Benchmark* road) {
    road->Iterations(1)->ComputeStatistics("min", &Least)->ComputeStatistics("max", &Most);
    road->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_LauncherLargeGame)->Apply(Rounds)->UseManualTime();
BENCHMARK(BM_LauncherManyFiles)->Apply(Rounds)->UseManualTime();
BENCHMARK(BM_PatcherManyFiles)->Apply(Rounds)->UseRealTime();
// The others run as often as given here, whatever the command line says.
BENCHMARK(BM_TickPassAndSleep)->Iterations(1000)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickPassAlone)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleTicksSleep)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleTicksWait)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleTicksAlternating)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LauncherReadyIdle)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostedMessageLatencySleep)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostedMessageLatencyWait)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The last realm (kept for the patcher) ends, its nginx stopped and its
// folder removed, before main returns.
// The benchmark's launchers run apart from those of other runs on the
// machine, which would otherwise end each other's road at once.
int main(int argc, char** argv) {
    samplerealm::RunInOwnProcesses(argv[0]);
    // The roads' rounds default to five; a --benchmark_repetitions given
    // comes later and wins.
    std::string rounds = "--benchmark_repetitions=5";
    std::vector<char*> arguments(argv, argv + argc);
    arguments.insert(arguments.begin() + 1, rounds.data());
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_many.reset();
    return 0;
}
