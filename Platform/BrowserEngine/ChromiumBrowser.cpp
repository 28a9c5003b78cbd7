/*
 * Translates between a client's browser interface and the DevTools commands and events of one
 * page. Host calls go out through Send, and events come in through HandleEvent, which picks a
 * member function from a table. A paused document request takes two steps: Browse asks the render
 * side and the client on the UI thread, then ContinueRequest answers Chromium on the connection's
 * IO thread. Closing has two stages as well: m_closing silences Send as soon as a close is asked
 * for, and m_closed, set by FinishClose, stops event handling before the client is told and the
 * frames let go.
 */
#include "Platform/BrowserEngine/ChromiumBrowser.h"

#include <algorithm>
#include <cassert>
#include <cctype>

#include "Platform/BrowserEngine/ChromiumEngine.h"
#include "Platform/BrowserEngine/DevToolsFields.h"
#include "Platform/BrowserEngine/DevToolsPipe.h"
#include "Platform/BrowserEngine/InputEvents.h"
#include "Platform/BrowserEngine/RenderChannel.h"
#include "Platform/BrowserEngine/SelectPopup.h"
#include "Platform/BrowserEngine/TaggedPayload.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace qvbrowser {
namespace {

constexpr char kCategory[] = "BrowserEngine";
using Json = nlohmann::json;

// "Document" stays out of the table because its result depends on the frame. Types the table lacks
// count as plain sub-resources.
cef_resource_type_t ResourceType(const std::string& type, bool mainFrame) {
    static const std::map<std::string, cef_resource_type_t> kTypes = {
        {"Stylesheet", RT_STYLESHEET}, {"Script", RT_SCRIPT},  {"Image", RT_IMAGE},     {"Font", RT_FONT_RESOURCE},
        {"Media", RT_MEDIA},           {"XHR", RT_XHR},        {"Fetch", RT_XHR},       {"Ping", RT_PING},
        {"Prefetch", RT_PREFETCH},     {"EventSource", RT_XHR}, {"WebSocket", RT_SUB_RESOURCE},
    };
    if (type == "Document") return mainFrame ? RT_MAIN_FRAME : RT_SUB_FRAME;
    auto known = kTypes.find(type);
    return known != kTypes.end() ? known->second : RT_SUB_RESOURCE;
}

}  // namespace

bool IsPausedScheme(const std::string& url) {
    const size_t colon = url.find(':');
    std::string scheme = url.substr(0, colon == std::string::npos ? 0 : colon);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can have.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" || scheme == "https" || scheme == "file";
}

CefRefPtr<CefRequest> MakeRequest(const Json& request, const std::string& type, bool mainFrame) {
    CefRefPtr<CefRequest> made(new CefRequest);
    made->SetURL(StringAt(request, "url") + StringAt(request, "urlFragment"));
    made->SetMethod(StringAt(request, "method"));
    made->SetResourceType(ResourceType(type, mainFrame));
    CefRequest::HeaderMap headers;
    for (const auto& [name, value] : ObjectAt(request, "headers").items()) {
        if (value.is_string()) headers.emplace(name, value.get<std::string>());
    }
    made->SetHeaderMap(headers);
    return made;
}

// The calling thread is recorded as the UI thread, so a browser has to be made there. The main
// frame starts with the target's id as its frame id, which IsMainFrame and FrameFor compare
// against. It reads m_targetId after the parameter has been moved from, so m_targetId must stay
// declared before m_mainFrame.
ChromiumBrowser::ChromiumBrowser(ChromiumEngine* engine, DevToolsConnection* connection, std::string targetId,
                                 std::string sessionId, CefRefPtr<CefClient> client)
    : m_engine(engine),
      m_connection(connection),
      m_uiThread(QV_OS::GetCurrentThreadId()),
      m_targetId(std::move(targetId)),
      m_sessionId(std::move(sessionId)),
      m_client(std::move(client)),
      m_mainFrame(new ChromiumFrame(this, m_targetId, true)) {}

void ChromiumBrowser::AssertOnUiThread() const {
    assert(QVThread::IsCallingThread(m_uiThread) && "a browser's host calls and events run on the UI thread");
}

// Sends nothing to the page; the value is just kept for LastFocus.
void ChromiumBrowser::SendFocusEvent(bool setFocus) {
    AssertOnUiThread();
    m_focus = setFocus;
}

void ChromiumBrowser::SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) {
    AssertOnUiThread();
    Send("Input.dispatchMouseEvent", MouseMoveParams(event, mouseLeave));
}

void ChromiumBrowser::SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp,
                                          int clickCount) {
    AssertOnUiThread();
    Send("Input.dispatchMouseEvent", MouseClickParams(event, type, mouseUp, clickCount));
}

void ChromiumBrowser::SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) {
    AssertOnUiThread();
    Send("Input.dispatchMouseEvent", MouseWheelParams(event, deltaX, deltaY));
}

void ChromiumBrowser::SendKeyEvent(const CefKeyEvent& event) {
    AssertOnUiThread();
    // Send makes a similar check, but testing here also keeps the keyboard handler from being
    // asked about keys once the browser is closing or detached.
    if (m_engine == nullptr || m_closing) return;
    if (CefRefPtr<CefKeyboardHandler> keyboard = m_client->GetKeyboardHandler()) {
        bool shortcut = false;
        if (keyboard->OnPreKeyEvent(this, event, nullptr, &shortcut)) return;  // kept from the page
    }
    // Events for which KeyParams returns no parameters are dropped.
    if (auto params = KeyParams(event)) Send("Input.dispatchKeyEvent", std::move(*params));
}

bool ChromiumBrowser::SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) {
    AssertOnUiThread();
    RenderChannel* render = m_engine != nullptr ? m_engine->Render() : nullptr;
    // The order of the tests matters: the message and the channel are dereferenced only after both
    // are known to be non-null. A null message, another target or a missing channel all end in the
    // warning and false.
    const bool sent = target == PID_RENDERER && message && render != nullptr &&
                      render->Send(Json{{"t", "msg"},
                                        {"b", m_id},
                                        {"name", EncodeName(message->GetName())},
                                        {"args", EncodeList(*message->GetArgumentList())}});
    if (!sent) {
        QV_LOG(LL_Warning, kCategory, "ChromiumBrowser::SendProcessMessage",
               "No render side took process message \"%s\".",
               message ? message->GetName().ToString().c_str() : "");
    }
    return sent;
}

// Without an engine or a render channel nobody objects, so the navigation is not cancelled.
bool ChromiumBrowser::RenderCancels(bool main, const std::string& url, bool isRedirect) {
    RenderChannel* render = m_engine != nullptr ? m_engine->Render() : nullptr;
    return render != nullptr && render->AskNavigation(m_id, main, url, isRedirect, m_engine->NavigationBound());
}

// Clearing m_connection is what turns Send and ContinueRequest into no-ops. The caller needs its
// own reference to the browser, since the frames let go of theirs here.
void ChromiumBrowser::Detach() {
    m_engine = nullptr;
    m_connection = nullptr;
    ReleaseFrames();
}

void ChromiumBrowser::Send(std::string_view method, Json params) {
    // Loaded once, so that the test and the call use the same pointer even when Detach clears the
    // member in between.
    DevToolsConnection* connection = m_connection.load();
    if (connection != nullptr && !m_closing) connection->Send(method, std::move(params), m_sessionId);
}

CefRefPtr<ChromiumFrame> ChromiumBrowser::FrameFor(const std::string& frameId) {
    // An event that names no frame is taken to concern the main frame. This path needs no lock, as
    // m_mainFrame is not replaced after construction.
    if (frameId.empty() || frameId == m_mainFrame->Id()) return m_mainFrame;
    std::lock_guard<std::mutex> hold(m_framesLock);
    auto known = m_subFrames.find(frameId);
    if (known != m_subFrames.end()) return known->second;
    // A frame made during closing gets no browser and is not stored. Otherwise one added after
    // FinishClose has released the frames would hold the browser again and restore the reference
    // cycle.
    if (m_closing) return new ChromiumFrame(nullptr, frameId, false);
    // After this, a call with an id seen before makes a new frame object, so frames should be
    // compared by id and not by address.
    if (m_subFrames.size() >= 256) m_subFrames.clear();  // frames come and go; a few hundred ids are plenty
    CefRefPtr<ChromiumFrame> frame(new ChromiumFrame(this, frameId, false));
    m_subFrames.emplace(frameId, frame);
    return frame;
}

void ChromiumBrowser::ReleaseFrames() {
    m_mainFrame->ReleaseBrowser();
    std::lock_guard<std::mutex> hold(m_framesLock);
    for (auto& [id, frame] : m_subFrames) frame->ReleaseBrowser();
    m_subFrames.clear();
}

void ChromiumBrowser::Browse(CefRefPtr<ChromiumFrame> frame, CefRefPtr<CefRequest> request, bool isRedirect,
                             std::string requestId) {
    AssertOnUiThread();
    // The checks run in order and stop at the first refusal: a closed browser asks nobody, and the
    // client's handler is not called for a navigation the render side has cancelled.
    bool cancelled = m_closed || RenderCancels(frame->IsMain(), request->GetURL().ToString(), isRedirect);
    if (!cancelled) {
        if (CefRefPtr<CefRequestHandler> handler = m_client->GetRequestHandler()) {
            cancelled = handler->OnBeforeBrowse(this, frame.get(), request, isRedirect);
        }
    }
    // The posted task holds this reference, so the browser outlives the wait for the IO thread. A
    // cancelled request is posted too, because it stays paused in Chromium until it gets an
    // answer.
    CefRefPtr<ChromiumBrowser> self(this);
    DevToolsConnection* connection = m_connection.load();
    if (connection == nullptr ||
        !connection->PostIo([self, frame, request, requestId = std::move(requestId), cancelled] {
            self->ContinueRequest(frame, request, requestId, cancelled);
        })) {
        return;  // the connection is gone, and the request with it
    }
}

void ChromiumBrowser::ContinueRequest(CefRefPtr<ChromiumFrame> frame, CefRefPtr<CefRequest> request,
                                      const std::string& requestId, bool cancelled) {
    // The answers below go straight to the connection. Send would drop them while the browser is
    // closing, and the paused request would be left without one.
    DevToolsConnection* connection = m_connection.load();
    if (connection == nullptr) return;
    if (!cancelled) {
        // A request already cancelled in Browse skips this hook and goes directly to the failure
        // answer.
        if (CefRefPtr<CefRequestHandler> handler = m_client->GetRequestHandler()) {
            cancelled = handler->OnBeforeResourceLoad(this, frame.get(), request);
        }
    }
    if (cancelled) {
        connection->Send("Fetch.failRequest", Json{{"requestId", requestId}, {"errorReason", "Aborted"}},
                           m_sessionId);
        return;
    }
    // The Fetch domain replaces the request's headers with the given list, so the whole map goes
    // back, including what the hook changed. The URL and method are not sent, so they stay as
    // Chromium had them.
    Json headers = Json::array();
    CefRequest::HeaderMap map;
    request->GetHeaderMap(map);
    for (const auto& [name, value] : map) headers.push_back({{"name", name.ToString()}, {"value", value.ToString()}});
    connection->Send("Fetch.continueRequest", Json{{"requestId", requestId}, {"headers", std::move(headers)}},
                       m_sessionId);
}

ChromiumFrame::ChromiumFrame(ChromiumBrowser* browser, std::string id, bool isMain)
    : m_browser(browser), m_id(std::move(id)), m_isMain(isMain) {}

// The reference is copied under the lock, so the caller can go on using the browser after another
// thread has called ReleaseBrowser.
CefRefPtr<ChromiumBrowser> ChromiumFrame::Browser() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_browser;
}

void ChromiumFrame::ReleaseBrowser() {
    // Declared before the lock so that it is destroyed after it. If this was the last reference,
    // the browser's destruction, which can take this frame with it, then happens with the mutex
    // already unlocked.
    CefRefPtr<ChromiumBrowser> released;
    std::lock_guard<std::mutex> hold(m_lock);
    released.swap(m_browser);
}

void ChromiumFrame::LoadURL(const CefString& url) {
    CefRefPtr<ChromiumBrowser> browser = Browser();
    // Page.navigate is sent without a frame id and so moves the top frame; on a sub-frame, or
    // after the browser was released, the call does nothing.
    if (m_isMain && browser) browser->Send("Page.navigate", Json{{"url", url.ToString()}});
}

// The temporary from Browser() lives until the returned reference has been made, so passing the
// raw pointer is enough.
CefRefPtr<CefBrowser> ChromiumFrame::GetBrowser() const { return Browser().get(); }

// Answers one dialog of one page; a dialog nobody answered is dismissed when
// the last reference goes.
class DialogCallback final : public CefJSDialogCallback {
public:
    explicit DialogCallback(CefRefPtr<ChromiumBrowser> browser) : m_browser(std::move(browser)) {}
    ~DialogCallback() override { Answer(false, CefString()); }
    void Continue(bool success, const CefString& userInput) override { Answer(success, userInput); }

private:
    void Answer(bool accept, const CefString& text) {
        // The first answer wins, whichever thread it comes from. After Continue(true, text), the
        // destructor's dismissal finds the flag set and sends nothing.
        if (m_answered.exchange(true)) return;
        m_browser->Send("Page.handleJavaScriptDialog", Json{{"accept", accept}, {"promptText", text.ToString()}});
    }
    CefRefPtr<ChromiumBrowser> m_browser;
    std::atomic<bool> m_answered{false};
};

bool ChromiumBrowser::ApplyViewRect() {
    // This size holds when there is no render handler, when the handler declines, or when it gives
    // a width or height of zero or less.
    CefRect rect(0, 0, 800, 600);
    if (CefRefPtr<CefRenderHandler> render = m_client->GetRenderHandler()) {
        CefRect asked;
        if (render->GetViewRect(this, asked) && asked.width > 0 && asked.height > 0) rect = asked;
    }
    rect.width = std::min(rect.width, kMaxFrameSide);
    rect.height = std::min(rect.height, kMaxFrameSide);
    // Only the size counts as a change. A moved rectangle is stored but sends no command and
    // returns false.
    const bool changed = rect.width != m_view.width || rect.height != m_view.height;
    m_view = rect;
    if (changed) {
        // Set before the command goes out, so that the IO thread cannot decode a frame of the new
        // size while the flag is still unset.
        m_wholeNext = true;
        Send("Emulation.setDeviceMetricsOverride",
             Json{{"width", rect.width}, {"height", rect.height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    }
    return changed;
}

void ChromiumBrowser::WasResized() {
    AssertOnUiThread();
    if (m_engine == nullptr || m_closing) return;
    // A page that draws nothing new sends no frame of its own after a
    // resize; a restarted screencast sends one at the new size.
    if (ApplyViewRect()) RestartScreencast();
}

void ChromiumBrowser::RestartScreencast() {
    // Cleared before the commands, so a NoteFrame that follows the new start is not wiped out.
    // OnFrameStoppedLoading reads the flag to tell whether the screencast came to life.
    m_framed = false;
    Send("Page.stopScreencast", Json::object());
    Send("Page.startScreencast", Json{{"format", "png"}, {"everyNthFrame", 1}});
}

void ChromiumBrowser::CloseBrowser(bool /*force*/) {
    AssertOnUiThread();
    // A second call ends here. Past this check the connection is set too, because Detach clears
    // both pointers together.
    if (m_engine == nullptr || m_closing) return;
    // From here on Send drops its commands, which is why the close command goes through the
    // connection itself. The empty session id addresses the browser as a whole rather than the
    // page. FinishClose follows the reply whatever it says.
    m_closing = true;
    CefRefPtr<ChromiumBrowser> self(this);
    // The reply may come on a reader thread the engine's stop left behind,
    // so it reaches the UI thread through the poster, never the engine.
    m_connection.load()->Send("Target.closeTarget", Json{{"targetId", m_targetId}}, {},
                              [post = m_engine->UiPoster(), self](DevToolsReply&&) {
                                  post([self] { self->FinishClose(); });
                              });
}

void ChromiumBrowser::FinishClose() {
    AssertOnUiThread();
    // Lets the close run once, even if it is triggered from more than one place.
    if (m_closed) return;
    m_closed = true;
    m_closing = true;
    // The engine and the frames give up their references below, and one of those could be the
    // last.
    CefRefPtr<ChromiumBrowser> keep(this);
    if (m_engine != nullptr) m_engine->BrowserClosed(this);
    // The client is told before the frames are released, so a frame can still return its browser
    // during OnBeforeClose.
    if (CefRefPtr<CefLifeSpanHandler> lifeSpan = m_client->GetLifeSpanHandler()) lifeSpan->OnBeforeClose(this);
    m_shownFrame.reset();
    ReleaseFrames();
}

void ChromiumBrowser::OnDialogOpening(const Json& params) {
    const std::string type = StringAt(params, "type");
    const std::string message = StringAt(params, "message");
    // Made before the handler is looked up, so that each way out of this function leaves the
    // dialog with an answer; Chromium holds the page until it gets one.
    CefRefPtr<DialogCallback> callback(new DialogCallback(this));
    CefRefPtr<CefJSDialogHandler> handler = m_client->GetJSDialogHandler();
    if (!handler) return;  // the callback dismisses the dialog as it goes
    if (type == "beforeunload") {
        handler->OnBeforeUnloadDialog(this, message, false, callback.get());
        return;  // answered by the handler, or dismissed when it lets go
    }
    // A type other than "confirm" or "prompt" is shown as an alert.
    const cef_jsdialog_type_t kind =
        type == "confirm" ? JSDIALOGTYPE_CONFIRM : type == "prompt" ? JSDIALOGTYPE_PROMPT : JSDIALOGTYPE_ALERT;
    bool suppress = false;
    const bool answers = handler->OnJSDialog(this, StringAt(params, "url"), kind, message,
                                             StringAt(params, "defaultPrompt"), callback.get(), suppress);
    // Suppressing dismisses the dialog at once, even when the handler returned true. If the
    // handler has already answered, this call has no effect.
    if (!answers || suppress) callback->Continue(false, CefString());
}

void ChromiumBrowser::SetLoading(bool loading) {
    // Repeated reports are swallowed, so the client hears just the transitions. The two false
    // values passed below say that it can go neither back nor forward.
    if (loading == m_loading) return;
    m_loading = loading;
    if (CefRefPtr<CefLoadHandler> load = m_client->GetLoadHandler()) {
        load->OnLoadingStateChange(this, loading, false, false);
    }
}

void ChromiumBrowser::TitleChanged(const std::string& title) {
    // m_hasTitle tells "no title reported yet" from an empty title, so a document whose first
    // title is empty is still reported.
    if (m_closed || (m_hasTitle && title == m_title)) return;
    m_hasTitle = true;
    m_title = title;
    if (CefRefPtr<CefDisplayHandler> display = m_client->GetDisplayHandler()) display->OnTitleChange(this, title);
}

void ChromiumBrowser::CursorChanged(const std::string& cursor) {
    const cef_cursor_type_t type = cursor == "pointer" ? CT_HAND : cursor == "text" ? CT_IBEAM : CT_POINTER;
    // m_cursor starts as the arrow, so a page that begins with an arrow causes no call.
    if (m_closed || type == m_cursor) return;
    m_cursor = type;
    if (CefRefPtr<CefRenderHandler> render = m_client->GetRenderHandler()) render->OnCursorChange(this, nullptr, type);
}

void ChromiumBrowser::PopupChanged(const std::string& text) {
    PopupReport report;
    // The report is checked against the current view before it touches any state, so a malformed
    // one leaves the popup as it was.
    if (!ParsePopupReport(text, m_view, &report)) {
        QV_LOG(LL_Warning, kCategory, "ChromiumBrowser::PopupChanged", "A malformed list report was dropped.");
        return;
    }
    CefRefPtr<CefRenderHandler> render = m_client->GetRenderHandler();
    if (!render) return;
    // The client gets show, then size, then picture. Show is sent just when the visibility
    // changes, while size and picture follow each report of an open list.
    if (report.shown != m_popupShown) {
        m_popupShown = report.shown;
        render->OnPopupShow(this, report.shown);
    }
    if (!report.shown) return;
    render->OnPopupSize(this, report.rect);
    // The dirty rectangle is relative to the popup's own picture and therefore starts at 0,0; its
    // place in the view went out with OnPopupSize.
    render->OnPaint(this, PET_POPUP, RectList{CefRect(0, 0, report.rect.width, report.rect.height)},
                    report.picture.pixels.data(), report.picture.width, report.picture.height);
}

void ChromiumBrowser::Paint(std::shared_ptr<Frame> frame, CefRect dirty, int64_t frameNumber) {
    AssertOnUiThread();
    if (!m_closed && !dirty.IsEmpty()) {
        if (CefRefPtr<CefRenderHandler> render = m_client->GetRenderHandler()) {
            render->OnPaint(this, PET_VIEW, RectList{dirty}, frame->pixels.data(), frame->width, frame->height);
            // Replaced after OnPaint has returned, so the previous picture stays valid while the
            // client switches to the new one.
            m_shownFrame = std::move(frame);
        }
    }
    // Sent even when nothing was painted, because Chromium holds back further frames while earlier
    // ones are unacknowledged. An unchanged picture with an empty dirty area would otherwise stall
    // the screencast.
    Send("Page.screencastFrameAck", Json{{"sessionId", frameNumber}});
}

void ChromiumBrowser::HandleEvent(const std::string& method, const Json& params) {
    using Handler = void (ChromiumBrowser::*)(const Json&);
    static const std::map<std::string_view, Handler> kHandlers = {
        {"Page.frameStartedLoading", &ChromiumBrowser::OnFrameStartedLoading},
        {"Page.frameStoppedLoading", &ChromiumBrowser::OnFrameStoppedLoading},
        {"Page.frameNavigated", &ChromiumBrowser::OnFrameNavigated},
        {"Page.navigatedWithinDocument", &ChromiumBrowser::OnNavigatedWithinDocument},
        {"Page.windowOpen", &ChromiumBrowser::OnWindowOpen},
        {"Page.javascriptDialogOpening", &ChromiumBrowser::OnDialogOpening},
        {"Runtime.bindingCalled", &ChromiumBrowser::OnBindingCalled},
        {"Network.requestWillBeSent", &ChromiumBrowser::OnRequestWillBeSent},
        {"Network.loadingFinished", &ChromiumBrowser::OnLoadingFinished},
        {"Network.loadingFailed", &ChromiumBrowser::OnLoadingFailed},
    };
    AssertOnUiThread();
    // Tests m_closed and not m_closing, so events still reach the client between the close command
    // and its reply. Methods missing from the table are ignored.
    if (m_closed) return;
    auto handler = kHandlers.find(method);
    if (handler != kHandlers.end()) (this->*handler->second)(params);
}

void ChromiumBrowser::OnFrameStartedLoading(const Json& params) {
    if (IsMainFrame(StringAt(params, "frameId"))) SetLoading(true);
}

void ChromiumBrowser::OnFrameStoppedLoading(const Json& params) {
    if (!IsMainFrame(StringAt(params, "frameId"))) return;
    SetLoading(false);
    // Chromium's screencast now and then sends nothing at all when it is
    // restarted while the first page is being made; a loaded page would
    // then never be seen. A new start sends its current picture.
    if (m_committed && !m_framed) {
        QV_LOG(LL_Warning, kCategory, "ChromiumBrowser::HandleEvent",
               "No frame came since the screencast started; it is started again.");
        RestartScreencast();
    }
    // Ends the watch for this document, so one commit leads to at most one restart here.
    m_committed = false;
}

void ChromiumBrowser::OnFrameNavigated(const Json& params) {
    const Json& frame = ObjectAt(params, "frame");
    // A frame with a parent is a sub-frame; its navigations change neither the address nor the
    // title state.
    if (HasString(frame, "parentId") || !IsMainFrame(StringAt(frame, "id"))) return;
    m_committed = true;
    // An error page stands for the address that failed.
    std::string url = StringAt(frame, "unreachableUrl");
    if (url.empty()) url = StringAt(frame, "url") + StringAt(frame, "urlFragment");
    m_mainFrame->SetUrl(url);
    m_hasTitle = false;  // a new document reports its title even when it is the old one
    if (CefRefPtr<CefDisplayHandler> display = m_client->GetDisplayHandler()) {
        display->OnAddressChange(this, m_mainFrame.get(), url);
    }
}

// The document stays the same, so m_hasTitle and m_committed are left alone and just the address
// is updated.
void ChromiumBrowser::OnNavigatedWithinDocument(const Json& params) {
    if (!IsMainFrame(StringAt(params, "frameId"))) return;
    const std::string url = StringAt(params, "url");
    m_mainFrame->SetUrl(url);
    if (CefRefPtr<CefDisplayHandler> display = m_client->GetDisplayHandler()) {
        display->OnAddressChange(this, m_mainFrame.get(), url);
    }
}

void ChromiumBrowser::OnBindingCalled(const Json& params) {
    const std::string name = StringAt(params, "name");
    const std::string payload = StringAt(params, "payload");
    // Extension bindings are looked up first, and their calls return below even when dropped, so
    // such a payload is never read as a page report.
    if (auto extension = m_extensionBindings.find(name); extension != m_extensionBindings.end()) {
        // A call of an extension's native function, for the render side.
        RenderChannel* render = m_engine != nullptr ? m_engine->Render() : nullptr;
        // The first letter tells the frame and the rest is the call: "mabc" is sent with main true
        // and p "abc", "sabc" with main false. A payload with nothing after the letter is dropped.
        if (render != nullptr && payload.size() > 1 && (payload[0] == 'm' || payload[0] == 's')) {
            render->Send(Json{{"t", "call"}, {"b", m_id}, {"main", payload[0] == 'm'}, {"ext", extension->second},
                              {"p", payload.substr(1)}});
        }
        return;
    }
    if (name == m_pageBinding) PageReported(payload);
}

void ChromiumBrowser::PageReported(const std::string& payload) {
    RenderChannel* render = m_engine != nullptr ? m_engine->Render() : nullptr;
    // The first letter chooses the kind of report and the rest is its text. Unknown letters are
    // ignored.
    if (payload.rfind('t', 0) == 0) {
        TitleChanged(payload.substr(1));
    } else if (payload.rfind('c', 0) == 0) {
        CursorChanged(payload.substr(1));
    } else if (payload.rfind('p', 0) == 0) {
        PopupChanged(payload.substr(1));
    } else if (payload.size() == 3 && payload[0] == 'f' && render != nullptr) {
        // Three states are packed into one character: "fm1" means the main frame with editable
        // true, "fm0" gives false, and "fsn" means a sub-frame with editable null.
        const Json editable = payload[2] == 'n' ? Json() : Json(payload[2] == '1');
        render->Send(Json{{"t", "focus"}, {"b", m_id}, {"main", payload[1] == 'm'}, {"editable", editable}});
    }
}

void ChromiumBrowser::OnWindowOpen(const Json& params) {
    // The pop-up's own target is closed as it attaches; the client hears of
    // the address.
    const std::string url = StringAt(params, "url");
    // The type is checked before get<bool>, which throws on a value that is not a boolean.
    const bool gesture = params.contains("userGesture") && params["userGesture"].is_boolean() &&
                         params["userGesture"].get<bool>();
    if (m_engine == nullptr || !m_engine->AllowPopup(gesture)) return;
    if (CefRefPtr<CefLifeSpanHandler> lifeSpan = m_client->GetLifeSpanHandler()) {
        // False from OnBeforePopup means the client allows the pop-up. No view is made for it
        // either way; that answer just adds the warning.
        if (!lifeSpan->OnBeforePopup(this, m_mainFrame.get(), url, StringAt(params, "windowName"))) {
            QV_LOG(LL_Warning, kCategory, "ChromiumBrowser::HandleEvent",
                   "A pop-up was allowed, but windowless browsers have no second view; it was refused.");
        }
    }
}

void ChromiumBrowser::OnRequestWillBeSent(const Json& params) {
    const Json& sent = ObjectAt(params, "request");
    const std::string url = StringAt(sent, "url");
    const std::string frameId = StringAt(params, "frameId");
    // Other resource types are left out here, so the map below holds documents only.
    if (StringAt(params, "type") != "Document") return;
    // Paused schemes are skipped because OnBeforeBrowse is called for them in Browse, and the
    // client would hear of them twice.
    if (!IsPausedScheme(url)) {
        // Chromium can't load these itself and aborts them; the client sees
        // the navigation all the same.
        const bool isRedirect = params.contains("redirectResponse");
        CefRefPtr<CefRequest> request = MakeRequest(sent, "Document", IsMainFrame(frameId));
        CefRefPtr<CefRequestHandler> handler = m_client->GetRequestHandler();
        // A cancel by the render side hides the navigation from the client. The client's own
        // answer is not used, since there is no paused request to stop.
        if (RenderCancels(IsMainFrame(frameId), request->GetURL().ToString(), isRedirect)) handler = nullptr;
        if (handler) handler->OnBeforeBrowse(this, FrameFor(frameId).get(), request, isRedirect);
    }
    if (!IsMainFrame(frameId)) return;
    // Keeps the map at 64 entries. The one dropped has the smallest id in string order, which need
    // not be the oldest.
    if (m_documentRequests.size() >= 64) m_documentRequests.erase(m_documentRequests.begin());
    // A redirect keeps its request id, so the entry is overwritten and a later failure is reported
    // with the last address tried.
    m_documentRequests[StringAt(params, "requestId")] = url;
}

void ChromiumBrowser::OnLoadingFinished(const Json& params) { m_documentRequests.erase(StringAt(params, "requestId")); }

void ChromiumBrowser::OnLoadingFailed(const Json& params) {
    auto request = m_documentRequests.find(StringAt(params, "requestId"));
    // Ids not in the map belong to other requests, such as images or sub-frame documents, whose
    // failures are not reported as load errors.
    if (request == m_documentRequests.end()) return;
    // Copied because erasing the entry destroys the string it holds. The entry goes before the
    // client is called, so the map is already settled if the handler starts something new.
    const std::string url = request->second;
    m_documentRequests.erase(request);
    const std::string errorText = StringAt(params, "errorText");
    if (CefRefPtr<CefLoadHandler> load = m_client->GetLoadHandler()) {
        load->OnLoadError(this, m_mainFrame.get(), NetErrorCode(errorText), errorText, url);
    }
}
}  // namespace qvbrowser
