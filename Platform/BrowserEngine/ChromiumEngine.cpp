#include "Platform/BrowserEngine/ChromiumEngine.h"

#include <cassert>
#include <condition_variable>
#include <map>
#include <mutex>

#include "Core/Common/Utility/Hash.h"
#include "Platform/BrowserEngine/ChromiumBrowser.h"
#include "Platform/BrowserEngine/DevToolsFields.h"
#include "Platform/BrowserEngine/FrameDecoder.h"
#include "Platform/BrowserEngine/PageScripts.h"
#include "Platform/BrowserEngine/TaggedPayload.h"
#include "Platform/BrowserEngine/WaitEnd.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace qvbrowser {
namespace {

constexpr char kCategory[] = "BrowserEngine";
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A call of a page binding ("qvPage...") that reports the page's title,
// cursor or focus (payload kinds 't', 'c' and 'f').
bool IsPageStateReport(const Json& params) {
    if (StringAt(params, "name").rfind("qvPage", 0) != 0) return false;
    const std::string payload = StringAt(params, "payload");
    return !payload.empty() && (payload[0] == 't' || payload[0] == 'c' || payload[0] == 'f');
}

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::atomic<ChromiumEngine::ReaderSeam> g_readerSeam{nullptr};

void AtReaderSeam(const char* callback) {
    if (const ChromiumEngine::ReaderSeam seam = g_readerSeam.load()) seam(callback);
}

}  // namespace

// The part of the engine that the connection's callbacks reach. They hold it
// (never the engine), and the reader thread touches nothing else of the
// engine's but browsers, which are shared, and the connection that runs it,
// which outlives its thread (joined, or kept by Abandon). Stop detaches it
// first thing: a callback that starts after that returns at once, one
// already under way sends nothing once Stop has closed the connection, and
// what either would hand to the UI thread is dropped, so no task of theirs
// reaches an engine that has gone, nor a later one.
struct ChromiumEngine::Shared : std::enable_shared_from_this<Shared> {
    struct Extension {
        int id;
        Json message;  // its "ext" message
    };

    explicit Shared(std::function<void(std::function<void()>)> post) : postUi(std::move(post)) {}

    // Any thread: hands a task to the UI thread, unless detached.
    void PostUi(std::function<void()> task);
    bool Detached();
    // UI thread: cuts the callbacks off from the engine.
    void Detach();
    CefRefPtr<ChromiumBrowser> BySession(const std::string& sessionId);
    CefRefPtr<ChromiumBrowser> ByTarget(const std::string& targetId);
    // Any thread: queues a page's message for the UI thread, bounded.
    void PushPageMessage(std::function<void()> task, size_t bytes);

    // The connection's callbacks (its reader thread, or whoever closes it).
    void OnEvent(const std::string& method, const std::string& sessionId, Json&& params);
    void OnFrame(const std::string& sessionId, Json&& params);
    void OnAttached(const Json& params);
    void OnPaused(const std::string& sessionId, const Json& params);
    void OnConnectionClosed();

    // Set before the connection starts; it outlives every callback it runs.
    DevToolsConnection* connection = nullptr;
    // UI thread only: the engine, null once detached.
    ChromiumEngine* engine = nullptr;

    std::mutex postLock;  // guards `detached` and each post, so none follows the detach
    bool detached = false;
    // Only queues the task (it runs under postLock).
    const std::function<void(std::function<void()>)> postUi;

    std::mutex lock;  // guards the maps
    std::condition_variable attachedChanged;
    std::map<std::string, std::string> attached;  // target -> session, auto-attached and not yet taken
    std::map<std::string, CefRefPtr<ChromiumBrowser>> bySession;
    std::map<std::string, CefRefPtr<ChromiumBrowser>> byTarget;
    std::vector<Extension> extensions;
    std::atomic<bool> dead{false};  // Chromium has gone

    PageMessageQueue pageMessages;
};

void ChromiumEngine::Shared::PostUi(std::function<void()> task) {
    std::lock_guard<std::mutex> hold(postLock);
    if (!detached) postUi(std::move(task));
}

bool ChromiumEngine::Shared::Detached() {
    std::lock_guard<std::mutex> hold(postLock);
    return detached;
}

void ChromiumEngine::Shared::Detach() {
    {
        std::lock_guard<std::mutex> hold(postLock);
        detached = true;
    }
    engine = nullptr;
}

ChromiumEngine::ReaderSeam ChromiumEngine::SetReaderSeam(ReaderSeam seam) { return g_readerSeam.exchange(seam); }

ChromiumEngine::ChromiumEngine() : ChromiumEngine(nullptr, Bounds{}) {}

ChromiumEngine::ChromiumEngine(std::unique_ptr<ChromiumLauncher> launcher, Bounds bounds)
    : m_launcher(launcher ? std::move(launcher) : MakeChromiumProcessLauncher()),
      m_bounds(bounds),
      m_shared(std::make_shared<Shared>([](std::function<void()> task) { PostUiTask(std::move(task)); })),
      m_uiThread(QV_OS::GetCurrentThreadId()) {
    m_shared->engine = this;
}

ChromiumEngine::~ChromiumEngine() { Stop(); }

void ChromiumEngine::MakeConnection(int readFd, int writeFd, int logFd) {
    std::shared_ptr<Shared> shared = m_shared;
    m_connection = std::make_unique<DevToolsConnection>(
        readFd, writeFd, logFd,
        [shared](const std::string& method, const std::string& session, Json&& params) {
            shared->OnEvent(method, session, std::move(params));
        },
        [shared] { shared->OnConnectionClosed(); });
    m_shared->connection = m_connection.get();
}

std::unique_ptr<ChromiumEngine> ChromiumEngine::ForInput(int writeFd, CefRefPtr<CefClient> client,
                                                          std::function<void(std::function<void()>)> postUi) {
    auto engine = std::unique_ptr<ChromiumEngine>(new ChromiumEngine(nullptr, Bounds{}));
    engine->m_shared = std::make_shared<Shared>(std::move(postUi));
    engine->m_shared->engine = engine.get();
    ChromiumEngine* self = engine.get();
    self->MakeConnection(-1, writeFd, -1);
    CefRefPtr<ChromiumBrowser> browser(new ChromiumBrowser(self, self->m_connection.get(), "T", "S", client));
    browser->SetId(self->m_nextBrowserId++);
    browser->SetPageBinding("qvPage0");
    browser->ApplyViewRect();
    self->Register(browser);
    self->m_started = true;
    return engine;
}

void ChromiumEngine::PostUi(std::function<void()> task) { m_shared->PostUi(std::move(task)); }

std::function<void(std::function<void()>)> ChromiumEngine::UiPoster() const {
    return [shared = m_shared](std::function<void()> task) { shared->PostUi(std::move(task)); };
}

void ChromiumEngine::SetPageMessageBounds(size_t messages, size_t bytes) {
    m_shared->pageMessages.SetBounds(messages, bytes);
}

void ChromiumEngine::AssertOnUiThread() const {
    assert(QVThread::IsCallingThread(m_uiThread) && "the engine is called on the UI thread only");
}

bool ChromiumEngine::Start(const CefMainArgs& /*args*/, const CefSettings& settings,
                           CefRefPtr<CefApp> application) {
    AssertOnUiThread();
    // Profiles of engines killed outright go first.
    int removed = 0;
    for (const std::string& base : ProfileBases()) removed += RemoveDeadProfiles(base);
    if (removed > 0) {
        QV_LOG(LL_Status, kCategory, "ChromiumEngine::Start", "Removed %d profile folder(s) of engines that have ended.",
               removed);
    }
    if (!m_profile.Make()) return StartFailed("no profile folder could be made for Chromium");
    // Without its folders in the profile Chromium would write into the
    // user's own home, configuration and cache.
    std::vector<std::string> environment;
    if (!m_profile.Environment(&environment)) {
        return StartFailed("Chromium's folders could not be made in its profile " + m_profile.Path());
    }
    AddSwitches(settings, application);
    const std::string subprocess = settings.browser_subprocess_path.ToString();
    if (!subprocess.empty() && !StartRenderSide(subprocess)) {
        return StartFailed("the page helper (" + subprocess + ") did not start");
    }
    m_launcher->SetEnvironment(std::move(environment));
    // Chromium holds the profile's lock too: a Chromium that outlives its
    // engine keeps its profile from the next start's sweep.
    m_launcher->SetInheritedDescriptor(m_profile.LockDescriptor());
    return Connect(settings.log_severity == LOGSEVERITY_DISABLE) && SetUpChromium();
}

void ChromiumEngine::AddSwitches(const CefSettings& settings, const CefRefPtr<CefApp>& application) {
    m_arguments = {"--headless=new",
                   "--remote-debugging-pipe",
                   "--user-data-dir=" + m_profile.Path(),
                   "--disable-background-networking",
                   "--disable-component-update",
                   "--disable-sync",
                   "--no-first-run",
                   "--disable-breakpad",
                   "--disable-crash-reporter",
                   // An error page stays as it is: Chromium would otherwise
                   // load the failed address again by itself a moment later.
                   "--disable-auto-reload",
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
}

bool ChromiumEngine::StartRenderSide(const std::string& program) {
    // The render side runs beside Chromium's renderers; its switches go on
    // Chromium's command line.
    m_render = std::make_unique<RenderChannel>();
    if (!m_render->Start(program, m_bounds.hello, [this](Json&& message) { OnRenderMessage(std::move(message)); },
                         {}, m_bounds.startWorking)) {
        m_render.reset();
        return false;
    }
    for (const std::string& argument : m_render->Switches()) m_arguments.push_back(argument);
    return true;
}

bool ChromiumEngine::Connect(bool quiet) {
    ChromiumPipe pipe;
    if (!m_launcher->Launch(m_arguments, quiet, &pipe)) {
        const std::string why = m_launcher->LaunchFailure();
        return StartFailed(why.empty() ? m_launcher->Name() + " could not be run" : why);
    }
    m_started = true;
    MakeConnection(pipe.readFd, pipe.writeFd, pipe.logFd);
    if (!m_connection->Start()) return StartFailed("the pipe's reader thread could not start");
    HoldIfAskedAt("chromium");
    const auto asked = Clock::now();
    DevToolsReply version = StartCall("Browser.getVersion", Json::object());
    if (!version.ok) {
        // Whether Chromium ended is asked with a wait of its own, which a
        // start its owner ended has no time for.
        const std::string ended = WaitsEnded() ? std::string() : m_launcher->ExitReason();
        return StartFailed(m_launcher->Name() + " did not answer (" + version.error + ")" +
                           (ended.empty() ? "" : "; it " + ended));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    if (took > m_bounds.start) {
        QV_LOG(LL_Status, kCategory, "ChromiumEngine::Start", "Started %s, which answered after %lld ms of work.",
               StringAt(version.result, "product").c_str(), static_cast<long long>(took.count()));
    } else {
        QV_LOG(LL_Status, kCategory, "ChromiumEngine::Start", "Started %s.", StringAt(version.result, "product").c_str());
    }
    return true;
}

DevToolsReply ChromiumEngine::StartCall(std::string_view method, Json params) {
    // A loaded machine starts Chromium slowly; a stopped or stuck one does
    // not start it at all. The answer is waited for in steps of the start
    // bound for as long as Chromium's processes used processor time in the
    // step before, up to the working bound in all.
    return m_connection->Call(method, std::move(params), {}, m_bounds.start,
                              WhileWorking([this] { return m_launcher->WorkDone(); }, m_bounds.start,
                                           m_bounds.startWorking));
}

bool ChromiumEngine::SetUpChromium() {
    // Closed targets are reported; every new page is attached and held
    // before it loads, so pop-ups never load and the engine's own pages are
    // set up before they do.
    m_connection->Send("Target.setDiscoverTargets", Json{{"discover", true}}, {});
    DevToolsReply autoAttach =
        StartCall("Target.setAutoAttach",
                  Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true},
                       {"filter", Json::array({Json{{"type", "page"}, {"exclude", false}}})}});
    if (!autoAttach.ok) return StartFailed(m_launcher->Name() + " refused to attach new pages: " + autoAttach.error);
    // A page saves nothing: every download, and every navigation that turns
    // into one, is cancelled before the first page exists.
    DevToolsReply downloads = StartCall("Browser.setDownloadBehavior", Json{{"behavior", "deny"}});
    if (!downloads.ok) return StartFailed(m_launcher->Name() + " refused to deny downloads: " + downloads.error);
    if (m_render && !m_render->InitializeWebKit(m_bounds.hello)) {
        return StartFailed("the render side did not get ready in time");
    }
    return true;
}

bool ChromiumEngine::StartFailed(const std::string& why) {
    m_startFailure = why;
    QV_LOG(LL_Error, kCategory, "ChromiumEngine::Start", "The browser engine did not start: %s.", why.c_str());
    return false;
}

void ChromiumEngine::OnRenderMessage(Json&& message) {
    const std::string kind = StringAt(message, "t");
    if (kind == "ext") {
        const std::optional<int64_t> id = IntegerAt(message, "id");
        if (!id || !HasString(message, "code")) return;
        std::vector<CefRefPtr<ChromiumBrowser>> open;
        {
            std::lock_guard<std::mutex> hold(m_shared->lock);
            m_shared->extensions.push_back(Shared::Extension{static_cast<int>(*id), message});
            for (auto& [session, browser] : m_shared->bySession) open.push_back(browser);
        }
        // Browsers made before it get it too; it runs in their next documents.
        for (auto& browser : open) {
            PostUi([shared = m_shared, browser, id = static_cast<int>(*id), message] {
                if (ChromiumEngine* engine = shared->engine) {
                    engine->InstallExtension(browser, id, message, engine->m_bounds.create);
                }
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
        Shared& shared = *m_shared;
        shared.PushPageMessage([&shared, id = *browserId, processMessage] {
            CefRefPtr<ChromiumBrowser> target;
            {
                std::lock_guard<std::mutex> hold(shared.lock);
                for (auto& [session, browser] : shared.bySession) {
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
    AssertOnUiThread();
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
    AssertOnUiThread();
    if (!m_connection || m_shared->dead || m_connection->IsClosed()) return nullptr;
    const auto deadline = Clock::now() + m_bounds.create;
    DevToolsReply created = CallUntil("Target.createTarget", Json{{"url", "about:blank"}}, {}, deadline);
    const std::string targetId = StringAt(created.result, "targetId");
    if (!created.ok || targetId.empty()) return nullptr;
    const std::string sessionId = TakeAttachedSession(targetId, deadline);
    if (sessionId.empty()) {
        QV_LOG(LL_Warning, kCategory, "ChromiumEngine::CreateBrowser", "The new page was not attached in time.");
        m_connection->Send("Target.closeTarget", Json{{"targetId", targetId}}, {});
        return nullptr;
    }
    CefRefPtr<ChromiumBrowser> browser(new ChromiumBrowser(this, m_connection.get(), targetId, sessionId, client));
    Register(browser);
    if (!SetUpPage(browser, windowInfo, deadline)) {
        {
            std::lock_guard<std::mutex> hold(m_shared->lock);
            m_shared->bySession.erase(sessionId);
            m_shared->byTarget.erase(targetId);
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

DevToolsReply ChromiumEngine::CallUntil(const char* method, Json params, const std::string& sessionId,
                                        Clock::time_point deadline) {
    DevToolsReply reply = m_connection->Call(method, std::move(params), sessionId, Remaining(deadline));
    if (!reply.ok) {
        QV_LOG(LL_Warning, kCategory, "ChromiumEngine::CreateBrowser", "%s failed: %s.", method, reply.error.c_str());
    }
    return reply;
}

std::string ChromiumEngine::TakeAttachedSession(const std::string& targetId, Clock::time_point deadline) {
    Shared& shared = *m_shared;
    std::unique_lock<std::mutex> hold(shared.lock);
    WaitUntilOrEnded(shared.attachedChanged, hold, Remaining(deadline),
                     [&] { return shared.attached.count(targetId) != 0 || shared.dead; });
    auto attached = shared.attached.find(targetId);
    if (attached == shared.attached.end()) return {};
    std::string sessionId = attached->second;
    shared.attached.erase(attached);
    return sessionId;
}

bool ChromiumEngine::SetUpPage(const CefRefPtr<ChromiumBrowser>& browser, const CefWindowInfo& windowInfo,
                               Clock::time_point deadline) {
    const std::string& sessionId = browser->SessionId();
    if (!CallUntil("Page.enable", Json::object(), sessionId, deadline).ok ||
        !CallUntil("Network.enable", Json::object(), sessionId, deadline).ok ||
        !CallUntil("Runtime.enable", Json::object(), sessionId, deadline).ok) {
        return false;
    }
    DevToolsReply tree = CallUntil("Page.getFrameTree", Json::object(), sessionId, deadline);
    const std::string mainFrame = StringAt(ObjectAt(ObjectAt(tree.result, "frameTree"), "frame"), "id");
    if (!mainFrame.empty()) browser->MainFrame()->SetId(mainFrame);
    if (!tree.ok) return false;
    const std::string binding = RandomName("qvPage");
    browser->SetPageBinding(binding);
    if (!CallUntil("Runtime.addBinding", Json{{"name", binding}}, sessionId, deadline).ok ||
        !CallUntil("Page.addScriptToEvaluateOnNewDocument", Json{{"source", PageScript(binding)}}, sessionId, deadline)
             .ok) {
        return false;
    }
    std::vector<Shared::Extension> extensions;
    {
        std::lock_guard<std::mutex> hold(m_shared->lock);
        extensions = m_shared->extensions;
    }
    for (const Shared::Extension& extension : extensions) {
        if (!InstallExtension(browser, extension.id, extension.message, Remaining(deadline))) return false;
    }
    browser->ApplyViewRect();
    // A headless page is not focused unless told so, and an unfocused page
    // fires no focus events.
    browser->Send("Emulation.setFocusEmulationEnabled", Json{{"enabled", true}});
    if (windowInfo.transparent_painting_enabled) {
        browser->Send("Emulation.setDefaultBackgroundColorOverride",
                      Json{{"color", {{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}}});
    }
    const Json fetchPatterns = Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}});
    return CallUntil("Page.startScreencast", Json{{"format", "png"}, {"everyNthFrame", 1}}, sessionId, deadline).ok &&
           CallUntil("Fetch.enable", Json{{"patterns", fetchPatterns}}, sessionId, deadline).ok &&
           CallUntil("Runtime.runIfWaitingForDebugger", Json::object(), sessionId, deadline).ok;
}

void ChromiumEngine::Register(const CefRefPtr<ChromiumBrowser>& browser) {
    std::lock_guard<std::mutex> hold(m_shared->lock);
    m_shared->bySession[browser->SessionId()] = browser;
    m_shared->byTarget[browser->TargetId()] = browser;
}

void ChromiumEngine::BrowserClosed(ChromiumBrowser* browser) {
    CefRefPtr<ChromiumBrowser> keep(browser);
    Shared& shared = *m_shared;
    std::lock_guard<std::mutex> hold(shared.lock);
    auto bySession = shared.bySession.find(browser->SessionId());
    if (bySession != shared.bySession.end() && bySession->second.get() == browser) shared.bySession.erase(bySession);
    auto byTarget = shared.byTarget.find(browser->TargetId());
    if (byTarget != shared.byTarget.end() && byTarget->second.get() == browser) shared.byTarget.erase(byTarget);
}

CefRefPtr<ChromiumBrowser> ChromiumEngine::Shared::BySession(const std::string& sessionId) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = bySession.find(sessionId);
    return it != bySession.end() ? it->second : nullptr;
}

CefRefPtr<ChromiumBrowser> ChromiumEngine::Shared::ByTarget(const std::string& targetId) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = byTarget.find(targetId);
    return it != byTarget.end() ? it->second : nullptr;
}

void ChromiumEngine::Shared::OnEvent(const std::string& method, const std::string& sessionId, Json&& params) {
    if (Detached()) return;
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
        // A page calls its bindings as often as it likes (its extensions'
        // native functions, and the reports of its drop-down list): those
        // calls share the bounded queue of page messages. So do its
        // navigations to schemes Chromium does not pause (such as
        // "patcher:"), each of which the render side is asked about. The
        // reports of its title, cursor and focus go straight, in their
        // order, so a flood of the others never drops them.
        const bool pageCall = method == "Runtime.bindingCalled" && !IsPageStateReport(params);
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

void ChromiumEngine::Shared::OnAttached(const Json& params) {
    AtReaderSeam("attached");
    if (Detached()) return;
    const Json& info = ObjectAt(params, "targetInfo");
    const std::string targetId = StringAt(info, "targetId");
    const std::string sessionId = StringAt(params, "sessionId");
    if (targetId.empty() || sessionId.empty()) return;
    if (!StringAt(info, "openerId").empty()) {
        // A pop-up, held before it loads: its opener's page reports it
        // (Page.windowOpen) and it is closed unseen.
        connection->Send("Target.closeTarget", Json{{"targetId", targetId}}, {});
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        if (attached.size() >= 64) attached.erase(attached.begin());
        attached[targetId] = sessionId;
    }
    attachedChanged.notify_all();
}

void ChromiumEngine::Shared::OnPaused(const std::string& sessionId, const Json& params) {
    AtReaderSeam("paused");
    if (Detached()) return;
    const std::string requestId = StringAt(params, "requestId");
    if (requestId.empty()) return;
    CefRefPtr<ChromiumBrowser> browser = BySession(sessionId);
    if (!browser) {
        // Not a browser's (one being made or closed): let it go untouched.
        connection->Send("Fetch.continueRequest", Json{{"requestId", requestId}}, sessionId);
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

void ChromiumEngine::Shared::OnFrame(const std::string& sessionId, Json&& params) {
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

void ChromiumEngine::Shared::OnConnectionClosed() {
    if (Detached()) return;
    {
        std::lock_guard<std::mutex> hold(lock);
        dead = true;
    }
    attachedChanged.notify_all();
    PostUi([self = shared_from_this()] {
        if (self->engine == nullptr) return;
        std::vector<CefRefPtr<ChromiumBrowser>> open;
        {
            std::lock_guard<std::mutex> hold(self->lock);
            for (auto& [session, browser] : self->bySession) open.push_back(browser);
        }
        QV_LOG(LL_Error, kCategory, "ChromiumEngine::OnConnectionClosed",
               "Chromium has gone; %zu browser(s) closed with it.", open.size());
        for (auto& browser : open) browser->FinishClose();
    });
}

void ChromiumEngine::Stop() {
    AssertOnUiThread();
    if (m_stopping.exchange(true)) return;
    // From here on the connection's callbacks do nothing, whichever thread
    // runs them and for however long it is held.
    m_shared->Detach();
    LogDrops(true);
    // A start that its owner ended (a quit request), and an owner whose
    // browsers did not close in its own time (StopAtOnce), give Chromium no
    // time to close: its processes are ended at once, as at exit.
    const bool atOnce = m_stopAtOnce || WaitsEnded();
    if (m_connection && !m_connection->IsClosed() && m_started && !atOnce) {
        m_connection->Send("Browser.close", Json::object(), {});
    }
    if (m_started && m_launcher) m_launcher->Finish(atOnce ? std::chrono::milliseconds(0) : m_bounds.exit);
    // A reader thread held in a callback is left behind within the stop's
    // bound; its connection is kept for it, and its callbacks hold the
    // shared part, which is detached, so it touches nothing of the engine's.
    if (m_connection && !m_connection->Stop()) DevToolsConnection::Abandon(std::move(m_connection));
    if (m_render) m_render->Stop();
    std::map<std::string, CefRefPtr<ChromiumBrowser>> open;
    {
        std::lock_guard<std::mutex> hold(m_shared->lock);
        open.swap(m_shared->bySession);
        m_shared->byTarget.clear();
    }
    for (auto& [session, browser] : open) browser->Detach();
    open.clear();
    if (m_started) EndProcessesNaming(m_profile.Path(), std::chrono::seconds(10));
    m_profile.Remove();
}

void ChromiumEngine::StopAtOnce() {
    m_stopAtOnce = true;
    Stop();
}

void ChromiumEngine::Shared::PushPageMessage(std::function<void()> task, size_t bytes) {
    bool first = false;
    if (pageMessages.Push(std::move(task), bytes, &first) && first) {
        PostUi([self = shared_from_this()] {
            if (ChromiumEngine* engine = self->engine) engine->DrainPageMessages();
        });
    }
}

void ChromiumEngine::DrainPageMessages() {
    AssertOnUiThread();
    // A slice per pass, so the window paints and answers between slices.
    if (!m_stopping && m_shared->pageMessages.RunSlice()) PostUi([this] { DrainPageMessages(); });
}

void ChromiumEngine::AfterPass() {
    AssertOnUiThread();
    LogDrops(false);
}

void ChromiumEngine::LogDrops(bool all) {
    const auto now = Clock::now();
    if (const size_t popups = all ? m_popups.Drops().TakeAll() : m_popups.Drops().TakeEnded(now)) {
        QV_LOG(LL_Warning, kCategory, "ChromiumEngine::AfterPass",
               "%zu pop-up(s) dropped: without a user gesture, or more than one a second.", popups);
    }
    PageMessageQueue& pageMessages = m_shared->pageMessages;
    if (const size_t messages = all ? pageMessages.Drops().TakeAll() : pageMessages.Drops().TakeEnded(now)) {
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

}  // namespace qvbrowser
