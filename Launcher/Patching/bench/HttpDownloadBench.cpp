// Download throughput against nginx on loopback: the client with one and
// four sessions (its owner's loop in blocking passes) against libcurl's easy
// interface and the curl program fetching the same files from the same
// server into the same kind of temporary folder. Two loads: one 512 MiB
// file, and 2000 files of 64 KiB. The easy interface runs twice: with
// libcurl's default receive buffer, and with the one the client asks
// libcurl for (131,070 bytes), so that like is compared with like.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Launcher/Patching/QVHttpFileClient.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Testing/Support/TempDir.h"
#include "Testing/nginx/NginxServer.h"

// posix_spawn takes the child's environment explicitly; passing this hands curl the benchmark's
// own.
extern char** environ;

namespace {

// Keep this a multiple of the 1 MiB block in Fixture: the file is written in whole blocks, so any
// other size would make it longer than the byte count reported.
constexpr uint64_t kBigSize = 512ull * 1024 * 1024;
constexpr int kSmallCount = 2000;
constexpr size_t kSmallSize = 64 * 1024;

struct Load {
    std::vector<std::string> paths;  // on the server, beginning with '/'
    uint64_t bytes = 0;
};

// The served folder and nginx, made once for the whole run.
struct Fixture {
    // Members are destroyed in reverse order, so nginx goes before the two folders whose paths it
    // was given.
    qvtest::TempDir root;
    qvtest::TempDir work;
    std::unique_ptr<qvtest::NginxServer> nginx;
    Load big;
    Load small;
    bool ok = false;

    Fixture() {
        std::vector<char> block(1 << 20);
        // The cast keeps bits 13 to 20 of the product, giving varied bytes without a random
        // generator: i = 0 gives 0x00, i = 1 gives 0xBB. The content is the same in every run.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        {
            // The inner scope closes the stream, so the whole file is flushed before nginx starts.
            std::ofstream out(root.File("big.bin"), std::ios::binary);
            for (uint64_t written = 0; written < kBigSize; written += block.size()) out.write(block.data(), block.size());
        }
        big.paths.push_back("/big.bin");
        big.bytes = kBigSize;
        std::filesystem::create_directories(root.File("small"));
        for (int i = 0; i < kSmallCount; ++i) {
            const std::string name = "small/f" + std::to_string(i);
            std::ofstream out(root.File(name), std::ios::binary);
            // The start moves on by 4096 bytes per file and wraps at 1048576 - 65536 = 983040, so
            // file 240 starts at 0 again. The largest start, 978944, plus 65536 is 1044480, still
            // inside the block. kSmallSize must stay below the block size, or the modulus breaks.
            out.write(block.data() + (i * 4096) % (block.size() - kSmallSize), kSmallSize);
            small.paths.push_back("/" + name);
        }
        small.bytes = static_cast<uint64_t>(kSmallCount) * kSmallSize;
        nginx = std::make_unique<qvtest::NginxServer>(root.Path(), work.Path());
        ok = nginx->Start();
    }
};

// Built on the first call and kept until the program exits, so all benchmarks share one server and
// one set of files.
Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

class CountingClient : public QVHttpFileClient {
public:
    using QVHttpFileClient::QVHttpFileClient;
    // Stops while the counters and overrides still exist; in the base destructor, virtual calls
    // would no longer reach this class.
    ~CountingClient() override { Stop(); }
    bool done = false;
    int downloaded = 0;
    int failed = 0;
    std::string firstFailure;

protected:
    int OnFileDownloaded(const char*, const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t) override {
        ++downloaded;
        return 0;
    }
    int OnFileDownloadFailed(uint32_t code, const char* source, const char*, uint32_t, uint32_t, uint32_t,
                             uint32_t, uint32_t, uint32_t, uint32_t) override {
        // Only the first failure is described, since the count is still 0 just that once; Client
        // reports this text as the reason for the error.
        if (failed++ == 0) firstFailure = "failure code " + std::to_string(code) + " for " + source;
        return UA_STOP;
    }
    void OnAllFilesProcessed() override { done = true; }
};

// Both totals cover all iterations: three passes over the small load count as 6000 items.
void Finish(benchmark::State& state, const Load& load) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * load.bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * load.paths.size()));
}

void Client(benchmark::State& state, const Load& load) {
    Fixture& f = Shared();
    if (!f.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const uint32_t sessions = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        // Declared before the client, so the client is stopped and destroyed before its target
        // folder goes. Both are made and destroyed within the timed loop.
        qvtest::TempDir target;
        CountingClient client(sessions);
        client.Open("Quorvane Patcher", INTERNET_OPEN_TYPE_DIRECT, 30000, 30000);
        for (const std::string& path : load.paths) {
            // Dropping the leading slash turns "/small/f7" into a path relative to the target
            // folder.
            client.AddFile(f.nginx->Url(path).c_str(), target.File(path.substr(1)).c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0);
        }
        // Passes of this thread's loop repeat until OnAllFilesProcessed sets done, so the
        // iteration's time covers the whole load.
        client.Start();
        while (!client.done) QVThread::Current()->RunOnce(true, false);
        // Comparing counts keeps a run that ended early from being reported as a valid
        // measurement.
        if (client.downloaded != static_cast<int>(load.paths.size())) {
            state.SkipWithError(client.firstFailure.c_str());
            break;
        }
    }
    Finish(state, load);
}

// libcurl expects the number of bytes handled and aborts the transfer if it differs from what it
// passed in; fwrite returns items, hence the multiplication.
size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

// The receive buffer the client's HTTP engine asks libcurl for.
constexpr long kClientReceiveBuffer = 131070;

// A receiveBuffer of 0 leaves libcurl's default size in place.
void CurlEasy(benchmark::State& state, const Load& load, long receiveBuffer) {
    Fixture& f = Shared();
    if (!f.ok) {
        state.SkipWithError("nginx did not start");
        return;
    }
    // One handle serves all files and iterations, which lets libcurl reuse its connection to the
    // server.
    CURL* easy = curl_easy_init();
    for (auto _ : state) {
        qvtest::TempDir target;
        for (const std::string& path : load.paths) {
            const std::string file = target.File(path.substr(1));
            // fopen does not create folders, and the small files go into a subfolder.
            std::filesystem::create_directories(std::filesystem::path(file).parent_path());
            FILE* out = std::fopen(file.c_str(), "wb");
            const std::string url = f.nginx->Url(path);
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
            if (receiveBuffer > 0) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveBuffer);
            if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
            std::fclose(out);
        }
    }
    curl_easy_cleanup(easy);
    Finish(state, load);
}

// One curl process fetching every file of the load in turn (one connection).
void CurlProgram(benchmark::State& state, const Load& load) {
    Fixture& f = Shared();
    if (!f.ok || access("/usr/bin/curl", X_OK) != 0) {
        state.SkipWithError("nginx or the curl program is missing");
        return;
    }
    for (auto _ : state) {
        // Writing the config, 2000 entries for the small load, is kept out of the measured time;
        // starting the curl process is not.
        state.PauseTiming();
        qvtest::TempDir target;
        const std::string config = target.File("curl.config");
        {
            // The stream must be closed before curl starts, or curl could read an incomplete
            // config.
            std::ofstream out(config);
            for (const std::string& path : load.paths) {
                // curl pairs each output with its url by order, so the two lines stay together for
                // each file.
                out << "url = \"" << f.nginx->Url(path) << "\"\noutput = \"" << target.File(path.substr(1)) << "\"\n";
            }
        }
        state.ResumeTiming();
        const char* argv[] = {"curl", "-s", "--create-dirs", "-K", config.c_str(), nullptr};
        pid_t pid = 0;
        int status = 0;
        // posix_spawn returns an error number, not -1. The order matters: waiting needs a valid
        // pid, and the exit status means something only after a normal exit.
        if (posix_spawn(&pid, "/usr/bin/curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
            waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl program failed");
        }
    }
    Finish(state, load);
}

// Shared() is evaluated before Client is entered, so creating the files and starting nginx fall
// outside the timed loop.
void BM_Client_Big(benchmark::State& state) { Client(state, Shared().big); }
void BM_Client_Small(benchmark::State& state) { Client(state, Shared().small); }
void BM_CurlEasy_Big(benchmark::State& state) { CurlEasy(state, Shared().big, 0); }
void BM_CurlEasy_Small(benchmark::State& state) { CurlEasy(state, Shared().small, 0); }
void BM_CurlEasyClientBuffer_Big(benchmark::State& state) { CurlEasy(state, Shared().big, kClientReceiveBuffer); }
void BM_CurlEasyClientBuffer_Small(benchmark::State& state) {
    CurlEasy(state, Shared().small, kClientReceiveBuffer);
}
void BM_CurlProgram_Big(benchmark::State& state) { CurlProgram(state, Shared().big); }
void BM_CurlProgram_Small(benchmark::State& state) { CurlProgram(state, Shared().small); }

// Real time is used because much of the work happens in nginx or the curl process, which this
// process's CPU time would miss.
BENCHMARK(BM_CurlEasy_Big)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlEasyClientBuffer_Big)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlProgram_Big)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// Each Arg becomes state.range(0), the number of sessions.
BENCHMARK(BM_Client_Big)->Arg(1)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlEasy_Small)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlEasyClientBuffer_Small)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlProgram_Small)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Client_Small)->Arg(1)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
