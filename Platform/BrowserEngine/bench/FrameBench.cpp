// Frames from an animating page: how many reach OnPaint per second through
// the engine, against how many Chromium sends a bare pipe client that
// acknowledges each at once and decodes nothing (the same page, the same
// run); a page of 200 images loaded with the request hook against the bare
// client without the Fetch domain; and the cost of decoding one 800x536
// frame beside copying its bytes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "Platform/BrowserEngine/ChromiumEngine.h"
#include "Platform/BrowserEngine/FrameDecoder.h"
#include "Platform/BrowserEngine/tests/PngFixtures.h"
#include "Platform/BrowserEngine/tests/RecordingClient.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/nginx/NginxServer.h"
#include "Testing/Support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Time left out of the count, so that loading the page and the first paints do not lower the rate.
constexpr auto kWarmUp = 2s;
constexpr auto kMeasure = 10s;

// The box moves with each animation frame, so each one changes the picture. Its left edge reaches
// 699 and its top edge 435, so with its 100 px sides it ends at 799 and 535, just inside an
// 800x536 view.
const char kAnimatedPage[] = R"(<!doctype html>
<html><body style="margin:0"><div id="b" style="position:absolute;width:100px;height:100px;background:#f00"></div>
<script>
let i = 0;
function step() { i++; b.style.left = (i % 700) + 'px'; b.style.top = ((i * 3) % 436) + 'px'; requestAnimationFrame(step); }
requestAnimationFrame(step);
</script></body></html>)";

// The folder is declared before the server, which is built on its path and so is destroyed first,
// while the folder still exists. The page and its content type are set before Start.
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
            // OnPaint is reached from within this call, so the loop must keep turning; a sleep
            // here would hold frames back and lower the measured rate.
            cef_do_message_loop_work();
            std::this_thread::yield();
        }
        const int before = client->PaintCount();
        const auto start = Clock::now();
        while (Clock::now() - start < kMeasure) {
            cef_do_message_loop_work();
            std::this_thread::yield();
        }
        // Divides by the time really passed, since the last turn of the loop can overrun the ten
        // seconds: 610 paints in 10.1 s give about 60.4 per second, not 61.
        rate = (client->PaintCount() - before) / std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["frames_per_s"] = rate;
    if (browser) browser->GetHost()->CloseBrowser(true);
    // Closing finishes through the message loop, so it is worked until the client has recorded
    // "closed" or five seconds have gone; only then is Chromium shut down.
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end && client->Starting("closed").empty()) cef_do_message_loop_work();
    cef_shutdown();
}

// Chromium driven over its pipe with nothing of the engine in between: one
// page target, frames acknowledged on arrival and never decoded.
class BarePipe {
public:
    // The domains enabled: the page's alone, with the network's events (as
    // the engine has them), or with paused requests let go at once.
    enum class Domains { kPage, kPageNetwork, kPageNetworkFetch };

    // Launches, attaches to a fresh page and enables the domains asked for, in that order, because
    // the later commands need the session the attach returns. An early return leaves m_ready
    // false, which callers must check through Ready first: Screencast and Navigate use
    // m_connection without a test.
    explicit BarePipe(Domains domains = Domains::kPage) {
        const std::vector<std::string> arguments = {
            "--headless=new", "--remote-debugging-pipe", "--user-data-dir=" + m_profile.Path(),
            "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
            "--no-sandbox", "--disable-gpu"};
        qvbrowser::ChromiumPipe pipe;
        if (!m_launcher->Launch(arguments, true, &pipe)) return;
        m_connection = std::make_unique<qvbrowser::DevToolsConnection>(
            pipe.readFd, pipe.writeFd, pipe.logFd,
            [this](const std::string& method, const std::string& session, nlohmann::json&& params) {
                if (method == "Page.screencastFrame") {
                    ++frames;
                    // Chromium holds further frames back until earlier ones are acknowledged. The
                    // sessionId in the parameters is the frame's own, taken from the event; the
                    // last argument addresses the page's session.
                    m_connection->Send("Page.screencastFrameAck", {{"sessionId", params["sessionId"]}}, session);
                } else if (method == "Fetch.requestPaused") {
                    // A paused request stays paused until it is continued, so without this answer
                    // the page would not finish loading.
                    m_connection->Send("Fetch.continueRequest", {{"requestId", params["requestId"]}}, session);
                } else if (method == "Page.frameStoppedLoading" && params.value("frameId", "") == m_target) {
                    // Counts stops of the main frame alone: Chromium gives a page target the id of
                    // its main frame, so a frame inside the page does not end a timed load.
                    ++stops;
                }
            },
            [] {});
        m_connection->Start();
        using Json = nlohmann::json;
        const auto wait = 15000ms;
        if (!m_connection->Call("Browser.getVersion", Json::object(), {}, wait).ok) return;
        m_target = m_connection->Call("Target.createTarget", {{"url", "about:blank"}}, {}, wait).result.value("targetId", "");
        m_session = m_connection->Call("Target.attachToTarget", {{"targetId", m_target}, {"flatten", true}}, {}, wait)
                        .result.value("sessionId", "");
        m_connection->Call("Page.enable", Json::object(), m_session, wait);
        if (domains != Domains::kPage) m_connection->Call("Network.enable", Json::object(), m_session, wait);
        if (domains == Domains::kPageNetworkFetch) {
            m_connection->Call("Fetch.enable",
                               {{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}})}},
                               m_session, wait);
        }
        m_connection->Call("Emulation.setDeviceMetricsOverride",
                           {{"width", 800}, {"height", 536}, {"deviceScaleFactor", 1}, {"mobile", false}}, m_session,
                           wait);
        // An attach that gave no id leaves the session empty, which marks failure here; the
        // results of the enabling calls are not looked at.
        m_ready = !m_session.empty();
    }
    // The connection stays up at first because it carries the close command. The launcher then
    // gets up to five seconds to finish, and Stop comes before the members the handler uses are
    // destroyed.
    ~BarePipe() {
        if (!m_connection) return;
        m_connection->Send("Browser.close", nlohmann::json::object(), {});
        m_launcher->Finish(5000ms);
        m_connection->Stop();
    }
    bool Ready() const { return m_ready; }
    void Screencast() {
        m_connection->Call("Page.startScreencast", {{"format", "png"}, {"everyNthFrame", 1}}, m_session, 15000ms);
    }
    // Send does not wait for the answer, so a caller reads `stops` first, then navigates and
    // watches the counter change.
    void Navigate(const std::string& url) { m_connection->Send("Page.navigate", {{"url", url}}, m_session); }

    std::atomic<int> frames{0};
    std::atomic<int> stops{0};

private:
    // Declared before the launcher and the connection, so the profile folder is removed only after
    // both are destroyed.
    qvtest::TempDir m_profile;
    std::unique_ptr<qvbrowser::ChromiumLauncher> m_launcher = qvbrowser::MakeChromiumProcessLauncher();
    std::unique_ptr<qvbrowser::DevToolsConnection> m_connection;
    std::string m_target;
    std::string m_session;
    bool m_ready = false;
};

// The anchor: the same page to a client of the pipe alone that acknowledges
// every frame on arrival.
void BM_BarePipeFramesPerSecond(benchmark::State& state) {
    PageServer pages;
    BarePipe bare;
    if (!bare.Ready()) {
        state.SkipWithError("Chromium did not start");
        return;
    }
    bare.Screencast();
    bare.Navigate(pages.server.Url("/animated.html"));
    double rate = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(kWarmUp);
        const int before = bare.frames.load();
        const auto start = Clock::now();
        std::this_thread::sleep_for(kMeasure);
        rate = (bare.frames.load() - before) / std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["frames_per_s"] = rate;
}

// Adds the launcher's header to every request, on the IO thread.
class HeaderClient : public qvtest::RecordingClient, public CefRequestHandler {
public:
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
    bool OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request) override {
        CefRequest::HeaderMap headers;
        request->GetHeaderMap(headers);
        headers.emplace("qvebv", "1.0");
        request->SetHeaderMap(headers);
        ++requests;
        return false;
    }
    std::atomic<int> requests{0};
};

// Sorts its own copy and takes the middle: of 15 values the eighth, of an even count the upper of
// the two middle ones (index 2 of 4). No values give 0.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// A page of 200 images from nginx, loaded in turns through the engine with
// the request hook, by bare pipe clients with the network's events and
// without the Fetch domain, and by one whose paused requests go on at once
// (Chromium's own cost of pausing); each load has addresses of its own, so
// nothing comes from a cache.
void BM_PageOf200Images(benchmark::State& state) {
    qvtest::TempDir root;
    qvtest::TempDir work;
    // Filler of 2048 bytes whose pattern repeats after 256, with no PNG signature: the loads
    // measure requests, not picture decoding.
    std::string picture(2048, '\0');
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7);
    for (int i = 0; i < 200; ++i) root.Write("img" + std::to_string(i) + ".png", picture);
    // The script passes the page's own query on to each image, so ?r=7 gives all 200 images
    // addresses that no other load uses.
    root.Write("page.html",
               "<!doctype html><body><script>for (let i = 0; i < 200; i++) {"
               " const img = document.createElement('img'); img.src = 'img' + i + '.png' + location.search;"
               " document.body.appendChild(img); }</script></body>");
    qvtest::NginxServer nginx(root.Path(), work.Path());
    if (!nginx.Start()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    CefRefPtr<qvtest::TestApp> app = new qvtest::TestApp({"disable-gpu"});
    CefRefPtr<HeaderClient> client = new HeaderClient;
    CefSettings settings;
    settings.no_sandbox = true;
    settings.log_severity = LOGSEVERITY_DISABLE;
    if (!cef_initialize(CefMainArgs(), settings, app, nullptr)) {
        state.SkipWithError("Chromium did not start");
        return;
    }
    CefWindowInfo window;
    window.SetAsWindowless(nullptr, false);
    CefRefPtr<CefBrowser> browser = CefBrowserHost::CreateBrowserSync(window, client, "about:blank", {}, nullptr);
    BarePipe bare(BarePipe::Domains::kPageNetwork);
    BarePipe fetching(BarePipe::Domains::kPageNetworkFetch);
    bare.Screencast();  // all of them paint what they load
    fetching.Screencast();
    int run = 0;
    // The number of "loaded" records is taken before LoadURL, and the message loop is worked until
    // it changes. A load that does not end within 60 s is counted as about 60000 ms rather than
    // dropped.
    auto engineLoad = [&] {
        const size_t before = client->Starting("loaded").size();
        const auto start = Clock::now();
        browser->GetMainFrame()->LoadURL(nginx.Url("/page.html?r=" + std::to_string(++run)));
        while (client->Starting("loaded").size() == before && Clock::now() - start < 60s) {
            cef_do_message_loop_work();
            std::this_thread::yield();
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    // The counter is read before navigating, so that a stop arriving at once is still seen as a
    // change. No message loop is worked here, since the connection's handler counts the stops by
    // itself.
    auto bareLoad = [&](BarePipe& client) {
        const int before = client.stops.load();
        const auto start = Clock::now();
        client.Navigate(nginx.Url("/page.html?r=" + std::to_string(++run)));
        while (client.stops.load() == before && Clock::now() - start < 60s) std::this_thread::yield();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::vector<double> withHook;
    std::vector<double> withoutFetch;
    std::vector<double> bareFetch;
    for (auto _ : state) {
        if (!browser || !bare.Ready() || !fetching.Ready()) {
            state.SkipWithError("no browser");
            break;
        }
        engineLoad();
        bareLoad(bare);
        bareLoad(fetching);
        for (int i = 0; i < 15; ++i) {
            // The three take turns, so that a slow spell of the machine falls on all of them and
            // not on one.
            withHook.push_back(engineLoad());
            withoutFetch.push_back(bareLoad(bare));
            bareFetch.push_back(bareLoad(fetching));
        }
    }
    state.counters["hook_ms"] = Median(withHook);
    state.counters["no_fetch_ms"] = Median(withoutFetch);
    state.counters["bare_fetch_ms"] = Median(bareFetch);
    // The floor avoids a division by zero when nothing was measured: both medians are then 0 and
    // so is the ratio.
    state.counters["ratio"] = Median(withHook) / std::max(Median(withoutFetch), 0.001);
    // Includes the untimed load, so one iteration adds up the requests of 16 loads.
    state.counters["hooked_requests"] = client->requests.load();
    if (browser) browser->GetHost()->CloseBrowser(true);
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end && client->Starting("closed").empty()) cef_do_message_loop_work();
    cef_shutdown();
}

std::vector<uint8_t> TypicalFrame() {
    // A page-like picture: flat areas, a gradient band and some noise.
    std::vector<uint8_t> rgba(800 * 536 * 4);
    uint32_t noise = 1;
    for (int y = 0; y < 536; ++y) {
        for (int x = 0; x < 800; ++x) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * 800 + x) * 4];
            // The seed is fixed and the arithmetic wraps at 32 bits, so each run gets the same
            // picture.
            noise = noise * 1103515245 + 12345;
            const bool band = y > 200 && y < 300;
            const bool text = y > 400 && (noise >> 16) % 5 == 0;
            // Rows 201 to 299 are the band, where red is x cut to a byte and so starts again after
            // 256 pixels: x = 300 gives 44. Below row 400 about one pixel in five is dark.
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
        // Makes the compiler treat the copied bytes as read, so that it cannot drop the memcpy of
        // 800 * 536 * 4 = 1,715,200 bytes.
        benchmark::ClobberMemory();
    }
}

}  // namespace

// One iteration, because the body does its own timing, about 12 s in all; real time, because the
// processor time of this thread says little about a run that mainly waits.
BENCHMARK(BM_EngineFramesPerSecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BarePipeFramesPerSecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PageOf200Images)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DecodeFrame800x536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyFrame800x536)->Unit(benchmark::kMicrosecond);
