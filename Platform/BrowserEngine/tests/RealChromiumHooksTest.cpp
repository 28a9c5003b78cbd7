// The hooks with the real Chromium: the request header and cancelled
// requests, navigations, pop-ups, page dialogs, cookies and the key filter.

#include <algorithm>

#include "Platform/BrowserEngine/tests/RealChromiumFixture.h"

namespace qvbrowser {
namespace {

// A client whose hooks answer as the test sets them, recording each call.
class HookClient : public qvtest::RecordingClient,
                   public CefRequestHandler,
                   public CefJSDialogHandler,
                   public CefKeyboardHandler {
public:
    // The client hands itself out as its own handler for requests, page dialogs and keys, so a
    // test sets a field on `m_client` and the hooks below read it.
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
    CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() override { return this; }
    CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() override { return this; }

    // Request hook (IO thread): adds the header, cancels paths ending in `cancelSuffix`.
    bool OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request) override {
        const std::string url = request->GetURL().ToString();
        // Covers both `m_hookOnUi` and the rest of the hook. The flag is written here on the IO
        // thread and read by the test through HookRanOnUi.
        std::lock_guard<std::mutex> hold(m_lock);
        // Sticky: one call on the UI thread is enough to leave it true for the rest of the test.
        m_hookOnUi = m_hookOnUi || cef_currently_on(TID_UI);
        // The length is compared first because the subtraction is unsigned and would wrap for a
        // URL shorter than the suffix. With "/image.png" the last 10 characters are compared, so
        // the same path followed by a query does not match.
        if (!cancelSuffix.empty() && url.size() >= cancelSuffix.size() &&
            url.compare(url.size() - cancelSuffix.size(), cancelSuffix.size(), cancelSuffix) == 0) {
            // True cancels the request, which therefore goes out neither with the header nor
            // without it.
            return true;
        }
        // SetHeaderMap replaces the whole set, so the headers already there are read first and
        // written back with the new one added.
        CefRequest::HeaderMap headers;
        request->GetHeaderMap(headers);
        headers.emplace("qvebv", "1.0");
        request->SetHeaderMap(headers);
        return false;
    }
    // Records the navigation before deciding on it, so a cancelled one shows up in the calls too.
    // A redirected main-frame step reads "browse main redirect patcher:login". `cancelNavigation`
    // may match anywhere in the URL; while it is empty nothing is cancelled.
    bool OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                        bool isRedirect) override {
        const std::string url = request->GetURL().ToString();
        Record(std::string("browse ") + (frame->IsMain() ? "main " : "sub ") + (isRedirect ? "redirect " : "") + url);
        return !cancelNavigation.empty() && url.find(cancelNavigation) != std::string::npos;
    }
    // Returning true stops the pop-up from being created, so the recorded call is all that comes
    // of it.
    bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& url, const CefString&) override {
        Record("popup " + url.ToString());
        return true;
    }
    // Answers without showing anything: `suppress` set together with a false return drops the
    // dialog, and the callback is left unused. The script goes on as if the user had dismissed it,
    // so confirm() gives false and prompt() gives null. The number recorded is the dialog type: 0
    // alert, 1 confirm, 2 prompt.
    bool OnJSDialog(CefRefPtr<CefBrowser>, const CefString&, cef_jsdialog_type_t type, const CefString& text,
                    const CefString&, CefRefPtr<CefJSDialogCallback>, bool& suppress) override {
        Record("dialog " + std::to_string(type) + " " + text.ToString());
        suppress = true;
        return false;
    }
    // Agrees to leave the page at once. The true return tells the caller that the answer comes
    // through `callback`; without the Continue call the navigation would wait for one.
    bool OnBeforeUnloadDialog(CefRefPtr<CefBrowser>, const CefString&, bool,
                              CefRefPtr<CefJSDialogCallback> callback) override {
        Record("beforeunload");
        callback->Continue(true, CefString());
        return true;
    }
    // True means the key has been dealt with and must not go on to the page. Code 8 is backspace,
    // and its key-down and key-up events both carry it, so the filter keeps both.
    bool OnPreKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent& event, void*, bool*) override {
        return keepBackspace && event.windows_key_code == 8;
    }
    bool HookRanOnUi() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_hookOnUi;
    }

    std::string cancelSuffix;      // set before the engine runs
    std::string cancelNavigation;  // UI thread
    bool keepBackspace = false;    // UI thread

private:
    // Guarded by `m_lock`.
    bool m_hookOnUi = false;
};

// Adds ways to act on the open page as a user or script would, and to look past the client at
// Chromium's own targets. Act and Click use `m_browser`, so a test calls Open first.
class RealChromiumHooksTest : public RealChromiumFixture<HookClient> {
protected:
    // Runs a page action through a same-document navigation (the page's
    // hashchange handler), the way a page's own script would.
    void Act(const std::string& page, const std::string& action) {
        // The browser must already show `page`: then only the fragment changes and the running
        // handler hears it. From another page this would be a full load, and a handler added
        // during that load would get no hashchange. Repeating the current fragment fires none
        // either.
        m_browser->GetMainFrame()->LoadURL(m_server.Url(page) + "#" + action);
    }
    // Moves, presses and releases at one point of the view. The press carries the left-button flag
    // and the release does not, as the button is up by then.
    void Click(int x, int y) {
        CefRefPtr<CefBrowserHost> host = m_browser->GetHost();
        host->SendMouseMoveEvent({x, y, 0}, false);
        host->SendMouseClickEvent({x, y, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, false, 1);
        host->SendMouseClickEvent({x, y, 0}, MBT_LEFT, true, 1);
    }
    // Page targets Chromium has open.
    int PageTargets() {
        // Asks Chromium over the engine's own DevTools connection, so a page the client was not
        // told about is counted too. A reply without `targetInfos` counts as 0 pages.
        DevToolsReply targets = m_engine->Connection()->Call("Target.getTargets", nlohmann::json::object(), {}, 30s);
        int pages = 0;
        for (const auto& info : targets.result.value("targetInfos", nlohmann::json::array())) {
            if (info.value("type", "") == "page" && info.value("url", "").rfind("chrome://", 0) != 0) ++pages;
        }
        return pages;
    }
};

// Loads one page that makes requests of many kinds (image, XHR, cross-origin fetch, redirect,
// frame of another site) and checks the header on what the two servers really received, not on
// what the hook believes it set.
TEST_F(RealChromiumHooksTest, TheRequestHookAddsItsHeaderToEveryRequest) {
    qvtest::TempDir otherFolder;
    otherFolder.Write("cross.txt", "cross");
    otherFolder.Write("frame-image.png", "not really a picture");
    otherFolder.Write("frame.html", "<!doctype html><img src=\"/frame-image.png\">");
    qvtest::HttpFaultServer other(otherFolder.Path());
    // Page() serves from `m_server` only, so the second server's frame gets its HTML type by hand.
    other.SetFault("/frame.html", qvtest::HttpFault::ContentType("text/html"));
    ASSERT_TRUE(other.Start());
    m_pages.Write("image.png", "not really a picture");
    m_pages.Write("data.txt", "data");
    m_pages.Write("target.txt", "target");
    m_server.SetFault("/hop", qvtest::HttpFault::Redirect("/target.txt"));
    // A cross-origin fetch, and a frame of another site (localhost is not 127.0.0.1's site).
    Page("page.html", "<!doctype html><title>start</title><img src=\"/image.png\"><script>"
                      "const x = new XMLHttpRequest(); x.open('GET', '/data.txt'); x.send();"
                      "fetch('http://127.0.0.1:" + std::to_string(other.Port()) + "/cross.txt', {mode: 'no-cors'})"
                      ".then(() => fetch('/hop')).then(() => { document.title = 'fetched'; });"
                      "</script><iframe src=\"http://localhost:" + std::to_string(other.Port()) + "/frame.html\"></iframe>");
    Open(m_server.Url("/page.html"));
    // The title changes only after the cross-origin fetch and the redirected one are done. The
    // frame loads on its own schedule, so its image is waited for separately.
    ASSERT_TRUE(PumpUntil([&] {
        return m_client->Has("title fetched") && other.RequestCount("/frame-image.png") == 1 &&
               m_server.RequestCount("/target.txt") == 1;
    }));
    std::vector<qvtest::HttpLoggedRequest> requests = m_server.Requests();
    const std::vector<qvtest::HttpLoggedRequest> crossRequests = other.Requests();
    requests.insert(requests.end(), crossRequests.begin(), crossRequests.end());
    std::vector<std::string> paths;
    for (const auto& request : requests) {
        // Chromium may or may not ask for the favicon, so it is kept out of the list of paths.
        if (request.path == "/favicon.ico") continue;
        paths.push_back(request.path);
        EXPECT_EQ(request.Header("qvebv"), "1.0") << request.requestLine;
        // A custom header set by the page's own script could make Chromium ask first with an
        // OPTIONS request; one added in the hook must not.
        EXPECT_EQ(request.requestLine.rfind("OPTIONS", 0), std::string::npos) << "no preflight";
    }
    // Requests run in parallel and come from two logs, so their order means nothing. Sorting
    // leaves a list that still shows a missing or repeated path: five from `m_server` and three
    // from the other.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/cross.txt", "/data.txt", "/frame-image.png", "/frame.html", "/hop",
                                               "/image.png", "/page.html", "/target.txt"}));
    EXPECT_FALSE(m_client->HookRanOnUi());
}

TEST_F(RealChromiumHooksTest, ACancelledRequestIsNeverMadeAndThePageStillLoads) {
    // Set before Open, while no page of this test is making requests that the hook would compare
    // with it.
    m_client->cancelSuffix = "/image.png";
    m_pages.Write("image.png", "not really a picture");
    Page("page.html", "<!doctype html><title>with image</title><img src=\"/image.png\">");
    Open(m_server.Url("/page.html"));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title with image") && m_client->Has("loaded"); }));
    EXPECT_EQ(m_server.RequestCount("/image.png"), 0u);
    EXPECT_EQ(m_server.RequestCount("/page.html"), 1u);
}

// Compares the whole list of "browse" calls after each way of navigating, so a call too many fails
// as surely as a missing one.
TEST_F(RealChromiumHooksTest, NavigationsReachOnBeforeBrowseOnce) {
    qvtest::TempDir fileFolder;
    const std::string filePage = fileFolder.Write("local.html", "<!doctype html><title>local</title>");
    // A redirect to a scheme that is not http: the hook is expected to hear both the first address
    // and the target, in that order.
    m_server.SetFault("/to-patcher", qvtest::HttpFault::Redirect("patcher:login"));
    Page("next.html", "<!doctype html><title>next</title>");
    Page("frame.html", "<!doctype html><title>frame</title>");
    Page("nav.html", R"(<!doctype html><title>nav</title><a id="next" href="/next.html">next</a>
<a id="mail" href="mailto:someone@example.com">mail</a><script>
window.addEventListener('hashchange', () => {
  const action = location.hash.substring(1);
  if (action === 'link') document.getElementById('next').click();
  if (action === 'script') location.href = '/next.html';
  if (action === 'frame') { const f = document.createElement('iframe'); f.src = '/frame.html'; document.body.appendChild(f); }
  if (action === 'redirect') location.href = '/to-patcher';
  if (action === 'mailto') document.getElementById('mail').click();
  if (action === 'blocked') location.href = '/blocked.html';
});
</script>)");
    const std::string nav = m_server.Url("/nav.html");
    Open(nav);
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title nav") && m_client->Has("loaded"); }));
    EXPECT_EQ(m_client->Starting("browse "), std::vector<std::string>{"browse main " + nav});

    struct Case {
        const char* action;
        std::vector<std::string> browses;
        std::string waitFor;  // a call that ends the row
    };
    // An empty `waitFor` is for rows that end on no new page title: the frame leaves the main page
    // in place, and the patcher: and mailto: addresses bring no page to wait for.
    const std::vector<Case> cases = {
        {"link", {"browse main " + m_server.Url("/next.html")}, "title next"},
        {"script", {"browse main " + m_server.Url("/next.html")}, "title next"},
        {"frame", {"browse sub " + m_server.Url("/frame.html")}, ""},
        {"redirect", {"browse main " + m_server.Url("/to-patcher"), "browse main redirect patcher:login"}, ""},
        {"mailto", {"browse main mailto:someone@example.com"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // Without this the "title nav" and "loaded" of the row before would end the wait below at
        // once.
        m_client->Clear();
        // `nav` has no fragment, so this is a full load even from "nav.html#frame": it drops the
        // added iframe and lets the same handler start afresh.
        m_browser->GetMainFrame()->LoadURL(nav);
        ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title nav") && m_client->Has("loaded"); }));
        // Drops the reload's own "browse main" call, which would otherwise count towards the row.
        m_client->Clear();
        Act("/nav.html", c.action);
        ASSERT_TRUE(PumpUntil([&] {
            // At least, not exactly: a surplus call ends the wait and then shows in the comparison
            // below, instead of running into the timeout.
            return m_client->Starting("browse ").size() >= c.browses.size() &&
                   (c.waitFor.empty() || m_client->Has(c.waitFor));
        }));
        // Later calls would have come by the time the page settles.
        ASSERT_TRUE(PumpUntil([&] { return m_client->Has("loaded") || !m_client->Has("loading"); }));
        EXPECT_EQ(m_client->Starting("browse "), c.browses);
    }

    // A file: page, loaded by address.
    m_client->Clear();
    m_browser->GetMainFrame()->LoadURL("file://" + filePage);
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title local"); }));
    EXPECT_EQ(m_client->Starting("browse "), std::vector<std::string>{"browse main file://" + filePage});

    // A cancelled http navigation: no request, the old page stays. The page
    // is loaded whole first: its title comes before the script that listens
    // for the step.
    m_client->Clear();
    m_browser->GetMainFrame()->LoadURL(nav);
    ASSERT_TRUE(PumpUntil([&] {
        return m_client->Has("address " + nav) && m_client->Has("title nav") && m_client->Has("loaded");
    }));
    // Set only now, with the page loaded; the page's own address does not contain it.
    m_client->cancelNavigation = "/blocked.html";
    m_client->Clear();
    Act("/nav.html", "blocked");
    ASSERT_TRUE(PumpUntil([&] { return !m_client->Starting("browse main " + m_server.Url("/blocked.html")).empty(); }));
    Act("/nav.html", "settled");  // a later same-document step shows the page is still the old one
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("address " + nav + "#settled"); }));
    EXPECT_EQ(m_server.RequestCount("/blocked.html"), 0u);
}

// The link and the script each open a pop-up with its own query, so the two reports can be told
// apart. The clicks land in the middle of their elements: y 50 in the link (0 to 100) and y 250 in
// the button (200 to 300).
TEST_F(RealChromiumHooksTest, PopUpsAreReportedAndNeverLoad) {
    m_engine->SetPopupInterval(0ms);  // two clicks in quick succession
    Page("popup.html", "<!doctype html><title>popup</title>");
    Page("opener.html", R"html(<!doctype html><title>opener</title><style>
body { margin: 0; } a, button { position: absolute; left: 0; width: 200px; height: 100px; display: block; }
</style><a style="top: 0" href="/popup.html?link" target="_blank">link</a>
<button style="top: 200px" onclick="window.open('/popup.html?script')">open</button>)html");
    Open(m_server.Url("/opener.html"));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title opener") && m_client->Has("loaded"); }));
    Click(100, 50);
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("popup " + m_server.Url("/popup.html?link")); }));
    Click(100, 250);
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("popup " + m_server.Url("/popup.html?script")); }));
    // The opener is the one page that should remain; a target left over from a pop-up would make
    // it 2. Polled, because a target may take a moment to go.
    EXPECT_TRUE(qvtest::WaitFor([&] { return PageTargets() == 1; }, 30s));
    EXPECT_EQ(m_server.RequestCount("/popup.html"), 0u);
    EXPECT_EQ(m_client->Starting("popup ").size(), 2u);
}

TEST_F(RealChromiumHooksTest, PageDialogsReachTheHandlerAndThePageGoesOn) {
    Page("other.html", "<!doctype html><title>other</title>");
    // The title comes after the script, so a page with its title listens.
    Page("dialogs.html", R"(<!doctype html><script>
window.addEventListener('hashchange', () => {
  const action = location.hash.substring(1);
  if (action === 'alert') { alert('A1'); document.title = 'after alert'; }
  if (action === 'confirm') document.title = 'confirm ' + confirm('C1');
  if (action === 'prompt') document.title = 'prompt ' + prompt('P1', 'default');
  if (action === 'guard') { window.addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'x'; }); document.title = 'guarded'; }
});
</script><title>dialogs</title>)");
    Open(m_server.Url("/dialogs.html"));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title dialogs"); }));
    struct Case {
        const char* action;
        std::string dialog;
        std::string title;
    };
    // Each title is set by the statement that waits for the dialog's answer or follows it, so
    // seeing it proves the script was not left hanging.
    for (const Case& c : {Case{"alert", "dialog 0 A1", "title after alert"},
                          Case{"confirm", "dialog 1 C1", "title confirm false"},
                          Case{"prompt", "dialog 2 P1", "title prompt null"}}) {
        SCOPED_TRACE(c.action);
        Act("/dialogs.html", c.action);
        ASSERT_TRUE(PumpUntil([&] { return m_client->Has(c.title); }));
        EXPECT_TRUE(m_client->Has(c.dialog));
    }
    Act("/dialogs.html", "guard");
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title guarded"); }));
    Click(10, 10);  // Chromium asks before leaving only a page the user has touched
    m_browser->GetMainFrame()->LoadURL(m_server.Url("/other.html"));
    // Reaching the other page shows that the handler's Continue(true) let the guarded page go.
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title other"); }));
    EXPECT_TRUE(m_client->Has("beforeunload"));
}

TEST_F(RealChromiumHooksTest, DeletedCookiesAreGoneOnTheNextPage) {
    Page("set.html", "<!doctype html><script>document.cookie = 'session=abc; max-age=3600'; "
                     "document.title = 'set ' + document.cookie;</script>");
    Page("check.html", "<!doctype html><script>document.title = 'cookies [' + document.cookie + ']';</script>");
    Open(m_server.Url("/set.html"));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title set session=abc"); }));
    // Checks first that the cookie does reach a second page; otherwise its absence later would
    // prove nothing.
    m_browser->GetMainFrame()->LoadURL(m_server.Url("/check.html"));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title cookies [session=abc]"); }));

    m_browser->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("closed 1"); }));
    // Already closed, so TearDown must not close it and wait again.
    m_browser = nullptr;
    CefRefPtr<CefCookieManager> cookies = CefCookieManager::GetGlobalManager();
    ASSERT_TRUE(cookies);
    // Deletion limited to one address is refused; only the call with both arguments empty, for all
    // cookies, is expected to work.
    EXPECT_FALSE(cookies->DeleteCookies("http://127.0.0.1/", ""));
    EXPECT_TRUE(cookies->DeleteCookies("", ""));
    // Forgets the earlier "title cookies [session=abc]", which would satisfy the wait below before
    // the new page has loaded.
    m_client->Clear();
    Open(m_server.Url("/check.html?again"));
    ASSERT_TRUE(PumpUntil([&] { return !m_client->Starting("title cookies [").empty(); }));
    EXPECT_EQ(m_client->Starting("title cookies ["), std::vector<std::string>{"title cookies []"});
    // Chromium may ask for the favicon after the page, so the page's request
    // is the last one for its path rather than the last of all.
    const auto requests = m_server.Requests();
    const auto again = std::find_if(requests.rbegin(), requests.rend(),
                                    [](const qvtest::HttpLoggedRequest& r) { return r.path == "/check.html"; });
    ASSERT_NE(again, requests.rend());
    // The script's view was checked above; this is the server's: the request itself carried no
    // cookie.
    EXPECT_EQ(again->Header("Cookie"), "");
}

TEST_F(RealChromiumHooksTest, AKeyTheFilterKeepsNeverReachesThePage) {
    Page("field.html", R"(<!doctype html><title>ready</title><style>
input { position: absolute; left: 20px; top: 100px; width: 200px; height: 30px; }</style>
<input id="field"><script>const field = document.getElementById('field');
field.addEventListener('input', () => { document.title = 'value ' + field.value; });</script>)");
    Open(m_server.Url("/field.html"));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title ready") && m_client->Has("loaded"); }));
    // The middle of the input (20 + 200 / 2, 100 + 30 / 2), to give it the focus before typing.
    Click(120, 115);
    CefRefPtr<CefBrowserHost> host = m_browser->GetHost();
    // Sends the character event alone, which is enough to insert text; 'a' is code 97, so the
    // filter lets it pass.
    auto type = [&](char16_t c) {
        CefKeyEvent key;
        key.type = KEYEVENT_CHAR;
        key.windows_key_code = c;
        key.character = c;
        host->SendKeyEvent(key);
    };
    auto backspace = [&] {
        CefKeyEvent key;
        key.windows_key_code = 8;
        key.type = KEYEVENT_RAWKEYDOWN;
        host->SendKeyEvent(key);
        key.type = KEYEVENT_KEYUP;
        host->SendKeyEvent(key);
    };
    type('a');
    type('b');
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title value ab"); }));
    m_client->keepBackspace = true;
    backspace();
    // Typed after the kept backspace to mark its place in the order. Had the backspace reached the
    // field, "ab" would have become "a" and then "ac", and "abc" would not appear.
    type('c');
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title value abc"); }));
    // Lowered only once "abc" is seen, so the first backspace has been through the filter by then.
    m_client->keepBackspace = false;
    backspace();
    // "title value ab" is already among the calls from the first typing, so the count of 4 is what
    // shows that the second backspace worked.
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title value ab") && m_client->Starting("title value").size() == 4; }));
    EXPECT_EQ(m_client->Starting("title value"),
              (std::vector<std::string>{"title value a", "title value ab", "title value abc", "title value ab"}));
}

}  // namespace
}  // namespace qvbrowser
