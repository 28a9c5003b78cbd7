#pragma once
// The engine behind the cef_* entry points, and how a test replaces it.
//
// The entry points keep what every engine shares: the UI thread and its
// queue of tasks (page events and posted tasks, run by
// cef_do_message_loop_work in arrival order), the application object, and
// the order of start and stop. An engine creates browsers and reaches its
// own IO thread. Chromium's engine is the default; SetBrowserEngineFactory,
// called before cef_initialize, installs another one (the fake engine of
// unit tests, or Chromium's engine over a scripted pipe).

#include <functional>
#include <memory>
#include <string>

#include "Platform/BrowserEngine/CefBrowser.h"

namespace qvbrowser {

class BrowserEngine {
public:
    virtual ~BrowserEngine() = default;

    // Runs on the UI thread inside cef_initialize; true once the engine is
    // ready for browsers.
    virtual bool Start(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application) = 0;
    // UI thread.
    virtual CefRefPtr<CefBrowser> CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                const CefString& url) = 0;
    // UI thread, inside cef_shutdown.
    virtual void Stop() = 0;
    // UI thread, inside ShutdownAtOnce, or as the program exits with the
    // engine still running (exit() on a lost display): ends the engine's
    // processes at once, without the orderly close, and removes what they
    // leave.
    virtual void StopAtOnce() { Stop(); }
    virtual bool PostIoTask(std::function<void()> task) = 0;
    // Any thread.
    virtual bool DeleteAllCookies() = 0;
    virtual bool CurrentlyOnIo() const = 0;
    // UI thread, after each pass of cef_do_message_loop_work.
    virtual void AfterPass() {}
    // Why Start failed, as a clause that names what failed and how (the
    // program and its error); empty when it did not fail or can't say.
    virtual std::string StartFailure() const { return {}; }
};

using BrowserEngineFactory = std::function<std::unique_ptr<BrowserEngine>()>;

// Installs the factory the next cef_initialize uses; an empty one restores
// Chromium's engine.
void SetBrowserEngineFactory(BrowserEngineFactory factory);

// Queues a task for the UI thread's next pass; any thread. False when no
// engine runs.
bool PostUiTask(std::function<void()> task);

// The running engine, or null; UI thread.
BrowserEngine* CurrentEngine();
// Stops the running engine as cef_shutdown does, but ends its processes at
// once, without the orderly close: for an owner whose browsers did not
// close within its own bound, so that an engine that no longer answers is
// not waited for a second time. UI thread; elsewhere, and with no engine
// running, nothing happens.
void ShutdownAtOnce();
// Why the last cef_initialize failed, as a clause ("Chromium (/usr/bin/chromium)
// can't be run: No such file or directory"); empty when it started or none
// was made. UI thread.
std::string LastStartFailure();

}  // namespace qvbrowser
