#pragma once
// Browsers, their frames and hosts, the settings, and the engine's entry
// points.
//
// The engine runs its UI work on the thread that called cef_initialize: the
// application pumps it with cef_do_message_loop_work, one non-blocking pass
// over what arrived (page events, frames, posted tasks) in arrival order.
// Browsers are windowless: they paint into pixel buffers handed to the
// client's render handler and take input through their host. Host calls
// never wait for the page; they may come from the UI thread only, as may
// CreateBrowserSync. cef_post_task and cef_currently_on work from any thread.
//
// The engine behind these calls is Chromium unless a test installs another
// one before cef_initialize (Engine.h).

#include "Platform/BrowserEngine/CefHandlers.h"
#include "Platform/BrowserEngine/CefValues.h"

class CefBrowserHost;

class CefFrame : public virtual CefBaseRefCounted {
public:
    virtual bool IsMain() const = 0;
    virtual CefString GetName() const = 0;
    virtual CefString GetURL() const = 0;
    virtual void LoadURL(const CefString& url) = 0;
    virtual CefRefPtr<CefBrowser> GetBrowser() const = 0;
};

class CefBrowser : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
    // Identifiers count from 1 within the process.
    virtual int GetIdentifier() const = 0;
    virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
    virtual bool IsLoading() const = 0;
    // Sends a message to the browser's render side; false when it can't go.
    virtual bool SendProcessMessage(CefProcessId targetProcess, CefRefPtr<CefProcessMessage> message) = 0;
    bool IsSame(const CefRefPtr<CefBrowser>& other) const { return other.get() == this; }
};

struct CefWindowInfo {
    void* parent_window = nullptr;
    bool windowless_rendering_enabled = false;
    bool transparent_painting_enabled = false;
    void SetAsWindowless(void* parent, bool transparent) {
        parent_window = parent;
        windowless_rendering_enabled = true;
        transparent_painting_enabled = transparent;
    }
};

struct CefBrowserSettings {};

class CefRequestContext : public virtual CefBaseRefCounted {};

class CefBrowserHost : public virtual CefBaseRefCounted {
public:
    // Creates a windowless browser and starts loading `url`. The client's
    // life-span handler hears OnAfterCreated before this returns. Null when
    // the engine is not running, the window information is not windowless,
    // or the browser is not ready within the engine's bound.
    static CefRefPtr<CefBrowser> CreateBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                   const CefString& url, const CefBrowserSettings& settings,
                                                   CefRefPtr<CefRequestContext> requestContext);

    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    // Closes the browser; OnBeforeClose follows in a later pump.
    virtual void CloseBrowser(bool force) = 0;
    // Asks GetViewRect again and resizes the view.
    virtual void WasResized() = 0;
    virtual void SendFocusEvent(bool setFocus) = 0;
    virtual void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) = 0;
    virtual void SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp,
                                     int clickCount) = 0;
    // Positive deltas scroll up (deltaY) and left (deltaX).
    virtual void SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) = 0;
    virtual void SendKeyEvent(const CefKeyEvent& event) = 0;
};

inline CefRefPtr<CefBrowser> cef_browser_host_create_browser_sync(const CefWindowInfo& windowInfo,
                                                                  CefRefPtr<CefClient> client, const CefString& url,
                                                                  const CefBrowserSettings& settings,
                                                                  CefRefPtr<CefRequestContext> requestContext) {
    return CefBrowserHost::CreateBrowserSync(windowInfo, client, url, settings, requestContext);
}

// The cookies of every browser of the engine.
class CefCookieManager : public virtual CefBaseRefCounted {
public:
    // Null when no engine runs.
    static CefRefPtr<CefCookieManager> GetGlobalManager();
    // Deletes every cookie when `url` and `cookieName` are both empty (the
    // only form supported); false when nothing could be asked.
    bool DeleteCookies(const CefString& url, const CefString& cookieName);
};

inline CefRefPtr<CefCookieManager> cef_cookie_manager_get_global_manager() {
    return CefCookieManager::GetGlobalManager();
}

struct CefMainArgs {
    CefMainArgs() = default;
    CefMainArgs(int argc_, char** argv_) : argc(argc_), argv(argv_) {}
    explicit CefMainArgs(void* instance_) : instance(instance_) {}
    int argc = 0;
    char** argv = nullptr;
    void* instance = nullptr;
};

// Log severity that turns the engine's own output off.
inline constexpr int LOGSEVERITY_DISABLE = 99;

struct CefSettings {
    bool single_process = false;
    bool no_sandbox = false;
    CefString browser_subprocess_path;
    bool multi_threaded_message_loop = false;
    bool command_line_args_disabled = false;
    // Empty: the profile is a new private folder removed at shutdown.
    CefString cache_path;
    CefString user_agent;
    CefString locales_dir_path;
    bool pack_loading_disabled = false;
    int log_severity = 0;
    bool ignore_certificate_errors = false;
};

// Starts the engine on the calling thread, which becomes its UI thread.
// The application's OnContextInitialized runs before it returns. False when
// the settings ask for what the engine can't do (a single process, a
// message loop of its own), when the engine is already running, or when it
// does not start within its bound.
bool cef_initialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                    void* windowsSandboxInfo);
// One non-blocking pass over what has arrived; UI thread only.
void cef_do_message_loop_work();
// Stops the engine: browsers still open are dropped without callbacks.
void cef_shutdown();
// Runs `task` on the engine's thread; false when that thread is not running.
bool cef_post_task(cef_thread_id_t thread, CefRefPtr<CefTask> task);
bool cef_currently_on(cef_thread_id_t thread);
