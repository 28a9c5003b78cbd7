// The engine's entry points: start and stop, the UI thread's queue, tasks,
// and the small value types' code.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "Core/Common/Utility/Encoding.h"
#include "Platform/BrowserEngine/ChromiumEngine.h"
#include "Platform/BrowserEngine/Engine.h"
#include "Platform/QVCommon/libLog/Log.h"

// A null pointer becomes an empty text here, because building a std::string from null is
// undefined.
CefString::CefString(const char* text) : CefString(std::string(text != nullptr ? text : "")) {}
CefString::CefString(const std::string& text) : m_text(Utf8ToWide(text)) {}
std::string CefString::ToString() const { return WideToUtf8(m_text); }

// Adds without replacing: a switch given twice is kept twice. GetSwitchValue then returns the
// first value, while GetArguments lists both.
void CefCommandLine::AppendSwitchWithValue(const CefString& name, const CefString& value) {
    m_switches.emplace_back(name, value);
}

bool CefCommandLine::HasSwitch(const CefString& name) const {
    for (const auto& entry : m_switches) {
        if (entry.first == name) return true;
    }
    return false;
}

// An absent switch and one without a value both give an empty text; HasSwitch tells them apart.
CefString CefCommandLine::GetSwitchValue(const CefString& name) const {
    for (const auto& entry : m_switches) {
        if (entry.first == name) return entry.second;
    }
    return {};
}

// Keeps the order of adding. A switch a with value b becomes --a=b, and one with an empty value
// just --a.
std::vector<std::string> CefCommandLine::GetArguments() const {
    std::vector<std::string> arguments;
    for (const auto& [name, value] : m_switches) {
        std::string argument = "--" + name.ToString();
        if (!value.empty()) argument += "=" + value.ToString();
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

namespace qvbrowser {
namespace {

struct EngineState {
    std::mutex lock;  // guards the queue, the factory and `running`
    std::deque<std::function<void()>> uiTasks;
    BrowserEngineFactory factory;
    bool running = false;
    // The thread that called cef_initialize; it counts only while `running` is true.
    pid_t uiThread = 0;
    // Replaced only under the lock, since cef_post_task and the cookie calls read it there from
    // other threads.
    std::unique_ptr<BrowserEngine> engine;  // UI thread only
    CefRefPtr<CefApp> application;          // UI thread only
    std::string startFailure;               // UI thread only: why the last start failed
};

EngineState& State() {
    // Never deleted, so exit handlers and late threads can still use the state while static
    // objects are being destroyed.
    static EngineState* state = new EngineState;
    return *state;
}

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

// Takes effect at the next cef_initialize; a running engine stays as it is.
void SetBrowserEngineFactory(BrowserEngineFactory factory) {
    std::lock_guard<std::mutex> hold(State().lock);
    State().factory = std::move(factory);
}

// May be called from any thread. On false the task is discarded without having run.
bool PostUiTask(std::function<void()> task) {
    EngineState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.running) return false;
    state.uiTasks.push_back(std::move(task));
    return true;
}

BrowserEngine* CurrentEngine() { return State().engine.get(); }

std::string LastStartFailure() { return State().startFailure; }

}  // namespace qvbrowser

using qvbrowser::State;

namespace {

// Stops the running engine on the UI thread (elsewhere, and with none
// running, nothing happens); `atOnce` ends its processes at once.
void Shutdown(bool atOnce) {
    auto& state = State();
    // Also false when nothing runs, which makes a second shutdown harmless. It takes the lock,
    // which isn't recursive, so Shutdown must not be called with the lock held.
    if (!cef_currently_on(TID_UI)) return;
    // The engine stops while `running` is still true, so work done during the stop can still post
    // UI tasks and pass the UI thread check.
    if (state.engine) {
        if (atOnce) {
            state.engine->StopAtOnce();
        } else {
            state.engine->Stop();
        }
    }
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        // Done in the same locked step as the swap, so no task can slip into the queue after it
        // was emptied.
        state.running = false;
        dropped.swap(state.uiTasks);
    }
    dropped.clear();  // outside the lock: tasks may hold the last reference to browsers
    std::unique_ptr<qvbrowser::BrowserEngine> stopped;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        // Taken out under the lock, so a thread using the engine there finishes first, but
        // destroyed after it, so that a destructor calling back into these functions can't
        // deadlock.
        stopped = std::move(state.engine);
    }
    stopped.reset();
    state.application = nullptr;
}

void ShutdownAtExit() { Shutdown(true); }

}  // namespace

void qvbrowser::ShutdownAtOnce() { Shutdown(true); }

bool cef_initialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                    void* /*windowsSandboxInfo*/) {
    auto& state = State();
    if (settings.multi_threaded_message_loop || settings.single_process) {
        QV_LOG(LL_Error, "BrowserEngine", "cef_initialize",
               "The engine runs on the caller's loop in several processes; this setting can't be honoured.");
        state.startFailure = "a single process or a loop of the engine's own was asked for";
        return false;
    }
    qvbrowser::BrowserEngineFactory factory;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        // A second start while one is running fails here and leaves the running engine and the
        // failure text alone.
        if (state.running) return false;
        factory = state.factory;
        // Set before the engine exists, so that tasks can be posted and the UI thread recognised
        // while the engine starts.
        state.running = true;
        state.uiThread = qvbrowser::CurrentThreadId();
    }
    std::unique_ptr<qvbrowser::BrowserEngine> engine =
        factory ? factory() : std::make_unique<qvbrowser::ChromiumEngine>();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        state.engine = std::move(engine);
    }
    state.application = application;
    state.startFailure.clear();
    if (!state.engine || !state.engine->Start(args, settings, application)) {
        // The reason has to be fetched before the engine is moved out and destroyed below.
        state.startFailure = state.engine ? state.engine->StartFailure() : "no engine was made";
        if (state.startFailure.empty()) state.startFailure = "the engine did not start";
        if (state.engine) state.engine->Stop();
        // Both are declared outside the locked block, so the engine and the dropped tasks are
        // destroyed only once the lock is free.
        std::unique_ptr<qvbrowser::BrowserEngine> failed;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> hold(state.lock);
            failed = std::move(state.engine);
            state.running = false;
            dropped.swap(state.uiTasks);
        }
        state.application = nullptr;
        return false;
    }
    if (application) {
        if (CefRefPtr<CefBrowserProcessHandler> handler = application->GetBrowserProcessHandler()) {
            handler->OnContextInitialized();
        }
    }
    // A program that ends through exit() or quick_exit() with the engine
    // running (the window layer's end on a lost display) ends it on the way
    // out, so that neither Chromium nor its profile outlives the program.
    // Only the UI thread can: on another thread, and once stopped, the
    // handler does nothing.
    static std::once_flag stopAtExit;
    // Registered once per process, however often the engine is started. exit() and quick_exit()
    // run separate handler lists, hence the two registrations.
    std::call_once(stopAtExit, [] {
        std::atexit(&ShutdownAtExit);
        std::at_quick_exit(&ShutdownAtExit);
    });
    return true;
}

void cef_do_message_loop_work() {
    auto& state = State();
    if (!cef_currently_on(TID_UI)) return;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        count = state.uiTasks.size();
    }
    // Tasks queued during the pass wait for the next one, so a pass ends.
    for (size_t i = 0; i < count; ++i) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> hold(state.lock);
            // The queue can shrink during a pass: a task that shuts the engine down empties it.
            if (state.uiTasks.empty()) break;
            task = std::move(state.uiTasks.front());
            state.uiTasks.pop_front();
        }
        // Runs without the lock, so the task may post further tasks or shut the engine down. That
        // is also why the engine is tested again before AfterPass.
        task();
    }
    if (state.engine) state.engine->AfterPass();
}

void cef_shutdown() { Shutdown(false); }

// UI tasks are queued even when posted from the UI thread, so they don't run inside this call.
// Every other thread id goes to the engine's IO thread. The lambda's copy of the pointer keeps the
// task alive until it has run.
bool cef_post_task(cef_thread_id_t thread, CefRefPtr<CefTask> task) {
    if (!task) return false;
    if (thread == TID_UI) {
        return qvbrowser::PostUiTask([task] { task->Execute(); });
    }
    auto& state = State();
    // The engine is replaced only under the lock, so it can't go away here.
    std::lock_guard<std::mutex> hold(state.lock);
    return state.running && state.engine && state.engine->PostIoTask([task] { task->Execute(); });
}

bool cef_currently_on(cef_thread_id_t thread) {
    auto& state = State();
    if (thread == TID_UI) {
        std::lock_guard<std::mutex> hold(state.lock);
        return state.running && state.uiThread == qvbrowser::CurrentThreadId();
    }
    // Every id but TID_UI is answered as if the IO thread had been asked for.
    std::lock_guard<std::mutex> hold(state.lock);
    return state.engine && state.engine->CurrentlyOnIo();
}

CefRefPtr<CefBrowser> CefBrowserHost::CreateBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                        const CefString& url, const CefBrowserSettings& /*settings*/,
                                                        CefRefPtr<CefRequestContext> /*requestContext*/) {
    qvbrowser::BrowserEngine* engine = State().engine.get();
    // Only windowless browsers with a client are made, and only on the UI thread; otherwise the
    // caller gets null.
    if (engine == nullptr || !cef_currently_on(TID_UI) || !windowInfo.windowless_rendering_enabled || !client) {
        return nullptr;
    }
    return engine->CreateBrowser(windowInfo, client, url);
}

CefRefPtr<CefCookieManager> CefCookieManager::GetGlobalManager() {
    auto& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.running || !state.engine) return nullptr;
    // The manager holds no engine of its own. The same object therefore stays valid across a stop
    // and a new start, and DeleteCookies looks up the current engine on each call.
    static CefCookieManager* manager = [] {
        auto* created = new CefCookieManager;
        created->AddRef();  // kept for the process
        return created;
    }();
    return manager;
}

bool CefCookieManager::DeleteCookies(const CefString& url, const CefString& cookieName) {
    // Two empty texts mean all cookies. A narrower request is refused, as carrying it out would
    // delete more than was asked.
    if (!url.empty() || !cookieName.empty()) {
        QV_LOG(LL_Warning, "BrowserEngine", "CefCookieManager::DeleteCookies",
               "Only all cookies can be deleted; nothing was.");
        return false;
    }
    auto& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.running && state.engine && state.engine->DeleteAllCookies();
}
