#pragma once
// The browser host: the engine started and stopped on the launcher's main
// thread, the application object, and the client that keeps the registry of
// browsers and answers the engine's callbacks.
//
// The engine runs its UI work on the thread that called
// InitializeBrowserEngine, inside cef_initialize, CreateBrowserSync and
// cef_do_message_loop_work; so every callback but OnBeforeResourceLoad and
// ClearCookiesWhenIdle (the engine's IO thread) runs there, which debug
// builds assert for CreateBrowser and each callback that reaches a sink
// (CheckUiThread, against the thread that made the client). The registry is
// a list of entries under one mutex; a sink (the view's BrowserInstance) is
// looked up under the lock and called after it, so a sink may call back into
// the client. A browser being closed has no sink: nothing reaches a view
// after it asked for the close. The engine ends a failed load only after
// its error page; when the next main-frame navigation comes first, the sink
// hears loading start again there, so that the view, which counts the load
// as ended at the error, sees the next load begin and end. Operations that must run on the UI thread
// post themselves there when called elsewhere.
//
// Module state: the application, set by InitializeBrowserEngine and cleared
// by ShutdownBrowserEngine; every view operation reaches the client through
// it, and does nothing while there is none.

#include <list>
#include <mutex>
#include <string>

#include "Platform/BrowserEngine/CefBrowser.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/WinCompat/WinDef.h"

class BrowserInstance;

// The user agent every page sees.
inline constexpr char kBrowserUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/33.0.1730 Safari/537.36 "
    "QuorvaneTamberEmbedded/1.0";
// How long ShutdownBrowserEngine waits for the browsers to close.
inline constexpr unsigned kBrowserShutdownWaitMs = 5000;

// The engine's texts: "__" for every localized string, its own data.
class QVCEFResourceHandler : public CefResourceBundleHandler {
public:
    bool GetLocalizedString(int stringId, CefString& text) override;
    bool GetDataResource(int resourceId, void*& data, size_t& size) override;
};

class QVCEFHandler : public CefClient,
                     public CefContextMenuHandler,
                     public CefDisplayHandler,
                     public CefJSDialogHandler,
                     public CefKeyboardHandler,
                     public CefLifeSpanHandler,
                     public CefLoadHandler,
                     public CefRenderHandler,
                     public CefRequestHandler {
public:
    // One browser: its sink (none once it is being closed), the engine's
    // browser, the size the view has and the size asked for, the URL of its
    // last main-frame navigation, and what its page last said of the focus.
    struct BrowserEntry {
        BrowserInstance* sink = nullptr;
        CefRefPtr<CefBrowser> browser;
        int browserId = 0;
        int currentWidth = 0;
        int requestedWidth = 0;
        int currentHeight = 0;
        int requestedHeight = 0;
        std::string url;
        bool editableFocused = false;
        bool closing = false;
        // The engine's last loading state, and whether a load failed while
        // it has not yet reported that load's end.
        bool engineLoading = false;
        bool failedWhileLoading = false;
    };

    QVCEFHandler();
    ~QVCEFHandler() override;

    // Creates a windowless, transparent browser for `sink` at `url`; the sink
    // is told its id, size and URL before the entry is registered. False when
    // no browser results. UI thread.
    bool CreateBrowser(BrowserInstance* sink, const std::string& url, int width, int height);
    void LoadUrl(int browserId, const std::string& url);
    void CloseBrowserById(int browserId);
    void CloseAllBrowsers(bool force);
    void ResizeBrowser(int browserId, int width, int height);
    void SendFocusToBrowser(int browserId, bool focus);
    // The view's input: BrowserInput makes the message into the engine's
    // event, sent to the browser; nothing for an unknown id or another kind
    // of message. `keyState` is a mouse message's wParam (MK_ flags).
    void ForwardMouseMove(int browserId, int x, int y, WPARAM keyState);
    void ForwardMouseLeave(int browserId, WPARAM keyState);
    void ForwardMouseClick(int browserId, UINT message, int x, int y, WPARAM keyState);
    void ForwardMouseWheel(int browserId, int x, int y, WPARAM wParam);
    void ForwardKey(int browserId, UINT message, WPARAM wParam, LPARAM lParam);
    CefRefPtr<CefBrowser> FindBrowser(int browserId);
    void SetFocusedEditable(bool value, int browserId);
    // When no browser is left, deletes every cookie; runs on the IO thread.
    void ClearCookiesWhenIdle();
    // Entries in the registry.
    size_t BrowserCount();

    // CefClient
    CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override { return this; }
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
    CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() override { return this; }
    CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() override { return this; }
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId source,
                                  CefRefPtr<CefProcessMessage> message) override;

    // CefDisplayHandler
    void OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url) override;
    void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override;

    // CefLifeSpanHandler
    bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& targetUrl,
                       const CefString& targetFrameName) override;
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

    // CefLoadHandler
    void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool canGoBack,
                              bool canGoForward) override;
    void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, cef_errorcode_t errorCode,
                     const CefString& errorText, const CefString& failedUrl) override;

    // CefRenderHandler
    bool GetRootScreenRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override;
    bool GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override;
    bool GetScreenPoint(CefRefPtr<CefBrowser> browser, int viewX, int viewY, int& screenX, int& screenY) override;
    bool GetScreenInfo(CefRefPtr<CefBrowser> browser, CefScreenInfo& info) override;
    void OnPopupShow(CefRefPtr<CefBrowser> browser, bool show) override;
    void OnPopupSize(CefRefPtr<CefBrowser> browser, const CefRect& rect) override;
    void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirtyRects,
                 const void* buffer, int width, int height) override;
    void OnCursorChange(CefRefPtr<CefBrowser> browser, CefCursorHandle cursor, cef_cursor_type_t type) override;

    // CefRequestHandler
    bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                        bool isRedirect) override;
    bool OnBeforeResourceLoad(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                              CefRefPtr<CefRequest> request) override;

    // CefContextMenuHandler
    void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                             CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model) override;

    // CefKeyboardHandler
    bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, void* osEvent,
                       bool* isKeyboardShortcut) override;

    // CefJSDialogHandler
    bool OnJSDialog(CefRefPtr<CefBrowser> browser, const CefString& originUrl, cef_jsdialog_type_t type,
                    const CefString& messageText, const CefString& defaultPromptText,
                    CefRefPtr<CefJSDialogCallback> callback, bool& suppressMessage) override;
    bool OnBeforeUnloadDialog(CefRefPtr<CefBrowser> browser, const CefString& messageText, bool isReload,
                              CefRefPtr<CefJSDialogCallback> callback) override;

private:
    // The entry of `browserId`, or end(); call under m_lock.
    std::list<BrowserEntry>::iterator FindEntry(int browserId);
    // The sink of the browser's entry, read under the lock.
    BrowserInstance* SinkOf(const CefRefPtr<CefBrowser>& browser);
    // ClearCookiesWhenIdle's work, on the IO thread.
    void DeleteCookiesIfIdle();
    // Debug builds assert that the caller is on the thread that made the
    // client (the engine's UI thread): the view's operations that create a
    // browser and every callback that reaches a sink.
    void CheckUiThread() const;

    std::recursive_mutex m_lock;
    std::list<BrowserEntry> m_browsers;
    CefRect m_creating;  // the size of the browser CreateBrowser is making, if any
    [[maybe_unused]] QV_OS::ThreadId m_uiThread;  // the engine's UI thread, which made the client
};

// The application object of the browser process.
class QVCEFAppBrowser : public CefApp, public CefBrowserProcessHandler {
public:
    QVCEFAppBrowser();

    // CefApp: Portico adds no switch of its own.
    void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) override;
    CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() override;
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override;

    // CefBrowserProcessHandler: makes a new client.
    void OnContextInitialized() override;

    // The client, or null before the engine's context is ready.
    CefRefPtr<QVCEFHandler> GetClient() const;

private:
    CefRefPtr<QVCEFResourceHandler> m_resourceHandler;
    CefRefPtr<QVCEFHandler> m_client;
};

// Starts the engine on the calling thread with the given sub-process (the
// page helper program). False when it is already started or does not start;
// a failed start logs "The browser engine did not start: <why>".
bool InitializeBrowserEngine(const std::string& subprocessPath);
// Why views get no browser from the engine: empty while it runs; otherwise
// why its last start failed (the program and its error), or that it is not
// running.
std::string BrowserEngineDownReason();
// Closes every browser, pumps the engine until the registry is empty or
// `waitMs` has passed, and stops it: in the orderly way when every browser
// closed, else (a log line then) with its processes ended at once, so that
// an engine that no longer answers is not waited for again. Nothing when no
// engine runs.
void ShutdownBrowserEngine(unsigned waitMs = kBrowserShutdownWaitMs);
// The running engine's application and client, or null.
CefRefPtr<QVCEFAppBrowser> GetBrowserApp();
CefRefPtr<QVCEFHandler> GetBrowserClient();

// Where the browser host's log lines go (one line without its newline;
// standard error by default). Null restores the default; returns the one
// set before.
using BrowserHostLogFunction = void (*)(const char* line);
BrowserHostLogFunction SetBrowserHostLog(BrowserHostLogFunction log);
