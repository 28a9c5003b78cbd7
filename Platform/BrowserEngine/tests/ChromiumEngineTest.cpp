// The engine over a scripted peer: what it sends Chromium, and what the
// client hears from what Chromium sends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/BrowserEngine/ChromiumEngine.h"
#include "Platform/BrowserEngine/ChromiumProfile.h"
#include "Platform/BrowserEngine/InputEvents.h"
#include "Platform/BrowserEngine/WaitEnd.h"
#include "Platform/BrowserEngine/tests/PngFixtures.h"
#include "Platform/BrowserEngine/tests/RecordingClient.h"
#include "Platform/BrowserEngine/tests/ScriptedPeer.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

namespace qvbrowser {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class ChromiumEngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        cef_shutdown();
        SetBrowserEngineFactory({});
    }

    bool Start(ChromiumEngine::Bounds bounds = {}, CefSettings settings = {}) {
        SetBrowserEngineFactory([this, bounds] { return std::make_unique<ChromiumEngine>(m_peer.Launcher(), bounds); });
        return cef_initialize(CefMainArgs(), settings, m_app, nullptr);
    }

    CefRefPtr<CefBrowser> Create(const std::string& url = "http://127.0.0.1:1/page.html") {
        CefWindowInfo window;
        window.SetAsWindowless(nullptr, true);
        return CefBrowserHost::CreateBrowserSync(window, m_client, url, CefBrowserSettings(), nullptr);
    }

    bool PumpUntil(const std::function<bool()>& condition) {
        return qvtest::PumpUntil([] { cef_do_message_loop_work(); }, condition);
    }

    std::vector<std::string> Methods() const {
        std::vector<std::string> methods;
        for (const qvtest::PeerCommand& command : m_peer.Commands()) methods.push_back(command.method);
        return methods;
    }

    // The page binding's random name, and the script that calls it.
    std::string Binding() const {
        auto added = m_peer.Commands("Runtime.addBinding");
        return added.empty() ? std::string() : added.back().params.value("name", "");
    }
    std::string TitleSource() const {
        auto added = m_peer.Commands("Page.addScriptToEvaluateOnNewDocument");
        return added.empty() ? std::string() : added.back().params.value("source", "");
    }
    void SendTitle(const std::string& title, const std::string& session = "S1") {
        m_peer.SendEvent("Runtime.bindingCalled",
                         {{"name", Binding()}, {"payload", "t" + title}, {"executionContextId", 1}}, session);
    }

    static std::string ProfileOf(const std::vector<std::string>& arguments) {
        for (const std::string& argument : arguments) {
            if (argument.rfind("--user-data-dir=", 0) == 0) return argument.substr(16);
        }
        return {};
    }

    qvtest::ScriptedPeer m_peer;
    CefRefPtr<qvtest::TestApp> m_app = new qvtest::TestApp({"disable-gpu", "disable-gpu-shader-disk-cache"});
    CefRefPtr<qvtest::RecordingClient> m_client = new qvtest::RecordingClient;
};

TEST_F(ChromiumEngineTest, StartsWithItsSwitchesAndRemovesItsProfile) {
    CefSettings settings;
    settings.no_sandbox = true;
    settings.user_agent = "Agent/1.0 (test)";
    settings.log_severity = LOGSEVERITY_DISABLE;
    ASSERT_TRUE(Start({}, settings));
    EXPECT_EQ(m_app->contextInitialized, 1);
    EXPECT_TRUE(cef_currently_on(TID_UI));
    const std::vector<std::string> arguments = m_peer.LaunchedArguments();
    // The sandbox runs wherever the system allows it, never as root.
    if (::geteuid() == 0) {
        EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--no-sandbox"), arguments.end());
    }
    for (const char* expected : {"--headless=new", "--remote-debugging-pipe",
                                 "--user-agent=Agent/1.0 (test)", "--disable-background-networking",
                                 "--disable-component-update", "--disable-sync", "--no-first-run",
                                 "--disable-breakpad", "--disable-auto-reload", "--disable-gpu", "--disable-gpu-shader-disk-cache"}) {
        EXPECT_NE(std::find(arguments.begin(), arguments.end(), expected), arguments.end()) << expected;
    }
    for (const std::string& argument : arguments) {
        EXPECT_EQ(argument.find("remote-debugging-port"), std::string::npos);
    }
    const std::string profile = ProfileOf(arguments);
    struct stat info {};
    ASSERT_EQ(::stat(profile.c_str(), &info), 0) << profile;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Chromium's home, configuration, cache and temporary folders are in
    // the profile, so whatever it writes goes with it.
    const std::vector<std::string> environment = m_peer.LaunchedEnvironment();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "TMPDIR"}) {
        const std::string prefix = std::string(name) + "=" + profile + "/";
        EXPECT_EQ(std::count_if(environment.begin(), environment.end(),
                                [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; }),
                  1)
            << name;
    }
    EXPECT_FALSE(cef_initialize(CefMainArgs(), CefSettings(), m_app, nullptr)) << "already running";

    cef_shutdown();
    EXPECT_FALSE(std::filesystem::exists(profile));
    ASSERT_TRUE(m_peer.WaitForCommand("Browser.close"));
    EXPECT_EQ(Methods(), (std::vector<std::string>{"Browser.getVersion", "Target.setDiscoverTargets",
                                                   "Target.setAutoAttach", "Browser.setDownloadBehavior",
                                                   "Browser.close"}));
    // Downloads are denied before any page exists.
    EXPECT_EQ(m_peer.Commands("Browser.setDownloadBehavior")[0].params, Json::parse(R"({"behavior":"deny"})"));
    EXPECT_EQ(m_peer.Commands("Target.setAutoAttach")[0].params,
              Json::parse(R"({"autoAttach":true,"filter":[{"exclude":false,"type":"page"}],"flatten":true,"waitForDebuggerOnStart":true})"));
    EXPECT_FALSE(cef_currently_on(TID_UI));
}

TEST_F(ChromiumEngineTest, RefusesSettingsItCannotHonour) {
    struct Case {
        const char* name;
        bool multiThreaded;
        bool singleProcess;
    };
    for (const Case& c : {Case{"multi-threaded loop", true, false}, Case{"single process", false, true}}) {
        SCOPED_TRACE(c.name);
        CefSettings settings;
        settings.multi_threaded_message_loop = c.multiThreaded;
        settings.single_process = c.singleProcess;
        EXPECT_FALSE(Start({}, settings));
        EXPECT_FALSE(m_peer.Launched());
        EXPECT_EQ(m_app->contextInitialized, 0);
        EXPECT_EQ(LastStartFailure(), "a single process or a loop of the engine's own was asked for");
    }
}

TEST_F(ChromiumEngineTest, APeerThatNeverAnswersFailsTheStart) {
    m_peer.Silence("Browser.getVersion");
    ChromiumEngine::Bounds bounds;
    bounds.start = 300ms;
    EXPECT_FALSE(Start(bounds));
    EXPECT_EQ(m_app->contextInitialized, 0);
    // The reason names the peer and how its answer failed.
    EXPECT_EQ(LastStartFailure().rfind("Chromium did not answer (", 0), 0u) << LastStartFailure();
    EXPECT_FALSE(cef_currently_on(TID_UI));
    EXPECT_FALSE(std::filesystem::exists(ProfileOf(m_peer.LaunchedArguments())));
    EXPECT_FALSE(Create()) << "no engine runs";
}

// The start's answers are waited for in steps of the start bound while
// Chromium's processes work (a loaded machine), up to the working bound in
// all; a Chromium that does no work in a step (stopped, stuck) is given up
// after that step.
TEST_F(ChromiumEngineTest, AWorkingPeerIsWaitedForPastTheStartBoundAndAnIdleOneIsNot) {
    ChromiumEngine::Bounds bounds;
    bounds.start = 100ms;
    bounds.startWorking = 60s;
    {
        SCOPED_TRACE("working, answering after three steps");
        long long ticks = 0;
        m_peer.SetWork([&ticks] { return ++ticks; });
        m_peer.Silence("Browser.getVersion");
        std::thread answer([&] {
            if (!m_peer.WaitForCommand("Browser.getVersion")) return;
            // The wait has passed the start bound three times over once the
            // engine asks for the work done a fourth time.
            if (!qvtest::WaitFor([&] { return m_peer.WorkAsked() >= 4; })) return;
            const int id = m_peer.Commands("Browser.getVersion").front().id;
            m_peer.SendRaw(Json{{"id", id}, {"result", {{"product", "Late/1.0"}}}}.dump() + std::string(1, '\0'));
        });
        logtest::LogCapture log;
        SetLogLevel(LL_All);
        const bool started = Start(bounds);
        answer.join();
        EXPECT_TRUE(started) << LastStartFailure();
        EXPECT_GE(m_peer.WorkAsked(), 4);
        const std::vector<std::string> texts = log.Texts();
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
            return text.rfind("Started Late/1.0, which answered after ", 0) == 0;
        })) << testing::PrintToString(texts);
        cef_shutdown();
    }
    {
        SCOPED_TRACE("idle");
        qvtest::ScriptedPeer idle;
        idle.SetWork([] { return 7LL; });
        idle.Silence("Browser.getVersion");
        SetBrowserEngineFactory([&] { return std::make_unique<ChromiumEngine>(idle.Launcher(), bounds); });
        EXPECT_FALSE(cef_initialize(CefMainArgs(), CefSettings(), m_app, nullptr));
        EXPECT_EQ(LastStartFailure().rfind("Chromium did not answer (no reply in time)", 0), 0u) << LastStartFailure();
        // Asked once before the wait and once after its first step.
        EXPECT_EQ(idle.WorkAsked(), 2);
    }
    {
        SCOPED_TRACE("working, never answering");
        bounds.startWorking = 500ms;
        qvtest::ScriptedPeer busy;
        long long ticks = 0;
        busy.SetWork([&ticks] { return ++ticks; });
        busy.Silence("Browser.getVersion");
        SetBrowserEngineFactory([&] { return std::make_unique<ChromiumEngine>(busy.Launcher(), bounds); });
        EXPECT_FALSE(cef_initialize(CefMainArgs(), CefSettings(), m_app, nullptr));
        EXPECT_EQ(LastStartFailure().rfind("Chromium did not answer (no reply in time)", 0), 0u) << LastStartFailure();
        // At most five steps of 100 ms fit in the working bound.
        EXPECT_GE(busy.WorkAsked(), 2);
        EXPECT_LE(busy.WorkAsked(), 6);
    }
}

std::atomic<bool> g_waitsEnd{false};

// The waits on Chromium (its first answer, a page's creation) end as soon as
// their owner asks, a quit request during the start, long before their
// bounds: the start fails and removes its profile.
TEST_F(ChromiumEngineTest, WaitsOnChromiumEndWhenTheirOwnerAsks) {
    ChromiumEngine::Bounds bounds;
    bounds.start = bounds.create = 3 * qvtest::kDefaultTimeout;
    g_waitsEnd = false;
    struct EndsWhenAsked {
        EndsWhenAsked() { SetWaitsEndWhen([] { return g_waitsEnd.load(); }); }
        ~EndsWhenAsked() { SetWaitsEndWhen(nullptr); }
    } endsWhenAsked;
    ASSERT_TRUE(Start(bounds));
    m_peer.Silence("Target.createTarget");
    g_waitsEnd = true;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Create()) << "a page was made without an answer";
    EXPECT_LT(std::chrono::steady_clock::now() - started, qvtest::kDefaultTimeout) << "the creation waited its bound";
    cef_shutdown();
    EXPECT_FALSE(std::filesystem::exists(ProfileOf(m_peer.LaunchedArguments())));

    qvtest::ScriptedPeer silent;
    silent.Silence("Browser.getVersion");
    SetBrowserEngineFactory([&] { return std::make_unique<ChromiumEngine>(silent.Launcher(), bounds); });
    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(cef_initialize(CefMainArgs(), CefSettings(), m_app, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - started, qvtest::kDefaultTimeout) << "the start waited its bound";
    EXPECT_FALSE(std::filesystem::exists(ProfileOf(silent.LaunchedArguments())));
}

// A Chromium program that is not there: the start fails at once, and its
// reason names the program and the system's error; a later start that works
// clears it.
TEST_F(ChromiumEngineTest, AMissingProgramFailsTheStartWithItsPathAndError) {
    qvtest::TempDir folder;
    const std::string missing = folder.Path() + "/no-chromium";
    ::setenv("QV_CHROMIUM", missing.c_str(), 1);
    SetBrowserEngineFactory({});
    CefSettings settings;
    settings.log_severity = LOGSEVERITY_DISABLE;
    const bool started = cef_initialize(CefMainArgs(), settings, m_app, nullptr);
    ::unsetenv("QV_CHROMIUM");
    EXPECT_FALSE(started);
    EXPECT_EQ(LastStartFailure(), "Chromium (" + missing + ") can't be run: No such file or directory");
    ASSERT_TRUE(Start());
    EXPECT_EQ(LastStartFailure(), "");
}

// Chromium's folders in the profile can't all be made (here a file holds
// the place of its home): the start fails with a log line before Chromium
// runs, as Chromium would otherwise write into the user's own home.
TEST_F(ChromiumEngineTest, AProfileWithoutChromiumsFoldersFailsTheStart) {
    logtest::LogCapture log;
    SetLogLevel(LL_All);
    std::string profile;
    ChromiumProfile::SetBeforeLockForTesting([&](const std::string& folder) {
        profile = folder;
        std::ofstream(folder + "/home") << "not a folder";
    });
    const bool started = Start();
    ChromiumProfile::SetBeforeLockForTesting({});
    EXPECT_FALSE(started);
    EXPECT_FALSE(m_peer.Launched());
    ASSERT_FALSE(profile.empty());
    const std::string why = "Chromium's folders could not be made in its profile " + profile;
    EXPECT_EQ(LastStartFailure(), why);
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return log.Has("Chromium's HOME can't be set: the folder " + profile + "/home is not a folder.") &&
               log.Has("The browser engine did not start: " + why + ".");
    })) << ::testing::PrintToString(log.Texts());
    EXPECT_FALSE(std::filesystem::exists(profile));
}

TEST_F(ChromiumEngineTest, CreatesWindowlessBrowsersInOneSequence) {
    ASSERT_TRUE(Start());
    CefRefPtr<CefBrowser> first = Create("http://127.0.0.1:1/first.html");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetIdentifier(), 1);
    EXPECT_EQ(m_client->Calls(), std::vector<std::string>{"created 1"}) << "before CreateBrowserSync returns";

    ASSERT_TRUE(m_peer.WaitForCommand("Page.navigate"));
    auto commands = m_peer.Commands();
    std::vector<std::string> sequence;
    for (const auto& command : commands) {
        if (command.method == "Browser.getVersion" || command.method == "Target.setDiscoverTargets" ||
            command.method == "Target.setAutoAttach" || command.method == "Browser.setDownloadBehavior") {
            continue;
        }
        sequence.push_back(command.method + " " + command.sessionId + " " + command.params.dump());
    }
    EXPECT_EQ(sequence, (std::vector<std::string>{
                            R"(Target.createTarget  {"url":"about:blank"})",
                            "Page.enable S1 {}",
                            "Network.enable S1 {}",
                            "Runtime.enable S1 {}",
                            "Page.getFrameTree S1 {}",
                            "Runtime.addBinding S1 {\"name\":\"" + Binding() + "\"}",
                            "Page.addScriptToEvaluateOnNewDocument S1 {\"source\":" + Json(TitleSource()).dump() + "}",
                            R"(Emulation.setDeviceMetricsOverride S1 {"deviceScaleFactor":1,"height":536,"mobile":false,"width":800})",
                            R"(Emulation.setFocusEmulationEnabled S1 {"enabled":true})",
                            R"(Emulation.setDefaultBackgroundColorOverride S1 {"color":{"a":0,"b":0,"g":0,"r":0}})",
                            R"(Page.startScreencast S1 {"everyNthFrame":1,"format":"png"})",
                            R"(Fetch.enable S1 {"patterns":[{"requestStage":"Request","urlPattern":"*"}]})",
                            "Runtime.runIfWaitingForDebugger S1 {}",
                            R"(Page.navigate S1 {"url":"http://127.0.0.1:1/first.html"})",
                        }));

    const std::string firstBinding = Binding();
    EXPECT_EQ(firstBinding.rfind("qvPage", 0), 0u);
    EXPECT_NE(TitleSource().find("delete window['" + firstBinding + "']"), std::string::npos);
    CefRefPtr<CefBrowser> second = Create();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->GetIdentifier(), 2);
    EXPECT_NE(Binding(), firstBinding) << "a page can't guess another browser's binding";
    CefWindowInfo windowed;  // only windowless browsers exist here
    EXPECT_FALSE(CefBrowserHost::CreateBrowserSync(windowed, m_client, "about:blank", {}, nullptr));
}

TEST_F(ChromiumEngineTest, APeerThatStopsAnsweringFailsTheCreationInItsBound) {
    ChromiumEngine::Bounds bounds;
    bounds.create = 300ms;
    ASSERT_TRUE(Start(bounds));
    m_peer.Silence("*");
    EXPECT_FALSE(Create());
    EXPECT_TRUE(m_client->Calls().empty());
}

TEST_F(ChromiumEngineTest, APeerThatExitsClosesEveryBrowser) {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Create());
    ASSERT_TRUE(Create());
    m_peer.Exit();
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("closed 1") && m_client->Has("closed 2"); }));
    EXPECT_FALSE(Create());
    EXPECT_EQ(m_client->Starting("closed").size(), 2u);
}

TEST_F(ChromiumEngineTest, PageEventsReachTheClientInOrder) {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Create());
    const std::string s = "S1";
    m_peer.SendEvent("Page.frameStartedLoading", {{"frameId", "F1"}}, s);
    m_peer.SendEvent("Page.frameStartedLoading", {{"frameId", "SUB"}}, s);
    m_peer.SendEvent("Network.requestWillBeSent",
                     {{"requestId", "R1"}, {"type", "Document"}, {"frameId", "F1"}, {"request", {{"url", "http://x/"}}}},
                     s);
    m_peer.SendEvent("Network.requestWillBeSent",
                     {{"requestId", "R2"}, {"type", "Image"}, {"frameId", "F1"}, {"request", {{"url", "http://x/i"}}}},
                     s);
    m_peer.SendEvent("Network.loadingFailed", {{"requestId", "R2"}, {"errorText", "net::ERR_FAILED"}}, s);
    m_peer.SendEvent("Network.loadingFailed", {{"requestId", "R1"}, {"errorText", "net::ERR_CONNECTION_REFUSED"}}, s);
    m_peer.SendEvent("Page.frameNavigated",
                     {{"frame", {{"id", "F1"}, {"url", "chrome-error://chromewebdata/"}, {"unreachableUrl", "http://x/"}}}},
                     s);
    m_peer.SendEvent("Page.frameNavigated", {{"frame", {{"id", "SUB"}, {"parentId", "F1"}, {"url", "http://sub/"}}}}, s);
    // Fields of the wrong type and events nobody handles change nothing.
    m_peer.SendEvent("Page.frameStoppedLoading", {{"frameId", 5}}, s);
    m_peer.SendEvent("Page.frameNavigated", {{"frame", "F1"}}, s);
    m_peer.SendEvent("Page.screencastFrame", {{"data", 12}, {"sessionId", "x"}}, s);
    m_peer.SendEvent("Some.unknownEvent", {{"a", 1}}, s);
    m_peer.SendEvent("Page.frameStoppedLoading", {{"frameId", "F1"}}, "S-unknown");
    m_peer.SendEvent("Page.frameStoppedLoading", {{"frameId", "F1"}}, s);
    m_peer.SendEvent("Page.navigatedWithinDocument", {{"frameId", "F1"}, {"url", "http://x/#top"}}, s);
    SendTitle("Hello");
    SendTitle("Hello");
    m_peer.SendEvent("Runtime.bindingCalled", {{"name", "someOtherBinding"}, {"payload", "Forged"}}, "S1");
    for (const char* cursor : {"cpointer", "cpointer", "ctext", "cauto", "cdefault", "cpointer", "x", ""}) {
        m_peer.SendEvent("Runtime.bindingCalled", {{"name", Binding()}, {"payload", cursor}}, s);
    }
    SendTitle("Bye");
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title Bye"); }));
    EXPECT_EQ(m_client->Calls(),
              (std::vector<std::string>{"created 1", "loading", "error -102 http://x/", "address http://x/", "loaded",
                                        "address http://x/#top", "title Hello", "cursor 1", "cursor 2", "cursor 0",
                                        "cursor 1", "title Bye"}));
}

TEST_F(ChromiumEngineTest, FramesArePaintedThenAcknowledged) {
    ASSERT_TRUE(Start());
    CefRefPtr<CefBrowser> browser = Create();
    ASSERT_TRUE(browser);
    std::vector<uint8_t> rgba(4 * 2 * 4, 0);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 200;  // red, opaque
        rgba[i + 3] = 255;
    }
    auto sendFrame = [&](int number, const std::vector<uint8_t>& pixels) {
        m_peer.SendEvent("Page.screencastFrame",
                         {{"data", qvtest::Base64(qvtest::RgbaPng(4, 2, pixels))}, {"sessionId", number},
                          {"metadata", {{"deviceWidth", 4}, {"deviceHeight", 2}}}},
                         "S1");
    };
    auto acks = [&] { return m_peer.Commands("Page.screencastFrameAck").size(); };

    sendFrame(1, rgba);
    EXPECT_EQ(acks(), 0u);
    ASSERT_TRUE(PumpUntil([&] { return m_client->PaintCount() == 1; }));
    EXPECT_EQ(m_client->Starting("paint"), std::vector<std::string>{"paint 4x2 0,0,4,2"});
    EXPECT_EQ(m_client->Pixel(3, 1), 0xFFC80000u);
    ASSERT_TRUE(m_peer.WaitForCommand("Page.screencastFrameAck", 1));
    EXPECT_EQ(m_peer.Commands("Page.screencastFrameAck")[0].params, Json({{"sessionId", 1}}));
    EXPECT_EQ(m_peer.Commands("Page.screencastFrameAck")[0].sessionId, "S1");

    rgba[(1 * 4 + 2) * 4 + 1] = 77;  // (2, 1) turns
    sendFrame(2, rgba);
    ASSERT_TRUE(PumpUntil([&] { return m_client->PaintCount() == 2; }));
    EXPECT_EQ(m_client->Starting("paint").back(), "paint 4x2 2,1,1,1");

    sendFrame(3, rgba);  // the same picture: acknowledged, nothing to paint
    m_peer.SendEvent("Page.screencastFrame", {{"data", "!!not base64!!"}, {"sessionId", 4}}, "S1");
    ASSERT_TRUE(PumpUntil([&] { return acks() == 4; }));
    EXPECT_EQ(m_client->PaintCount(), 2);

    m_client->SetView(640, 480);
    browser->GetHost()->WasResized();
    ASSERT_TRUE(m_peer.WaitForCommand("Emulation.setDeviceMetricsOverride", 2));
    EXPECT_EQ(m_peer.Commands("Emulation.setDeviceMetricsOverride")[1].params,
              Json({{"deviceScaleFactor", 1}, {"height", 480}, {"mobile", false}, {"width", 640}}));
    ASSERT_TRUE(m_peer.WaitForCommand("Page.startScreencast", 2));  // restarted for a frame at the new size
    EXPECT_EQ(m_peer.Commands("Page.stopScreencast").size(), 1u);
    browser->GetHost()->WasResized();  // the same size again changes nothing
    EXPECT_EQ(m_peer.Commands("Emulation.setDeviceMetricsOverride").size(), 2u);
    sendFrame(5, rgba);  // after a resize the whole view is new
    ASSERT_TRUE(PumpUntil([&] { return m_client->PaintCount() == 3; }));
    EXPECT_EQ(m_client->Starting("paint").back(), "paint 4x2 0,0,4,2");
}

TEST_F(ChromiumEngineTest, AViewFrameStaysUnchangedUntilTheNextPaintOrTheClose) {
    m_client->KeepViewFrames();
    ASSERT_TRUE(Start());
    CefRefPtr<CefBrowser> browser = Create();
    ASSERT_TRUE(browser);
    std::vector<uint8_t> rgba(4 * 2 * 4, 255);
    for (int number = 1; number <= 3; ++number) {
        rgba[static_cast<size_t>(number) * 4] = static_cast<uint8_t>(number);  // each frame changes a pixel
        m_peer.SendEvent("Page.screencastFrame",
                         {{"data", qvtest::Base64(qvtest::RgbaPng(4, 2, rgba))}, {"sessionId", number},
                          {"metadata", {{"deviceWidth", 4}, {"deviceHeight", 2}}}},
                         "S1");
        ASSERT_TRUE(PumpUntil([&] { return m_client->PaintCount() == number; }));
    }
    browser->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("closed 1"); }));
    EXPECT_EQ(m_client->KeptFramesChecked(), 3) << "at the second and third paint and at the close";
    EXPECT_EQ(m_client->KeptFramesChanged(), 0);
}

// A page that loaded while its screencast sent nothing gets the screencast
// started again, so its picture comes; a screencast that sent a frame is left
// alone, and so is a load that ends without a new document.
TEST_F(ChromiumEngineTest, ALoadedPageWhoseScreencastSentNothingStartsItAgain) {
    ASSERT_TRUE(Start());
    CefRefPtr<CefBrowser> browser = Create();
    ASSERT_TRUE(browser);
    const std::string s = "S1";
    auto starts = [&] { return m_peer.Commands("Page.startScreencast").size(); };
    // Every command the engine sent before this one has reached the peer
    // once the mouse move has.
    size_t moves = 0;
    auto sync = [&] {
        browser->GetHost()->SendMouseMoveEvent(CefMouseEvent{1, 1, 0}, false);
        return m_peer.WaitForCommand("Input.dispatchMouseEvent", ++moves);
    };
    auto load = [&](const std::string& title) {
        m_peer.SendEvent("Page.frameStartedLoading", {{"frameId", "F1"}}, s);
        m_peer.SendEvent("Page.frameNavigated", {{"frame", {{"id", "F1"}, {"url", "http://x/" + title}}}}, s);
        m_peer.SendEvent("Page.frameStoppedLoading", {{"frameId", "F1"}}, s);
        SendTitle(title);
        return PumpUntil([&] { return m_client->Has("title " + title); }) && sync();
    };
    ASSERT_EQ(starts(), 1u);

    // The first page's own stop, before anything committed: nothing to do.
    m_peer.SendEvent("Page.frameStoppedLoading", {{"frameId", "F1"}}, s);
    SendTitle("blank");
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title blank"); }) && sync());
    EXPECT_EQ(starts(), 1u);

    ASSERT_TRUE(load("one"));
    EXPECT_EQ(starts(), 2u);
    EXPECT_EQ(m_peer.Commands("Page.stopScreencast").size(), 1u);

    // A frame since that start: the next load keeps the screencast.
    m_peer.SendEvent("Page.screencastFrame",
                     {{"data", qvtest::Base64(qvtest::RgbaPng(1, 1, {1, 2, 3, 255}))}, {"sessionId", 1}}, s);
    ASSERT_TRUE(PumpUntil([&] { return m_client->PaintCount() == 1; }));
    ASSERT_TRUE(load("two"));
    EXPECT_EQ(starts(), 2u);

    // A start after a resize looks for its own frame.
    m_client->SetView(640, 480);
    browser->GetHost()->WasResized();
    ASSERT_TRUE(m_peer.WaitForCommand("Page.startScreencast", 3));
    ASSERT_TRUE(load("three"));
    EXPECT_EQ(starts(), 4u);
}

TEST_F(ChromiumEngineTest, InputGoesOutInOrderWithoutWaiting) {
    ASSERT_TRUE(Start());
    CefRefPtr<CefBrowser> browser = Create();
    ASSERT_TRUE(browser);
    m_peer.Silence("*");  // nothing is waited for
    CefRefPtr<CefBrowserHost> host = browser->GetHost();
    const CefMouseEvent at{10, 20, EVENTFLAG_SHIFT_DOWN};
    CefKeyEvent key;
    key.type = KEYEVENT_CHAR;
    key.windows_key_code = 'a';
    key.character = u'a';
    host->SendMouseMoveEvent(at, false);
    host->SendMouseClickEvent(at, MBT_LEFT, false, 1);
    host->SendMouseClickEvent(at, MBT_LEFT, true, 1);
    host->SendFocusEvent(false);  // a headless page always has the focus: nothing is sent
    host->SendMouseWheelEvent(at, 0, -120);
    host->SendKeyEvent(key);
    host->SendMouseMoveEvent(at, true);
    ASSERT_TRUE(qvtest::WaitFor([&] {
        return m_peer.Commands("Input.dispatchMouseEvent").size() + m_peer.Commands("Input.dispatchKeyEvent").size() ==
               6;
    }));
    std::vector<Json> sent;
    for (const auto& command : m_peer.Commands()) {
        if (command.method.rfind("Input.", 0) == 0) sent.push_back(command.params);
    }
    EXPECT_EQ(sent, (std::vector<Json>{MouseMoveParams(at, false), MouseClickParams(at, MBT_LEFT, false, 1),
                                       MouseClickParams(at, MBT_LEFT, true, 1), MouseWheelParams(at, 0, -120),
                                       *KeyParams(key), MouseMoveParams(at, true)}));
}

TEST_F(ChromiumEngineTest, CloseEndsWithOnBeforeClose) {
    ASSERT_TRUE(Start());
    CefRefPtr<CefBrowser> browser = Create();
    ASSERT_TRUE(browser);
    browser->GetHost()->CloseBrowser(true);
    browser->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("closed 1"); }));
    ASSERT_EQ(m_peer.Commands("Target.closeTarget").size(), 1u);
    EXPECT_EQ(m_peer.Commands("Target.closeTarget")[0].params, Json({{"targetId", "T1"}}));
    // A closed browser sends nothing and hears nothing more.
    browser->GetHost()->SendMouseMoveEvent({1, 1, 0}, false);
    m_peer.SendEvent("Target.targetDestroyed", {{"targetId", "T1"}});
    m_peer.SendEvent("Page.frameStartedLoading", {{"frameId", "F1"}}, "S1");
    CefRefPtr<CefBrowser> other = Create();
    ASSERT_TRUE(other);
    // Events arrive in order: once the new browser's title is in, the
    // closed one's events have been handled.
    SendTitle("Next", "S2");
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title Next"); }));
    EXPECT_EQ(m_client->Starting("closed").size(), 1u);
    EXPECT_TRUE(m_peer.Commands("Input.dispatchMouseEvent").empty());
    EXPECT_FALSE(m_client->Has("loading"));
}

TEST_F(ChromiumEngineTest, TasksRunOnTheirThreads) {
    ASSERT_TRUE(Start());
    std::vector<std::string> ran;
    struct Task : CefTask {
        std::function<void()> run;
        explicit Task(std::function<void()> f) : run(std::move(f)) {}
        void Execute() override { run(); }
    };
    ASSERT_TRUE(cef_post_task(TID_UI, new Task([&] { ran.push_back("a"); })));
    ASSERT_TRUE(cef_post_task(TID_UI, new Task([&] {
        ran.push_back(cef_currently_on(TID_UI) ? "b on UI" : "b elsewhere");
        cef_post_task(TID_UI, new Task([&] { ran.push_back("c"); }));
    })));
    EXPECT_TRUE(ran.empty());
    cef_do_message_loop_work();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b on UI"})) << "a task posted during a pass waits for the next";
    cef_do_message_loop_work();
    EXPECT_EQ(ran.back(), "c");

    std::atomic<int> io{0};
    ASSERT_TRUE(cef_post_task(TID_IO, new Task([&] {
        io = cef_currently_on(TID_IO) && !cef_currently_on(TID_UI) ? 1 : 2;
    })));
    ASSERT_TRUE(qvtest::WaitFor([&] { return io.load() != 0; }));
    EXPECT_EQ(io.load(), 1);
    EXPECT_FALSE(cef_currently_on(TID_IO));
}

// A stop while the pipe's reader thread is held in a callback (the exit of
// a program whose engine is busy) still ends within its bound: the thread
// is left behind, Chromium is ended and the profile removed.
TEST_F(ChromiumEngineTest, AStopWhileThePipesThreadIsHeldEndsInItsBoundAndRemovesTheProfile) {
    ASSERT_TRUE(Start());
    const std::string profile = ProfileOf(m_peer.LaunchedArguments());
    ASSERT_TRUE(std::filesystem::exists(profile));
    struct Hold {
        std::mutex lock;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    struct HoldingTask : CefTask {
        std::shared_ptr<Hold> hold;
        explicit HoldingTask(std::shared_ptr<Hold> h) : hold(std::move(h)) {}
        void Execute() override {
            std::unique_lock<std::mutex> lock(hold->lock);
            hold->held = true;
            hold->changed.notify_all();
            // Released by the test; the bound only keeps a failing run from hanging.
            hold->changed.wait_for(lock, 3 * qvtest::kDefaultTimeout, [&] { return hold->released; });
        }
    };
    auto hold = std::make_shared<Hold>();
    ASSERT_TRUE(cef_post_task(TID_IO, new HoldingTask(hold)));
    {
        std::unique_lock<std::mutex> lock(hold->lock);
        ASSERT_TRUE(hold->changed.wait_for(lock, qvtest::kDefaultTimeout, [&] { return hold->held; }));
    }
    const auto started = std::chrono::steady_clock::now();
    cef_shutdown();
    const auto took = std::chrono::steady_clock::now() - started;
    {
        std::lock_guard<std::mutex> lock(hold->lock);
        hold->released = true;
        hold->changed.notify_all();
    }
    EXPECT_LT(took, qvtest::kDefaultTimeout) << "the stop waited for the held thread";
    EXPECT_FALSE(std::filesystem::exists(profile));
    EXPECT_FALSE(cef_currently_on(TID_UI));
}

// Where the reader thread is held: at the start of the engine's handling of
// the callback named, once; the test lets it go.
struct ReaderHold {
    std::mutex lock;
    std::condition_variable changed;
    std::string at;
    bool held = false;
    bool released = false;
};
ReaderHold g_readerHold;

void HoldTheReader(const char* callback) {
    std::unique_lock<std::mutex> lock(g_readerHold.lock);
    if (g_readerHold.at != callback || g_readerHold.held) return;
    g_readerHold.held = true;
    g_readerHold.changed.notify_all();
    // Released by the test; the bound only keeps a failing run from hanging.
    g_readerHold.changed.wait_for(lock, 3 * qvtest::kDefaultTimeout, [] { return g_readerHold.released; });
}

struct HeldCallback {
    const char* name;
    const char* seam;  // the engine's callback the reader is held in
    bool withBrowser;  // a browser is made first (session "S1")
    const char* method;
    const char* params;
    const char* session;
};

class ChromiumEngineReaderTest : public ChromiumEngineTest, public ::testing::WithParamInterface<HeldCallback> {
protected:
    void TearDown() override {
        ChromiumEngine::SetReaderSeam(nullptr);
        ChromiumEngineTest::TearDown();
    }
};

// A reader thread held inside one of the engine's own callbacks past the
// stop's bound: the stop ends within its bound and leaves the thread behind;
// once let go, the thread finishes the callback and ends without touching
// the engine, which is gone by then, or anything else freed (the sanitizers
// see to that).
TEST_P(ChromiumEngineReaderTest, AReaderHeldInACallbackPastTheStopTouchesNothingOfTheEngineAfterIt) {
    const HeldCallback& c = GetParam();
    ASSERT_TRUE(Start());
    if (c.withBrowser) {
        ASSERT_TRUE(Create());
    }
    auto* engine = dynamic_cast<ChromiumEngine*>(CurrentEngine());
    ASSERT_NE(engine, nullptr);
    // Kept for the rest of the process once the stop leaves its thread.
    DevToolsConnection* connection = engine->Connection();
    const std::string profile = engine->ProfileFolder();
    {
        std::lock_guard<std::mutex> lock(g_readerHold.lock);
        g_readerHold.at = c.seam;
        g_readerHold.held = false;
        g_readerHold.released = false;
    }
    ChromiumEngine::SetReaderSeam(&HoldTheReader);
    m_peer.SendEvent(c.method, Json::parse(c.params), c.session);
    {
        std::unique_lock<std::mutex> lock(g_readerHold.lock);
        ASSERT_TRUE(g_readerHold.changed.wait_for(lock, qvtest::kDefaultTimeout, [] { return g_readerHold.held; }));
    }

    const auto started = std::chrono::steady_clock::now();
    cef_shutdown();  // stops the engine and destroys it
    const auto took = std::chrono::steady_clock::now() - started;
    const bool leftBehind = connection->IoRunning();
    {
        std::lock_guard<std::mutex> lock(g_readerHold.lock);
        g_readerHold.released = true;
        g_readerHold.changed.notify_all();
    }
    ASSERT_TRUE(leftBehind) << "the stop waited for the held reader";
    EXPECT_LT(took, qvtest::kDefaultTimeout);
    EXPECT_FALSE(std::filesystem::exists(profile));
    // The rest of the callback runs now, against an engine that is gone.
    EXPECT_TRUE(qvtest::WaitFor([&] { return !connection->IoRunning(); })) << "the reader did not end";
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, ChromiumEngineReaderTest,
    ::testing::Values(
        HeldCallback{"APopUpsAttachment", "attached", false, "Target.attachedToTarget",
                     R"({"sessionId":"P1","targetInfo":{"targetId":"P","type":"page","openerId":"T9"}})", ""},
        HeldCallback{"APageAttachment", "attached", false, "Target.attachedToTarget",
                     R"({"sessionId":"S7","targetInfo":{"targetId":"T7","type":"page"}})", ""},
        HeldCallback{"ARequestOfAPageBeingMade", "paused", false, "Fetch.requestPaused",
                     R"({"requestId":"R1","frameId":"F9","resourceType":"Image","request":{"url":"http://127.0.0.1:1/a.png"}})",
                     "S9"},
        HeldCallback{"ADocumentRequestOfABrowser", "paused", true, "Fetch.requestPaused",
                     R"({"requestId":"R2","frameId":"F1","resourceType":"Document","request":{"url":"http://127.0.0.1:1/b.html"}})",
                     "S1"}),
    [](const ::testing::TestParamInfo<HeldCallback>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvbrowser

namespace qvbrowser {
namespace {

class PopupClient final : public qvtest::RecordingClient {
public:
    bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& url, const CefString&) override {
        Record("popup " + url.ToString());
        return true;
    }
};

// A page's window-open reports: only one that comes from a user gesture
// goes on, at most one a second; the others are counted in one log line
// once they have stopped.
TEST_F(ChromiumEngineTest, PopUpsGoOnOnlyWithAGestureAndAtMostOneASecond) {
    CountedRef<logtest::RecordingSink> log(new logtest::RecordingSink());
    AddLogSink(log.Get());
    ASSERT_TRUE(Start());
    CefRefPtr<PopupClient> client = new PopupClient;
    CefWindowInfo window;
    window.SetAsWindowless(nullptr, true);
    ASSERT_TRUE(CefBrowserHost::CreateBrowserSync(window, client, "http://127.0.0.1:1/", CefBrowserSettings(), nullptr));
    for (int i = 0; i < 20; ++i) {
        m_peer.SendEvent("Page.windowOpen",
                         {{"url", "http://x/script" + std::to_string(i)}, {"windowName", ""}, {"userGesture", false}},
                         "S1");
    }
    m_peer.SendEvent("Page.windowOpen", {{"url", "http://x/no-field"}, {"windowName", ""}}, "S1");
    m_peer.SendEvent("Page.windowOpen", {{"url", "http://x/clicked"}, {"windowName", ""}, {"userGesture", true}}, "S1");
    m_peer.SendEvent("Page.windowOpen", {{"url", "http://x/again"}, {"windowName", ""}, {"userGesture", true}}, "S1");
    auto counted = [&] {
        for (const std::string& text : log->Texts()) {
            if (text.find("pop-up(s) dropped") != std::string::npos) return text;
        }
        return std::string();
    };
    ASSERT_TRUE(PumpUntil([&] { return !counted().empty(); }));
    EXPECT_EQ(client->Starting("popup "), std::vector<std::string>{"popup http://x/clicked"});
    EXPECT_EQ(counted().rfind("22 pop-up(s) dropped", 0), 0u) << counted();
    RemoveLogSink("RECORD");
}

// A client that keeps the browser of its first callback.
class KeepingClient : public qvtest::RecordingClient {
public:
    void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool loading, bool back, bool forward) override {
        if (!m_browser) m_browser = browser;
        RecordingClient::OnLoadingStateChange(browser, loading, back, forward);
    }
    CefRefPtr<CefBrowser> m_browser;
};

// Records the drop-down list's show, place and picture.
class ListClient final : public qvtest::RecordingClient {
public:
    void OnPopupShow(CefRefPtr<CefBrowser>, bool show) override { Record(show ? "list shown" : "list hidden"); }
    void OnPopupSize(CefRefPtr<CefBrowser>, const CefRect& r) override {
        Record("list at " + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
               std::to_string(r.height));
    }
};

// The page binding's calls, the drop-down list's reports among them, share
// the bounded queue of page messages: what does not fit is dropped and
// counted. A report whose place is larger than the view, or whose picture's
// header is not its place's size, never reaches the client.
TEST(ChromiumEngineInputTest, ListReportsShareThePageMessageBoundAndAreCheckedAsOutsideInput) {
    CountedRef<logtest::RecordingSink> log(new logtest::RecordingSink());
    AddLogSink(log.Get());
    std::deque<std::function<void()>> tasks;
    CefRefPtr<ListClient> client = new ListClient;
    client->SetView(320, 200);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    auto engine = ChromiumEngine::ForInput(devNull, client, [&](std::function<void()> task) {
        tasks.push_back(std::move(task));
    });
    const auto report = [&](const std::string& payload) {
        const std::string message = Json{{"method", "Runtime.bindingCalled"}, {"sessionId", "S"},
                                         {"params", {{"name", "qvPage0"}, {"payload", payload}}}}.dump();
        ASSERT_TRUE(engine->Connection()->Receive(message.c_str(), message.size() + 1));
    };
    const auto run = [&] {
        for (; !tasks.empty(); tasks.pop_front()) tasks.front()();
    };
    const auto picture = [](int width, int height) {
        return qvtest::Base64(qvtest::RgbaPng(width, height, std::vector<uint8_t>(size_t(width) * height * 4, 0xFF)));
    };
    // Ten reports while the window is busy: four fit.
    engine->SetPageMessageBounds(4, 1u << 20);
    for (int i = 0; i < 10; ++i) report("p1" + std::to_string(i) + ",20,3,2," + picture(3, 2));
    run();
    EXPECT_EQ(client->Starting("list at "),
              (std::vector<std::string>{"list at 0,20,3,2", "list at 1,20,3,2", "list at 2,20,3,2", "list at 3,20,3,2"}));
    EXPECT_EQ(client->Starting("paint 3x2 0,0,3,2").size(), 4u);

    engine->SetPageMessageBounds(1000, 16u << 20);
    client->Clear();
    const std::string forged[] = {
        "p110,20,8192,8192," + qvtest::Base64(qvtest::PngBomb(8192, 8192)),  // 101 bytes
        "p10,0,321,20," + picture(321, 20),                                  // wider than the view
        "p10,0,20,201," + picture(20, 201),                                  // taller than the view
        "p10,0,300,100," + qvtest::Base64(qvtest::PngBomb(8192, 8192)),      // a header of another size
        "p10,0,4,2," + picture(3, 2),                                        // a picture of another size
    };
    for (const std::string& text : forged) report(text);
    report("p110,20,320,200," + picture(320, 200));  // as large as the view
    report("p0");
    run();
    EXPECT_EQ(client->Calls(), (std::vector<std::string>{"list at 10,20,320,200", "paint 320x200 0,0,320,200",
                                                         "list hidden"}));
    // The drops are counted in one line.
    engine->Stop();
    const auto dropLines = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : log->Texts()) {
            if (line.find("page message(s) dropped") != std::string::npos) lines.push_back(line);
        }
        return lines;
    };
    ASSERT_TRUE(qvtest::WaitFor([&] { return !dropLines().empty(); }));
    EXPECT_EQ(dropLines(), std::vector<std::string>{"6 page message(s) dropped: the queue to the window was full."});
    RemoveLogSink("RECORD");
}

// The engine and its browsers are bound to the UI thread: in debug builds a
// call from another thread ends the process with the check's message.
TEST(ChromiumEngineThreadTest, CallsFromAnotherThreadFailTheUiThreadCheck) {
#ifdef NDEBUG
    GTEST_SKIP() << "the thread checks are in debug builds only";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::deque<std::function<void()>> tasks;
    CefRefPtr<KeepingClient> client = new KeepingClient;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    auto engine = ChromiumEngine::ForInput(devNull, client, [&](std::function<void()> task) {
        tasks.push_back(std::move(task));
    });
    const std::string started =
        Json{{"method", "Page.frameStartedLoading"}, {"sessionId", "S"}, {"params", {{"frameId", "T"}}}}.dump();
    ASSERT_TRUE(engine->Connection()->Receive(started.c_str(), started.size() + 1));
    for (; !tasks.empty(); tasks.pop_front()) tasks.front()();
    ASSERT_TRUE(client->m_browser);
    CefRefPtr<CefBrowserHost> host = client->m_browser->GetHost();

    const struct {
        const char* name;
        std::function<void()> call;
        const char* message;
    } kCases[] = {
        {"AfterPass", [&] { engine->AfterPass(); }, "the engine is called on the UI thread only"},
        {"WasResized", [&] { host->WasResized(); }, "host calls and events run on the UI thread"},
        {"SendMouseMoveEvent", [&] { host->SendMouseMoveEvent(CefMouseEvent{1, 2, 0}, false); },
         "host calls and events run on the UI thread"},
        {"CloseBrowser", [&] { host->CloseBrowser(true); }, "host calls and events run on the UI thread"},
    };
    for (const auto& entry : kCases) {
        EXPECT_DEATH(std::thread(entry.call).join(), entry.message) << entry.name;
    }
    // On its own thread the same calls pass the check.
    host->WasResized();
    engine->AfterPass();
    engine->Stop();
    host = nullptr;
    client->m_browser = nullptr;  // the browser holds its client: the cycle ends here
}

}  // namespace
}  // namespace qvbrowser
