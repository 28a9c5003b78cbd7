#pragma once
// The engine over Chromium: a headless Chromium started with its DevTools
// pipe, one page target per browser.
//
// Threads: the engine is made on the UI thread; Start, CreateBrowser, Stop
// and every browser's host calls run there (debug builds check it). The
// connection's IO thread decodes frames and turns everything else it hears
// into UI tasks, so the client's callbacks run in the UI thread's pump, in
// the order Chromium sent them. A frame is acknowledged after its OnPaint,
// so Chromium sends no faster than the application pumps.
//
// Ownership: the engine owns the connection, the launcher and the profile
// folder; browsers are shared with the application and are cut off from the
// engine when it stops (their host calls then do nothing). When Chromium
// goes away, every open browser gets OnBeforeClose and later creations
// fail. The connection's callbacks hold the part of the engine they reach
// (its maps, its page messages, its way to the UI thread), never the engine
// itself, and Stop cuts that part off before it returns: a reader thread
// the stop leaves behind (held in a callback past its bound) then finds
// nothing more to do, hands nothing on, and meets no freed memory.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/BrowserEngine/ChromiumLauncher.h"
#include "Platform/BrowserEngine/ChromiumProfile.h"
#include "Platform/BrowserEngine/DevToolsPipe.h"
#include "Platform/BrowserEngine/Engine.h"
#include "Platform/BrowserEngine/PageLimits.h"
#include "Platform/BrowserEngine/RenderChannel.h"
#include "Platform/QVCommon/libKal/QVOS.h"

namespace qvbrowser {

class ChromiumBrowser;

class ChromiumEngine : public BrowserEngine {
public:
    struct Bounds {
        std::chrono::milliseconds start{15000};   // Chromium's answers during the start while it does no work
        std::chrono::milliseconds startWorking{120000};  // those, and the hello, while their processes work
        std::chrono::milliseconds create{10000};  // one CreateBrowserSync
        std::chrono::milliseconds exit{5000};     // Chromium's end after Browser.close
        std::chrono::milliseconds hello{5000};    // the sub-process's hello, and its extensions
        std::chrono::milliseconds navigation{1000};  // the render side's answer to a navigation
    };

    ChromiumEngine();
    ChromiumEngine(std::unique_ptr<ChromiumLauncher> launcher, Bounds bounds);
    ~ChromiumEngine() override;

    bool Start(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application) override;
    CefRefPtr<CefBrowser> CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                        const CefString& url) override;
    void Stop() override;
    void StopAtOnce() override;
    bool PostIoTask(std::function<void()> task) override;
    bool CurrentlyOnIo() const override;
    bool DeleteAllCookies() override;
    void AfterPass() override;
    std::string StartFailure() const override { return m_startFailure; }

    // The switches Chromium is started with (after Start).
    const std::vector<std::string>& Arguments() const { return m_arguments; }
    // The profile folder (after Start; removed by Stop).
    const std::string& ProfileFolder() const { return m_profile.Path(); }
    // The variables Chromium's environment gets (after Start): its home,
    // configuration, cache, data and temporary folders inside the profile.
    const std::vector<std::string>& Environment() const { return m_launcher->Environment(); }
    // Bounds of the queue that carries the pages' messages (native calls and
    // process messages) to the UI thread; what does not fit is dropped,
    // counted and logged once per burst. Defaults: 1000 messages, 16 MiB.
    void SetPageMessageBounds(size_t messages, size_t bytes);

    // For the fuzzer: an engine without a peer, whose connection writes to
    // `writeFd` and is fed through its Receive, with one browser on session
    // "S" (target "T", page binding "qvPage0"), and whose UI tasks go to
    // `postUi`.
    static std::unique_ptr<ChromiumEngine> ForInput(int writeFd, CefRefPtr<CefClient> client,
                                                    std::function<void(std::function<void()>)> postUi);
    DevToolsConnection* Connection() const { return m_connection.get(); }

    // Tests only, process-wide: called on the reader thread as the engine's
    // handling of a page's attachment ("attached") or of a paused request
    // ("paused") begins, so a test can hold the reader there. Returns the
    // previous seam; null removes it.
    using ReaderSeam = void (*)(const char* callback);
    static ReaderSeam SetReaderSeam(ReaderSeam seam);

    // Internal, for browsers.
    void PostUi(std::function<void()> task);
    // The same way to the UI thread, for a callback that may run after the
    // engine has stopped (it then posts nothing).
    std::function<void(std::function<void()>)> UiPoster() const;
    // The render side's channel; null without a sub-process.
    RenderChannel* Render() const { return m_render.get(); }
    std::chrono::milliseconds NavigationBound() const { return m_bounds.navigation; }
    // Whether a page's pop-up goes on to the client: only with a user
    // gesture, at most one a second; the rest are counted.
    bool AllowPopup(bool userGesture) { return m_popups.Allow(userGesture, std::chrono::steady_clock::now()); }
    // The least time between two pop-ups passed on (1 s).
    void SetPopupInterval(std::chrono::milliseconds interval) { m_popups.SetInterval(interval); }
    void BrowserClosed(ChromiumBrowser* browser);

private:
    // What the connection's callbacks share with the engine (ChromiumEngine.cpp).
    struct Shared;

    // Makes the connection over Chromium's pipe, its callbacks holding only
    // the shared part.
    void MakeConnection(int readFd, int writeFd, int logFd);
    void Register(const CefRefPtr<ChromiumBrowser>& browser);
    // Reader thread: an extension or a process message from the render side.
    void OnRenderMessage(nlohmann::json&& message);
    void DrainPageMessages();
    // Logs the drops of ended bursts (all of them with `all`).
    void LogDrops(bool all);
    // Start's steps: the switches, the render side, the launch and the
    // first answer, the hooks every page gets.
    void AddSwitches(const CefSettings& settings, const CefRefPtr<CefApp>& application);
    bool StartRenderSide(const std::string& program);
    bool Connect(bool quiet);
    bool SetUpChromium();
    // A command of the start, waited for as the start's bounds say.
    DevToolsReply StartCall(std::string_view method, nlohmann::json params);
    // Logs "The browser engine did not start: <why>." and keeps `why` for
    // StartFailure; false.
    bool StartFailed(const std::string& why);
    // CreateBrowser's steps: a command answered by `deadline` (failures
    // logged), the session of a new target once it is attached, the page's
    // domains, scripts, view and screencast.
    DevToolsReply CallUntil(const char* method, nlohmann::json params, const std::string& sessionId,
                            std::chrono::steady_clock::time_point deadline);
    std::string TakeAttachedSession(const std::string& targetId, std::chrono::steady_clock::time_point deadline);
    bool SetUpPage(const CefRefPtr<ChromiumBrowser>& browser, const CefWindowInfo& windowInfo,
                   std::chrono::steady_clock::time_point deadline);
    // Debug builds: the caller is on the UI thread.
    void AssertOnUiThread() const;
    // Installs one extension's script and binding in a browser.
    bool InstallExtension(const CefRefPtr<ChromiumBrowser>& browser, int id, const nlohmann::json& extension,
                          std::chrono::milliseconds bound);

    std::unique_ptr<ChromiumLauncher> m_launcher;
    Bounds m_bounds;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<DevToolsConnection> m_connection;
    std::unique_ptr<RenderChannel> m_render;
    const QV_OS::ThreadId m_uiThread;  // the thread that made the engine: the UI thread
    std::vector<std::string> m_arguments;
    ChromiumProfile m_profile;
    std::string m_startFailure;  // why Start failed
    bool m_started = false;
    std::atomic<bool> m_stopping{false};
    bool m_stopAtOnce = false;  // Chromium is killed, not closed (StopAtOnce)
    int m_nextBrowserId = 1;  // UI thread

    PopupPace m_popups{std::chrono::seconds(1)};
};

}  // namespace qvbrowser
