// Frames from an animating page: how many reach OnPaint per second through
// the engine, against how many Chromium sends a bare pipe client that
// acknowledges each at once and decodes nothing (the same page, the same
// run); and the cost of decoding one 800x536 frame beside copying its bytes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "Platform/BrowserEngine/ChromiumEngine.h"
#include "Platform/BrowserEngine/FrameDecoder.h"
#include "Platform/BrowserEngine/tests/PngFixtures.h"
#include "Platform/BrowserEngine/tests/RecordingClient.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/Support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kWarmUp = 2s;
constexpr auto kMeasure = 10s;

const char kAnimatedPage[] = R"(<!doctype html>
<html><body style="margin:0"><div id="b" style="position:absolute;width:100px;height:100px;background:#f00"></div>
<script>
let i = 0;
function step() { i++; b.style.left = (i % 700) + 'px'; b.style.top = ((i * 3) % 436) + 'px'; requestAnimationFrame(step); }
requestAnimationFrame(step);
</script></body></html>)";

struct PageServer {
    qvtest::TempDir folder;
    qvtest::HttpFaultServer server{folder.Path()};
    PageServer() {
        folder.Write("animated.html", kAnimatedPage);
        server.SetFault("/animated.html", qvtest::HttpFault::ContentType("text/html"));
        server.Start();
    }
};

// Frames per second reaching OnPaint through the engine, pumped as fast as
// the UI thread can.
void BM_EngineFramesPerSecond(benchmark::State& state) {
    PageServer pages;
    CefRefPtr<qvtest::TestApp> app = new qvtest::TestApp({"disable-gpu"});
    CefRefPtr<qvtest::RecordingClient> client = new qvtest::RecordingClient;
    CefSettings settings;
    settings.no_sandbox = true;
    settings.log_severity = LOGSEVERITY_DISABLE;
    if (!cef_initialize(CefMainArgs(), settings, app, nullptr)) {
        state.SkipWithError("Chromium did not start");
        return;
    }
    CefWindowInfo window;
    window.SetAsWindowless(nullptr, false);
    CefRefPtr<CefBrowser> browser =
        CefBrowserHost::CreateBrowserSync(window, client, pages.server.Url("/animated.html"), {}, nullptr);
    double rate = 0;
    for (auto _ : state) {
        const auto warm = Clock::now() + kWarmUp;
        while (Clock::now() < warm) {
            cef_do_message_loop_work();
            std::this_thread::yield();
        }
        const int before = client->PaintCount();
        const auto start = Clock::now();
        while (Clock::now() - start < kMeasure) {
            cef_do_message_loop_work();
            std::this_thread::yield();
        }
        rate = (client->PaintCount() - before) / std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["frames_per_s"] = rate;
    if (browser) browser->GetHost()->CloseBrowser(true);
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end && client->Starting("closed").empty()) cef_do_message_loop_work();
    cef_shutdown();
}

// The anchor: the same page to a client of the pipe alone that acknowledges
// every frame on arrival.
void BM_BarePipeFramesPerSecond(benchmark::State& state) {
    PageServer pages;
    qvtest::TempDir profile;
    std::unique_ptr<qvbrowser::ChromiumLauncher> launcher = qvbrowser::MakeChromiumProcessLauncher();
    qvbrowser::ChromiumPipe pipe;
    const std::vector<std::string> arguments = {
        "--headless=new", "--remote-debugging-pipe", "--user-data-dir=" + profile.Path(),
        "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
        "--no-sandbox", "--disable-gpu"};
    if (!launcher->Launch(arguments, true, &pipe)) {
        state.SkipWithError("Chromium did not start");
        return;
    }
    std::atomic<int> frames{0};
    qvbrowser::DevToolsConnection* self = nullptr;
    qvbrowser::DevToolsConnection connection(
        pipe.readFd, pipe.writeFd, pipe.logFd,
        [&](const std::string& method, const std::string& session, nlohmann::json&& params) {
            if (method != "Page.screencastFrame") return;
            ++frames;
            self->Send("Page.screencastFrameAck", {{"sessionId", params["sessionId"]}}, session);
        },
        {});
    self = &connection;
    connection.Start();
    using Json = nlohmann::json;
    const auto wait = 15000ms;
    connection.Call("Browser.getVersion", Json::object(), {}, wait);
    const std::string target =
        connection.Call("Target.createTarget", {{"url", "about:blank"}}, {}, wait).result.value("targetId", "");
    const std::string session =
        connection.Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, {}, wait)
            .result.value("sessionId", "");
    connection.Call("Page.enable", Json::object(), session, wait);
    connection.Call("Emulation.setDeviceMetricsOverride",
                    {{"width", 800}, {"height", 536}, {"deviceScaleFactor", 1}, {"mobile", false}}, session, wait);
    connection.Call("Page.startScreencast", {{"format", "png"}, {"everyNthFrame", 1}}, session, wait);
    connection.Call("Page.navigate", {{"url", pages.server.Url("/animated.html")}}, session, wait);
    double rate = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(kWarmUp);
        const int before = frames.load();
        const auto start = Clock::now();
        std::this_thread::sleep_for(kMeasure);
        rate = (frames.load() - before) / std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["frames_per_s"] = rate;
    connection.Send("Browser.close", Json::object(), {});
    launcher->Finish(5000ms);
    connection.Stop();
}

std::vector<uint8_t> TypicalFrame() {
    // A page-like picture: flat areas, a gradient band and some noise.
    std::vector<uint8_t> rgba(800 * 536 * 4);
    uint32_t noise = 1;
    for (int y = 0; y < 536; ++y) {
        for (int x = 0; x < 800; ++x) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * 800 + x) * 4];
            noise = noise * 1103515245 + 12345;
            const bool band = y > 200 && y < 300;
            const bool text = y > 400 && (noise >> 16) % 5 == 0;
            p[0] = band ? static_cast<uint8_t>(x) : text ? 30 : 240;
            p[1] = band ? static_cast<uint8_t>(y) : text ? 30 : 240;
            p[2] = band ? 128 : text ? 30 : 250;
            p[3] = 255;
        }
    }
    return rgba;
}

void BM_DecodeFrame800x536(benchmark::State& state) {
    const std::vector<uint8_t> png = qvtest::RgbaPng(800, 536, TypicalFrame());
    qvbrowser::Frame frame;
    for (auto _ : state) {
        qvbrowser::DecodePng(png.data(), png.size(), &frame);
        benchmark::DoNotOptimize(frame.pixels.data());
    }
    state.counters["png_bytes"] = static_cast<double>(png.size());
}

void BM_CopyFrame800x536(benchmark::State& state) {
    const std::vector<uint8_t> source = TypicalFrame();
    std::vector<uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_EngineFramesPerSecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BarePipeFramesPerSecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DecodeFrame800x536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFrame800x536)->Unit(benchmark::kMicrosecond);
