// PatchRun: runs one batch of the batch patcher and prints its callbacks,
// one line each, so a test can run a patch in a process of its own (and
// kill it).
//
//   PatchRun <install folder> <host> <port> <package>... [--data <folder>]
//            [--cache <folder>] [--locale <locale>] [--http-timeout <ms>]
//            [--free-space <bytes>] [--validate]
//
// The install folder is the target folder; the cache folder defaults to its
// "PatchInfo"; the message modules come from --data, else the folder in
// QV_MESSAGE_MODULES, else the project's; --free-space sets the free space
// every download sees. Exit status: 0 when the batch
// succeeded, else the batch's failure code (255 for a bad command line).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Launcher/Patching/BatchPatcher.h"
#include "Launcher/Patching/QVHttpFileSession.h"
#include "Platform/QVCommon/libKal/QVThread.h"

namespace {

class PrintingBatch : public BatchPatcher {
public:
    explicit PrintingBatch(const PatcherTiming& timing) : BatchPatcher(kRetryDelayMs, kFailureLimit, timing) {}
    ~PrintingBatch() override { QVHttpFileClient::Stop(); }

    bool done = false;
    int status = 0;

protected:
    void OnBatchPatchSuccessful(uint32_t files) override { End("batch successful " + std::to_string(files), 0); }
    void OnBatchPatchFailed(uint32_t code) override {
        End("batch failed " + std::to_string(code), static_cast<int>(code));
    }
    void OnBatchPatchStopped() override { End("batch stopped", 254); }
    void OnBatchPackageStarted(const char* name) override { Print("package started %s\n", name); }
    void OnBatchPackageCompleted(const char* name, uint32_t files, uint64_t downloaded, uint64_t skipped) override {
        std::printf("package completed %s %u %llu %llu\n", name, files, static_cast<unsigned long long>(downloaded),
                    static_cast<unsigned long long>(skipped));
        std::fflush(stdout);
    }
    void OnBatchPackageFailed(const char* name, uint32_t code, uint64_t, uint64_t) override {
        std::printf("package failed %s %u\n", name, code);
        std::fflush(stdout);
    }
    void OnBatchFileStarted(const char* name) override { Print("file started %s\n", name); }
    void OnBatchFileCurrent(const char* name) override { Print("file current %s\n", name); }
    void OnBatchFileDone(const char* name) override { Print("file done %s\n", name); }
    void OnBatchFileFailed(const char* name, uint32_t retries) override {
        std::printf("file failed %s %u\n", name, retries);
        std::fflush(stdout);
    }

private:
    static void Print(const char* format, const char* name) {
        std::printf(format, name);
        std::fflush(stdout);
    }
    void End(const std::string& line, int exitStatus) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        status = exitStatus;
        done = true;
    }
};

// The free space every download sees, when --free-space gives it.
uint64_t g_freeSpace = 0;
uint64_t GivenFreeSpace() { return g_freeSpace; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string data;
    std::string cache;
    std::string locale = "en-US";
    bool validate = false;
    PatcherTiming timing;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--data" || arg == "--cache" || arg == "--locale") && i + 1 < argc) {
            (arg == "--data" ? data : arg == "--cache" ? cache : locale) = argv[++i];
        } else if (arg == "--http-timeout" && i + 1 < argc) {
            timing.httpTimeoutMs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--free-space" && i + 1 < argc) {
            g_freeSpace = std::strtoull(argv[++i], nullptr, 10);
            QVHttpFileSession::SetFreeSpaceSource(&GivenFreeSpace);
        } else if (arg == "--validate") {
            validate = true;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 4) {
        std::fprintf(stderr, "usage: PatchRun <install folder> <host> <port> <package>... [--data <folder>] "
                             "[--cache <folder>] [--locale <locale>] [--http-timeout <ms>] [--free-space <bytes>] "
                             "[--validate]\n");
        return 255;
    }
    if (data.empty()) {
        const char* environment = std::getenv("QV_MESSAGE_MODULES");
        data = environment != nullptr ? environment : QV_MESSAGE_MODULES;
    }
    const std::string install = positional[0] + "/";
    if (cache.empty()) cache = positional[0] + "/PatchInfo";

    ResourceManager resources;
    if (!resources.Initialize(data + "/", data + "/")) {
        std::fprintf(stderr, "PatchRun: the data folder %s can't be used\n", data.c_str());
        return 255;
    }
    MessageManager catalogue;
    int status = 0;
    {
        CountedRef<PrintingBatch> batch(new PrintingBatch(timing));
        batch->SetLocale(locale);
        if (validate) batch->SetMode(Patcher::kModeValidateOnly);
        if (!batch->Initialize(install, data, cache, positional[1],
                               static_cast<uint16_t>(std::strtoul(positional[2].c_str(), nullptr, 10)), false)) {
            return 255;
        }
        for (size_t i = 3; i < positional.size(); ++i) batch->AddPackage(positional[i], true, false, true, nullptr);
        batch->Start();
        while (!batch->done) QVThread::Current()->RunOnce(true, false);
        status = batch->status;
    }
    resources.Shutdown();
    return status;
}
