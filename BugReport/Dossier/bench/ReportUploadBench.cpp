// The report upload of a 64 MiB random package to the loopback report
// server, beside a plain libcurl easy POST of the same body to the same
// server in the same run. Throughput counts the package's bytes.

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include "BugReport/Dossier/DossierExports.h"
#include "BugReport/Dossier/ReportUpload.h"
#include "Testing/ReportServer/ReportServer.h"
#include "Testing/Support/TempDir.h"

namespace {

// 64 * 1,048,576 = 67,108,864 bytes.
constexpr size_t kPackageSize = 64u << 20;

// Built once and shared by both benchmarks, so they send the same package to the same server.
struct Setup {
    qvtest::TempDir dir;
    ReportServer server;
    std::string package;
    std::string packagePath;
    Setup() {
        // The fixed seed gives the same package bytes in each run.
        std::mt19937 random(64);
        package.resize(kPackageSize);
        for (char& c : package) c = static_cast<char>(random());
        packagePath = dir.Write("BugReport.wad", package);
        if (!server.Start()) std::abort();
        // The port is known only after Start. SendBugReportData is given just a host, while
        // CurlEasyPost puts the port into its URL.
        setenv("QV_REPORT_PORT", std::to_string(server.Port()).c_str(), 1);
    }
};

Setup& TheSetup() {
    // Built on the first call, before the caller's timed loop begins.
    static Setup setup;
    return setup;
}

void FillRecord(BugData& record, const char* attachment) {
    record.Product = "Tamber";
    record.Version = "1.2.3";
    record.Email = "player@example.com";
    record.Account = "";
    record.AddlInfo = "";
    record.Flags = "SentFromCourier|RunManually";
    record.BugDesc = "benchmark";
    record.Attachment = attachment;
}

void SendBugReport(benchmark::State& state) {
    Setup& setup = TheSetup();
    BugData record;
    FillRecord(record, setup.packagePath.c_str());
    for (auto _ : state) {
        if (!SendBugReportData(record, "127.0.0.1", "/report_bug.pcgi")) state.SkipWithError("upload failed");
        // Clearing the server is kept out of the measured time.
        state.PauseTiming();
        setup.server.ClearRequests();
        state.ResumeTiming();
    }
    // Ten iterations count as 671,088,640 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

// Claims the whole block, because libcurl treats a smaller count as a write error and ends the
// transfer.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void CurlEasyPost(benchmark::State& state) {
    Setup& setup = TheSetup();
    BugData record;
    FillRecord(record, setup.packagePath.c_str());
    const std::string boundary = ReportBoundary(1700000000);
    const std::string url = "http://127.0.0.1:" + std::to_string(setup.server.Port()) + "/report_bug.pcgi";
    for (auto _ : state) {
        // The same work as the upload: the file read whole, the body built.
        state.PauseTiming();
        setup.server.ClearRequests();
        state.ResumeTiming();
        const std::string package = setup.dir.Read("BugReport.wad");
        const std::string body = ReportBody(boundary, record, package.data(), package.size());
        // A new handle each time, so no connection is reused and each post pays for its own
        // connect.
        CURL* easy = curl_easy_init();
        const std::string type = "Content-Type: multipart/form-data; boundary=" + boundary;
        curl_slist* headers = curl_slist_append(nullptr, type.c_str());
        // A header name without a value removes the header: libcurl would otherwise send "Expect:
        // 100-continue" for a large body and wait for the reply.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        // libcurl does not copy this buffer, so `body` must live until the transfer ends.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        // The length is given because the random package may contain zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
        if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("post failed");
        // Freed only after the transfer, which still reads the list.
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageSize));
}

// Wall-clock time, since much of an upload is spent waiting on the socket.
BENCHMARK(SendBugReport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CurlEasyPost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
