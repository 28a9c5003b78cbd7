// The browser host and view with the real Chromium and PageHost: pages from
// a test server on 127.0.0.1 shown in a view of a headless window, input
// given as a person gives it, and each test's shutdown checked to leave no
// Chromium, no PageHost and no profile folder behind.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "Platform/BrowserEngine/tests/RealChromiumFixture.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Portico/BrowserHost.h"
#include "Portico/CEFBrowser.h"
#include "Portico/PatchClientUIRsrcApp.h"
#include "Portico/tests/ViewHostWindow.h"
#include "Testing/Support/WaitFor.h"

namespace {

using portico_test::DrainMessages;
using portico_test::PixelAt;
using portico_test::RecordingEvents;
using portico_test::ViewHostWindow;
using qvbrowser::kPageTimeout;


std::vector<std::string>& LogLines() {
    static std::vector<std::string> lines;
    return lines;
}

void CollectLog(const char* line) { LogLines().emplace_back(line); }

// Each running process: its id, its parent's and its command line. A
// process that ends while it is being read is skipped.
struct ProcessLine {
    pid_t pid;
    pid_t parent;
    std::string commandLine;
};

std::string ReadWhole(const std::filesystem::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

std::vector<ProcessLine> Processes() {
    std::vector<ProcessLine> found;
    // readdir, not std::filesystem: a process ending meanwhile must not throw.
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string folder = "/proc/" + name;
        // "pid (name) state parent ...": the name may hold anything, so the
        // fields are counted from its closing parenthesis.
        const std::string stat = ReadWhole(folder + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
        found.push_back({static_cast<pid_t>(std::stol(name)), parent, ReadWhole(folder + "/cmdline")});
    }
    ::closedir(proc);
    return found;
}

int ProcessesNaming(const std::string& text) {
    int count = 0;
    for (const ProcessLine& process : Processes()) count += process.commandLine.find(text) != std::string::npos;
    return count;
}

// This process's children naming `text` (tests of other programs may run
// their own PageHost meanwhile).
int ChildrenNaming(const std::string& text) {
    int count = 0;
    for (const ProcessLine& process : Processes()) {
        count += process.parent == ::getpid() && process.commandLine.find(text) != std::string::npos;
    }
    return count;
}

// The process group of the Chromium that uses `profile`.
pid_t ChromiumGroup(const std::string& profile) {
    for (const ProcessLine& process : Processes()) {
        if (process.commandLine.find(profile) == std::string::npos) continue;
        const pid_t group = ::getpgid(process.pid);
        if (group > 0 && group != ::getpgrp()) return group;
    }
    return 0;
}

constexpr int kViewWidth = 320;
constexpr int kViewHeight = 200;

class BrowserChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(qvbrowser::ChromiumProgram().c_str(), X_OK), 0)
            << "Chromium (" << qvbrowser::ChromiumProgram() << ") is missing: scripts/setup installs it";
        ASSERT_EQ(Casement::GetApp(), &theApp);  // the view's framework
        ASSERT_TRUE(m_server.Start());
        qvbrowser::SetBrowserEngineFactory([this] {
            auto engine = std::make_unique<qvbrowser::ChromiumEngine>(nullptr, qvbrowser::GenerousBounds());
            m_engine = engine.get();
            return engine;
        });
        ASSERT_TRUE(InitializeBrowserEngine(QV_PAGEHOST_PROGRAM));
        m_profile = m_engine->ProfileFolder();
        ASSERT_FALSE(m_profile.empty());
        ASSERT_TRUE(m_view->Attach(m_window.page));
        m_view->SetEvents(&m_events);
    }

    void TearDown() override {
        if (HasFailure()) {
            std::string calls;
            for (const std::string& call : m_events.calls) calls += "\n  " + call;
            ADD_FAILURE() << "The dialog heard:" << calls;
            if (CEFBrowser::BrowserHandler* instance = m_view ? m_view->Instance() : nullptr) {
                ADD_FAILURE() << "The page buffer is " << instance->PageBuffer().width << "x"
                              << instance->PageBuffer().height << ", the title '" << instance->Title()
                              << "', the address " << instance->Address() << std::hex << "; pixels (5,5) "
                              << ViewPixel(5, 5) << ", (20,115) " << ViewPixel(20, 115) << ", (60,40) "
                              << ViewPixel(60, 40);
            }
        }
        m_view.reset();
        ShutdownBrowserEngine();
        qvbrowser::SetBrowserEngineFactory({});
        EXPECT_FALSE(std::filesystem::exists(m_profile));
        EXPECT_EQ(ProcessesNaming(m_profile), 0);
        EXPECT_EQ(ChildrenNaming(QV_PAGEHOST_PROGRAM), 0);
    }

    void Page(const std::string& name, const std::string& text, const std::string& type = "text/html") {
        m_pages.Write(name, text);
        m_server.SetFault("/" + name, qvtest::HttpFault::ContentType(type));
    }
    void Pump() {
        cef_do_message_loop_work();
        DrainMessages();
    }
    bool PumpUntil(const std::function<bool()>& condition) {
        return qvtest::PumpUntil([this] { Pump(); }, condition, kPageTimeout);
    }
    std::string Title() const { return m_view->Instance() ? m_view->Instance()->Title() : std::string(); }
    uint32_t ViewPixel(int x, int y) const { return PixelAt(m_window.page, x, y); }
    void Click(UiButton button, int x, int y) {
        const POINT at = m_window.Screen(x, y);
        UiInjectMouseMove(at.x, at.y);
        UiInjectButton(button, true, at.x, at.y);
        UiInjectButton(button, false, at.x, at.y);
        Pump();
    }
    void Key(UINT key) {
        UiInjectKey(key, true);
        UiInjectKey(key, false);
        Pump();
    }

    qvtest::TempDir m_pages;
    qvtest::HttpFaultServer m_server{m_pages.Path()};
    qvbrowser::ChromiumEngine* m_engine = nullptr;
    std::string m_profile;
    ViewHostWindow m_window{RECT{10, 10, 10 + kViewWidth, 10 + kViewHeight}, kViewWidth + 20, kViewHeight + 40};
    std::unique_ptr<CEFBrowser> m_view = std::make_unique<CEFBrowser>();
    RecordingEvents m_events;
};

constexpr char kBoxesPage[] = R"(<!doctype html><html><head><style>
html, body { margin: 0; background: #ffffff; overflow: hidden; }
div { position: absolute; }
#r { left: 10px; top: 10px; width: 100px; height: 60px; background: #ff0000; }
#g { left: 130px; top: 40px; width: 80px; height: 120px; background: #00cc00; }
#b { left: 230px; top: 100px; width: 70px; height: 70px; background: #0000ff; }
</style></head><body><div id="r"></div><div id="g"></div><div id="b"></div>
<script>document.title = 'boxes';</script></body></html>)";

TEST_F(BrowserChromiumTest, APageOfBoxesShowsInTheView) {
    Page("boxes.html", kBoxesPage);
    const std::string url = m_server.Url("/boxes.html");
    NavigateBrowserView(*m_view, url);
    ASSERT_NE(m_view->Instance(), nullptr);
    // The wait ends on the picture the golden holds, not on its first
    // pixels: a frame may come before the page is drawn whole.
    constexpr uitest::Tolerance kBoxesTolerance{8, 0.002};
    EXPECT_TRUE(PumpUntil([&] {
        return m_events.Has("complete " + url) && Title() == "boxes" &&
               m_view->Instance()->PageBuffer().width == kViewWidth &&
               m_view->Instance()->PageBuffer().height == kViewHeight && ViewPixel(60, 40) == 0xFFFF0000u &&
               ViewPixel(170, 100) == 0xFF00CC00u && ViewPixel(265, 135) == 0xFF0000FFu &&
               ViewPixel(5, 5) == 0xFFFFFFFFu && ViewPixel(kViewWidth - 1, kViewHeight - 1) == 0xFFFFFFFFu &&
               uitest::LooksLikeGolden(m_window.top, QV_PORTICO_GOLDEN_DIR, "browser-view-boxes", kBoxesTolerance);
    }));
    EXPECT_EQ(Title(), "boxes");
    EXPECT_EQ(m_view->Instance()->PageBuffer().width, kViewWidth);
    EXPECT_EQ(m_view->Instance()->PageBuffer().height, kViewHeight);
    EXPECT_TRUE(uitest::MatchesGolden(m_window.top, QV_PORTICO_GOLDEN_DIR, "browser-view-boxes", kBoxesTolerance));
}

// A red page with a select of five options whose background is half
// transparent blue.
constexpr char kSelectPage[] = R"(<!doctype html><html><head><style>
html, body { margin: 0; background: #ff0000; overflow: hidden; font: 13px sans-serif; }
select { position: absolute; left: 20px; top: 20px; width: 150px; height: 22px;
         background: rgba(0, 0, 255, 0.5); color: #ffffff; }
</style></head><body>
<select id="pick"><option>one</option><option>two</option><option>three</option><option>four</option>
<option>five</option></select>
<script>
let changes = 0;
const pick = document.getElementById('pick');
pick.addEventListener('change', () => { ++changes; document.title = pick.value + ' ' + changes; });
document.title = 'ready';
</script></body></html>)";

TEST_F(BrowserChromiumTest, ASelectsListIsThePopUpBlendedOverThePage) {
    Page("select.html", kSelectPage);
    const std::string url = m_server.Url("/select.html");
    NavigateBrowserView(*m_view, url);
    ASSERT_NE(m_view->Instance(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return m_events.Has("complete " + url) && Title() == "ready" &&
                                       ViewPixel(5, 5) == 0xFFFF0000u; }));
    CEFBrowser::BrowserHandler& page = *m_view->Instance();
    const auto opened = [&] { return page.PopupShown() && page.PopupBuffer().data != nullptr; };

    // A click opens the list at the select's place, over the page.
    Click(UiButton::Left, 60, 30);
    ASSERT_TRUE(PumpUntil(opened));
    EXPECT_EQ(page.PopupX(), 20);
    EXPECT_EQ(page.PopupY(), 42);
    const PixelBuffer& list = page.PopupBuffer();
    ASSERT_GE(list.width, 150);
    ASSERT_GT(list.height, 5 * 16);
    // A row's empty right end: the half-transparent blue over nothing, as
    // the pop-up buffer holds it, drawn as it is over the red page.
    const int x = list.width - 4, y = list.height - 4;
    const uint8_t* pixel = list.data + (static_cast<size_t>(y) * list.width + x) * 4;
    EXPECT_EQ((std::vector<int>{pixel[0], pixel[1], pixel[2], pixel[3]}), (std::vector<int>{254, 0, 0, 128}));
    // The list is drawn at once; the select under it may change in a later
    // frame, so the wait ends on the whole picture the golden holds.
    constexpr uitest::Tolerance kOpenTolerance{24, 0.02};
    EXPECT_TRUE(PumpUntil([&] {
        return ViewPixel(20 + x, 42 + y) == 0xFF0000FEu &&
               uitest::LooksLikeGolden(m_window.top, QV_PORTICO_GOLDEN_DIR, "browser-view-select-open", kOpenTolerance);
    }));
    EXPECT_TRUE(uitest::MatchesGolden(m_window.top, QV_PORTICO_GOLDEN_DIR, "browser-view-select-open", kOpenTolerance));

    // Down, Down, Enter: the third option, one change; the page shows again.
    Key(VK_DOWN);
    Key(VK_DOWN);
    Key(VK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return Title() == "three 1" && !page.PopupShown(); }));
    ASSERT_TRUE(PumpUntil([&] { return ViewPixel(20 + x, 42 + y) == 0xFFFF0000u; }));

    // Escape closes an open list without a change. (Each press lands apart
    // from the one before, so that none makes a double click.)
    Click(UiButton::Left, 100, 34);
    ASSERT_TRUE(PumpUntil(opened));
    Key(VK_DOWN);
    Key(VK_ESCAPE);
    ASSERT_TRUE(PumpUntil([&] { return !page.PopupShown(); }));

    // A click outside closes it.
    Click(UiButton::Left, 140, 26);
    ASSERT_TRUE(PumpUntil(opened));
    Click(UiButton::Left, 300, 190);
    ASSERT_TRUE(PumpUntil([&] { return !page.PopupShown(); }));
    EXPECT_EQ(Title(), "three 1");
}

TEST_F(BrowserChromiumTest, AResizedViewShowsThePageAtItsNewSize) {
    Page("boxes.html", kBoxesPage);
    const std::string url = m_server.Url("/boxes.html");
    NavigateBrowserView(*m_view, url);
    ASSERT_TRUE(PumpUntil([&] { return m_events.Has("complete " + url) && ViewPixel(60, 40) == 0xFFFF0000u; }));
    // Narrower: the blue box is cut at the new right edge.
    MoveWindow(m_window.page, 10, 10, 250, 150, TRUE);
    ASSERT_TRUE(PumpUntil([&] {
        const PixelBuffer& page = m_view->Instance()->PageBuffer();
        return page.width == 250 && page.height == 150 && ViewPixel(60, 40) == 0xFFFF0000u &&
               ViewPixel(249, 120) == 0xFF0000FFu && ViewPixel(170, 100) == 0xFF00CC00u;
    }));
    EXPECT_EQ(m_view->BackBufferSize().cx, 250);
}

TEST_F(BrowserChromiumTest, EveryRequestOfAPageCarriesTheHeaderAndTheUserAgent) {
    Page("all.html", R"(<!doctype html><html><head><link rel="stylesheet" href="style.css">
<script src="code.js"></script></head><body><img src="picture.svg"><iframe src="frame.html"></iframe>
<script>fetch('data.txt').then(r => r.text()).then(t => { document.title = 'fetched ' + t; });</script>
</body></html>)");
    Page("style.css", "body { margin: 0; }", "text/css");
    Page("code.js", "window.loaded = 1;", "text/javascript");
    Page("picture.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)", "image/svg+xml");
    Page("frame.html", "<!doctype html><p>frame</p>");
    Page("data.txt", "ok", "text/plain");
    const char* const kPaths[] = {"/all.html", "/style.css", "/code.js", "/picture.svg", "/frame.html", "/data.txt"};
    NavigateBrowserView(*m_view, m_server.Url("/all.html"));
    // The page's requests go out in no fixed order: wait until each was made.
    PumpUntil([&] {
        return Title() == "fetched ok" &&
               std::all_of(std::begin(kPaths), std::end(kPaths), [&](const char* path) { return m_server.RequestCount(path) > 0; });
    });
    std::set<std::string> paths;
    for (const qvtest::HttpLoggedRequest& request : m_server.Requests()) {
        SCOPED_TRACE(request.requestLine);
        paths.insert(request.path);
        EXPECT_EQ(request.Header("qvebv"), "1.0");
        EXPECT_EQ(request.Header("User-Agent"), kBrowserUserAgent);
    }
    EXPECT_EQ(Title(), "fetched ok");
    for (const char* path : kPaths) {
        EXPECT_EQ(paths.count(path), 1u) << path;
    }
}

TEST_F(BrowserChromiumTest, AFailedLoadGivesNoDocumentCompleteTheNextGoodOneDoes) {
    Page("boxes.html", kBoxesPage);
    const std::string refused = "http://127.0.0.1:" + std::to_string(qvbrowser::RefusedPort()) + "/start.html";
    NavigateBrowserView(*m_view, refused);
    ASSERT_TRUE(PumpUntil([&] { return m_events.Has("failed " + refused + " net::ERR_CONNECTION_REFUSED"); }));
    // The good page after it completes; by then the failed load's own end
    // has long been reported, and it gave no completion.
    const std::string good = m_server.Url("/boxes.html");
    NavigateBrowserView(*m_view, good);
    ASSERT_TRUE(PumpUntil([&] { return m_events.Has("complete " + good); }));
    EXPECT_EQ(m_events.calls, (std::vector<std::string>{"failed " + refused + " net::ERR_CONNECTION_REFUSED",
                                                         "complete " + good}));
}

constexpr char kFieldPage[] = R"(<!doctype html><html><head><title>ready</title><style>
html, body { margin: 0; background: #ffffff; }
input { position: absolute; left: 20px; top: 100px; width: 200px; height: 30px; }
</style></head><body><input id="field">
<script>
const field = document.getElementById('field');
field.addEventListener('input', () => { document.title = 'value ' + field.value; });
// Two frames after the click, so what it drew has been painted by then.
document.addEventListener('contextmenu', () => requestAnimationFrame(() => requestAnimationFrame(() => {
  document.title = 'context menu asked';
})));
</script></body></html>)";

TEST_F(BrowserChromiumTest, BackspaceOutsideAFieldStaysOnThePageInsideOneDeletes) {
    Page("first.html", "<!doctype html><title>first</title>");
    Page("field.html", kFieldPage);
    const std::string first = m_server.Url("/first.html");
    const std::string second = m_server.Url("/field.html");
    NavigateBrowserView(*m_view, first);
    ASSERT_TRUE(PumpUntil([&] { return m_events.Has("complete " + first); }));
    NavigateBrowserView(*m_view, second);
    ASSERT_TRUE(PumpUntil([&] { return m_events.Has("complete " + second) && Title() == "ready"; }));

    // Outside the field: the view holds Backspace back, and the host keeps
    // one sent past the view from the page.
    Click(UiButton::Left, 300, 20);
    ASSERT_TRUE(m_view->HasFocus());
    Key(VK_BACK);
    GetBrowserClient()->ForwardKey(m_view->Instance()->BrowserId(), WM_KEYDOWN, VK_BACK, 0x000E0001);
    GetBrowserClient()->ForwardKey(m_view->Instance()->BrowserId(), WM_KEYUP, VK_BACK, 0xC00E0001);

    Click(UiButton::Left, 100, 115);
    ASSERT_TRUE(PumpUntil([&] { return m_view->EditableFocused(); }));
    UiInjectText(L"abc");
    ASSERT_TRUE(PumpUntil([&] { return Title() == "value abc"; }));
    Key(VK_BACK);
    ASSERT_TRUE(PumpUntil([&] { return Title() == "value ab"; }));
    // Input goes in order, so the page that took the letters is the page the
    // first Backspaces reached: nothing went back.
    EXPECT_EQ(m_view->Instance()->Address(), second);
    EXPECT_EQ(std::count(m_events.calls.begin(), m_events.calls.end(), "complete " + first), 1);
}

TEST_F(BrowserChromiumTest, ARightClickShowsNothing) {
    Page("field.html", kFieldPage);
    const std::string url = m_server.Url("/field.html");
    NavigateBrowserView(*m_view, url);
    // The picture every later one is compared with is the whole page: the
    // white and each of the field's four sides.
    ASSERT_TRUE(PumpUntil([&] {
        return m_events.Has("complete " + url) && ViewPixel(5, 5) == 0xFFFFFFFFu && ViewPixel(20, 115) != 0xFFFFFFFFu &&
               ViewPixel(227, 115) != 0xFFFFFFFFu && ViewPixel(120, 100) != 0xFFFFFFFFu &&
               ViewPixel(120, 135) != 0xFFFFFFFFu;
    }));
    std::vector<uint32_t> before;
    ASSERT_TRUE(UiReadPixels(m_window.page, RECT{0, 0, kViewWidth, kViewHeight}, &before));
    Click(UiButton::Right, 150, 60);
    SendMessageW(m_window.page, WM_KEYDOWN, 0x5D, 0x015D0001);  // the context-menu key: held back
    ASSERT_TRUE(PumpUntil([&] { return Title() == "context menu asked"; }));
    // The page heard the click; nothing was drawn over it.
    std::vector<uint32_t> after;
    ASSERT_TRUE(UiReadPixels(m_window.page, RECT{0, 0, kViewWidth, kViewHeight}, &after));
    EXPECT_EQ(before, after);
}

constexpr char kCookiePage[] = R"(<!doctype html><script>
if (location.search === '?set') document.cookie = 'kept=1; max-age=3600';
document.title = 'cookies [' + document.cookie + ']';
</script>)";

TEST_F(BrowserChromiumTest, NoCookieOutlivesTheLastBrowser) {
    Page("cookie.html", kCookiePage);
    NavigateBrowserView(*m_view, m_server.Url("/cookie.html?set"));
    ASSERT_TRUE(PumpUntil([&] { return Title() == "cookies [kept=1]"; }));
    // The same browser keeps it from page to page.
    NavigateBrowserView(*m_view, m_server.Url("/cookie.html?again"));
    ASSERT_TRUE(PumpUntil([&] {
        return m_view->Instance()->Address() == m_server.Url("/cookie.html?again") && Title() == "cookies [kept=1]";
    }));

    // The view goes, its browser closes, the cookies are cleared on the IO
    // thread; a task posted there after the close runs after the clearing.
    m_view.reset();
    CefRefPtr<QVCEFHandler> client = GetBrowserClient();
    ASSERT_TRUE(PumpUntil([&] { return client->BrowserCount() == 0; }));
    std::atomic<bool> drained{false};
    class Mark final : public CefTask {
    public:
        explicit Mark(std::atomic<bool>* done) : m_done(done) {}
        void Execute() override { *m_done = true; }

    private:
        std::atomic<bool>* m_done;
    };
    ASSERT_TRUE(cef_post_task(TID_IO, new Mark(&drained)));
    ASSERT_TRUE(PumpUntil([&] { return drained.load(); }));

    m_view = std::make_unique<CEFBrowser>();
    ASSERT_TRUE(m_view->Attach(m_window.page));
    NavigateBrowserView(*m_view, m_server.Url("/cookie.html"));
    ASSERT_TRUE(PumpUntil([&] { return Title().rfind("cookies [", 0) == 0; }));
    EXPECT_EQ(Title(), "cookies []");
    for (const qvtest::HttpLoggedRequest& request : m_server.Requests()) {
        if (request.path == "/cookie.html" && request.requestLine.find("?") == std::string::npos) {
            EXPECT_EQ(request.Header("Cookie"), "");
        }
    }
}

TEST_F(BrowserChromiumTest, AStoppedChromiumDoesNotHoldTheShutdownPastItsBound) {
    Page("boxes.html", kBoxesPage);
    const std::string url = m_server.Url("/boxes.html");
    NavigateBrowserView(*m_view, url);
    ASSERT_TRUE(PumpUntil([&] { return m_events.Has("complete " + url); }));
    const pid_t group = ChromiumGroup(m_profile);
    ASSERT_GT(group, 0);
    ASSERT_EQ(::kill(-group, SIGSTOP), 0);

    LogLines().clear();
    const BrowserHostLogFunction previous = SetBrowserHostLog(&CollectLog);
    const auto start = std::chrono::steady_clock::now();
    ShutdownBrowserEngine(2000);
    const auto took = std::chrono::steady_clock::now() - start;
    SetBrowserHostLog(previous);
    // The wait's bound, then the engine's own: up to 5 s for Chromium's end
    // before its group is killed. Generous beyond that: CI runs this loaded.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    ASSERT_EQ(LogLines().size(), 1u);
    EXPECT_EQ(LogLines()[0], "ShutdownBrowserEngine: 1 browser(s) still open after 2000 ms; stopping the engine");
    EXPECT_FALSE(GetBrowserApp());
    // TearDown checks that nothing is left.
}

// A process stopped with SIGSTOP for as long as the object lives, and let
// run again when it goes, whatever path the test takes (one that a kill
// has ended meanwhile is left alone): through a pidfd, so that no process
// that took its id since is signalled.
class StoppedProcess {
public:
    explicit StoppedProcess(pid_t pid)
        : m_pid(pid), m_process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
        m_stopped = m_process >= 0 && ::syscall(SYS_pidfd_send_signal, m_process, SIGSTOP, nullptr, 0) == 0;
    }
    ~StoppedProcess() {
        if (m_process < 0) return;
        ::syscall(SYS_pidfd_send_signal, m_process, SIGCONT, nullptr, 0);
        ::close(m_process);
    }
    StoppedProcess(const StoppedProcess&) = delete;
    StoppedProcess& operator=(const StoppedProcess&) = delete;

    // Whether the signal went and the kernel shows the process stopped.
    bool Stopped() const {
        if (!m_stopped) return false;
        const std::string stat = ReadWhole("/proc/" + std::to_string(m_pid) + "/stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    }

private:
    pid_t m_pid;
    int m_process;
    bool m_stopped = false;
};

// Chromium's browser process stopped with a page shown: its browsers do not
// close within the shutdown's bound, and then Chromium is not waited for a
// second time: its processes are killed at once, so the whole stop ends
// soon after the first bound, well before that bound and the engine's own
// wait for Chromium's end (5 s) together.
TEST_F(BrowserChromiumTest, AStoppedBrowserProcessIsKilledOnceTheBrowsersMissTheShutdownsBound) {
    Page("boxes.html", kBoxesPage);
    const std::string url = m_server.Url("/boxes.html");
    NavigateBrowserView(*m_view, url);
    ASSERT_TRUE(PumpUntil([&] { return m_events.Has("complete " + url); }));
    // The group's leader is Chromium's browser process.
    const pid_t browser = ChromiumGroup(m_profile);
    ASSERT_GT(browser, 0);
    const StoppedProcess stopped(browser);
    ASSERT_TRUE(qvtest::WaitFor([&] { return stopped.Stopped(); }, kPageTimeout));

    LogLines().clear();
    const BrowserHostLogFunction previous = SetBrowserHostLog(&CollectLog);
    const auto start = std::chrono::steady_clock::now();
    ShutdownBrowserEngine();
    const auto took = std::chrono::steady_clock::now() - start;
    SetBrowserHostLog(previous);
    std::printf("The stop with Chromium's browser process stopped took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ASSERT_EQ(LogLines().size(), 1u);
    EXPECT_EQ(LogLines()[0], "ShutdownBrowserEngine: 1 browser(s) still open after " +
                                 std::to_string(kBrowserShutdownWaitMs) + " ms; stopping the engine");
    EXPECT_GE(took, std::chrono::milliseconds(kBrowserShutdownWaitMs));
    // The kill and the removal of the profile within 3 s of the bound, on a
    // loaded machine too; a second wait for Chromium's end would add 5 s.
    EXPECT_LT(took, std::chrono::milliseconds(kBrowserShutdownWaitMs) + std::chrono::seconds(3));
    EXPECT_FALSE(GetBrowserApp());
    EXPECT_FALSE(std::filesystem::exists(m_profile));
    EXPECT_EQ(ProcessesNaming(m_profile), 0);
    // TearDown checks again that nothing is left.
}

// Counts the flood's commands as the dialog would handle them, keeping none
// (a record of each would weigh more than the queue); hands on the rest.
class FloodCounter final : public RecordingEvents {
public:
    void OnPageCommand(const std::wstring& text) override {
        if (text.rfind(L"Flood,", 0) == 0) {
            ++flood;
        } else {
            RecordingEvents::OnPageCommand(text);
        }
    }
    size_t flood = 0;
};

// Pages that try to reach the player's disk, processes or memory. The
// process gets a home and a temporary folder of its own, which must be as
// empty after the engine has stopped as before it started: everything
// Chromium writes stays in its profile, which goes at shutdown.
class HostilePageTest : public BrowserChromiumTest {
protected:
    void SetUp() override {
        for (const char* name : {"HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("HOME", m_home.Path().c_str(), 1);
        ::setenv("TMPDIR", m_temporary.Path().c_str(), 1);
        m_log.Assign(new logtest::RecordingSink("HOSTILE"));
        AddLogSink(m_log.Get());
        BrowserChromiumTest::SetUp();
    }
    void TearDown() override {
        if (m_view) m_view->SetEvents(&m_events);
        // The flood's commands are long: a failure report names each once.
        for (std::string& call : m_events.calls) {
            if (call.size() > 80) call = call.substr(0, 60) + "... (" + std::to_string(call.size()) + " bytes)";
        }
        BrowserChromiumTest::TearDown();
        RemoveLogSink("HOSTILE");
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        EXPECT_EQ(Listing(m_home.Path()), std::vector<std::string>{}) << "written into the home folder";
        EXPECT_EQ(Listing(m_temporary.Path()), std::vector<std::string>{}) << "left in the temporary folder";
    }

    // Every path below `folder`, relative to it.
    static std::vector<std::string> Listing(const std::string& folder) {
        std::vector<std::string> found;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            found.push_back(std::filesystem::relative(it->path(), folder).string());
        }
        return found;
    }
    // The log lines whose text holds `text`.
    std::vector<std::string> Logged(const std::string& text) {
        std::vector<std::string> lines;
        for (const std::string& line : m_log->Texts()) {
            if (line.find(text) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }
    // The sum of the counts that open the log lines holding `text`.
    size_t CountedIn(const std::string& text) {
        size_t sum = 0;
        for (const std::string& line : Logged(text)) sum += std::stoul(line);
        return sum;
    }

    qvtest::TempDir m_home;
    qvtest::TempDir m_temporary;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
    CountedRef<logtest::RecordingSink> m_log;
    FloodCounter m_flood;
};

constexpr char kDownloadPage[] = R"(<!doctype html><html><head><title>ready</title><style>
html, body { margin: 0; background: #0000ff; }
</style></head><body><script>
window.addEventListener('hashchange', () => {
  const step = location.hash.substring(1);
  if (step === 'blob') {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['saved by a page'], {type: 'application/octet-stream'}));
    a.download = 'saved.bin';
    document.body.appendChild(a);
    a.click();
    document.title = 'blob clicked';
  } else if (step === 'endless') {
    location.href = '/endless.bin';
  } else {
    document.title = step;
  }
});
</script></body></html>)";

TEST_F(HostilePageTest, APageSavesNothingAndStaysUsable) {
    Page("hostile.html", kDownloadPage);
    m_pages.Write("endless.bin", std::string(64 * 1024, 'x'));
    m_server.SetFault("/endless.bin", qvtest::HttpFault::NoLength(0));  // an attachment without end
    const std::string url = m_server.Url("/hostile.html");
    NavigateBrowserView(*m_view, url);
    ASSERT_TRUE(PumpUntil([&] { return m_events.Has("complete " + url) && ViewPixel(5, 5) == 0xFF0000FFu; }));

    NavigateBrowserView(*m_view, url + "#blob");
    ASSERT_TRUE(PumpUntil([&] { return Title() == "blob clicked"; }));
    NavigateBrowserView(*m_view, url + "#endless");
    ASSERT_TRUE(PumpUntil([&] { return m_server.RequestCount("/endless.bin") > 0; }));
    // The page is still there and answers: the navigation that turned into
    // a download ended without leaving it.
    NavigateBrowserView(*m_view, url + "#alive");
    ASSERT_TRUE(PumpUntil([&] { return Title() == "alive"; }));
    EXPECT_EQ(m_view->Instance()->Address(), url + "#alive");
    EXPECT_EQ(ViewPixel(5, 5), 0xFF0000FFu);
    // Nothing was saved, not even inside the profile.
    uintmax_t bytes = 0;
    for (const std::string& path : Listing(m_profile)) {
        EXPECT_EQ(path.find("saved.bin"), std::string::npos) << path;
        EXPECT_EQ(path.find(".crdownload"), std::string::npos) << path;
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(m_profile + "/" + path, error);
        if (!error) bytes += size;
    }
    EXPECT_LT(bytes, uintmax_t{64} << 20) << "the profile grew by what a page sent";
    for (const auto& call : m_events.calls) EXPECT_EQ(call.rfind("failed ", 0), std::string::npos) << call;
}

constexpr char kPopupFloodPage[] = R"(<!doctype html><html><head><style>
html, body { margin: 0; background: #ffffff; }
#real { position: absolute; left: 20px; top: 20px; width: 120px; height: 60px; display: block; background: #0000ff; }
</style></head><body><a id="real" href="/target.html?real" target="_blank"></a><script>
for (let i = 0; i < 300; i++) window.open('/target.html?open' + i);
for (let i = 0; i < 100; i++) {
  const a = document.createElement('a');
  a.href = '/target.html?click' + i;
  a.target = '_blank';
  document.body.appendChild(a);
  a.click();
  a.remove();
}
document.title = 'flooded';
</script></body></html>)";

TEST_F(HostilePageTest, PopUpsWithoutAGestureAreDroppedAndCountedARealClickOpensOne) {
    Page("target.html", "<!doctype html><title>target</title>");
    Page("popups.html", kPopupFloodPage);
    const std::string url = m_server.Url("/popups.html");
    NavigateBrowserView(*m_view, url);
    ASSERT_TRUE(PumpUntil([&] { return Title() == "flooded" && ViewPixel(80, 50) == 0xFF0000FFu; }));
    ASSERT_TRUE(PumpUntil([&] { return !Logged("pop-up(s) dropped").empty(); }));
    const std::vector<std::string> lines = Logged("pop-up(s) dropped");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("400 pop-up(s) dropped", 0), 0u) << lines[0];
    for (const auto& call : m_events.calls) EXPECT_EQ(call.rfind("new-window", 0), std::string::npos) << call;

    // A person's click, through the window.
    Click(UiButton::Left, 80, 50);
    ASSERT_TRUE(PumpUntil([&] { return m_events.Has("new-window " + m_server.Url("/target.html?real")); }));
    EXPECT_EQ(std::count_if(m_events.calls.begin(), m_events.calls.end(),
                            [](const std::string& call) { return call.rfind("new-window", 0) == 0; }),
              1);
    EXPECT_EQ(m_server.RequestCount("/target.html"), 0u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed blocks in quarantine and shadow every byte: the
// process's resident memory says nothing about what the queue holds.
constexpr bool kResidentMemoryTellsWhatIsHeld = false;
#else
constexpr bool kResidentMemoryTellsWhatIsHeld = true;
#endif

// The resident set of this process, in bytes.
size_t ResidentBytes() {
    const std::string status = ReadWhole("/proc/self/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// 80 MB of commands, still five times the queue's byte bound: the checked
// copies of 200 MB outlast the page's time on a busy machine.
constexpr uint32_t kFloodCommands = 20000;
#else
constexpr uint32_t kFloodCommands = 50000;
#endif
const std::string kCommandFloodPage = R"(<!doctype html><html><head><style>
html, body { margin: 0; background: #ffffff; }
</style></head><body><script>
window.addEventListener('hashchange', () => qvapp.sendMessage('PatcherCommand', ['After ' + location.hash]));
const text = 'Flood,' + 'x'.repeat(4090);
for (let i = 0; i < )" + std::to_string(kFloodCommands) + R"(; i++) qvapp.sendMessage('PatcherCommand', [text]);
document.documentElement.style.background = '#00cc00';
document.title = 'flooded';
</script></body></html>)";

// On a starved machine (the thread sanitizer on two busy processors) the
// flood's page takes minutes to come through, so the test's waits go on
// while its commands keep arriving, handled or dropped, each pause bounded
// by kPageTimeout; the ceiling, well within the test's time-out, ends the
// waits on a page that never gets there.
constexpr std::chrono::minutes kFloodCeiling{8};

TEST_F(HostilePageTest, ACommandFloodIsBoundedTheWindowPaintsAndALaterCommandIsHandled) {
    Page("flood.html", kCommandFloodPage);
    const std::string url = m_server.Url("/flood.html");
    FloodCounter& counter = m_flood;
    m_view->SetEvents(&counter);
    size_t peak = ResidentBytes();
    auto handled = [&] { return counter.flood; };
    const auto ceiling = std::chrono::steady_clock::now() + kFloodCeiling;
    auto pump = [&](const std::function<bool()>& condition) {
        return qvtest::PumpWhileProgressing(
            [this] { Pump(); },
            [&] {
                peak = std::max(peak, ResidentBytes());
                return condition();
            },
            [&] { return handled() + CountedIn("page message(s) dropped") + counter.calls.size(); }, kPageTimeout,
            ceiling);
    };
    NavigateBrowserView(*m_view, url);
    // The window paints the page the flood came from.
    ASSERT_TRUE(pump([&] { return Title() == "flooded" && ViewPixel(5, 5) == 0xFF00CC00u; }));
    const std::string png = m_pages.File("flooded.png");
    EXPECT_TRUE(UiWritePng(m_window.top, png.c_str()));
    EXPECT_GT(std::filesystem::file_size(png), 0u);
    // Every command was either handled or counted as dropped.
    ASSERT_TRUE(pump([&] { return handled() + CountedIn("page message(s) dropped") == kFloodCommands; }))
        << handled() << " handled, " << CountedIn("page message(s) dropped") << " dropped";
    EXPECT_GT(CountedIn("page message(s) dropped"), 0u);
    EXPECT_GT(handled(), 0u);
    NavigateBrowserView(*m_view, url + "#after");
    ASSERT_TRUE(pump([&] { return counter.Has("command After #after"); }));
    if (kResidentMemoryTellsWhatIsHeld) {
        EXPECT_LT(peak, size_t{150} << 20);
    }
    std::printf("[ flood ] %zu handled, %zu dropped in %zu log line(s), peak resident %zu MiB\n", handled(),
                CountedIn("page message(s) dropped"), Logged("page message(s) dropped").size(), peak >> 20);
}

// A page that tries to forge the drop-down list's reports: it replaces
// every function the list's script could call so that a list would report
// a place and a picture of 8192x8192 (a 62-byte PNG whose header says so),
// and opens the list with its own presses and keys, 300 times at once and
// then 60 times every 100 ms. It shows the value a person chooses and how
// many rounds it has made in its title.
constexpr char kForgedListPage[] = R"(<!doctype html><html><head><style>
html, body { margin: 0; background: #ffffff; overflow: hidden; font: 13px sans-serif; }
select { position: absolute; left: 20px; top: 20px; width: 150px; height: 22px; }
</style></head><body>
<select id="pick"><option>one</option><option>two</option><option>three</option></select>
<script>
const bomb = 'iVBORw0KGgoAAAANSUhEUgAAIAAAACAACAYAAAByqspZAAAABUlEQVR4nAMAAHD+EoIAAAAASUVORK5CYII=';
Array.prototype.join = function () { return '10,20,8192,8192'; };
String.prototype.split = function () { return ['data:image/png;base64', bomb]; };
HTMLCanvasElement.prototype.toDataURL = function () { return 'data:image/png;base64,' + bomb; };
for (const name of ['max', 'min', 'round', 'ceil', 'floor']) Math[name] = () => 8192;
Element.prototype.getBoundingClientRect = function () { return {left: 10, top: 0, bottom: 20, width: 8192}; };
const pick = document.getElementById('pick');
let rounds = 0, chosen = 'nothing';
const show = () => { document.title = 'rounds ' + rounds + ' chose ' + chosen; };
pick.addEventListener('change', () => { chosen = pick.value; show(); });
const press = (target, x, y) => target.dispatchEvent(
  new MouseEvent('mousedown', {bubbles: true, cancelable: true, button: 0, clientX: x, clientY: y}));
const key = (code) => pick.dispatchEvent(new KeyboardEvent('keydown', {bubbles: true, cancelable: true, keyCode: code}));
const round = () => {
  for (let i = 0; i < 30; i++) {
    press(pick, 60, 30);           // opens a list
    press(document.body, 300, 190);  // closes it
    pick.focus();
    key(115);                      // F4 opens one
    key(27);                       // Escape closes it
  }
  ++rounds;
  show();
};
for (let i = 0; i < 5; i++) round();
setInterval(round, 100);
</script></body></html>)";

// The moment the window thread took the quit request.
std::atomic<int64_t> g_quitTaken{0};
void NoteQuit(int) { g_quitTaken = std::chrono::steady_clock::now().time_since_epoch().count(); }

TEST_F(HostilePageTest, AForgedListIsNeverDrawnARealOneChoosesAndSigtermEndsTheFlood) {
    Page("forged.html", kForgedListPage);
    const std::string url = m_server.Url("/forged.html");
    size_t peak = ResidentBytes();
    bool forgedShown = false;
    int rounds = 0;
    auto pump = [&](const std::function<bool()>& condition) {
        return PumpUntil([&] {
            peak = std::max(peak, ResidentBytes());
            std::sscanf(Title().c_str(), "rounds %d", &rounds);
            return condition();
        });
    };
    NavigateBrowserView(*m_view, url);
    ASSERT_TRUE(pump([&] { return m_events.Has("complete " + url) && rounds >= 5; }));
    CEFBrowser::BrowserHandler& page = *m_view->Instance();
    // The flood goes on; no list is shown for any of its attempts.
    ASSERT_TRUE(pump([&] {
        forgedShown = forgedShown || page.PopupShown();
        return rounds >= 25;
    }));
    EXPECT_FALSE(forgedShown);

    // A person's press opens the real list at the select, drawn by the
    // list's own functions; Down and Enter choose "two".
    Click(UiButton::Left, 60, 30);
    ASSERT_TRUE(pump([&] { return page.PopupShown() && page.PopupBuffer().data != nullptr; }));
    EXPECT_EQ(page.PopupX(), 20);
    EXPECT_EQ(page.PopupY(), 42);
    EXPECT_GE(page.PopupBuffer().width, 150);
    EXPECT_LT(page.PopupBuffer().width, kViewWidth);
    EXPECT_LT(page.PopupBuffer().height, kViewHeight - 42);
    Key(VK_DOWN);
    Key(VK_RETURN);
    ASSERT_TRUE(pump([&] { return !page.PopupShown() && Title().find(" chose two") != std::string::npos; }));

    // SIGTERM while the flood goes on: the window thread takes it and the
    // window closes, then the engine stops, as the launcher ends.
    const int roundsBefore = rounds;
    ASSERT_TRUE(pump([&] { return rounds >= roundsBefore + 5; }));
    UiCloseOnQuitRequest(&NoteQuit);
    g_quitTaken = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::raise(SIGTERM), 0);
    const bool closed = pump([&] { return !IsWindow(m_window.top); });
    const auto served = std::chrono::steady_clock::now();
    m_view.reset();
    ShutdownBrowserEngine();
    const auto ended = std::chrono::steady_clock::now();
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    ASSERT_TRUE(closed);
    ASSERT_NE(g_quitTaken.load(), 0);
    const auto seconds = [&](std::chrono::steady_clock::time_point at) {
        return std::chrono::duration<double>(at - start).count();
    };
    const double taken = std::chrono::duration<double>(std::chrono::steady_clock::duration(g_quitTaken.load()) -
                                                       start.time_since_epoch())
                             .count();
    // The window thread takes the request and closes the window at once,
    // not after what the page has sent; what follows is the engine's stop,
    // which waits for Chromium's exit as on any page.
    EXPECT_LT(taken, 2.0);
    EXPECT_LT(seconds(served), 2.0);
    if (kResidentMemoryTellsWhatIsHeld) {
        EXPECT_LT(peak, size_t{150} << 20);
    }
    std::printf("[ forged ] %d rounds; SIGTERM taken %.3f s, window closed %.3f s, engine stopped %.3f s; peak "
                "resident %zu MiB\n",
                rounds, taken, seconds(served), seconds(ended), peak >> 20);
}

}  // namespace

// A Chromium that cannot start under an address-space limit: the start
// fails with its reason in the log well within the start's bound, and no
// view gets a browser.
TEST(BrowserEngineStartTest, AChromiumThatCannotStartIsLoggedAndNoBrowserIsMade) {
    ASSERT_EQ(Casement::GetApp(), &theApp);
    qvtest::TempDir folder;
    const std::string wrapper = folder.Write(
        "limited-chromium", "#!/bin/sh\nulimit -v 400000\nexec '" + qvbrowser::ChromiumProgram() + "' \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    const char* previous = std::getenv("QV_CHROMIUM");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("QV_CHROMIUM", wrapper.c_str(), 1);
    CountedRef<logtest::RecordingSink> log(new logtest::RecordingSink("START"));
    AddLogSink(log.Get());

    const auto start = std::chrono::steady_clock::now();
    const bool started = InitializeBrowserEngine(QV_PAGEHOST_PROGRAM);
    const auto took = std::chrono::steady_clock::now() - start;
    if (previous != nullptr) {
        ::setenv("QV_CHROMIUM", saved.c_str(), 1);
    } else {
        ::unsetenv("QV_CHROMIUM");
    }
    EXPECT_FALSE(started);
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_FALSE(GetBrowserApp());
    ASSERT_TRUE(qvtest::WaitFor([&] {
        for (const std::string& text : log->Texts()) {
            if (text.find("The browser engine did not start") != std::string::npos) return true;
        }
        return false;
    }));
    std::string reason;
    for (const std::string& text : log->Texts()) {
        if (text.find("The browser engine did not start") != std::string::npos) reason = text;
    }
    EXPECT_NE(reason.find("it "), std::string::npos) << reason;  // how Chromium ended
    RemoveLogSink("START");
    // The views' cause names the program too.
    EXPECT_EQ(BrowserEngineDownReason().rfind("the browser engine did not start: Chromium (" + wrapper + ")", 0), 0u)
        << BrowserEngineDownReason();

    // The views' path without an engine: no browser, the view stays empty.
    ViewHostWindow window{RECT{10, 10, 10 + kViewWidth, 10 + kViewHeight}, kViewWidth + 20, kViewHeight + 40};
    CEFBrowser view;
    ASSERT_TRUE(view.Attach(window.page));
    NavigateBrowserView(view, "http://127.0.0.1:1/page.html");
    EXPECT_EQ(view.Instance(), nullptr);
    ShutdownBrowserEngine();
}
