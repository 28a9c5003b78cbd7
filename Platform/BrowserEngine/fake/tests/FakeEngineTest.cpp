/*
 * Tests the fake engine in both directions: callbacks scripted through the control must reach a
 * recording client, and calls made on a browser host must appear in the control's log. The fixture
 * installs the fake and initialises CEF for each test, and shuts CEF down afterwards. A typical
 * test creates a browser, queues its script, pumps once with cef_do_message_loop_work and compares
 * the recorded strings. The request hook is the exception, as its result comes back directly
 * without a pump. The client's fixed answers decide which outcomes the tests expect, so a change
 * to one of them changes the expected lists.
 */
#include "Platform/BrowserEngine/fake/FakeEngine.h"

#include <gtest/gtest.h>

#include <mutex>

#include "Platform/BrowserEngine/tests/RecordingClient.h"

namespace qvbrowser {
namespace {

// Records every callback the fake can drive, in order.
class FullClient : public qvtest::RecordingClient,
                   public CefRequestHandler,
                   public CefJSDialogHandler,
                   public CefKeyboardHandler {
public:
    // The client hands itself out as each of these handlers, so callbacks of different kinds land
    // in one log and their relative order can be checked.
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
    CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() override { return this; }
    CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() override { return this; }

    void OnPopupShow(CefRefPtr<CefBrowser>, bool show) override { Record(std::string("popup-show ") + (show ? "1" : "0")); }
    void OnPopupSize(CefRefPtr<CefBrowser>, const CefRect& r) override {
        Record("popup-size " + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
               std::to_string(r.height));
    }
    void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirty, const void* buffer,
                 int width, int height) override {
        // Written before the base class records the paint, so a pop-up paint leaves two entries,
        // "popup-paint" and then "paint 7x8 0,0,7,8", while a view paint leaves only the second
        // kind.
        if (type == PET_POPUP) Record("popup-paint");
        RecordingClient::OnPaint(browser, type, dirty, buffer, width, height);
    }
    bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& url, const CefString&) override {
        Record("popup " + url.ToString());
        // True tells CEF to cancel the pop-up.
        return true;
    }
    bool OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                        bool isRedirect) override {
        const std::string url = request->GetURL().ToString();
        Record("browse " + std::string(frame->IsMain() ? "main " : "sub ") + (isRedirect ? "redirect " : "") + url);
        return url.rfind("mailto:", 0) == 0;
    }
    bool OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request) override {
        CefRequest::HeaderMap headers;
        // The map is a copy, so the added header counts only once SetHeaderMap puts it back.
        request->GetHeaderMap(headers);
        headers.emplace("qvebv", "1.0");
        request->SetHeaderMap(headers);
        // The verdict comes after the header is set, so a cancelled request carries the header
        // too.
        return request->GetURL().ToString().find("blocked") != std::string::npos;
    }
    bool OnJSDialog(CefRefPtr<CefBrowser>, const CefString&, cef_jsdialog_type_t type, const CefString& text,
                    const CefString& prompt, CefRefPtr<CefJSDialogCallback> callback, bool& suppress) override {
        Record("dialog " + std::to_string(type) + " " + text.ToString());
        if (type == JSDIALOGTYPE_PROMPT) {
            // Adding "!" to the default prompt shows that the default came in and the answer went
            // back: "x" returns as "x!".
            callback->Continue(true, prompt.ToString() + "!");
            return true;
        }
        // Suppressing and returning false leaves the callback unused, so the script hears the
        // answer of an unanswered dialog, (false, "").
        suppress = true;
        return false;
    }
    bool OnBeforeUnloadDialog(CefRefPtr<CefBrowser>, const CefString& text, bool,
                              CefRefPtr<CefJSDialogCallback> callback) override {
        Record("beforeunload " + text.ToString());
        callback->Continue(true, CefString());
        return true;
    }
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage> message) override {
        Record("message " + message->GetName().ToString() + " " + message->GetArgumentList()->GetString(0).ToString());
        return true;
    }
    bool OnPreKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent& event, void*, bool*) override {
        // Claims key code 8 only. The host log marks a key claimed here with "kept".
        return event.windows_key_code == 8;
    }
};

class FakeEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture holds the control until its members are destroyed, which is after TearDown,
        // so the fake is still installed when cef_shutdown runs.
        m_fake = FakeEngineControl::Install();
        ASSERT_TRUE(cef_initialize(CefMainArgs(), CefSettings(), nullptr, nullptr));
    }
    void TearDown() override { cef_shutdown(); }

    // Returns null when creation fails, so callers test the result before using it. Creation is
    // synchronous: "created 1" is in the client's log before any pump.
    CefRefPtr<CefBrowser> Create(const std::string& url) {
        CefWindowInfo window;
        window.SetAsWindowless(nullptr, true);
        return CefBrowserHost::CreateBrowserSync(window, m_client, url, {}, nullptr);
    }

    std::shared_ptr<FakeEngineControl> m_fake;
    // GoogleTest builds a new fixture for each test, so every test starts with an empty log.
    CefRefPtr<FullClient> m_client = new FullClient;
};

TEST_F(FakeEngineTest, AViewFrameStaysUnchangedUntilTheNextViewPaintOrTheClose) {
    // Switched on before the first paint so that both view frames are covered by the count of 2
    // below.
    m_client->KeepViewFrames();
    CefRefPtr<CefBrowser> browser = Create("http://start/");
    ASSERT_TRUE(browser);
    const int id = browser->GetIdentifier();
    ASSERT_TRUE(m_fake->Paint(id, 4, 2, 0xFFFF0000, CefRect(0, 0, 4, 2)));
    // A pop-up's paint in between lets nothing of the view's frame go.
    ASSERT_TRUE(m_fake->PopupPaint(id, 4, 2, 0xFF00FF00, CefRect(0, 0, 4, 2)));
    // Each paint has its own colour, so a kept frame overwritten too early would show up as
    // changed.
    ASSERT_TRUE(m_fake->Paint(id, 4, 2, 0xFF0000FF, CefRect(1, 0, 2, 2)));
    ASSERT_TRUE(m_fake->Close(id));
    cef_do_message_loop_work();
    ASSERT_TRUE(m_client->Has("closed 1"));
    // The first view frame is checked when the second arrives, the second at the close. The
    // pop-up's paint adds no check.
    EXPECT_EQ(m_client->KeptFramesChecked(), 2) << "at the second view paint and at the close";
    EXPECT_EQ(m_client->KeptFramesChanged(), 0);
}

TEST_F(FakeEngineTest, ScriptedCallbacksReachTheClientOnceInOrder) {
    CefRefPtr<CefBrowser> browser = Create("http://start/");
    ASSERT_TRUE(browser);
    const int id = browser->GetIdentifier();
    // The lambdas below capture these locals by reference and run inside the pump, so both must
    // outlive it.
    std::vector<std::string> answers;
    bool cancelled = false;
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("PatcherCommand");
    message->GetArgumentList()->SetString(0, "login");
    ASSERT_TRUE(m_fake->Paint(id, 4, 2, 0x80102030, CefRect(1, 0, 2, 2)));
    ASSERT_TRUE(m_fake->PopupShow(id, true));
    ASSERT_TRUE(m_fake->PopupSize(id, CefRect(5, 6, 7, 8)));
    ASSERT_TRUE(m_fake->PopupPaint(id, 7, 8, 0xFF000000, CefRect(0, 0, 7, 8)));
    ASSERT_TRUE(m_fake->PopupShow(id, false));
    ASSERT_TRUE(m_fake->LoadingState(id, true));
    ASSERT_TRUE(m_fake->LoadError(id, ERR_CONNECTION_REFUSED, "net::ERR_CONNECTION_REFUSED", "http://down/"));
    ASSERT_TRUE(m_fake->LoadingState(id, false));
    ASSERT_TRUE(m_fake->Address(id, "http://next/"));
    ASSERT_TRUE(m_fake->Title(id, "Next"));
    ASSERT_TRUE(m_fake->Cursor(id, CT_HAND));
    ASSERT_TRUE(m_fake->Navigate(id, "http://frame/", false, true));
    // The client cancels mailto addresses, so the result callback sets the flag to true.
    ASSERT_TRUE(m_fake->Navigate(id, "mailto:a@b", true, false, [&](bool c) { cancelled = c; }));
    ASSERT_TRUE(m_fake->Popup(id, "http://popup/"));
    ASSERT_TRUE(m_fake->ProcessMessage(id, message));
    ASSERT_TRUE(m_fake->Dialog(id, JSDIALOGTYPE_ALERT, "A", "", [&](bool ok, std::string) {
        answers.push_back(ok ? "alert accepted" : "alert dismissed");
    }));
    ASSERT_TRUE(m_fake->Dialog(id, JSDIALOGTYPE_PROMPT, "P", "x", [&](bool ok, std::string text) {
        answers.push_back(std::string(ok ? "prompt " : "prompt dismissed ") + text);
    }));
    ASSERT_TRUE(m_fake->BeforeUnload(id, "leave?", [&](bool ok, std::string) {
        answers.push_back(ok ? "leave" : "stay");
    }));
    // Queued last, so everything scripted above is delivered while the browser is still open.
    ASSERT_TRUE(m_fake->Close(id));
    EXPECT_EQ(m_client->Calls(), std::vector<std::string>{"created 1"}) << "nothing runs before the pump";

    // One pump drains the whole queue.
    cef_do_message_loop_work();
    EXPECT_EQ(m_client->Calls(), (std::vector<std::string>{
                                     "created 1", "paint 4x2 1,0,2,2", "popup-show 1", "popup-size 5,6,7,8",
                                     "popup-paint", "paint 7x8 0,0,7,8", "popup-show 0", "loading",
                                     "error -102 http://down/", "loaded", "address http://next/", "title Next",
                                     "cursor 1", "browse sub redirect http://frame/", "browse main mailto:a@b",
                                     "popup http://popup/", "message PatcherCommand login", "dialog 0 A",
                                     "dialog 2 P", "beforeunload leave?", "closed 1"}));
    // The pixel is read from the latest frame, which is the opaque black 7x8 pop-up and not the
    // view's 0x80102030.
    EXPECT_EQ(m_client->Pixel(3, 1), 0xFF000000u) << "the pop-up's frame came last";
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(answers, (std::vector<std::string>{"alert dismissed", "prompt x!", "leave"}));
    // A closed browser takes no more script.
    EXPECT_FALSE(m_fake->Title(id, "late"));
    // Pumps again so that a title queued in spite of the false result would be noticed.
    cef_do_message_loop_work();
    EXPECT_FALSE(m_client->Has("title late"));
}

TEST_F(FakeEngineTest, HostCallsAreRecordedInOrder) {
    // The log takes its sizes from the client's view: 640x480 at creation, then 320x200 once
    // WasResized makes the host ask again.
    m_client->SetView(640, 480);
    CefRefPtr<CefBrowser> browser = Create("http://start/");
    ASSERT_TRUE(browser);
    CefRefPtr<CefBrowserHost> host = browser->GetHost();
    browser->GetMainFrame()->LoadURL("http://second/");
    m_client->SetView(320, 200);
    host->WasResized();
    host->SendFocusEvent(false);
    // EVENTFLAG_SHIFT_DOWN is bit 1, hence "mods=2" in the log.
    host->SendMouseMoveEvent({1, 2, EVENTFLAG_SHIFT_DOWN}, false);
    host->SendMouseMoveEvent({0, 0, 0}, true);
    host->SendMouseClickEvent({3, 4, 0}, MBT_RIGHT, true, 2);
    host->SendMouseWheelEvent({5, 6, 0}, 0, -120);
    CefKeyEvent key;
    key.type = KEYEVENT_CHAR;
    key.windows_key_code = 'a';
    key.character = u'a';
    host->SendKeyEvent(key);
    // The struct is reused, so the character must be cleared or the 97 from the first event would
    // be logged again. Code 8 is the one the client claims, hence "kept" on this entry alone.
    key.type = KEYEVENT_RAWKEYDOWN;
    key.windows_key_code = 8;
    key.character = 0;
    host->SendKeyEvent(key);
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("Hello");
    message->GetArgumentList()->SetInt(0, 7);
    EXPECT_TRUE(browser->SendProcessMessage(PID_RENDERER, message));
    // The cookie manager is global, so its entry carries no browser id.
    CefCookieManager::GetGlobalManager()->DeleteCookies("", "");
    host->CloseBrowser(true);
    // Compared before any pump, because host calls are logged as they are made and not queued like
    // callbacks.
    EXPECT_EQ(m_fake->HostCalls(), (std::vector<std::string>{
                                       "1 create http://start/ 640x480",
                                       "1 navigate http://second/",
                                       "1 resize 320x200",
                                       "1 focus 0",
                                       "1 mouse-move 1,2 mods=2 leave=0",
                                       "1 mouse-move 0,0 mods=0 leave=1",
                                       "1 click 3,4 right mods=0 up=1 count=2",
                                       "1 wheel 5,6 mods=0 dx=0 dy=-120",
                                       "1 key type=3 code=97 native=0 char=97 mods=0 system=0",
                                       "1 key type=0 code=8 native=0 char=0 mods=0 system=0 kept",
                                       "1 message Hello",
                                       "cookies",
                                       "1 close force=1",
                                   }));
    ASSERT_EQ(m_fake->SentMessages().size(), 1u);
    EXPECT_EQ(m_fake->SentMessages()[0]->GetArgumentList()->GetInt(0), 7);
    EXPECT_FALSE(m_client->Has("closed 1")) << "OnBeforeClose comes in a later pump";
    cef_do_message_loop_work();
    EXPECT_TRUE(m_client->Has("closed 1"));
}

TEST_F(FakeEngineTest, CreationCanBeMadeToFail) {
    m_fake->FailCreations(true);
    EXPECT_FALSE(Create("http://refused/"));
    m_fake->FailCreations(false);
    CefRefPtr<CefBrowser> browser = Create("http://accepted/");
    ASSERT_TRUE(browser);
    // The refused creation used up no id, so the first browser that exists is number 1. The failed
    // entry has no id either.
    EXPECT_EQ(browser->GetIdentifier(), 1);
    EXPECT_EQ(m_fake->HostCalls(),
              (std::vector<std::string>{"create failed http://refused/", "1 create http://accepted/ 800x536"}));
    // The refused browser never reached the client's creation callback.
    EXPECT_EQ(m_client->Calls(), std::vector<std::string>{"created 1"});
}

TEST_F(FakeEngineTest, TheRequestHookRunsOnItsOwnThread) {
    CefRefPtr<CefBrowser> browser = Create("http://start/");
    ASSERT_TRUE(browser);
    struct Case {
        std::string url;
        bool cancelled;
    };
    for (const Case& c : {Case{"http://start/image.png", false}, Case{"http://start/blocked.png", true}}) {
        SCOPED_TRACE(c.url);
        // Request waits for the hook to finish, so the result is complete here without a pump.
        const auto result = m_fake->Request(1, c.url, "GET", {{"Accept", "*/*"}}, RT_IMAGE);
        EXPECT_TRUE(result.ran);
        EXPECT_TRUE(result.onIoThread);
        EXPECT_EQ(result.cancelled, c.cancelled);
        // Both cases expect the same headers, since the hook adds its own before deciding whether
        // to cancel.
        EXPECT_EQ(result.headers, (CefRequest::HeaderMap{{"Accept", "*/*"}, {"qvebv", "1.0"}}));
    }
    // No browser has id 9, so the hook does not run and the result keeps its defaults.
    EXPECT_FALSE(m_fake->Request(9, "http://nobody/", "GET", {}, RT_IMAGE).ran);
}

// A plain TEST, because the fixture's SetUp requires the start to succeed.
TEST(FakeEngineStartTest, AFailedStartFailsInitialisation) {
    auto fake = FakeEngineControl::Install();
    fake->FailStart(true);
    EXPECT_FALSE(cef_initialize(CefMainArgs(), CefSettings(), nullptr, nullptr));
    // The control exists but no engine runs, so scripting is refused.
    EXPECT_FALSE(fake->Title(1, "none"));
    fake->FailStart(false);
    // A failed start must not block a later one under the same control.
    EXPECT_TRUE(cef_initialize(CefMainArgs(), CefSettings(), nullptr, nullptr));
    cef_shutdown();
}

}  // namespace
}  // namespace qvbrowser
