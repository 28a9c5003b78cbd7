// The patcher's hot paths against nginx on loopback, each beside its anchor
// in the same run: a mode-2 patch of 2000 files of 64 KiB with one session
// beside curl fetching the same files; the mode-2 decision over a package of
// 8000 files the CRC cache covers beside one statx of each file; a
// validate-only run over 2 GiB of files in the page cache beside Crc32Update
// over the same bytes in memory.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Core/Common/Utility/Hash.h"
#include "Launcher/Patching/Patcher.h"
#include "Launcher/Patching/bench/BenchPatcher.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Testing/PatchServer/PatchServer.h"
#include "Testing/SampleBuild/SampleBuild.h"
#include "Testing/Support/TempDir.h"
#include "Testing/nginx/NginxServer.h"

namespace {

constexpr int kSmallCount = 2000;
constexpr uint32_t kSmallSize = 64 * 1024;
constexpr int kCoveredCount = 8000;
constexpr int kBigCount = 64;
constexpr uint32_t kBigSize = 32u << 20;  // 64 files: 2 GiB

// The served trees, nginx and the patch server, made once for the run.
struct Fixture {
    qvtest::TempDir data;
    qvtest::TempDir tree;
    qvtest::TempDir work;
    qvtest::TempDir install;  // the covered and the big packages
    qvtest::TempDir cache;
    ResourceManager resources;
    MessageManager catalogue;
    std::unique_ptr<qvtest::NginxServer> nginx;
    std::unique_ptr<PatchServer> patchServer;
    std::vector<std::string> smallPaths;
    std::vector<std::string> coveredFiles;
    std::vector<std::string> bigFiles;
    std::string error;

    Fixture() {
        std::string text = "list 2 LatestFileList\npackage Small\n";
        for (int i = 0; i < kSmallCount; ++i) {
            text += "file 0 s/f" + std::to_string(i) + " " + std::to_string(kSmallSize) + " " + std::to_string(i) + "\n";
            smallPaths.push_back("/s/f" + std::to_string(i));
        }
        text += "package Covered\n";
        for (int i = 0; i < kCoveredCount; ++i) {
            text += "file 0 c/f" + std::to_string(i) + " 16 " + std::to_string(i) + "\n";
            coveredFiles.push_back("c/f" + std::to_string(i));
        }
        text += "package Big\n";
        for (int i = 0; i < kBigCount; ++i) {
            text += "file 0 b/f" + std::to_string(i) + " " + std::to_string(kBigSize) + " " + std::to_string(i) + "\n";
            bigFiles.push_back("b/f" + std::to_string(i));
        }
        samplebuild::Description description;
        if (!samplebuild::ParseDescription(text, description, &error)) return;
        if (!resources.Initialize(std::string(QV_MESSAGE_MODULES) + "/", std::string(QV_MESSAGE_MODULES) + "/")) {
            error = "resources";
            return;
        }
        if (!catalogue.LoadMessageModule("ExtendedBaseMessages") ||
            !samplebuild::WriteServerTree(description, 1, tree.Path(), &catalogue, &error)) {
            return;
        }
        // The covered and big files are in place already (linked, so the
        // 2 GiB are on the disk once).
        for (const std::vector<std::string>* files : {&coveredFiles, &bigFiles}) {
            for (const std::string& name : *files) {
                std::filesystem::create_directories(std::filesystem::path(install.File(name)).parent_path());
                if (link(tree.File(name).c_str(), install.File(name).c_str()) != 0) error = "link " + name;
            }
        }
        nginx = std::make_unique<qvtest::NginxServer>(tree.Path(), work.Path());
        patchServer = std::make_unique<PatchServer>(QV_MESSAGE_MODULES);
        if (!nginx->Start() || !patchServer->Start() ||
            !patchServer->SetListFromTree("en-US", tree.Path(), "LatestFileList.bin", nginx->Url(""), 1, 2)) {
            error = "servers";
        }
    }
};

Fixture* g_fixture = nullptr;

// The fixture lives until the process ends (its servers are bound to the
// main thread's loop); nginx is a process of its own and is stopped then.
void StopNginx() {
    if (g_fixture != nullptr && g_fixture->nginx) g_fixture->nginx->Stop();
}

Fixture& Shared() {
    if (g_fixture == nullptr) {
        g_fixture = new Fixture;
        std::atexit(StopNginx);
    }
    return *g_fixture;
}

bool RunPatcher(BenchPatcher& patcher, uint32_t mode, const std::string& package, const std::string& target) {
    Fixture& f = Shared();
    const int before = patcher.stopped;
    if (patcher.StartPatcher(mode, package.c_str(), (target + "/").c_str(), QV_MESSAGE_MODULES, "127.0.0.1",
                             f.patchServer->Port(), 0, 6, f.cache.Path().c_str()) != 0) {
        return false;
    }
    while (patcher.stopped == before) QVThread::Current()->RunOnce(true, false);
    return patcher.failCode == 0;
}

void BM_PatchSmallFiles(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto target = std::make_unique<qvtest::TempDir>();
        std::remove(Patcher::CrcCache::FilePath("Small", f.cache.Path()).c_str());
        CountedRef<BenchPatcher> patcher(new BenchPatcher);
        patcher->SetLocale("en-US");
        state.ResumeTiming();
        if (!RunPatcher(*patcher, Patcher::kModeLatestListCache, "Small", target->Path()) ||
            patcher->altered != kSmallCount) {
            state.SkipWithError("the patch failed");
            break;
        }
        state.PauseTiming();
        patcher.Reset();
        target.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSmallCount * kSmallSize);
}

size_t WriteToFile(char* data, size_t size, size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

void BM_CurlSmallFiles(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    CURL* easy = curl_easy_init();
    for (auto _ : state) {
        state.PauseTiming();
        auto target = std::make_unique<qvtest::TempDir>();
        state.ResumeTiming();
        std::filesystem::create_directories(target->File("s"));
        for (const std::string& path : f.smallPaths) {
            FILE* out = std::fopen(target->File(path.substr(1)).c_str(), "wb");
            const std::string url = f.nginx->Url(path);
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteToFile);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
            if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
            std::fclose(out);
        }
        state.PauseTiming();
        target.reset();
        state.ResumeTiming();
    }
    curl_easy_cleanup(easy);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSmallCount * kSmallSize);
}

// The patcher's list is loaded and the cache covers every file: a run is the
// decision alone.
void BM_DecisionCovered(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    CountedRef<BenchPatcher> patcher(new BenchPatcher);
    patcher->SetLocale("en-US");
    // The first run fills the cache (the files are current: skipped).
    if (!RunPatcher(*patcher, Patcher::kModeLatestListCache, "Covered", f.install.Path())) {
        state.SkipWithError("the first run failed");
        return;
    }
    for (auto _ : state) {
        if (!RunPatcher(*patcher, Patcher::kModeLatestListCache, "Covered", f.install.Path()) || patcher->altered != 0) {
            state.SkipWithError("the decision run failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCoveredCount);
}

void BM_StatxCovered(benchmark::State& state) {
    Fixture& f = Shared();
    std::vector<std::string> paths;
    for (const std::string& name : f.coveredFiles) paths.push_back(f.install.File(name));
    for (auto _ : state) {
        for (const std::string& path : paths) {
            struct statx info;
            benchmark::DoNotOptimize(statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME, &info));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCoveredCount);
}

// Validate-only over 2 GiB in the page cache; the CRC cache is dropped
// before each run, so every file's CRC is computed.
void BM_ValidateOnlyBig(benchmark::State& state) {
    Fixture& f = Shared();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    CountedRef<BenchPatcher> patcher(new BenchPatcher);
    patcher->SetLocale("en-US");
    RunPatcher(*patcher, Patcher::kModeValidateOnly, "Big", f.install.Path());  // the list, and the page cache warm
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(Patcher::CrcCache::FilePath("Big", f.cache.Path()).c_str());
        patcher->validated = false;
        state.ResumeTiming();
        if (!RunPatcher(*patcher, Patcher::kModeValidateOnly, "Big", f.install.Path()) || !patcher->validated) {
            state.SkipWithError("the validation failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBigCount * kBigSize);
}

// The same 2 GiB read into memory once, then CRC'd file by file.
void BM_Crc32InMemoryBig(benchmark::State& state) {
    Fixture& f = Shared();
    std::vector<std::string> files;
    for (const std::string& name : f.bigFiles) {
        std::string bytes;
        if (FILE* file = std::fopen(f.install.File(name).c_str(), "rb")) {
            bytes.resize(kBigSize);
            bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
            std::fclose(file);
        }
        files.push_back(std::move(bytes));
    }
    for (auto _ : state) {
        uint32_t crc = 0;
        for (const std::string& bytes : files) crc ^= Crc32Update(bytes.data(), bytes.size(), 0);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBigCount * kBigSize);
}

BENCHMARK(BM_CurlSmallFiles)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchSmallFiles)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatxCovered)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecisionCovered)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32InMemoryBig)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateOnlyBig)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
