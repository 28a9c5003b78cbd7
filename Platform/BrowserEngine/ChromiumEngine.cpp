#include "Platform/BrowserEngine/ChromiumEngine.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "Core/Common/Utility/Hash.h"
#include "Platform/BrowserEngine/FrameDecoder.h"
#include "Platform/BrowserEngine/InputEvents.h"
#include "Platform/BrowserEngine/RenderSide.h"
#include "Platform/BrowserEngine/SelectPopup.h"
#include "Platform/BrowserEngine/TaggedPayload.h"
#include "Platform/QVCommon/libKal/QVProcess.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace qvbrowser {
namespace {

constexpr char kCategory[] = "BrowserEngine";
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Readers of fields that may be missing or of another type: the peer is
// outside input, and nlohmann's own getters throw on a wrong type.
std::string StringAt(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool HasString(const Json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

const Json& ObjectAt(const Json& object, const char* key) {
    static const Json kEmpty = Json::object();
    if (!object.is_object()) return kEmpty;
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : kEmpty;
}

std::optional<int64_t> IntegerAt(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

// Headless Chromium keeps a target's title at what it was when the page
// committed, and reports no cursor, so the page reports both itself: a
// start-up script in every document of the main frame calls a binding with
// "t" and the title whenever document.title changes, and with "c" and the
// computed cursor under the mouse whenever that changes. It takes the
// binding's global name away before the page runs. Every frame reports
// focus changes with "f", "m" or "s" (main frame or not) and "1" (an
// editable element has the focus), "0" (another element) or "n" (none).
std::string PageScript(const std::string& binding) {
    return "(() => {\n"
           "  const send = window['" + binding + "'];\n"
           "  try { delete window['" + binding + "']; } catch (e) {}\n"
           "  if (typeof send !== 'function') return;\n"
           "  const frame = window.top === window ? 'm' : 's';\n"
           "  const textTypes = ['text', 'search', 'url', 'tel', 'email', 'password', 'number'];\n"
           "  const editable = (e) => e instanceof Element && (e.isContentEditable || e.tagName === 'TEXTAREA' ||\n"
           "    (e.tagName === 'INPUT' && textTypes.includes(e.type) && !e.readOnly && !e.disabled));\n"
           "  document.addEventListener('focusin', (e) => send('f' + frame + (editable(e.target) ? '1' : '0')), true);\n"
           "  document.addEventListener('focusout', (e) => { if (!e.relatedTarget) send('f' + frame + 'n'); }, true);\n"
           "  if (window.top !== window) return;\n" +
           std::string(SelectPopupScript()) +
           "  let last = null;\n"
           "  const report = () => {\n"
           "    const title = document.title;\n"
           "    if (title === last || (last === null && title === '')) return;\n"
           "    last = title;\n"
           "    send('t' + title);\n"
           "  };\n"
           "  new MutationObserver(report).observe(document, {subtree: true, childList: true, characterData: true});\n"
           "  document.addEventListener('DOMContentLoaded', report);\n"
           "  let cursor = null;\n"
           "  document.addEventListener('mousemove', (e) => {\n"
           "    const now = e.target instanceof Element ? getComputedStyle(e.target).cursor : 'auto';\n"
           "    if (now === cursor) return;\n"
           "    cursor = now;\n"
           "    send('c' + now);\n"
           "  }, true);\n"
           "})();\n";
}

// An extension in every frame of a page: a block at the top level, so the
// extension's own `var`s are the page's globals while the stubs stay out of
// its reach. The prelude captures the binding and deletes its global name;
// each `native function NAME();` becomes a stub that runs the handler's
// check (its exception is the page's), encodes the arguments as tagged
// values and posts them, frame kind first ("m" main, "s" sub-frame).
std::string ExtensionScript(const std::string& binding, const std::string& code, const Json& checks) {
    std::string stubs;
    for (const std::string& name : NativeFunctionNames(code)) {
        const Json check = checks.is_object() && checks.contains(name) && checks[name].is_string() ? checks[name]
                                                                                                   : Json();
        stubs += "    " + Json(name).dump() + ": function () { return call(" + Json(name).dump() + ", " +
                 (check.is_string() ? check.get<std::string>() : std::string("null")) + ", arguments); },\n";
    }
    std::string body = code;
    static const std::regex declaration(R"(native\s+function\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*\(\s*\)\s*;)");
    body = std::regex_replace(body, declaration, "const $1 = qvNatives[\"$1\"];");
    return "{\n"
           "  const qvNatives = (() => {\n"
           "    const post = window['" + binding + "'];\n"
           "    try { delete window['" + binding + "']; } catch (e) {}\n"
           "    if (typeof post !== 'function') return {};\n"
           "    const frame = window.top === window ? 'm' : 's';\n"
           "    const encode = (v) => {\n"
           "      if (Array.isArray(v)) {\n"
           "        const out = ['a'];\n"
           "        for (let i = 0; i < v.length; i++) out.push(i in v ? encode(v[i]) : ['o']);\n"
           "        return out;\n"
           "      }\n"
           "      if (typeof v === 'string') return ['s', v];\n"
           "      if (typeof v === 'boolean') return ['b', v];\n"
           "      if (typeof v === 'number') {\n"
           "        if ((v | 0) === v && !Object.is(v, -0)) return ['i', v];\n"
           "        return ['d', Object.is(v, -0) ? '-0' : String(v)];\n"
           "      }\n"
           "      return ['o'];\n"
           "    };\n"
           "    const call = (name, check, args) => {\n"
           "      const list = Array.prototype.slice.call(args);\n"
           "      if (check) check(list);\n"
           "      post(frame + JSON.stringify({f: name, a: list.map(encode)}));\n"
           "    };\n"
           "    return {\n" + stubs + "    };\n"
           "  })();\n" + body + "\n}\n";
}

std::string RandomName(const char* prefix) {
    static std::atomic<uint64_t> counter{0};
    uint64_t seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                    (static_cast<uint64_t>(::getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull);
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        uint64_t random = 0;
        if (::read(fd, &random, sizeof random) == static_cast<ssize_t>(sizeof random)) seed ^= random;
        ::close(fd);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(seed));
    return std::string(prefix) + text;
}

// Whether Chromium's Fetch domain pauses requests of this address's scheme;
// navigations to other schemes are seen only as they are sent.
bool IsPausedScheme(const std::string& url) {
    const size_t colon = url.find(':');
    std::string scheme = url.substr(0, colon == std::string::npos ? 0 : colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" || scheme == "https" || scheme == "file";
}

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

// Whether this process may make a user namespace: a child tries, so ours
// stays as it is.
bool UserNamespacesWork() {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Debian's setuid sandbox helper beside the Chromium program.
bool SandboxHelperPresent() {
    struct stat st {};
    return ::stat("/usr/lib/chromium/chrome-sandbox", &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & S_ISUID) != 0;
}

// Chromium's sandbox runs wherever the system allows it: not as root (it
// refuses to), and only with user namespaces or the setuid helper. Empty
// `off` reason: the sandbox runs.
std::string SandboxOffReason(std::string* how) {
    if (::geteuid() == 0) return "the launcher runs as root";
    if (UserNamespacesWork()) {
        *how = "user namespaces";
        return {};
    }
    if (SandboxHelperPresent()) {
        *how = "the setuid sandbox helper";
        return {};
    }
    return "neither user namespaces nor the sandbox helper are available";
}

// Chromium's home, configuration, cache, data and temporary folders inside
// the profile: everything it writes (crash reports, caches, font caches)
// stays there and goes with it.
std::vector<std::string> ProfileEnvironment(const std::string& profile) {
    static const std::pair<const char*, const char*> kFolders[] = {
        {"HOME", "home"},          {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
        {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"},   {"TMPDIR", "tmp"},
    };
    std::vector<std::string> environment;
    for (const auto& [name, folder] : kFolders) {
        const std::string path = profile + "/" + folder;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) continue;
        environment.push_back(std::string(name) + "=" + path);
    }
    return environment;
}

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

// ---------------------------------------------------------------------------
// Browsers

class ChromiumFrame final : public CefFrame {
public:
    ChromiumFrame(ChromiumBrowser* browser, std::string id, bool isMain);

    bool IsMain() const override { return m_isMain; }
    CefString GetName() const override { return {}; }
    CefString GetURL() const override { return m_url; }
    void LoadURL(const CefString& url) override;
    CefRefPtr<CefBrowser> GetBrowser() const override;

    const std::string& Id() const { return m_id; }
    void SetId(std::string id) { m_id = std::move(id); }
    void SetUrl(const std::string& url) { m_url = url; }
    // The browser lets its frames go when it closes, which ends the cycle
    // of references between them.
    void ReleaseBrowser();

private:
    CefRefPtr<ChromiumBrowser> Browser() const;

    mutable std::mutex m_lock;
    CefRefPtr<ChromiumBrowser> m_browser;
    std::string m_id;
    bool m_isMain;
    CefString m_url;
};

class ChromiumBrowser final : public CefBrowser, public CefBrowserHost {
public:
    ChromiumBrowser(ChromiumEngine* engine, DevToolsConnection* connection, std::string targetId,
                    std::string sessionId, CefRefPtr<CefClient> client)
        : m_engine(engine),
          m_connection(connection),
          m_targetId(std::move(targetId)),
          m_sessionId(std::move(sessionId)),
          m_client(std::move(client)),
          m_mainFrame(new ChromiumFrame(this, m_targetId, true)) {}
    // Frames hold their browser until it closes or is cut off.
    void ReleaseFrames();

    // CefBrowser
    CefRefPtr<CefBrowserHost> GetHost() override { return this; }
    int GetIdentifier() const override { return m_id; }
    CefRefPtr<CefFrame> GetMainFrame() override { return m_mainFrame.get(); }
    bool IsLoading() const override { return m_loading; }

    // CefBrowserHost
    CefRefPtr<CefBrowser> GetBrowser() override { return this; }
    void CloseBrowser(bool force) override;
    void WasResized() override;
    void SendFocusEvent(bool setFocus) override { m_focus = setFocus; }
    void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) override {
        Send("Input.dispatchMouseEvent", MouseMoveParams(event, mouseLeave));
    }
    void SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp,
                             int clickCount) override {
        Send("Input.dispatchMouseEvent", MouseClickParams(event, type, mouseUp, clickCount));
    }
    void SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) override {
        Send("Input.dispatchMouseEvent", MouseWheelParams(event, deltaX, deltaY));
    }
    void SendKeyEvent(const CefKeyEvent& event) override {
        if (m_engine == nullptr || m_closing) return;
        if (CefRefPtr<CefKeyboardHandler> keyboard = m_client->GetKeyboardHandler()) {
            bool shortcut = false;
            if (keyboard->OnPreKeyEvent(this, event, nullptr, &shortcut)) return;  // kept from the page
        }
        if (auto params = KeyParams(event)) Send("Input.dispatchKeyEvent", std::move(*params));
    }
    bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override {
        RenderChannel* render = m_engine != nullptr ? m_engine->Render() : nullptr;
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

    // Engine side.
    void SetId(int id) { m_id = id; }
    void SetPageBinding(std::string name) { m_pageBinding = std::move(name); }
    void AddExtensionBinding(std::string name, int extension) { m_extensionBindings[std::move(name)] = extension; }
    const std::string& TargetId() const { return m_targetId; }
    const std::string& SessionId() const { return m_sessionId; }
    CefRefPtr<CefClient> Client() const { return m_client; }
    ChromiumFrame* MainFrame() const { return m_mainFrame.get(); }
    // The frame of that id (the main frame or a sub-frame); any thread.
    CefRefPtr<ChromiumFrame> FrameFor(const std::string& frameId);
    DevToolsConnection* Connection() const { return m_connection.load(); }
    // UI thread: a paused document request.
    void Browse(CefRefPtr<ChromiumFrame> frame, CefRefPtr<CefRequest> request, bool isRedirect,
                std::string requestId);
    // IO thread: the request hook, then the paused request goes on or fails.
    void ContinueRequest(CefRefPtr<ChromiumFrame> frame, CefRefPtr<CefRequest> request, const std::string& requestId,
                         bool cancelled);
    bool LastFocus() const { return m_focus; }
    bool IsClosedForClient() const { return m_closed; }
    // UI thread: whether the render side cancels a document navigation.
    bool RenderCancels(bool main, const std::string& url, bool isRedirect) {
        RenderChannel* render = m_engine != nullptr ? m_engine->Render() : nullptr;
        return render != nullptr && render->AskNavigation(m_id, main, url, isRedirect, m_engine->NavigationBound());
    }
    void Detach() {
        m_engine = nullptr;
        m_connection = nullptr;
        ReleaseFrames();
    }
    void Send(std::string_view method, Json params) {
        DevToolsConnection* connection = m_connection.load();
        if (connection != nullptr && !m_closing) connection->Send(method, std::move(params), m_sessionId);
    }
    bool ApplyViewRect();
    void HandleEvent(const std::string& method, const Json& params);
    void TitleChanged(const std::string& title);
    // The page's computed cursor: "pointer" is the hand, "text" the I-beam,
    // anything else the arrow; the client hears of changes only.
    void CursorChanged(const std::string& cursor);
    // UI thread: the start-up script's report of its drop-down list.
    void PopupChanged(const std::string& report);
    void FinishClose();

    // IO thread: frames.
    void Paint(std::shared_ptr<Frame> frame, CefRect dirty, int64_t frameNumber);
    Frame* LastFrame() { return m_lastFrame.get(); }
    void KeepFrame(std::shared_ptr<Frame> frame) { m_lastFrame = std::move(frame); }
    bool TakeWholeFrameFlag() { return m_wholeNext.exchange(false); }
    // IO thread: a frame came, so the screencast runs.
    void NoteFrame() { m_framed = true; }

private:
    void RestartScreencast();
    void SetLoading(bool loading);
    void HandleDialog(const Json& params);
    bool IsMainFrame(const std::string& frameId) const { return frameId == m_mainFrame->Id(); }

    ChromiumEngine* m_engine;          // UI thread; null once detached
    std::atomic<DevToolsConnection*> m_connection;  // null once detached; read on the IO thread too
    int m_id = 0;
    std::string m_targetId;
    std::string m_sessionId;
    CefRefPtr<CefClient> m_client;
    CefRefPtr<ChromiumFrame> m_mainFrame;
    CefRect m_view;
    bool m_focus = true;
    bool m_loading = false;
    std::atomic<bool> m_closing{false};  // read on the IO thread too
    bool m_closed = false;
    std::string m_title;
    bool m_hasTitle = false;
    std::string m_pageBinding;
    std::map<std::string, int> m_extensionBindings;  // binding name -> extension id
    cef_cursor_type_t m_cursor = CT_POINTER;
    std::map<std::string, std::string> m_documentRequests;  // request id -> URL, main frame
    std::mutex m_framesLock;
    std::map<std::string, CefRefPtr<ChromiumFrame>> m_subFrames;
    std::shared_ptr<Frame> m_lastFrame;                     // IO thread
    std::atomic<bool> m_wholeNext{true};
    // Whether a frame came since the screencast last started, and whether
    // the main frame committed a document whose load has not ended yet.
    std::atomic<bool> m_framed{false};
    bool m_committed = false;
    bool m_popupShown = false;  // UI thread
};

CefRefPtr<ChromiumFrame> ChromiumBrowser::FrameFor(const std::string& frameId) {
    if (frameId.empty() || frameId == m_mainFrame->Id()) return m_mainFrame;
    std::lock_guard<std::mutex> hold(m_framesLock);
    auto known = m_subFrames.find(frameId);
    if (known != m_subFrames.end()) return known->second;
    if (m_closing) return new ChromiumFrame(nullptr, frameId, false);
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
    bool cancelled = m_closed || RenderCancels(frame->IsMain(), request->GetURL().ToString(), isRedirect);
    if (!cancelled) {
        if (CefRefPtr<CefRequestHandler> handler = m_client->GetRequestHandler()) {
            cancelled = handler->OnBeforeBrowse(this, frame.get(), request, isRedirect);
        }
    }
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
    DevToolsConnection* connection = m_connection.load();
    if (connection == nullptr) return;
    if (!cancelled) {
        if (CefRefPtr<CefRequestHandler> handler = m_client->GetRequestHandler()) {
            cancelled = handler->OnBeforeResourceLoad(this, frame.get(), request);
        }
    }
    if (cancelled) {
        connection->Send("Fetch.failRequest", Json{{"requestId", requestId}, {"errorReason", "Aborted"}},
                           m_sessionId);
        return;
    }
    Json headers = Json::array();
    CefRequest::HeaderMap map;
    request->GetHeaderMap(map);
    for (const auto& [name, value] : map) headers.push_back({{"name", name.ToString()}, {"value", value.ToString()}});
    connection->Send("Fetch.continueRequest", Json{{"requestId", requestId}, {"headers", std::move(headers)}},
                       m_sessionId);
}

ChromiumFrame::ChromiumFrame(ChromiumBrowser* browser, std::string id, bool isMain)
    : m_browser(browser), m_id(std::move(id)), m_isMain(isMain) {}

CefRefPtr<ChromiumBrowser> ChromiumFrame::Browser() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_browser;
}

void ChromiumFrame::ReleaseBrowser() {
    CefRefPtr<ChromiumBrowser> released;
    std::lock_guard<std::mutex> hold(m_lock);
    released.swap(m_browser);
}

void ChromiumFrame::LoadURL(const CefString& url) {
    CefRefPtr<ChromiumBrowser> browser = Browser();
    if (m_isMain && browser) browser->Send("Page.navigate", Json{{"url", url.ToString()}});
}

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
        if (m_answered.exchange(true)) return;
        m_browser->Send("Page.handleJavaScriptDialog", Json{{"accept", accept}, {"promptText", text.ToString()}});
    }
    CefRefPtr<ChromiumBrowser> m_browser;
    std::atomic<bool> m_answered{false};
};

bool ChromiumBrowser::ApplyViewRect() {
    CefRect rect(0, 0, 800, 600);
    if (CefRefPtr<CefRenderHandler> render = m_client->GetRenderHandler()) {
        CefRect asked;
        if (render->GetViewRect(this, asked) && asked.width > 0 && asked.height > 0) rect = asked;
    }
    rect.width = std::min(rect.width, kMaxFrameSide);
    rect.height = std::min(rect.height, kMaxFrameSide);
    const bool changed = rect.width != m_view.width || rect.height != m_view.height;
    m_view = rect;
    if (changed) {
        m_wholeNext = true;
        Send("Emulation.setDeviceMetricsOverride",
             Json{{"width", rect.width}, {"height", rect.height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    }
    return changed;
}

void ChromiumBrowser::WasResized() {
    if (m_engine == nullptr || m_closing) return;
    // A page that draws nothing new sends no frame of its own after a
    // resize; a restarted screencast sends one at the new size.
    if (ApplyViewRect()) RestartScreencast();
}

void ChromiumBrowser::RestartScreencast() {
    m_framed = false;
    Send("Page.stopScreencast", Json::object());
    Send("Page.startScreencast", Json{{"format", "png"}, {"everyNthFrame", 1}});
}

void ChromiumBrowser::CloseBrowser(bool /*force*/) {
    if (m_engine == nullptr || m_closing) return;
    m_closing = true;
    CefRefPtr<ChromiumBrowser> self(this);
    ChromiumEngine* engine = m_engine;
    m_connection.load()->Send("Target.closeTarget", Json{{"targetId", m_targetId}}, {},
                       [engine, self](DevToolsReply&&) { engine->PostUi([self] { self->FinishClose(); }); });
}

void ChromiumBrowser::FinishClose() {
    if (m_closed) return;
    m_closed = true;
    m_closing = true;
    CefRefPtr<ChromiumBrowser> keep(this);
    if (m_engine != nullptr) m_engine->BrowserClosed(this);
    if (CefRefPtr<CefLifeSpanHandler> lifeSpan = m_client->GetLifeSpanHandler()) lifeSpan->OnBeforeClose(this);
    ReleaseFrames();
}

void ChromiumBrowser::HandleDialog(const Json& params) {
    const std::string type = StringAt(params, "type");
    const std::string message = StringAt(params, "message");
    CefRefPtr<DialogCallback> callback(new DialogCallback(this));
    CefRefPtr<CefJSDialogHandler> handler = m_client->GetJSDialogHandler();
    if (!handler) return;  // the callback dismisses the dialog as it goes
    if (type == "beforeunload") {
        handler->OnBeforeUnloadDialog(this, message, false, callback.get());
        return;  // answered by the handler, or dismissed when it lets go
    }
    const cef_jsdialog_type_t kind =
        type == "confirm" ? JSDIALOGTYPE_CONFIRM : type == "prompt" ? JSDIALOGTYPE_PROMPT : JSDIALOGTYPE_ALERT;
    bool suppress = false;
    const bool answers = handler->OnJSDialog(this, StringAt(params, "url"), kind, message,
                                             StringAt(params, "defaultPrompt"), callback.get(), suppress);
    if (!answers || suppress) callback->Continue(false, CefString());
}

void ChromiumBrowser::SetLoading(bool loading) {
    if (loading == m_loading) return;
    m_loading = loading;
    if (CefRefPtr<CefLoadHandler> load = m_client->GetLoadHandler()) {
        load->OnLoadingStateChange(this, loading, false, false);
    }
}

void ChromiumBrowser::TitleChanged(const std::string& title) {
    if (m_closed || (m_hasTitle && title == m_title)) return;
    m_hasTitle = true;
    m_title = title;
    if (CefRefPtr<CefDisplayHandler> display = m_client->GetDisplayHandler()) display->OnTitleChange(this, title);
}

void ChromiumBrowser::CursorChanged(const std::string& cursor) {
    const cef_cursor_type_t type = cursor == "pointer" ? CT_HAND : cursor == "text" ? CT_IBEAM : CT_POINTER;
    if (m_closed || type == m_cursor) return;
    m_cursor = type;
    if (CefRefPtr<CefRenderHandler> render = m_client->GetRenderHandler()) render->OnCursorChange(this, nullptr, type);
}

void ChromiumBrowser::PopupChanged(const std::string& text) {
    PopupReport report;
    if (!ParsePopupReport(text, &report)) {
        QV_LOG(LL_Warning, kCategory, "ChromiumBrowser::PopupChanged", "A malformed list report was dropped.");
        return;
    }
    CefRefPtr<CefRenderHandler> render = m_client->GetRenderHandler();
    if (!render) return;
    if (report.shown != m_popupShown) {
        m_popupShown = report.shown;
        render->OnPopupShow(this, report.shown);
    }
    if (!report.shown) return;
    render->OnPopupSize(this, report.rect);
    render->OnPaint(this, PET_POPUP, RectList{CefRect(0, 0, report.rect.width, report.rect.height)},
                    report.picture.pixels.data(), report.picture.width, report.picture.height);
}

void ChromiumBrowser::Paint(std::shared_ptr<Frame> frame, CefRect dirty, int64_t frameNumber) {
    if (!m_closed && !dirty.IsEmpty()) {
        if (CefRefPtr<CefRenderHandler> render = m_client->GetRenderHandler()) {
            render->OnPaint(this, PET_VIEW, RectList{dirty}, frame->pixels.data(), frame->width, frame->height);
        }
    }
    Send("Page.screencastFrameAck", Json{{"sessionId", frameNumber}});
}

void ChromiumBrowser::HandleEvent(const std::string& method, const Json& params) {
    if (m_closed) return;
    if (method == "Page.frameStartedLoading") {
        if (IsMainFrame(StringAt(params, "frameId"))) SetLoading(true);
    } else if (method == "Page.frameStoppedLoading") {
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
        m_committed = false;
    } else if (method == "Page.frameNavigated") {
        const Json& frame = ObjectAt(params, "frame");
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
    } else if (method == "Page.navigatedWithinDocument") {
        if (!IsMainFrame(StringAt(params, "frameId"))) return;
        const std::string url = StringAt(params, "url");
        m_mainFrame->SetUrl(url);
        if (CefRefPtr<CefDisplayHandler> display = m_client->GetDisplayHandler()) {
            display->OnAddressChange(this, m_mainFrame.get(), url);
        }
    } else if (method == "Runtime.bindingCalled") {
        const std::string name = StringAt(params, "name");
        const std::string payload = StringAt(params, "payload");
        RenderChannel* render = m_engine != nullptr ? m_engine->Render() : nullptr;
        if (auto extension = m_extensionBindings.find(name); extension != m_extensionBindings.end()) {
            if (render != nullptr && payload.size() > 1 && (payload[0] == 'm' || payload[0] == 's')) {
                render->Send(Json{{"t", "call"}, {"b", m_id}, {"main", payload[0] == 'm'}, {"ext", extension->second},
                                  {"p", payload.substr(1)}});
            }
            return;
        }
        if (name != m_pageBinding) return;
        if (payload.rfind('t', 0) == 0) {
            TitleChanged(payload.substr(1));
        } else if (payload.rfind('c', 0) == 0) {
            CursorChanged(payload.substr(1));
        } else if (payload.rfind('p', 0) == 0) {
            PopupChanged(payload.substr(1));
        } else if (payload.size() == 3 && payload[0] == 'f' && render != nullptr) {
            const Json editable = payload[2] == 'n' ? Json() : Json(payload[2] == '1');
            render->Send(Json{{"t", "focus"}, {"b", m_id}, {"main", payload[1] == 'm'}, {"editable", editable}});
        }
    } else if (method == "Page.windowOpen") {
        // The pop-up's own target is closed as it attaches; the client
        // hears of the address.
        const std::string url = StringAt(params, "url");
        const bool gesture = params.contains("userGesture") && params["userGesture"].is_boolean() &&
                             params["userGesture"].get<bool>();
        if (m_engine == nullptr || !m_engine->AllowPopup(gesture)) return;
        if (CefRefPtr<CefLifeSpanHandler> lifeSpan = m_client->GetLifeSpanHandler()) {
            if (!lifeSpan->OnBeforePopup(this, m_mainFrame.get(), url, StringAt(params, "windowName"))) {
                QV_LOG(LL_Warning, kCategory, "ChromiumBrowser::HandleEvent",
                       "A pop-up was allowed, but windowless browsers have no second view; it was refused.");
            }
        }
    } else if (method == "Page.javascriptDialogOpening") {
        HandleDialog(params);
    } else if (method == "Network.requestWillBeSent") {
        const std::string url = StringAt(ObjectAt(params, "request"), "url");
        if (StringAt(params, "type") == "Document" && !IsPausedScheme(url)) {
            // Chromium can't load these itself and aborts them; the client
            // sees the navigation all the same.
            const std::string frameId = StringAt(params, "frameId");
            CefRefPtr<CefRequest> request =
                MakeRequest(ObjectAt(params, "request"), "Document", IsMainFrame(frameId));
            CefRefPtr<CefRequestHandler> handler = m_client->GetRequestHandler();
            if (RenderCancels(IsMainFrame(frameId), request->GetURL().ToString(), params.contains("redirectResponse"))) {
                handler = nullptr;
            }
            if (handler) {
                handler->OnBeforeBrowse(this, FrameFor(frameId).get(), request,
                                        params.contains("redirectResponse"));
            }
        }
        if (StringAt(params, "type") != "Document" || !IsMainFrame(StringAt(params, "frameId"))) return;
        if (m_documentRequests.size() >= 64) m_documentRequests.erase(m_documentRequests.begin());
        m_documentRequests[StringAt(params, "requestId")] = StringAt(ObjectAt(params, "request"), "url");
    } else if (method == "Network.loadingFinished") {
        m_documentRequests.erase(StringAt(params, "requestId"));
    } else if (method == "Network.loadingFailed") {
        auto request = m_documentRequests.find(StringAt(params, "requestId"));
        if (request == m_documentRequests.end()) return;
        const std::string url = request->second;
        m_documentRequests.erase(request);
        const std::string errorText = StringAt(params, "errorText");
        if (CefRefPtr<CefLoadHandler> load = m_client->GetLoadHandler()) {
            load->OnLoadError(this, m_mainFrame.get(), NetErrorCode(errorText), errorText, url);
        }
    }
}

// ---------------------------------------------------------------------------
// The engine

ChromiumEngine::ChromiumEngine() : ChromiumEngine(nullptr, Bounds{}) {}

ChromiumEngine::ChromiumEngine(std::unique_ptr<ChromiumLauncher> launcher, Bounds bounds)
    : m_launcher(launcher ? std::move(launcher) : MakeChromiumProcessLauncher()),
      m_bounds(bounds),
      m_postUi([](std::function<void()> task) { PostUiTask(std::move(task)); }) {}

ChromiumEngine::~ChromiumEngine() { Stop(); }

std::unique_ptr<ChromiumEngine> ChromiumEngine::ForInput(int writeFd, CefRefPtr<CefClient> client,
                                                          std::function<void(std::function<void()>)> postUi) {
    auto engine = std::unique_ptr<ChromiumEngine>(new ChromiumEngine(nullptr, Bounds{}));
    engine->m_postUi = std::move(postUi);
    ChromiumEngine* self = engine.get();
    engine->m_connection = std::make_unique<DevToolsConnection>(
        -1, writeFd, -1,
        [self](const std::string& method, const std::string& session, Json&& params) {
            self->OnEvent(method, session, std::move(params));
        },
        [self] { self->OnConnectionClosed(); });
    CefRefPtr<ChromiumBrowser> browser(new ChromiumBrowser(self, self->m_connection.get(), "T", "S", client));
    browser->SetId(self->m_nextBrowserId++);
    browser->SetPageBinding("qvPage0");
    self->Register(browser);
    self->m_started = true;
    return engine;
}

void ChromiumEngine::PostUi(std::function<void()> task) { m_postUi(std::move(task)); }

bool ChromiumEngine::Start(const CefMainArgs& /*args*/, const CefSettings& settings,
                           CefRefPtr<CefApp> application) {
    std::string base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') base = tmp;
    std::string pattern = base + "/qv-chromium-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start", "No profile folder could be made in %s: %s.",
               base.c_str(), std::strerror(errno));
        return false;
    }
    m_profile = pattern;  // mkdtemp makes it 0700

    m_arguments = {"--headless=new",
                   "--remote-debugging-pipe",
                   "--user-data-dir=" + m_profile,
                   "--disable-background-networking",
                   "--disable-component-update",
                   "--disable-sync",
                   "--no-first-run",
                   "--disable-breakpad",
                   "--disable-crash-reporter",
                   // Frames of other sites stay in their page's target, where
                   // the page's request hook and bindings reach them.
                   "--disable-site-isolation-trials",
                   "--disable-features=IsolateOrigins,site-per-process"};
    // The settings' no_sandbox is not followed: pages run in the sandbox
    // wherever the system has one.
    std::string sandbox;
    const std::string sandboxOff = SandboxOffReason(&sandbox);
    if (!sandboxOff.empty()) m_arguments.push_back("--no-sandbox");
    static std::once_flag sandboxLogged;
    std::call_once(sandboxLogged, [&] {
        if (sandboxOff.empty()) {
            QV_LOG(LL_Status, kCategory, "ChromiumEngine::Start", "Pages run in Chromium's sandbox (%s).",
                   sandbox.c_str());
        } else {
            QV_LOG(LL_Warning, kCategory, "ChromiumEngine::Start", "Pages run without Chromium's sandbox: %s.",
                   sandboxOff.c_str());
        }
    });
    if (!settings.user_agent.empty()) m_arguments.push_back("--user-agent=" + settings.user_agent.ToString());
    if (application) {
        CefRefPtr<CefCommandLine> commandLine(new CefCommandLine);
        application->OnBeforeCommandLineProcessing(CefString(), commandLine);
        for (std::string& argument : commandLine->GetArguments()) m_arguments.push_back(std::move(argument));
    }
    if (!settings.browser_subprocess_path.empty()) {
        // The render side runs beside Chromium's renderers; its switches go
        // on Chromium's command line.
        m_render = std::make_unique<RenderChannel>();
        if (!m_render->Start(settings.browser_subprocess_path.ToString(), m_bounds.hello,
                             [this](Json&& message) { OnRenderMessage(std::move(message)); }, {})) {
            m_render.reset();
            return false;
        }
        for (const std::string& argument : m_render->Switches()) m_arguments.push_back(argument);
    }

    m_launcher->SetEnvironment(ProfileEnvironment(m_profile));
    ChromiumPipe pipe;
    if (!m_launcher->Launch(m_arguments, settings.log_severity == LOGSEVERITY_DISABLE, &pipe)) {
        QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start",
               "The browser engine did not start: Chromium could not be run.");
        return false;
    }
    m_started = true;
    m_connection = std::make_unique<DevToolsConnection>(
        pipe.readFd, pipe.writeFd, pipe.logFd,
        [this](const std::string& method, const std::string& session, Json&& params) {
            OnEvent(method, session, std::move(params));
        },
        [this] { OnConnectionClosed(); });
    if (!m_connection->Start()) {
        QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start", "The pipe's reader thread could not start.");
        return false;
    }
    DevToolsReply version = m_connection->Call("Browser.getVersion", Json::object(), {}, m_bounds.start);
    if (!version.ok) {
        const std::string ended = m_launcher->ExitReason();
        QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start",
               "The browser engine did not start: Chromium did not answer (%s)%s%s.", version.error.c_str(),
               ended.empty() ? "" : "; it ", ended.c_str());
        return false;
    }
    QV_LOG(LL_Status, kCategory, "ChromiumEngine::Start", "Started %s.", StringAt(version.result, "product").c_str());
    // Closed targets are reported; every new page is attached and held
    // before it loads, so pop-ups never load and the engine's own pages are
    // set up before they do.
    m_connection->Send("Target.setDiscoverTargets", Json{{"discover", true}}, {});
    DevToolsReply autoAttach = m_connection->Call(
        "Target.setAutoAttach",
        Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true},
             {"filter", Json::array({Json{{"type", "page"}, {"exclude", false}}})}},
        {}, m_bounds.start);
    if (!autoAttach.ok) {
        QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start", "Chromium refused to attach new pages: %s.",
               autoAttach.error.c_str());
        return false;
    }
    // A page saves nothing: every download, and every navigation that turns
    // into one, is cancelled before the first page exists.
    DevToolsReply downloads =
        m_connection->Call("Browser.setDownloadBehavior", Json{{"behavior", "deny"}}, {}, m_bounds.start);
    if (!downloads.ok) {
        QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start", "Chromium refused to deny downloads: %s.",
               downloads.error.c_str());
        return false;
    }
    if (m_render && !m_render->InitializeWebKit(m_bounds.hello)) {
        QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start", "The render side did not get ready in time.");
        return false;
    }
    return true;
}

void ChromiumEngine::OnRenderMessage(Json&& message) {
    const std::string kind = StringAt(message, "t");
    if (kind == "ext") {
        const std::optional<int64_t> id = IntegerAt(message, "id");
        if (!id || !HasString(message, "code")) return;
        std::vector<CefRefPtr<ChromiumBrowser>> open;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_extensions.push_back(Extension{static_cast<int>(*id), message});
            for (auto& [session, browser] : m_bySession) open.push_back(browser);
        }
        // Browsers made before it get it too; it runs in their next documents.
        for (auto& browser : open) {
            PostUi([this, browser, id = static_cast<int>(*id), message] {
                if (!m_stopping) InstallExtension(browser, id, message, m_bounds.create);
            });
        }
    } else if (kind == "msg") {
        const std::optional<int64_t> browserId = IntegerAt(message, "b");
        CefString name;
        CefRefPtr<CefProcessMessage> processMessage =
            browserId && HasString(message, "name") && HasString(message, "args") &&
                    DecodeName(StringAt(message, "name"), &name)
                ? DecodeMessage(name, StringAt(message, "args"))
                : nullptr;
        if (!processMessage) {
            QV_LOG(LL_Warning, kCategory, "ChromiumEngine::OnRenderMessage", "A malformed process message was dropped.");
            return;
        }
        // Browser ids are set and read on the UI thread.
        PushPageMessage([this, id = *browserId, processMessage] {
            CefRefPtr<ChromiumBrowser> target;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                for (auto& [session, browser] : m_bySession) {
                    if (browser->GetIdentifier() == id) target = browser;
                }
            }
            if (!target || target->IsClosedForClient()) return;
            target->Client()->OnProcessMessageReceived(target.get(), PID_RENDERER, processMessage);
        }, StringAt(message, "args").size() + StringAt(message, "name").size());
    }
}

bool ChromiumEngine::InstallExtension(const CefRefPtr<ChromiumBrowser>& browser, int id, const Json& extension,
                                      std::chrono::milliseconds bound) {
    const std::string binding = RandomName("qvExt");
    const std::string script = ExtensionScript(binding, StringAt(extension, "code"), ObjectAt(extension, "checks"));
    browser->AddExtensionBinding(binding, id);
    const bool ok = m_connection->Call("Runtime.addBinding", Json{{"name", binding}}, browser->SessionId(), bound).ok &&
                    m_connection->Call("Page.addScriptToEvaluateOnNewDocument", Json{{"source", script}},
                                       browser->SessionId(), bound)
                        .ok;
    if (!ok) {
        QV_LOG(LL_Warning, kCategory, "ChromiumEngine::InstallExtension", "Extension %s could not be installed.",
               StringAt(extension, "name").c_str());
    }
    return ok;
}

CefRefPtr<CefBrowser> ChromiumEngine::CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                    const CefString& url) {
    if (!m_connection || m_dead || m_connection->IsClosed()) return nullptr;
    const auto deadline = Clock::now() + m_bounds.create;
    auto call = [&](const char* method, Json params, const std::string& session) {
        DevToolsReply reply = m_connection->Call(method, std::move(params), session, Remaining(deadline));
        if (!reply.ok) {
            QV_LOG(LL_Warning, kCategory, "ChromiumEngine::CreateBrowser", "%s failed: %s.", method,
                   reply.error.c_str());
        }
        return reply;
    };
    DevToolsReply created = call("Target.createTarget", Json{{"url", "about:blank"}}, {});
    const std::string targetId = StringAt(created.result, "targetId");
    if (!created.ok || targetId.empty()) return nullptr;
    std::string sessionId;
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_attachedChanged.wait_until(hold, deadline, [&] { return m_attached.count(targetId) != 0 || m_dead; });
        auto attached = m_attached.find(targetId);
        if (attached != m_attached.end()) {
            sessionId = attached->second;
            m_attached.erase(attached);
        }
    }
    if (sessionId.empty()) {
        QV_LOG(LL_Warning, kCategory, "ChromiumEngine::CreateBrowser", "The new page was not attached in time.");
        m_connection->Send("Target.closeTarget", Json{{"targetId", targetId}}, {});
        return nullptr;
    }
    CefRefPtr<ChromiumBrowser> browser(new ChromiumBrowser(this, m_connection.get(), targetId, sessionId, client));
    Register(browser);
    bool ready = call("Page.enable", Json::object(), sessionId).ok &&
                 call("Network.enable", Json::object(), sessionId).ok &&
                 call("Runtime.enable", Json::object(), sessionId).ok;
    if (ready) {
        DevToolsReply tree = call("Page.getFrameTree", Json::object(), sessionId);
        const std::string mainFrame = StringAt(ObjectAt(ObjectAt(tree.result, "frameTree"), "frame"), "id");
        if (!mainFrame.empty()) browser->MainFrame()->SetId(mainFrame);
        ready = tree.ok;
    }
    if (ready) {
        const std::string binding = RandomName("qvPage");
        browser->SetPageBinding(binding);
        ready = call("Runtime.addBinding", Json{{"name", binding}}, sessionId).ok &&
                call("Page.addScriptToEvaluateOnNewDocument", Json{{"source", PageScript(binding)}}, sessionId).ok;
    }
    if (ready) {
        std::vector<Extension> extensions;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            extensions = m_extensions;
        }
        for (const Extension& extension : extensions) {
            ready = ready && InstallExtension(browser, extension.id, extension.message, Remaining(deadline));
        }
    }
    if (ready) {
        browser->ApplyViewRect();
        // A headless page is not focused unless told so, and an unfocused
        // page fires no focus events.
        browser->Send("Emulation.setFocusEmulationEnabled", Json{{"enabled", true}});
        if (windowInfo.transparent_painting_enabled) {
            browser->Send("Emulation.setDefaultBackgroundColorOverride",
                          Json{{"color", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}});
        }
        ready = call("Page.startScreencast", Json{{"format", "png"}, {"everyNthFrame", 1}}, sessionId).ok &&
                call("Fetch.enable", Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}})}},
                     sessionId)
                    .ok &&
                call("Runtime.runIfWaitingForDebugger", Json::object(), sessionId).ok;
    }
    if (!ready) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_bySession.erase(sessionId);
            m_byTarget.erase(targetId);
        }
        browser->Detach();
        m_connection->Send("Target.closeTarget", Json{{"targetId", targetId}}, {});
        return nullptr;
    }
    browser->SetId(m_nextBrowserId++);
    browser->Send("Page.navigate", Json{{"url", url.ToString()}});
    if (CefRefPtr<CefLifeSpanHandler> lifeSpan = client->GetLifeSpanHandler()) lifeSpan->OnAfterCreated(browser.get());
    return browser.get();
}

void ChromiumEngine::Register(const CefRefPtr<ChromiumBrowser>& browser) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_bySession[browser->SessionId()] = browser;
    m_byTarget[browser->TargetId()] = browser;
}

void ChromiumEngine::BrowserClosed(ChromiumBrowser* browser) {
    CefRefPtr<ChromiumBrowser> keep(browser);
    std::lock_guard<std::mutex> hold(m_lock);
    auto bySession = m_bySession.find(browser->SessionId());
    if (bySession != m_bySession.end() && bySession->second.get() == browser) m_bySession.erase(bySession);
    auto byTarget = m_byTarget.find(browser->TargetId());
    if (byTarget != m_byTarget.end() && byTarget->second.get() == browser) m_byTarget.erase(byTarget);
}

CefRefPtr<ChromiumBrowser> ChromiumEngine::BySession(const std::string& sessionId) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_bySession.find(sessionId);
    return it != m_bySession.end() ? it->second : nullptr;
}

CefRefPtr<ChromiumBrowser> ChromiumEngine::ByTarget(const std::string& targetId) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_byTarget.find(targetId);
    return it != m_byTarget.end() ? it->second : nullptr;
}

void ChromiumEngine::OnEvent(const std::string& method, const std::string& sessionId, Json&& params) {
    if (method == "Page.screencastFrame") {
        OnFrame(sessionId, std::move(params));
        return;
    }
    if (method == "Fetch.requestPaused") {
        OnPaused(sessionId, params);
        return;
    }
    if (sessionId.empty()) {
        if (method == "Target.attachedToTarget") {
            OnAttached(params);
        } else if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
            CefRefPtr<ChromiumBrowser> browser = method == "Target.targetDestroyed"
                                                     ? ByTarget(StringAt(params, "targetId"))
                                                     : BySession(StringAt(params, "sessionId"));
            if (browser) PostUi([browser] { browser->FinishClose(); });
        }
        return;
    }
    if (CefRefPtr<ChromiumBrowser> browser = BySession(sessionId)) {
        // A page calls its extensions' native functions as often as it
        // likes: those calls share the bounded queue of page messages.
        // So do its navigations to schemes Chromium does not pause (such as
        // "patcher:"), each of which the render side is asked about.
        const bool pageCall = method == "Runtime.bindingCalled" && StringAt(params, "name").rfind("qvExt", 0) == 0;
        const bool pageNavigation = method == "Network.requestWillBeSent" && StringAt(params, "type") == "Document" &&
                                    !IsPausedScheme(StringAt(ObjectAt(params, "request"), "url"));
        if (pageCall || pageNavigation) {
            const size_t bytes = pageCall ? StringAt(params, "payload").size()
                                          : StringAt(ObjectAt(params, "request"), "url").size();
            PushPageMessage([browser, method, params = std::move(params)] { browser->HandleEvent(method, params); },
                            bytes);
            return;
        }
        PostUi([browser, method, params = std::move(params)] { browser->HandleEvent(method, params); });
    }
}

void ChromiumEngine::OnAttached(const Json& params) {
    const Json& info = ObjectAt(params, "targetInfo");
    const std::string targetId = StringAt(info, "targetId");
    const std::string sessionId = StringAt(params, "sessionId");
    if (targetId.empty() || sessionId.empty()) return;
    if (!StringAt(info, "openerId").empty()) {
        // A pop-up, held before it loads: its opener's page reports it
        // (Page.windowOpen) and it is closed unseen.
        m_connection->Send("Target.closeTarget", Json{{"targetId", targetId}}, {});
        return;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_attached.size() >= 64) m_attached.erase(m_attached.begin());
        m_attached[targetId] = sessionId;
    }
    m_attachedChanged.notify_all();
}

void ChromiumEngine::OnPaused(const std::string& sessionId, const Json& params) {
    const std::string requestId = StringAt(params, "requestId");
    if (requestId.empty()) return;
    CefRefPtr<ChromiumBrowser> browser = BySession(sessionId);
    if (!browser) {
        // Not a browser's (one being made or closed): let it go untouched.
        m_connection->Send("Fetch.continueRequest", Json{{"requestId", requestId}}, sessionId);
        return;
    }
    const std::string frameId = StringAt(params, "frameId");
    CefRefPtr<ChromiumFrame> frame = browser->FrameFor(frameId);
    const std::string type = StringAt(params, "resourceType");
    CefRefPtr<CefRequest> request = MakeRequest(ObjectAt(params, "request"), type, frame->IsMain());
    if (type == "Document") {
        const bool isRedirect = HasString(params, "redirectedRequestId");
        PostUi([browser, frame, request, isRedirect, requestId] { browser->Browse(frame, request, isRedirect, requestId); });
        return;
    }
    browser->ContinueRequest(frame, request, requestId, false);
}

void ChromiumEngine::OnFrame(const std::string& sessionId, Json&& params) {
    CefRefPtr<ChromiumBrowser> browser = BySession(sessionId);
    const std::optional<int64_t> frameNumber = IntegerAt(params, "sessionId");
    if (!browser || !frameNumber) return;
    browser->NoteFrame();
    auto frame = std::make_shared<Frame>();
    auto data = params.find("data");
    const std::string png = data != params.end() && data->is_string() ? Base64Decode(data->get_ref<const std::string&>())
                                                                      : std::string();
    if (!DecodePng(reinterpret_cast<const uint8_t*>(png.data()), png.size(), frame.get())) {
        QV_LOG(LL_Warning, kCategory, "ChromiumEngine::OnFrame", "Dropped a frame that could not be decoded.");
        browser->Send("Page.screencastFrameAck", Json{{"sessionId", *frameNumber}});
        return;
    }
    const CefRect dirty = ChangedArea(browser->TakeWholeFrameFlag() ? nullptr : browser->LastFrame(), *frame);
    browser->KeepFrame(frame);
    const int64_t number = *frameNumber;
    PostUi([browser, frame, dirty, number] { browser->Paint(frame, dirty, number); });
}

void ChromiumEngine::OnConnectionClosed() {
    if (m_stopping) return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_dead = true;
    }
    m_attachedChanged.notify_all();
    PostUi([this] {
        if (m_stopping) return;
        std::vector<CefRefPtr<ChromiumBrowser>> open;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            for (auto& [session, browser] : m_bySession) open.push_back(browser);
        }
        QV_LOG(LL_Error, kCategory, "ChromiumEngine::OnConnectionClosed",
               "Chromium has gone; %zu browser(s) closed with it.", open.size());
        for (auto& browser : open) browser->FinishClose();
    });
}

void ChromiumEngine::Stop() {
    if (m_stopping.exchange(true)) return;
    LogDrops(true);
    if (m_connection && !m_connection->IsClosed() && m_started) {
        m_connection->Send("Browser.close", Json::object(), {});
    }
    if (m_started && m_launcher) m_launcher->Finish(m_bounds.exit);
    if (m_connection) m_connection->Stop();
    if (m_render) m_render->Stop();
    std::map<std::string, CefRefPtr<ChromiumBrowser>> open;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        open.swap(m_bySession);
        m_byTarget.clear();
    }
    for (auto& [session, browser] : open) browser->Detach();
    open.clear();
    if (!m_profile.empty()) {
        std::error_code error;
        std::filesystem::remove_all(m_profile, error);
        if (error) {
            QV_LOG(LL_Warning, kCategory, "ChromiumEngine::Stop", "The profile folder %s stays: %s.",
                   m_profile.c_str(), error.message().c_str());
        }
        m_profile.clear();
    }
}

void ChromiumEngine::PushPageMessage(std::function<void()> task, size_t bytes) {
    bool first = false;
    if (m_pageMessages.Push(std::move(task), bytes, &first) && first) PostUi([this] { DrainPageMessages(); });
}

void ChromiumEngine::DrainPageMessages() {
    // A slice per pass, so the window paints and answers between slices.
    if (!m_stopping && m_pageMessages.RunSlice()) PostUi([this] { DrainPageMessages(); });
}

void ChromiumEngine::AfterPass() { LogDrops(false); }

void ChromiumEngine::LogDrops(bool all) {
    const auto now = Clock::now();
    if (const size_t popups = all ? m_popups.Drops().TakeAll() : m_popups.Drops().TakeEnded(now)) {
        QV_LOG(LL_Warning, kCategory, "ChromiumEngine::AfterPass",
               "%zu pop-up(s) dropped: without a user gesture, or more than one a second.", popups);
    }
    if (const size_t messages = all ? m_pageMessages.Drops().TakeAll() : m_pageMessages.Drops().TakeEnded(now)) {
        QV_LOG(LL_Warning, kCategory, "ChromiumEngine::AfterPass",
               "%zu page message(s) dropped: the queue to the window was full.", messages);
    }
}

bool ChromiumEngine::PostIoTask(std::function<void()> task) {
    return m_connection && m_connection->PostIo(std::move(task));
}

bool ChromiumEngine::DeleteAllCookies() {
    return m_connection && !m_connection->IsClosed() &&
           m_connection->Send("Storage.clearCookies", Json::object(), {}) != 0;
}

bool ChromiumEngine::CurrentlyOnIo() const { return m_connection && m_connection->OnIoThread(); }

// ---------------------------------------------------------------------------
// The Chromium program

namespace {

// Whether a live (not yet dead) process is in the process group `group`.
bool GroupHasLiveProcess(pid_t group) {
    // readdir, not std::filesystem: a process ending meanwhile must not throw.
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int fd = ::open(("/proc/" + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[512];
        const ssize_t size = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (size <= 0) continue;
        text[size] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold blanks and ')'.
        const char* after = std::strrchr(text, ')');
        char state = 0;
        int parent = 0, processGroup = 0;
        if (after == nullptr || std::sscanf(after + 1, " %c %d %d", &state, &parent, &processGroup) != 3) continue;
        if (processGroup == group && state != 'Z' && state != 'X') {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// Waits, at most `bound`, until every process of the group has died.
void WaitForGroupToEnd(pid_t group, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (GroupHasLiveProcess(group)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            QV_LOG(LL_Warning, kCategory, "ChromiumLauncher::Finish",
                   "Processes of Chromium's group %d are still alive after %lld ms.", static_cast<int>(group),
                   static_cast<long long>(bound.count()));
            return;
        }
        ::killpg(group, SIGKILL);
        ::usleep(5000);
    }
}

class ProcessLauncher final : public ChromiumLauncher {
public:
    ~ProcessLauncher() override { Finish(std::chrono::milliseconds(0)); }

    bool Launch(const std::vector<std::string>& arguments, bool quiet, ChromiumPipe* pipe) override {
        const char* configured = std::getenv("QV_CHROMIUM");
        const std::string program = configured != nullptr && configured[0] != '\0' ? configured : "/usr/bin/chromium";
        if (::access(program.c_str(), X_OK) != 0) {
            QV_LOG(LL_Error, kCategory, "ChromiumLauncher::Launch",
                   "Chromium (%s) can't be run: %s; scripts/setup installs it.", program.c_str(),
                   std::strerror(errno));
            return false;
        }
        int commands[2] = {-1, -1};
        int replies[2] = {-1, -1};
        int errors[2] = {-1, -1};
        bool ok = ::pipe2(commands, O_CLOEXEC) == 0 && ::pipe2(replies, O_CLOEXEC) == 0;
        if (ok && quiet) {
            errors[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ok = errors[1] >= 0;
        } else if (ok) {
            ok = ::pipe2(errors, O_CLOEXEC) == 0;
        }
        if (ok) {
            std::vector<const char*> argv{program.c_str()};
            for (const std::string& argument : arguments) argv.push_back(argument.c_str());
            argv.push_back(nullptr);
            const QV_OS::HandedDescriptor handed[] = {{commands[0], 3}, {replies[1], 4}, {errors[1], 2}};
            const std::vector<std::string> environment = MergedEnvironment(Environment());
            std::vector<const char*> envp;
            for (const std::string& entry : environment) envp.push_back(entry.c_str());
            envp.push_back(nullptr);
            QV_OS::SpawnOptions options;
            options.newProcessGroup = true;
            options.handedDescriptors = handed;
            options.handedDescriptorCount = 3;
            options.environment = envp.data();
            m_process = QV_OS::SpawnProcess(program.c_str(), argv.data(), false, nullptr, nullptr,
                                            QV_OS::kPriorityNormal, false, options);
            ok = static_cast<bool>(m_process);
        }
        for (int fd : {commands[0], replies[1], errors[1]}) {
            if (fd >= 0) ::close(fd);
        }
        if (!ok) {
            QV_LOG(LL_Error, kCategory, "ChromiumLauncher::Launch", "Chromium (%s) could not be started.",
                   program.c_str());
            for (int fd : {commands[1], replies[0], errors[0]}) {
                if (fd >= 0) ::close(fd);
            }
            return false;
        }
        pipe->readFd = replies[0];
        pipe->writeFd = commands[1];
        pipe->logFd = errors[0];
        return true;
    }

    void Finish(std::chrono::milliseconds timeout) override {
        if (!m_process) return;
        pollfd exited = {m_process->GetHandle(), POLLIN, 0};
        int polled = 0;
        do {
            polled = ::poll(&exited, 1, static_cast<int>(timeout.count()));
        } while (polled < 0 && errno == EINTR);
        if (polled == 0) {
            QV_LOG(LL_Warning, kCategory, "ChromiumLauncher::Finish",
                   "Chromium did not end within %lld ms; its processes are killed.",
                   static_cast<long long>(timeout.count()));
        }
        // The leader is not reaped yet, so its group id is still ours: what
        // is left of the group (helpers, renderers) goes with it.
        const pid_t group = static_cast<pid_t>(m_process->GetId());
        ::killpg(group, SIGKILL);
        int32_t exitCode = 0;
        QV_OS::KillProcessAndWait(m_process.Get(), &exitCode);
        m_process.Reset();
        // A killed helper runs on until the signal reaches it, and may still
        // write into the profile: the caller removes that folder next.
        WaitForGroupToEnd(group, std::chrono::seconds(10));
    }

    std::string ExitReason() override {
        if (!m_process) return {};
        // A Chromium that failed to come up may take a moment to end.
        pollfd exited = {m_process->GetHandle(), POLLIN, 0};
        while (::poll(&exited, 1, 1000) < 0 && errno == EINTR) {
        }
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(m_process->GetHandle()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == 0) {
            return "still runs";
        }
        if (info.si_code == CLD_EXITED) return "ended with exit code " + std::to_string(info.si_status);
        return "was killed by signal " + std::to_string(info.si_status) + " (" + strsignal(info.si_status) + ")";
    }

private:
    // Ours, with the overrides in place of the variables of the same name.
    static std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
        std::vector<std::string> merged;
        auto named = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                              [&](const std::string& o) { return named(o) == named(text); });
            if (!replaced) merged.push_back(text);
        }
        merged.insert(merged.end(), overrides.begin(), overrides.end());
        return merged;
    }

    CountedRef<QV_OS::ProcessHandle> m_process;
};

}  // namespace

std::unique_ptr<ChromiumLauncher> MakeChromiumProcessLauncher() { return std::make_unique<ProcessLauncher>(); }

}  // namespace qvbrowser
