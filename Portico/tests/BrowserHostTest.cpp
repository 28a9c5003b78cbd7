/*
 * Runs the browser host against a fake engine and checks it by comparing logs of text lines.
 * Events are queued on the fake or passed straight to the client. Pumping the rig delivers what is
 * queued, and a test then reads two logs: what the sink heard and what the engine's host was told.
 * Mark starts a new stretch of the host log, so it must come before the action under test. The
 * last group checks how key and mouse messages become engine flags, using injected keys and a
 * focused window.
 */
#include "Portico/BrowserHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/BrowserInput.h"
#include "Portico/CEFBrowser.h"
#include "Portico/tests/FakeBrowserRig.h"

namespace {

using portico_test::FakeBrowserRig;
using Calls = std::vector<std::string>;

// Prints position and then size, not two corners: CefRect(10, 20, 30, 40) gives "10,20,30,40". The
// expected strings in the tests depend on this exact form.
std::string RectText(const CefRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
}

// Puts the size of the whole frame before the painted part, so a test can tell them apart:
// "640x480 1,2,3,4 borrowed" is a 640x480 frame of which a 3x4 piece at 1,2 changed. The last word
// shows how the buffer was marked when it arrived.
std::string FrameText(const PixelBuffer& frame, const CefRect& rect) {
    return std::to_string(frame.width) + "x" + std::to_string(frame.height) + " " + RectText(rect) +
           (frame.borrowed ? " borrowed" : " owned");
}

// A sink that writes down every call it gets.
class RecordingSink : public BrowserInstance {
public:
    void SetViewSize(int width, int height) override {
        calls.push_back("view-size " + std::to_string(width) + "x" + std::to_string(height));
    }
    void OnPaint(const PixelBuffer& source, const CefRect& rect) override {
        calls.push_back("paint " + FrameText(source, rect));
    }
    void OnTitleChange(const std::string& title) override { calls.push_back("title " + title); }
    void OnAddressChange(const std::string& url) override { calls.push_back("address " + url); }
    void OnLoadingStateChange(bool isLoading) override { calls.push_back(std::string("loading ") + (isLoading ? "1" : "0")); }
    void OnLoadError(const std::string& url, const std::string& text) override {
        calls.push_back("load-error " + url + " " + text);
    }
    void OnNewWindow(const std::string& url) override { calls.push_back("new-window " + url); }
    void OnCursorChange(HCURSOR cursor) override {
        // Cursor handles have no readable name, so the handle is compared with the system cursors.
        // This relies on LoadCursorW giving the same handle each time for the same system cursor.
        // A handle that matches none of the three stays "other".
        const char* name = "other";
        if (cursor == LoadCursorW(nullptr, IDC_ARROW)) name = "arrow";
        if (cursor == LoadCursorW(nullptr, IDC_HAND)) name = "hand";
        if (cursor == LoadCursorW(nullptr, IDC_IBEAM)) name = "ibeam";
        calls.push_back(std::string("cursor ") + name);
    }
    void OnFocusedEditableChanged(bool editable) override {
        calls.push_back(std::string("editable ") + (editable ? "1" : "0"));
    }
    // CefString turns the wide text into UTF-8, so a non-ASCII command can be compared with a
    // narrow literal.
    void OnPageCommand(const std::wstring& text) override { calls.push_back("command " + CefString(text).ToString()); }
    void OnPopupSize(int x, int y, int width, int height) override {
        calls.push_back("popup-size " + RectText(CefRect(x, y, width, height)));
    }
    void OnPopupPaint(const PixelBuffer& source, const CefRect& rect) override {
        calls.push_back("popup-paint " + FrameText(source, rect));
    }
    void OnPopupShown() override { calls.push_back("popup-shown"); }
    void OnPopupHidden() override { calls.push_back("popup-hidden"); }

    // Kept in order of arrival. Tests compare the whole list, so an extra, missing or reordered
    // call fails, not just a wrong one.
    Calls calls;
};

// Takes the place of the engine's context menu and remembers that it was emptied. The test holds
// its own reference, so it can read the flag after the callback has returned.
class ClearableMenu : public CefMenuModel {
public:
    bool Clear() override {
        cleared = true;
        return true;
    }
    bool cleared = false;
};

CefRefPtr<CefProcessMessage> Message(const char* name, std::function<void(CefListValue&)> fill = {}) {
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    // The arguments are written before the message is handed out. Without a fill function the
    // std::function is empty and the argument list is left as created.
    if (fill) fill(*message->GetArgumentList());
    return message;
}

// The new state travels as a bool in argument 0.
CefRefPtr<CefProcessMessage> FocusChanged(bool editable) {
    return Message("FocusChanged", [=](CefListValue& list) { list.SetBool(0, editable); });
}

// One browser of the fake engine with a recording sink.
struct OneBrowser {
    OneBrowser() {
        // EXPECT is used because gtest's ASSERT macros return from the function, which a
        // constructor does not allow. A failed start is therefore reported, but the constructor
        // runs on.
        EXPECT_TRUE(rig.started);
        EXPECT_TRUE(rig.client->CreateBrowser(&sink, "http://pages.test/start", 640, 480));
        id = sink.BrowserId();
        // Whatever creation left queued must be delivered before the logs are reset. Otherwise it
        // would turn up later, among the calls of the test itself.
        rig.Pump();
        sink.calls.clear();
        rig.Mark();
    }
    CefRefPtr<CefBrowser> Browser() const { return rig.fake->Browser(id); }

    // Declared before the sink, so it is built first and destroyed last: the sink goes away while
    // the rig still exists.
    FakeBrowserRig rig;
    RecordingSink sink;
    int id = 0;
};

// The quotes make an empty text visible: a refusal without text reads "0 ''".
std::string Answer(bool accepted, const std::string& text) { return (accepted ? "1 '" : "0 '") + text + "'"; }

TEST(BrowserHostTest, CreationTellsTheSinkAndGivesTheViewTheRequestedSize) {
    FakeBrowserRig rig;
    ASSERT_TRUE(rig.started);
    RecordingSink sink;
    ASSERT_TRUE(rig.client->CreateBrowser(&sink, "http://pages.test/start", 640, 480));
    EXPECT_TRUE(sink.HasBrowser());
    // The id is known as soon as CreateBrowser returns, with no pump in between. Host log lines
    // begin with this id, which is why the expected lines for a single browser start with "1 ".
    EXPECT_EQ(sink.BrowserId(), 1);
    EXPECT_EQ(sink.Url(), "http://pages.test/start");
    EXPECT_EQ(sink.Width(), 640);
    EXPECT_EQ(sink.Height(), 480);
    EXPECT_EQ(rig.client->BrowserCount(), 1u);
    // The engine asks for the size before the entry exists and is given the
    // requested one: no resize follows.
    EXPECT_EQ(rig.NewHostCalls(), (Calls{"1 create http://pages.test/start 640x480"}));
    EXPECT_EQ(sink.calls, (Calls{"view-size 640x480"}));
}

// Each row starts with one fresh browser and no call recorded; it acts, and
// names what it saw (a result) beside the sink's and the host's calls.
struct CallbackRow {
    const char* name;
    std::function<std::string(OneBrowser&)> act;
    std::string result;
    Calls sink;
    Calls host;
};

TEST(BrowserHostTest, CallbacksReachTheSinkAsTheTableSays) {
    const CallbackRow rows[] = {
        {"a pop-up opens the URL elsewhere and makes no browser",
         [](OneBrowser& b) {
             // Pop-ups are tried both ways: through the fake's queue, and by calling the handler
             // directly to see its return value. The 1 tells the engine to cancel the pop-up. The
             // browser count stays at 1 because the sink is only given the URL.
             b.rig.fake->Popup(b.id, "http://x.test/pop");
             b.rig.Pump();
             return std::to_string(b.rig.client->OnBeforePopup(b.Browser(), nullptr, "http://x.test/two", "")) +
                    " browsers=" + std::to_string(b.rig.client->BrowserCount());
         },
         "1 browsers=1", {"new-window http://x.test/pop", "new-window http://x.test/two"}, {}},
        {"an aborted load is ignored",
         [](OneBrowser& b) {
             // The engine reports ERR_ABORTED for a load that was cancelled, for example because
             // another navigation replaced it. That is no failure to show to the user, so the sink
             // hears nothing.
             b.rig.fake->LoadError(b.id, ERR_ABORTED, "net::ERR_ABORTED", "http://x.test/a");
             b.rig.Pump();
             return std::string();
         },
         "", {}, {}},
        {"another load error is passed on",
         [](OneBrowser& b) {
             b.rig.fake->LoadError(b.id, ERR_NAME_NOT_RESOLVED, "net::ERR_NAME_NOT_RESOLVED", "http://gone.test/");
             b.rig.Pump();
             return std::string();
         },
         "", {"load-error http://gone.test/ net::ERR_NAME_NOT_RESOLVED"}, {}},
        {"a navigation before the failed load's end starts loading again",
         [](OneBrowser& b) {
             // The load has failed but its loading end has not arrived when the navigations come.
             // The sink then gets one more "loading 1", not one for each of the three navigations,
             // and the late end gives the single "loading 0". The host still gets a focus call per
             // navigation, the sub-frame one included.
             b.rig.fake->LoadingState(b.id, true);
             b.rig.fake->LoadError(b.id, ERR_CONNECTION_REFUSED, "net::ERR_CONNECTION_REFUSED", "http://gone.test/");
             b.rig.fake->Navigate(b.id, "http://x.test/sub", false, false);
             b.rig.fake->Navigate(b.id, "http://x.test/next", true, false);
             b.rig.fake->Navigate(b.id, "http://x.test/next2", true, true);
             b.rig.fake->LoadingState(b.id, false);
             b.rig.Pump();
             return std::string();
         },
         "",
         {"loading 1", "load-error http://gone.test/ net::ERR_CONNECTION_REFUSED", "loading 1", "loading 0"},
         {"1 focus 1", "1 focus 1", "1 focus 1"}},
        {"a failed load that ended before the next navigation adds nothing",
         [](OneBrowser& b) {
             // The same failure as in the row before, but the end of loading comes before the
             // navigation. Nothing is left pending, so the navigation brings no second "loading 1"
             // and only the focus call reaches the host.
             b.rig.fake->LoadingState(b.id, true);
             b.rig.fake->LoadError(b.id, ERR_CONNECTION_REFUSED, "net::ERR_CONNECTION_REFUSED", "http://gone.test/");
             b.rig.fake->LoadingState(b.id, false);
             b.rig.fake->Navigate(b.id, "http://x.test/next", true, false);
             b.rig.Pump();
             return std::string();
         },
         "",
         {"loading 1", "load-error http://gone.test/ net::ERR_CONNECTION_REFUSED", "loading 0"},
         {"1 focus 1"}},
        {"a paint of the current size goes to the sink, borrowed",
         [](OneBrowser& b) {
             // The rectangle differs from the frame on purpose, so mixing up the two would show.
             // CEF's paint buffer is valid only during the callback, so a sink given a borrowed
             // frame has to copy what it wants to keep.
             b.rig.fake->Paint(b.id, 640, 480, 0xFF102030, CefRect(1, 2, 3, 4));
             b.rig.Pump();
             return std::string();
         },
         "", {"paint 640x480 1,2,3,4 borrowed"}, {}},
        {"after a resize a paint of the old size is dropped, the next at the new size shown",
         [](OneBrowser& b) {
             // A frame painted before the resize can still be on its way. The view is 320x200 by
             // the time the 640x480 frame arrives, so that one is dropped and only the 320x200
             // frame reaches the sink.
             b.rig.client->ResizeBrowser(b.id, 320, 200);
             b.rig.client->ResizeBrowser(b.id, 320, 200);  // already the size: nothing
             b.rig.fake->Paint(b.id, 640, 480, 0xFF102030, CefRect(0, 0, 640, 480));
             b.rig.fake->Paint(b.id, 320, 200, 0xFF102030, CefRect(0, 0, 320, 200));
             b.rig.Pump();
             return std::string();
         },
         "", {"view-size 320x200", "paint 320x200 0,0,320,200 borrowed"}, {"1 resize 320x200"}},
        {"\"mailto:x\" opens the mail program and is cancelled",
         [](OneBrowser& b) {
             std::string result;
             // The verdict comes back through a callback that writes to a local by reference, so
             // the pump has to run before the lambda returns. A cancelled navigation brings no
             // focus call, which is why the host list is empty.
             b.rig.fake->Navigate(b.id, "mailto:x", true, false, [&](bool cancelled) { result = cancelled ? "cancelled" : "went on"; });
             b.rig.Pump();
             return result;
         },
         "cancelled", {"new-window mailto:x"}, {}},
        {"\"mailto:\" alone is navigated",
         [](OneBrowser& b) {
             std::string result;
             // With no address after the colon there is nothing to hand to a mail program. The
             // navigation takes the ordinary path, focus call included.
             b.rig.fake->Navigate(b.id, "mailto:", true, false, [&](bool cancelled) { result = cancelled ? "cancelled" : "went on"; });
             b.rig.Pump();
             return result;
         },
         "went on", {}, {"1 focus 1"}},
        {"a main-frame navigation forgets the editable focus",
         [](OneBrowser& b) {
             // Two navigations give two focus calls but a single "editable 0", because the sink is
             // told of a change and not of each navigation.
             b.rig.fake->ProcessMessage(b.id, FocusChanged(true));
             b.rig.fake->Navigate(b.id, "http://x.test/sub", false, false);
             b.rig.fake->Navigate(b.id, "http://x.test/next", true, true);
             b.rig.Pump();
             return std::string();
         },
         "", {"editable 1", "editable 0"}, {"1 focus 1", "1 focus 1"}},
        {"Backspace is consumed while no editable element has the focus",
         [](OneBrowser& b) {
             // The lParam packs repeat count 1 in the low word and scan code 0x0E in bits 16 to
             // 23: 14 * 65536 + 1 = 917505, the native value in the log. The key is still sent to
             // the engine's host. The closing "kept" is what sets this line apart from the one in
             // the next row.
             b.rig.client->ForwardKey(b.id, WM_KEYDOWN, VK_BACK, 0x000E0001);
             return std::string();
         },
         "", {}, {"1 key type=0 code=8 native=917505 char=0 mods=0 system=0 kept"}},
        {"Backspace reaches the page while one has",
         [](OneBrowser& b) {
             b.rig.fake->ProcessMessage(b.id, FocusChanged(true));
             b.rig.Pump();
             // The message has been pumped by now, so the same key goes through without "kept".
             // The letter after it shows that ordinary keys go through as well.
             b.rig.client->ForwardKey(b.id, WM_KEYDOWN, VK_BACK, 0x000E0001);
             b.rig.client->ForwardKey(b.id, WM_KEYDOWN, 'A', 0);
             return std::string();
         },
         "",
         {"editable 1"},
         {"1 key type=0 code=8 native=917505 char=0 mods=0 system=0", "1 key type=0 code=65 native=0 char=0 mods=0 system=0"}},
        {"page dialogs are suppressed, leaving a page is confirmed",
         [](OneBrowser& b) {
             std::string result;
             // Each answer is appended as it arrives, so the result string also checks the order.
             // Alert, confirm and prompt all give "0 ''", and the prompt's default "x" does not
             // come back. Only the question about leaving the page is accepted.
             auto hear = [&](bool accepted, std::string text) { result += Answer(accepted, text) + " "; };
             b.rig.fake->Dialog(b.id, JSDIALOGTYPE_ALERT, "hi", "", hear);
             b.rig.fake->Dialog(b.id, JSDIALOGTYPE_CONFIRM, "sure?", "", hear);
             b.rig.fake->Dialog(b.id, JSDIALOGTYPE_PROMPT, "name?", "x", hear);
             b.rig.fake->BeforeUnload(b.id, "leave?", hear);
             b.rig.Pump();
             bool suppress = false;
             // Called directly to see both outputs. In CEF, returning false with the suppress flag
             // set means no dialog is shown, and the callback is then not needed, so null can be
             // passed here.
             const bool answers = b.rig.client->OnJSDialog(b.Browser(), "", JSDIALOGTYPE_ALERT, "", "", nullptr, suppress);
             return result + "answers=" + std::to_string(answers) + " suppress=" + std::to_string(suppress);
         },
         "0 '' 0 '' 0 '' 1 '' answers=0 suppress=1", {}, {}},
        {"every request gets \"qvebv: 1.0\" on the IO thread and goes on",
         [](OneBrowser& b) {
             // The fake returns the finished result at once, so this row needs no pump. The
             // expected string shows that the header is added beside those already there: Accept
             // is still present and unchanged.
             const auto hook = b.rig.fake->Request(b.id, "http://x.test/a.css", "GET", {{"Accept", "text/css"}}, RT_STYLESHEET);
             std::string result = std::string(hook.onIoThread ? "io" : "not-io") + (hook.cancelled ? " cancelled" : " on");
             for (const auto& [name, value] : hook.headers) result += " " + name.ToString() + "=" + value.ToString();
             return result;
         },
         "io on Accept=text/css qvebv=1.0", {}, {}},
        {"\"FocusChanged\" reports a change only",
         [](OneBrowser& b) {
             // True, true, false gives two reports, since the repeated value changes nothing. The
             // direct call below repeats false: the sink hears nothing, yet the return value is 1,
             // so a message counts as handled even when it changes nothing.
             b.rig.fake->ProcessMessage(b.id, FocusChanged(true));
             b.rig.fake->ProcessMessage(b.id, FocusChanged(true));
             b.rig.fake->ProcessMessage(b.id, FocusChanged(false));
             b.rig.Pump();
             return std::to_string(b.rig.client->OnProcessMessageReceived(b.Browser(), PID_RENDERER, FocusChanged(false)));
         },
         "1", {"editable 1", "editable 0"}, {}},
        {"\"PatcherCommand\" passes its text; another name is not handled",
         [](OneBrowser& b) {
             // Only the string in argument 0 reaches the sink; the integer in argument 1 leaves no
             // trace in the record. The non-ASCII letter shows that the text survives the way
             // through the message.
             b.rig.fake->ProcessMessage(b.id, Message("PatcherCommand", [](CefListValue& l) {
                                            l.SetString(0, std::wstring(L"Login\u00fc"));
                                            l.SetInt(1, 7);
                                        }));
             b.rig.Pump();
             const bool other = b.rig.client->OnProcessMessageReceived(
                 b.Browser(), PID_RENDERER, Message("Other", [](CefListValue& l) { l.SetString(0, "x"); }));
             return "other=" + std::to_string(other);
         },
         "other=0", {"command Login\u00fc"}, {}},
        {"address, title, loading and cursor are passed on",
         [](OneBrowser& b) {
             b.rig.fake->Address(b.id, "http://x.test/b");
             b.rig.fake->Title(b.id, "B");
             b.rig.fake->LoadingState(b.id, false);
             // CT_POINTER is the engine's plain arrow, and the link hand is CT_HAND. The two are
             // easily confused, because CSS calls the hand "pointer".
             b.rig.fake->Cursor(b.id, CT_HAND);
             b.rig.fake->Cursor(b.id, CT_IBEAM);
             b.rig.fake->Cursor(b.id, CT_POINTER);
             b.rig.Pump();
             return std::string();
         },
         "",
         {"address http://x.test/b", "title B", "loading 0", "cursor hand", "cursor ibeam", "cursor arrow"},
         {}},
        {"pop-up widgets are shown, sized, painted and hidden",
         [](OneBrowser& b) {
             // The 30x40 frame is accepted although the view is 640x480, so the size rule for view
             // frames does not apply to pop-up widgets. They have sink calls of their own.
             b.rig.fake->PopupShow(b.id, true);
             b.rig.fake->PopupSize(b.id, CefRect(10, 20, 30, 40));
             b.rig.fake->PopupPaint(b.id, 30, 40, 0xFF0000FF, CefRect(0, 0, 30, 40));
             b.rig.fake->PopupShow(b.id, false);
             b.rig.Pump();
             return std::string();
         },
         "",
         {"popup-shown", "popup-size 10,20,30,40", "popup-paint 30x40 0,0,30,40 borrowed", "popup-hidden"},
         {}},
        {"a closing browser's sink hears nothing more",
         [](OneBrowser& b) {
             // The reference is taken before the close, so that the late callbacks below still
             // have a browser to name.
             CefRefPtr<CefBrowser> browser = b.Browser();
             b.rig.client->CloseBrowserById(b.id);
             b.rig.client->CloseBrowserById(b.id);  // once only
             b.rig.client->OnTitleChange(browser, "late");
             // The frame has the view's current size, so it cannot be dropped for its size, only
             // because the browser is closing. The buffer holds just a few bytes, so the call must
             // be turned away before any pixels are read.
             b.rig.client->OnPaint(browser, PET_VIEW, {CefRect(0, 0, 1, 1)}, "\0\0\0\0", 640, 480);
             b.rig.Pump();
             // The last browser gone, the cookies follow on the IO thread.
             b.rig.PumpUntil([&] { return b.rig.Recorded("cookies"); });
             return "browsers=" + std::to_string(b.rig.client->BrowserCount());
         },
         "browsers=0", {}, {"1 close force=1", "cookies"}},
        {"the context menu is emptied; screen points are view points",
         [](OneBrowser& b) {
             CefRefPtr<ClearableMenu> menu(new ClearableMenu);
             // Frame and parameters are null: emptying the menu needs neither.
             b.rig.client->OnBeforeContextMenu(b.Browser(), nullptr, nullptr, menu.get());
             // Both start at 0, so the 5,7 in the result can only have been written by the call.
             int x = 0;
             int y = 0;
             const bool point = b.rig.client->GetScreenPoint(b.Browser(), 5, 7, x, y);
             return "cleared=" + std::to_string(menu->cleared) + " point=" + std::to_string(point) + " " +
                    std::to_string(x) + "," + std::to_string(y);
         },
         "cleared=1 point=1 5,7", {}, {}},
        {"loads go to the main frame, from any thread; unknown ids do nothing",
         [](OneBrowser& b) {
             b.rig.client->LoadUrl(b.id, "http://x.test/one");
             std::thread other([&] { b.rig.client->LoadUrl(b.id, "http://x.test/two"); });
             // Joined before the pump, so the second load has been handed over and the order in
             // the host log is fixed. Id 99 belongs to no browser, and the four calls with it
             // leave no line.
             other.join();
             b.rig.client->LoadUrl(99, "http://x.test/none");
             b.rig.client->ResizeBrowser(99, 10, 10);
             b.rig.client->ForwardKey(99, WM_KEYDOWN, 'A', 0);
             b.rig.client->SendFocusToBrowser(99, true);
             b.rig.Pump();
             return std::string();
         },
         "", {}, {"1 navigate http://x.test/one", "1 navigate http://x.test/two"}},
    };
    for (const CallbackRow& row : rows) {
        SCOPED_TRACE(row.name);
        OneBrowser b;
        // The action has to run before the two logs are read. Each row builds its own rig and
        // browser, so no state passes from row to row, and EXPECT lets the remaining rows run
        // after a failure.
        EXPECT_EQ(row.act(b), row.result);
        EXPECT_EQ(b.sink.calls, row.sink);
        EXPECT_EQ(b.rig.NewHostCalls(), row.host);
    }
}

TEST(BrowserHostTest, TheLastBrowserClosedClearsTheCookiesOnTheIoThread) {
    FakeBrowserRig rig;
    RecordingSink first;
    RecordingSink second;
    ASSERT_TRUE(rig.client->CreateBrowser(&first, "http://x.test/1", 100, 100));
    ASSERT_TRUE(rig.client->CreateBrowser(&second, "http://x.test/2", 100, 100));

    // The IO thread is held, so a clearing done anywhere else would show
    // before it is let go.
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    // Wraps a function as an engine task, so the code that blocks the IO thread can be written in
    // place with the test's locals.
    class Hold final : public CefTask {
    public:
        explicit Hold(std::function<void()> run) : m_run(std::move(run)) {}
        void Execute() override { m_run(); }

    private:
        std::function<void()> m_run;
    };
    // The task reports that it is running and then sleeps until released. It uses the test's
    // locals by reference, so it must end before they do: the clearing queued behind it on the
    // same thread can only be recorded once it has.
    ASSERT_TRUE(cef_post_task(TID_IO, new Hold([&] {
        std::unique_lock<std::mutex> hold(lock);
        held = true;
        changed.notify_all();
        changed.wait(hold, [&] { return release; });
    })));
    {
        std::unique_lock<std::mutex> hold(lock);
        // The closes must not begin until the IO thread is really blocked. Otherwise the clearing
        // could run early and quite properly, and the check for its absence would fail by chance.
        changed.wait(hold, [&] { return held; });
    }

    rig.client->CloseBrowserById(first.BrowserId());
    rig.Pump();
    EXPECT_EQ(rig.client->BrowserCount(), 1u);
    rig.client->CloseBrowserById(second.BrowserId());
    rig.Pump();
    EXPECT_EQ(rig.client->BrowserCount(), 0u);
    // Both browsers are gone and the UI work is pumped, yet nothing is recorded: the clearing is
    // waiting behind the held task.
    EXPECT_FALSE(rig.Recorded("cookies"));
    {
        std::lock_guard<std::mutex> hold(lock);
        // Set under the lock, so the change cannot fall between the waiter's check of the flag and
        // its going to sleep, which would lose the wake-up.
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(rig.PumpUntil([&] { return rig.Recorded("cookies"); }));
    // One clearing only: the first close left a browser.
    const Calls calls = rig.fake->HostCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cookies"), 1);
}

TEST(BrowserHostTest, TheEngineStartsOnceAndStopsWithEveryBrowserClosed) {
    {
        FakeBrowserRig rig;
        ASSERT_TRUE(rig.started);
        CefRefPtr<QVCEFAppBrowser> app = GetBrowserApp();
        // A second start is refused and leaves the running app in place, as the next check on the
        // pointer shows.
        EXPECT_FALSE(InitializeBrowserEngine("PageHost"));
        EXPECT_EQ(GetBrowserApp(), app);
        EXPECT_TRUE(app->GetResourceBundleHandler());
        // The app serves as its own process handler. The cast is needed because an object with
        // several base classes can have a different address for each of them.
        EXPECT_EQ(app->GetBrowserProcessHandler().get(), static_cast<CefBrowserProcessHandler*>(app.get()));

        CefString text;
        // In CEF, true means that the text given here is used, while false from GetDataResource
        // leaves the lookup to the engine. An arbitrary id is enough to see the fixed "__".
        EXPECT_TRUE(app->GetResourceBundleHandler()->GetLocalizedString(12345, text));
        EXPECT_EQ(text.ToString(), "__");
        void* data = nullptr;
        size_t size = 0;
        EXPECT_FALSE(app->GetResourceBundleHandler()->GetDataResource(1, data, size));

        RecordingSink a;
        RecordingSink b;
        ASSERT_TRUE(rig.client->CreateBrowser(&a, "http://x.test/a", 10, 10));
        ASSERT_TRUE(rig.client->CreateBrowser(&b, "http://x.test/b", 10, 10));
        a.calls.clear();
        rig.Mark();
        // No pump follows, so the shutdown must have done everything before it returns: both
        // browsers closed in order of creation, then the cookies cleared once. The rig's own
        // client reference can still be asked for the count afterwards.
        ShutdownBrowserEngine();
        EXPECT_FALSE(GetBrowserApp());
        EXPECT_FALSE(GetBrowserClient());
        const Calls calls = rig.NewHostCalls();
        EXPECT_EQ(calls, (Calls{"1 close force=1", "2 close force=1", "cookies"}));
        EXPECT_EQ(rig.client->BrowserCount(), 0u);
        EXPECT_TRUE(a.calls.empty());
    }
    // Stopped means stopped: the host's calls do nothing, a later stop too.
    ShutdownBrowserEngine();
    EXPECT_FALSE(CreateBrowserHandler("http://x.test/", 10, 10));
}

TEST(BrowserHostTest, AFailedStartOrCreationLeavesNothing) {
    // The fake is installed without the rig, because the rig starts the engine and here the start
    // has to fail first. For the same reason the test shuts the engine down itself at the end.
    auto fake = qvbrowser::FakeEngineControl::Install();
    fake->FailStart(true);
    EXPECT_FALSE(InitializeBrowserEngine("PageHost"));
    EXPECT_FALSE(GetBrowserApp());
    ShutdownBrowserEngine();  // returns at once
    EXPECT_FALSE(CreateBrowserHandler("http://x.test/", 10, 10));
    fake->FailStart(false);

    // Succeeds after the failed attempt above, so a failed start does not block a later one.
    ASSERT_TRUE(InitializeBrowserEngine("PageHost"));
    fake->FailCreations(true);
    RecordingSink sink;
    EXPECT_FALSE(GetBrowserClient()->CreateBrowser(&sink, "http://x.test/", 10, 10));
    EXPECT_FALSE(sink.HasBrowser());
    EXPECT_EQ(GetBrowserClient()->BrowserCount(), 0u);
    EXPECT_FALSE(CreateBrowserHandler("http://x.test/", 10, 10));
    ShutdownBrowserEngine();
}

#ifndef NDEBUG
// Debug builds stop a browser made, or a callback that would reach a view,
// off the engine's UI thread.
TEST(BrowserHostDeathTest, UiWorkOffTheUiThreadIsStopped) {
    // The rig has threads running, and a plain fork would carry only the calling thread into the
    // child. This style runs the test program afresh for each death check instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OneBrowser b;
    RecordingSink other;
    const std::function<void()> offThread[] = {
        [&] { b.rig.client->CreateBrowser(&other, "http://pages.test/other", 10, 10); },
        [&] { b.rig.client->OnTitleChange(b.Browser(), "elsewhere"); },
    };
    for (const std::function<void()>& call : offThread) {
        // The thread is started and stopped in the child process, so the parent's browser is still
        // usable for the second call. The text must match what the child writes to its error
        // output.
        EXPECT_DEATH(std::thread(call).join(), "engine's UI thread");
    }
}
#endif

// ---- Flags ----------------------------------------------------------------------------

// A focused window on this thread, so injected keys reach its key table.
class KeyStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &DefWindowProcW;
        wc.lpszClassName = L"PorticoKeys";
        // The result is not checked: the class is never unregistered here, so a later test in the
        // same process finds it already present and can still create its window.
        RegisterClassW(&wc);
        m_window = CreateWindowExW(0, L"PorticoKeys", L"keys", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr,
                                   nullptr, nullptr);
        SetFocus(m_window);
        Drain();
    }
    void TearDown() override {
        // Lets go of every modifier, even if a test stopped with one held, so it cannot leak into
        // the next test. The lock toggles are not reset here; a test that flips them has to flip
        // them back.
        for (UINT key : {VK_LSHIFT, VK_RSHIFT, VK_LCONTROL, VK_RCONTROL, VK_LMENU, VK_RMENU}) UiInjectKey(key, false);
        Drain();
        DestroyWindow(m_window);
        Drain();
    }
    // Takes every waiting message: the key table follows what was taken.
    static void Drain() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    static void Press(UINT key) {
        UiInjectKey(key, true);
        // Without this the key would still read as up, because the key state follows the messages
        // taken and not the injection.
        Drain();
    }
    static void Release(UINT key) {
        UiInjectKey(key, false);
        Drain();
    }
    // A lock key pressed and let go: its toggle flips.
    static void Toggle(UINT key) {
        Press(key);
        Release(key);
    }

    HWND m_window = nullptr;
};

// Bit 24 of a key message's lParam, set for keys such as right Control, right Alt and the separate
// arrow block.
constexpr LPARAM kExtended = LPARAM{1} << 24;

TEST_F(KeyStateTest, KeyFlagsFollowTheKeyAndItsSide) {
    struct Row {
        const char* name;
        UINT held;  // 0: none
        WPARAM key;
        LPARAM lParam;
        uint32_t flags;
    };
    // Shift, Control and Alt arrive under one code for both sides, so the side has to come from
    // the key held down. Right Shift shows this: its lParam is 0, yet the result is IS_RIGHT. With
    // nothing held the same message gives no flags. The Windows keys have a code per side and need
    // no key held.
    const Row rows[] = {
        {"Enter", 0, VK_RETURN, 0, 0},
        {"Enter on the number pad", 0, VK_RETURN, kExtended, EVENTFLAG_IS_KEY_PAD},
        {"a letter", 0, 'A', 0, 0},
        {"left Shift", VK_LSHIFT, VK_SHIFT, 0, EVENTFLAG_SHIFT_DOWN | EVENTFLAG_IS_LEFT},
        {"right Shift", VK_RSHIFT, VK_SHIFT, 0, EVENTFLAG_SHIFT_DOWN | EVENTFLAG_IS_RIGHT},
        {"left Control", VK_LCONTROL, VK_CONTROL, 0, EVENTFLAG_CONTROL_DOWN | EVENTFLAG_IS_LEFT},
        {"right Control", VK_RCONTROL, VK_CONTROL, kExtended, EVENTFLAG_CONTROL_DOWN | EVENTFLAG_IS_RIGHT},
        {"left Alt", VK_LMENU, VK_MENU, 0, EVENTFLAG_ALT_DOWN | EVENTFLAG_IS_LEFT},
        {"right Alt", VK_RMENU, VK_MENU, kExtended, EVENTFLAG_ALT_DOWN | EVENTFLAG_IS_RIGHT},
        {"Shift released: no side", 0, VK_SHIFT, 0, 0},
        {"a letter with Shift", VK_LSHIFT, 'A', 0, EVENTFLAG_SHIFT_DOWN},
        {"left Windows key", 0, 0x5B, kExtended, EVENTFLAG_IS_LEFT},
        {"right Windows key", 0, 0x5C, kExtended, EVENTFLAG_IS_RIGHT},
        {"Num Lock", 0, VK_NUMLOCK, 0, EVENTFLAG_IS_KEY_PAD},
        {"Clear", 0, 0x0C, 0, EVENTFLAG_IS_KEY_PAD},
        {"number pad 0", 0, VK_NUMPAD0, 0, EVENTFLAG_IS_KEY_PAD},
        {"number pad 9", 0, 0x69, 0, EVENTFLAG_IS_KEY_PAD},
        {"number pad *", 0, VK_MULTIPLY, 0, EVENTFLAG_IS_KEY_PAD},
        {"number pad +", 0, VK_ADD, 0, EVENTFLAG_IS_KEY_PAD},
        {"number pad -", 0, VK_SUBTRACT, 0, EVENTFLAG_IS_KEY_PAD},
        {"number pad .", 0, VK_DECIMAL, 0, EVENTFLAG_IS_KEY_PAD},
        {"number pad /", 0, VK_DIVIDE, kExtended, EVENTFLAG_IS_KEY_PAD},
        {"the separator is not on the list", 0, VK_SEPARATOR, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.held != 0) Press(row.held);
        EXPECT_EQ(KeyFlagsFromMessage(row.key, row.lParam), row.flags);
        if (row.held != 0) Release(row.held);
    }
    // The navigation keys: on the number pad without the extended bit, the
    // keys of their own block with it.
    for (WPARAM key : {VK_INSERT, VK_DELETE, VK_HOME, VK_END, VK_PRIOR, VK_NEXT, VK_LEFT, VK_UP, VK_RIGHT, VK_DOWN}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(KeyFlagsFromMessage(key, 0), EVENTFLAG_IS_KEY_PAD);
        EXPECT_EQ(KeyFlagsFromMessage(key, kExtended), 0u);
    }
}

TEST_F(KeyStateTest, LockTogglesAndAltReachBothFlagReaders) {
    Toggle(VK_NUMLOCK);
    Toggle(VK_CAPITAL);
    // The lock flags are part of every reading. Tests that expect 0 therefore need both locks off,
    // which is why they are toggled back below.
    const uint32_t locks = EVENTFLAG_NUM_LOCK_ON | EVENTFLAG_CAPS_LOCK_ON;
    EXPECT_EQ(KeyFlagsFromMessage('A', 0), locks);
    EXPECT_EQ(MouseFlagsFromWParam(0), locks);
    Press(VK_LMENU);
    // Mouse messages have no MK_ bit for Alt, so it must come from the key state, while the button
    // comes from wParam.
    EXPECT_EQ(MouseFlagsFromWParam(MK_LBUTTON), locks | EVENTFLAG_ALT_DOWN | EVENTFLAG_LEFT_MOUSE_BUTTON);
    Release(VK_LMENU);
    Toggle(VK_NUMLOCK);
    Toggle(VK_CAPITAL);
    EXPECT_EQ(KeyFlagsFromMessage('A', 0), 0u);
    EXPECT_EQ(MouseFlagsFromWParam(0), 0u);
}

// No key is pressed here, so Shift and Control can only come from the bits in wParam.
TEST_F(KeyStateTest, MouseFlagsComeFromTheMessage) {
    const struct {
        WPARAM wParam;
        uint32_t flags;
    } rows[] = {
        {MK_SHIFT, EVENTFLAG_SHIFT_DOWN},
        {MK_CONTROL, EVENTFLAG_CONTROL_DOWN},
        {MK_LBUTTON, EVENTFLAG_LEFT_MOUSE_BUTTON},
        {MK_MBUTTON, EVENTFLAG_MIDDLE_MOUSE_BUTTON},
        {MK_RBUTTON, EVENTFLAG_RIGHT_MOUSE_BUTTON},
        {MK_SHIFT | MK_CONTROL | MK_RBUTTON,
         EVENTFLAG_SHIFT_DOWN | EVENTFLAG_CONTROL_DOWN | EVENTFLAG_RIGHT_MOUSE_BUTTON},
    };
    for (const auto& row : rows) EXPECT_EQ(MouseFlagsFromWParam(row.wParam), row.flags) << row.wParam;
}

TEST_F(KeyStateTest, ClicksWheelAndKeysAreForwardedAsTheTablesSay) {
    OneBrowser b;
    // The mods value follows the wParam, not the button clicked: MK_LBUTTON is passed with every
    // row, and EVENTFLAG_LEFT_MOUSE_BUTTON is 16. A double-click message is forwarded as a single
    // call with up=1 and count=2.
    const struct {
        UINT message;
        const char* call;
    } clicks[] = {
        {WM_LBUTTONDOWN, "left mods=16 up=0 count=1"},  {WM_LBUTTONUP, "left mods=16 up=1 count=1"},
        {WM_LBUTTONDBLCLK, "left mods=16 up=1 count=2"}, {WM_RBUTTONDOWN, "right mods=16 up=0 count=1"},
        {WM_RBUTTONUP, "right mods=16 up=1 count=1"},   {WM_RBUTTONDBLCLK, "right mods=16 up=1 count=2"},
        {WM_MBUTTONDOWN, "middle mods=16 up=0 count=1"}, {WM_MBUTTONUP, "middle mods=16 up=1 count=1"},
        {WM_MBUTTONDBLCLK, "middle mods=16 up=1 count=2"},
    };
    for (const auto& click : clicks) {
        SCOPED_TRACE(click.call);
        b.rig.Mark();
        b.rig.client->ForwardMouseClick(b.id, click.message, 3, 4, MK_LBUTTON);
        EXPECT_EQ(b.rig.NewHostCalls(), Calls{std::string("1 click 3,4 ") + click.call});
    }
    b.rig.Mark();
    b.rig.client->ForwardMouseClick(b.id, WM_MOUSEMOVE, 3, 4, 0);  // not a button message
    // The wheel distance sits in the high word. For -120 that word holds 65536 - 120 = 65416, so
    // it has to be read as signed to come out as -120. With Shift the distance moves from dy to
    // dx, which scrolls sideways.
    b.rig.client->ForwardMouseWheel(b.id, 5, 6, MAKEWPARAM(0, static_cast<WORD>(120)));
    Press(VK_LSHIFT);
    b.rig.client->ForwardMouseWheel(b.id, 5, 6, MAKEWPARAM(MK_SHIFT, static_cast<WORD>(-120)));
    Release(VK_LSHIFT);
    b.rig.client->ForwardMouseMove(b.id, 7, 8, MK_CONTROL);
    b.rig.client->ForwardMouseLeave(b.id, 0);
    b.rig.client->SendFocusToBrowser(b.id, false);
    // Six calls give five lines, as the mouse-move message passed as a click leaves none. A leave
    // carries no position and is logged at 0,0.
    EXPECT_EQ(b.rig.NewHostCalls(), (Calls{"1 wheel 5,6 mods=0 dx=0 dy=120", "1 wheel 5,6 mods=2 dx=-120 dy=0",
                                           "1 mouse-move 7,8 mods=4 leave=0", "1 mouse-move 0,0 mods=0 leave=1",
                                           "1 focus 0"}));

    // The types are CEF's: 0 raw key down, 2 key up, 3 character. Only character messages fill in
    // char, and the WM_SYS forms set system=1. The null entry marks a message that must not reach
    // the host.
    const struct {
        UINT message;
        const char* call;
    } keys[] = {
        {WM_KEYDOWN, "1 key type=0 code=65 native=30 char=0 mods=0 system=0"},
        {WM_KEYUP, "1 key type=2 code=65 native=30 char=0 mods=0 system=0"},
        {WM_CHAR, "1 key type=3 code=65 native=30 char=65 mods=0 system=0"},
        {WM_SYSKEYDOWN, "1 key type=0 code=65 native=30 char=0 mods=0 system=1"},
        {WM_SYSKEYUP, "1 key type=2 code=65 native=30 char=0 mods=0 system=1"},
        {WM_SYSCHAR, "1 key type=3 code=65 native=30 char=65 mods=0 system=1"},
        {WM_SYSDEADCHAR, nullptr},
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key.message);
        b.rig.Mark();
        b.rig.client->ForwardKey(b.id, key.message, 'A', 30);
        EXPECT_EQ(b.rig.NewHostCalls(), key.call ? Calls{key.call} : Calls{});
    }
}

}  // namespace
