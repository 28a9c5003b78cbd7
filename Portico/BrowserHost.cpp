/*
 * Hosts windowless CEF browsers, starting and stopping the engine and passing input and events
 * between it and the BrowserInstance sinks. InitializeBrowserEngine makes the application object,
 * whose context callback makes the QVCEFHandler. That handler keeps a list of entries joining a
 * browser id to its browser, sink and sizes. Calls from the view find the browser by id, while
 * engine callbacks find the sink the same way. The list is read and changed under m_lock, and
 * sinks are called outside it. A closing browser stays listed until OnBeforeClose, which is what
 * ShutdownBrowserEngine waits for.
 */
#include "Portico/BrowserHost.h"

#include <cassert>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/BrowserEngine/Engine.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/BrowserInput.h"
#include "Portico/CEFBrowser.h"

namespace {

// A non-null value here is what the rest of the code takes as the engine running:
// InitializeBrowserEngine sets it, and a failed start or a shutdown clears it.
CefRefPtr<QVCEFAppBrowser>& BrowserApp() {
    static CefRefPtr<QVCEFAppBrowser> app;
    return app;
}

void DefaultLog(const char* line) { std::fprintf(stderr, "%s\n", line); }

// The stored function is never null, as SetBrowserHostLog turns null into DefaultLog, so LogLine
// calls it unchecked.
BrowserHostLogFunction& LogFunction() {
    static BrowserHostLogFunction log = &DefaultLog;
    return log;
}

void LogLine(const std::string& line) { LogFunction()(line.c_str()); }

class FunctionTask final : public CefTask {
public:
    // The function is owned by the task, so whatever it captures by value, such as a reference to
    // the handler, lives as long as the task.
    explicit FunctionTask(std::function<void()> run) : m_run(std::move(run)) {}
    void Execute() override { m_run(); }

private:
    std::function<void()> m_run;
};

// Runs `work` now when on `thread`, else posts it there.
void OnThread(cef_thread_id_t thread, std::function<void()> work) {
    // On the right thread the work is finished when this returns; from another thread it may still
    // be waiting, so callers capture values and a counted reference rather than locals by
    // reference.
    if (cef_currently_on(thread)) {
        work();
        return;
    }
    cef_post_task(thread, new FunctionTask(std::move(work)));
}

}  // namespace

BrowserHostLogFunction SetBrowserHostLog(BrowserHostLogFunction log) {
    BrowserHostLogFunction previous = LogFunction();
    LogFunction() = log != nullptr ? log : &DefaultLog;
    return previous;
}

// ---- Resource handler ----------------------------------------------------------------

bool QVCEFResourceHandler::GetLocalizedString(int /*stringId*/, CefString& text) {
    // True tells the engine that the string is supplied, so each id gets this same text and no
    // language pack is needed for it.
    text = CefString(L"__");
    return true;
}

bool QVCEFResourceHandler::GetDataResource(int /*resourceId*/, void*& /*data*/, size_t& /*size*/) { return false; }

// ---- Client: the view's operations -----------------------------------------------------

QVCEFHandler::QVCEFHandler() : m_uiThread(QV_OS::GetCurrentThreadId()) {}

// The handler remembers the thread that constructed it, which is the UI thread because
// OnContextInitialized makes it there. The check is an assert and is gone in builds with NDEBUG.
void QVCEFHandler::CheckUiThread() const {
    assert(QV_OS::GetCurrentThreadId() == m_uiThread && "the browser host's UI work runs on the engine's UI thread");
}
QVCEFHandler::~QVCEFHandler() = default;

// Call with m_lock held and use the iterator only while holding it, since OnBeforeClose erases
// entries. An unknown id gives end().
std::list<QVCEFHandler::BrowserEntry>::iterator QVCEFHandler::FindEntry(int browserId) {
    for (auto it = m_browsers.begin(); it != m_browsers.end(); ++it) {
        if (it->browserId == browserId) return it;
    }
    return m_browsers.end();
}

BrowserInstance* QVCEFHandler::SinkOf(const CefRefPtr<CefBrowser>& browser) {
    if (!browser) return nullptr;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto entry = FindEntry(browser->GetIdentifier());
    // Null means an unknown browser, one being closed from this side or one made without a sink;
    // the callers treat all three alike and skip the sink call.
    return entry != m_browsers.end() ? entry->sink : nullptr;
}

size_t QVCEFHandler::BrowserCount() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_browsers.size();
}

bool QVCEFHandler::CreateBrowser(BrowserInstance* sink, const std::string& url, int width, int height) {
    CheckUiThread();
    CefWindowInfo windowInfo;
    windowInfo.SetAsWindowless(nullptr, /*transparent=*/true);
    CefBrowserSettings settings;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        // Creation is synchronous and calls GetViewRect before there is an entry; for that time
        // m_creating holds the answer. For a 640 by 480 view it is (0, 0, 640, 480), and it is
        // emptied again whether or not the creation works.
        m_creating = CefRect(0, 0, width, height);
    }
    CefRefPtr<CefBrowser> browser = cef_browser_host_create_browser_sync(windowInfo, this, url, settings, nullptr);
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_creating = CefRect();
    }
    if (!browser) return false;

    BrowserEntry entry;
    entry.sink = sink;
    entry.browser = browser;
    entry.browserId = browser->GetIdentifier();
    entry.requestedWidth = width;
    entry.requestedHeight = height;
    entry.url = url;
    entry.engineLoading = true;  // the new browser is loading its first page
    // The sink learns its browser id before the entry is listed, so callbacks can't reach it
    // through the list until then.
    if (sink != nullptr) sink->SetBrowser(entry.browserId, width, height, url);
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        m_browsers.push_back(std::move(entry));
    }
    // The engine asked for the view's size while the browser was being made,
    // before it had an entry, and was given the requested size; the entry's
    // own first look at it makes that size current and sizes the sink.
    CefRect rect;
    GetViewRect(browser, rect);
    return true;
}

void QVCEFHandler::LoadUrl(int browserId, const std::string& url) {
    // The reference keeps the handler alive until a posted task has run. The browser is looked up
    // inside the task, so a browser closed in the meantime is skipped.
    CefRefPtr<QVCEFHandler> self(this);
    OnThread(TID_UI, [self, browserId, url] {
        if (CefRefPtr<CefBrowser> browser = self->FindBrowser(browserId)) browser->GetMainFrame()->LoadURL(url);
    });
}

void QVCEFHandler::CloseBrowserById(int browserId) {
    CefRefPtr<QVCEFHandler> self(this);
    OnThread(TID_UI, [self, browserId] {
        CefRefPtr<CefBrowser> browser;
        {
            std::lock_guard<std::recursive_mutex> hold(self->m_lock);
            auto entry = self->FindEntry(browserId);
            if (entry == self->m_browsers.end() || entry->closing) return;
            browser = std::move(entry->browser);
            // The entry stays listed with its sink cut off, so later callbacks find no sink while
            // BrowserCount still counts the browser until OnBeforeClose.
            entry->sink = nullptr;
            entry->closing = true;
        }
        if (browser) browser->GetHost()->CloseBrowser(/*force=*/true);
    });
}

void QVCEFHandler::CloseAllBrowsers(bool force) {
    CefRefPtr<QVCEFHandler> self(this);
    OnThread(TID_UI, [self, force] {
        std::vector<CefRefPtr<CefBrowser>> closing;
        std::vector<BrowserInstance*> released;
        {
            std::lock_guard<std::recursive_mutex> hold(self->m_lock);
            // Collects under the lock and closes afterwards: OnBeforeClose erases from this list,
            // which must not happen while it is being walked.
            for (BrowserEntry& entry : self->m_browsers) {
                if (!entry.browser || entry.closing) continue;
                closing.push_back(std::move(entry.browser));
                if (entry.sink != nullptr) released.push_back(entry.sink);
                entry.sink = nullptr;
                entry.closing = true;
            }
        }
        // A sink cut off from its closing browser keeps nothing of its frames.
        for (BrowserInstance* sink : released) sink->ReleaseFrame();
        for (const CefRefPtr<CefBrowser>& browser : closing) browser->GetHost()->CloseBrowser(force);
    });
}

void QVCEFHandler::ResizeBrowser(int browserId, int width, int height) {
    CefRefPtr<CefBrowser> browser;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        auto entry = FindEntry(browserId);
        if (entry == m_browsers.end()) return;
        if (entry->currentWidth == width && entry->currentHeight == height) return;
        // Only the request is recorded here. WasResized makes the engine ask GetViewRect, which
        // turns the request into the current size and tells the sink; until then OnPaint accepts
        // frames of the old size.
        entry->requestedWidth = width;
        entry->requestedHeight = height;
        browser = entry->browser;
    }
    if (browser) browser->GetHost()->WasResized();
}

void QVCEFHandler::SendFocusToBrowser(int browserId, bool focus) {
    if (CefRefPtr<CefBrowser> browser = FindBrowser(browserId)) browser->GetHost()->SendFocusEvent(focus);
}

void QVCEFHandler::ForwardMouseMove(int browserId, int x, int y, WPARAM keyState) {
    if (CefRefPtr<CefBrowser> browser = FindBrowser(browserId)) {
        browser->GetHost()->SendMouseMoveEvent(MouseEventAt(x, y, keyState), /*mouseLeave=*/false);
    }
}

void QVCEFHandler::ForwardMouseLeave(int browserId, WPARAM keyState) {
    if (CefRefPtr<CefBrowser> browser = FindBrowser(browserId)) {
        browser->GetHost()->SendMouseMoveEvent(MouseEventAt(0, 0, keyState), /*mouseLeave=*/true);
    }
}

void QVCEFHandler::ForwardMouseClick(int browserId, UINT message, int x, int y, WPARAM keyState) {
    CefRefPtr<CefBrowser> browser = FindBrowser(browserId);
    const std::optional<MouseClick> click = MouseClickFromMessage(message);
    if (!browser || !click) return;
    browser->GetHost()->SendMouseClickEvent(MouseEventAt(x, y, keyState), click->button, click->up, click->count);
}

void QVCEFHandler::ForwardMouseWheel(int browserId, int x, int y, WPARAM wParam) {
    CefRefPtr<CefBrowser> browser = FindBrowser(browserId);
    if (!browser) return;
    const WheelScroll scroll = WheelScrollFromWParam(wParam);
    // A wheel message carries the key and button flags in the low word of wParam and the distance
    // in the high word, so just the low word goes into the mouse event.
    browser->GetHost()->SendMouseWheelEvent(MouseEventAt(x, y, LOWORD(wParam)), scroll.deltaX, scroll.deltaY);
}

void QVCEFHandler::ForwardKey(int browserId, UINT message, WPARAM wParam, LPARAM lParam) {
    CefRefPtr<CefBrowser> browser = FindBrowser(browserId);
    const std::optional<CefKeyEvent> event = KeyEventFromMessage(message, wParam, lParam);
    if (browser && event) browser->GetHost()->SendKeyEvent(*event);
}

// Returns a counted reference, so the browser stays valid after the lock is released even if its
// entry goes.
CefRefPtr<CefBrowser> QVCEFHandler::FindBrowser(int browserId) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto entry = FindEntry(browserId);
    return entry != m_browsers.end() ? entry->browser : nullptr;
}

void QVCEFHandler::SetFocusedEditable(bool value, int browserId) {
    BrowserInstance* sink = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        auto entry = FindEntry(browserId);
        // A repeated value is not passed on, so the sink hears changes alone. OnPreKeyEvent reads
        // this flag to decide about Backspace.
        if (entry == m_browsers.end() || entry->editableFocused == value) return;
        entry->editableFocused = value;
        sink = entry->sink;
    }
    if (sink != nullptr) sink->OnFocusedEditableChanged(value);
}

void QVCEFHandler::ClearCookiesWhenIdle() {
    if (cef_currently_on(TID_IO)) {
        DeleteCookiesIfIdle();
        return;
    }
    // The posted task clears without asking again where it runs: while the
    // engine stops, its IO thread finishes its tasks but no longer says it is
    // the IO thread.
    CefRefPtr<QVCEFHandler> self(this);
    cef_post_task(TID_IO, new FunctionTask([self] { self->DeleteCookiesIfIdle(); }));
}

void QVCEFHandler::DeleteCookiesIfIdle() {
    // Counted where the deletion happens: a browser made between the posting and the run keeps the
    // cookies.
    if (BrowserCount() != 0) return;
    if (CefRefPtr<CefCookieManager> cookies = cef_cookie_manager_get_global_manager()) {
        cookies->DeleteCookies(CefString(), CefString());
    }
}

// ---- Client: the engine's callbacks ----------------------------------------------------

bool QVCEFHandler::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId /*source*/,
                                            CefRefPtr<CefProcessMessage> message) {
    CheckUiThread();
    if (!browser || !message) return false;
    const std::wstring name = message->GetName().ToWString();
    if (name == L"FocusChanged") {
        // The sender must put a bool first in FocusChanged and a string first in PatcherCommand;
        // both count as handled even when no sink is there to hear them.
        SetFocusedEditable(message->GetArgumentList()->GetBool(0), browser->GetIdentifier());
        return true;
    }
    if (name == L"PatcherCommand") {
        if (BrowserInstance* sink = SinkOf(browser)) {
            sink->OnPageCommand(message->GetArgumentList()->GetString(0).ToWString());
        }
        return true;
    }
    return false;
}

void QVCEFHandler::OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> /*frame*/,
                                   const CefString& url) {
    CheckUiThread();
    if (BrowserInstance* sink = SinkOf(browser)) sink->OnAddressChange(url.ToString());
}

void QVCEFHandler::OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) {
    CheckUiThread();
    if (BrowserInstance* sink = SinkOf(browser)) sink->OnTitleChange(title.ToString());
}

bool QVCEFHandler::OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> /*frame*/,
                                 const CefString& targetUrl, const CefString& /*targetFrameName*/) {
    CheckUiThread();
    if (BrowserInstance* sink = SinkOf(browser)) sink->OnNewWindow(targetUrl.ToString());
    // True cancels the popup, so a page can't open a window of its own; the address goes to the
    // sink instead.
    return true;
}

void QVCEFHandler::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
    CheckUiThread();
    // The engine calls this inside the creation, before the entry exists, so
    // a sink hears it only when the engine reports a browser again.
    if (BrowserInstance* sink = SinkOf(browser)) sink->OnTitleChange(browser->GetMainFrame()->GetName().ToString());
}

void QVCEFHandler::OnBeforeClose(CefRefPtr<CefBrowser> browser) {
    CheckUiThread();
    if (!browser) return;
    bool empty = false;
    BrowserInstance* sink = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        auto entry = FindEntry(browser->GetIdentifier());
        if (entry != m_browsers.end()) {
            // The sink is copied out before the erase. It is null after CloseBrowserById or
            // CloseAllBrowsers, which cut it off earlier.
            sink = entry->sink;
            m_browsers.erase(entry);
        }
        empty = m_browsers.empty();
    }
    // The engine closed it on its own: its frames go after this call.
    if (sink != nullptr) sink->ReleaseFrame();
    if (empty) ClearCookiesWhenIdle();
}

void QVCEFHandler::OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool /*canGoBack*/,
                                        bool /*canGoForward*/) {
    CheckUiThread();
    if (!browser) return;
    BrowserInstance* sink = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        auto entry = FindEntry(browser->GetIdentifier());
        if (entry == m_browsers.end()) return;
        entry->engineLoading = isLoading;
        if (!isLoading) entry->failedWhileLoading = false;
        sink = entry->sink;
    }
    if (sink != nullptr) sink->OnLoadingStateChange(isLoading);
}

void QVCEFHandler::OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> /*frame*/,
                               cef_errorcode_t errorCode, const CefString& errorText, const CefString& failedUrl) {
    CheckUiThread();
    // An aborted load is usually one replaced or cancelled, not a page that failed, so the sink
    // isn't told.
    if (errorCode == ERR_ABORTED || !browser) return;
    BrowserInstance* sink = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        auto entry = FindEntry(browser->GetIdentifier());
        if (entry == m_browsers.end()) return;
        // Marks a failure only while loading goes on; OnBeforeBrowse uses the mark to announce the
        // next load, which the engine would not.
        entry->failedWhileLoading = entry->engineLoading;
        sink = entry->sink;
    }
    if (sink != nullptr) sink->OnLoadError(failedUrl.ToString(), errorText.ToString());
}

bool QVCEFHandler::GetRootScreenRect(CefRefPtr<CefBrowser> browser, CefRect& rect) {
    return GetViewRect(browser, rect);
}

bool QVCEFHandler::GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) {
    CheckUiThread();
    // Answers with 800 by 600 when there is no browser, or when one has no entry and none is being
    // made.
    rect = CefRect(0, 0, 800, 600);
    if (!browser) return true;
    BrowserInstance* sink = nullptr;
    bool changed = false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        auto entry = FindEntry(browser->GetIdentifier());
        if (entry == m_browsers.end()) {
            // A browser being made: the engine asks once, before the entry
            // exists, and sizes its first frames by the answer.
            if (!m_creating.IsEmpty()) rect = m_creating;
            return true;
        }
        // This is the one place where a requested size becomes current. After ResizeBrowser to
        // 1024 by 768 on an 800 by 600 view, the first query here stores 1024 by 768 and calls
        // SetViewSize; a second query finds no difference and stays silent.
        if (entry->requestedWidth != entry->currentWidth || entry->requestedHeight != entry->currentHeight) {
            entry->currentWidth = entry->requestedWidth;
            entry->currentHeight = entry->requestedHeight;
            changed = true;
        }
        rect.width = entry->currentWidth;
        rect.height = entry->currentHeight;
        sink = entry->sink;
    }
    if (changed && sink != nullptr) sink->SetViewSize(rect.width, rect.height);
    return true;
}

bool QVCEFHandler::GetScreenPoint(CefRefPtr<CefBrowser> /*browser*/, int viewX, int viewY, int& screenX,
                                  int& screenY) {
    screenX = viewX;
    screenY = viewY;
    return true;
}

bool QVCEFHandler::GetScreenInfo(CefRefPtr<CefBrowser> /*browser*/, CefScreenInfo& /*info*/) { return true; }

void QVCEFHandler::OnPopupShow(CefRefPtr<CefBrowser> browser, bool show) {
    CheckUiThread();
    BrowserInstance* sink = SinkOf(browser);
    if (sink == nullptr) return;
    if (show) {
        sink->OnPopupShown();
    } else {
        sink->OnPopupHidden();
    }
}

void QVCEFHandler::OnPopupSize(CefRefPtr<CefBrowser> browser, const CefRect& rect) {
    CheckUiThread();
    if (BrowserInstance* sink = SinkOf(browser)) sink->OnPopupSize(rect.x, rect.y, rect.width, rect.height);
}

void QVCEFHandler::OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirtyRects,
                           const void* buffer, int width, int height) {
    CheckUiThread();
    if (!browser || buffer == nullptr) return;
    BrowserInstance* sink = nullptr;
    int currentWidth = 0;
    int currentHeight = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        auto entry = FindEntry(browser->GetIdentifier());
        if (entry == m_browsers.end()) return;
        sink = entry->sink;
        currentWidth = entry->currentWidth;
        currentHeight = entry->currentHeight;
    }
    if (sink == nullptr) return;
    PixelBuffer frame;
    // The buffer belongs to the engine and is valid during this call only; the mark tells the sink
    // that it does not own the pixels.
    frame.borrowed = true;
    frame.width = width;
    frame.height = height;
    frame.format = PixelBuffer::kBGRA;
    frame.data = static_cast<uint8_t*>(const_cast<void*>(buffer));  // never written: borrowed
    // A popup has a size of its own, so its frames skip the comparison with the view. After a
    // resize to 1024 by 768 has become current, a view frame of 800 by 600 fails the test and is
    // not painted.
    if (type == PET_POPUP) {
        for (const CefRect& rect : dirtyRects) sink->OnPopupPaint(frame, rect);
    } else if (width == currentWidth && height == currentHeight) {
        for (const CefRect& rect : dirtyRects) sink->OnPaint(frame, rect);
    } else {
        // A stale frame is dropped, but the engine lets the last one go
        // after this call all the same.
        sink->ReleaseFrame();
    }
}

void QVCEFHandler::OnCursorChange(CefRefPtr<CefBrowser> browser, CefCursorHandle /*cursor*/,
                                  cef_cursor_type_t type) {
    CheckUiThread();
    BrowserInstance* sink = SinkOf(browser);
    if (sink == nullptr) return;
    // Cursor types other than the hand and the text beam fall back to the arrow.
    LPCWSTR name = IDC_ARROW;
    if (type == CT_HAND) name = IDC_HAND;
    if (type == CT_IBEAM) name = IDC_IBEAM;
    sink->OnCursorChange(LoadCursorW(nullptr, name));
}

bool QVCEFHandler::OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> /*frame*/,
                                  CefRefPtr<CefRequest> request, bool /*isRedirect*/) {
    CheckUiThread();
    if (!browser || !request) return false;
    const std::string url = request->GetURL().ToString();
    // The prefix has 7 characters, so a size of at least 8 asks for something after it: mailto:a
    // goes to the sink and is cancelled here, a bare mailto: goes on to the engine. The comparison
    // is case-sensitive.
    if (url.size() >= 8 && url.compare(0, 7, "mailto:") == 0) {
        if (BrowserInstance* sink = SinkOf(browser)) sink->OnNewWindow(url);
        return true;
    }
    browser->GetHost()->SendFocusEvent(/*setFocus=*/true);
    if (request->GetResourceType() == RT_MAIN_FRAME) {
        BrowserInstance* restarted = nullptr;
        {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            auto entry = FindEntry(browser->GetIdentifier());
            if (entry != m_browsers.end()) {
                entry->url = url;
                // The engine ends a failed load only once its error page has
                // loaded; a navigation before that continues the same
                // loading state, so the sink hears this load start here.
                if (entry->failedWhileLoading) {
                    entry->failedWhileLoading = false;
                    restarted = entry->sink;
                }
            }
        }
        // A new page starts with no editable field focused, whatever the old one last reported.
        // Navigation in a subframe leaves the flag alone.
        SetFocusedEditable(/*value=*/false, browser->GetIdentifier());
        if (restarted != nullptr) restarted->OnLoadingStateChange(/*isLoading=*/true);
    }
    return false;
}

bool QVCEFHandler::OnBeforeResourceLoad(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                        CefRefPtr<CefRequest> request) {
    if (!request) return false;
    CefRequest::HeaderMap headers;
    // SetHeaderMap replaces the whole set, so the existing headers are read first and sent back
    // with the extra one. There is no UI thread check because CEF calls this on its IO thread.
    request->GetHeaderMap(headers);
    headers.emplace(CefString("qvebv"), CefString("1.0"));
    request->SetHeaderMap(headers);
    return false;
}

void QVCEFHandler::OnBeforeContextMenu(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                       CefRefPtr<CefContextMenuParams> /*params*/, CefRefPtr<CefMenuModel> model) {
    if (model) model->Clear();
}

bool QVCEFHandler::OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, void* /*osEvent*/,
                                 bool* /*isKeyboardShortcut*/) {
    CheckUiThread();
    if (event.windows_key_code != VK_BACK) return false;
    if (!browser) return true;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto entry = FindEntry(browser->GetIdentifier());
    // True swallows the key. Backspace reaches the page just when an editable field is known to
    // have focus; other keys returned false above and pass.
    return entry == m_browsers.end() || !entry->editableFocused;
}

bool QVCEFHandler::OnJSDialog(CefRefPtr<CefBrowser> /*browser*/, const CefString& /*originUrl*/,
                              cef_jsdialog_type_t /*type*/, const CefString& /*messageText*/,
                              const CefString& /*defaultPromptText*/, CefRefPtr<CefJSDialogCallback> /*callback*/,
                              bool& suppressMessage) {
    // With false returned, this flag makes the engine drop the dialog without showing it, so a
    // page's alert can't hold up the view.
    suppressMessage = true;
    return false;
}

bool QVCEFHandler::OnBeforeUnloadDialog(CefRefPtr<CefBrowser> /*browser*/, const CefString& /*messageText*/,
                                        bool /*isReload*/, CefRefPtr<CefJSDialogCallback> callback) {
    // Answers at once that the page may be left. An unanswered callback would keep a close that
    // isn't forced waiting.
    if (callback) callback->Continue(/*success=*/true, /*userInput=*/CefString());
    return true;
}

// ---- Application -----------------------------------------------------------------------

QVCEFAppBrowser::QVCEFAppBrowser() : m_resourceHandler(new QVCEFResourceHandler) {}

void QVCEFAppBrowser::OnBeforeCommandLineProcessing(const CefString& /*processType*/,
                                                    CefRefPtr<CefCommandLine> /*commandLine*/) {}

CefRefPtr<CefResourceBundleHandler> QVCEFAppBrowser::GetResourceBundleHandler() { return m_resourceHandler; }

CefRefPtr<CefBrowserProcessHandler> QVCEFAppBrowser::GetBrowserProcessHandler() { return this; }

// CEF calls this on the UI thread once its context is ready; before that GetBrowserClient gives
// null even though the application exists.
void QVCEFAppBrowser::OnContextInitialized() { m_client = new QVCEFHandler; }

CefRefPtr<QVCEFHandler> QVCEFAppBrowser::GetClient() const { return m_client; }

// ---- Start and stop --------------------------------------------------------------------

CefRefPtr<QVCEFAppBrowser> GetBrowserApp() { return BrowserApp(); }

CefRefPtr<QVCEFHandler> GetBrowserClient() {
    CefRefPtr<QVCEFAppBrowser> app = BrowserApp();
    return app ? app->GetClient() : nullptr;
}

bool InitializeBrowserEngine(const std::string& subprocessPath) {
    if (BrowserApp()) return false;
    // The application must exist before cef_initialize, which takes it and calls it back; the
    // failure path below clears it so that a later start isn't refused.
    BrowserApp() = new QVCEFAppBrowser;

    CefMainArgs args;
    CefSettings settings;
    settings.no_sandbox = true;
    settings.browser_subprocess_path = subprocessPath;
    settings.user_agent = kBrowserUserAgent;
    settings.locales_dir_path = "./";
    // With pack loading off, the engine takes its strings from QVCEFResourceHandler.
    settings.pack_loading_disabled = true;
    settings.log_severity = LOGSEVERITY_DISABLE;
    settings.ignore_certificate_errors = false;
    if (!cef_initialize(args, settings, BrowserApp(), nullptr)) {
        BrowserApp() = nullptr;
        LogLine("The browser engine did not start: " + qvbrowser::LastStartFailure());
        return false;
    }
    return true;
}

std::string BrowserEngineDownReason() {
    if (BrowserApp()) return {};
    const std::string failure = qvbrowser::LastStartFailure();
    return failure.empty() ? "the browser engine is not running" : "the browser engine did not start: " + failure;
}

void ShutdownBrowserEngine(unsigned waitMs) {
    CefRefPtr<QVCEFAppBrowser> app = BrowserApp();
    if (!app) return;
    CefRefPtr<QVCEFHandler> client = app->GetClient();
    size_t left = 0;
    if (client) {
        client->CloseAllBrowsers(/*force=*/true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            // The closes finish through callbacks of this message loop, so sleeping without
            // pumping would leave the count unchanged until the deadline. The deadline is tested
            // after a pass, so a waitMs of 0 still gives one.
            cef_do_message_loop_work();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            left = client->BrowserCount();
            if (left == 0) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                LogLine("ShutdownBrowserEngine: " + std::to_string(left) + " browser(s) still open after " +
                        std::to_string(waitMs) + " ms; stopping the engine");
                break;
            }
        }
    }
    cef_do_message_loop_work();
    // Browsers that did not close within the bound tell an engine that no
    // longer answers: it is not given a second wait for an orderly close.
    if (left > 0) {
        qvbrowser::ShutdownAtOnce();
    } else {
        cef_shutdown();
    }
    // Cleared last, so GetBrowserApp and GetBrowserClient still answer while the engine stops;
    // `app` keeps the object alive until the end of this function.
    BrowserApp() = nullptr;
}
