#pragma once
// A stand-in engine for unit tests of the engine's users: it starts no
// Chromium, records every host call in order, and lets a test drive every
// callback of the interface through the same UI queue the real engine uses,
// so callbacks run in the test's cef_do_message_loop_work, in the order
// scripted. The request hook runs on a thread of the fake's own, as on the
// real engine's IO thread.
//
// Use: FakeEngineControl::Install() before cef_initialize; keep the control
// for the test's length (its destructor uninstalls the fake). Scripting
// calls may come from any thread; each returns false when the browser id is
// unknown or no engine runs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/BrowserEngine/CefBrowser.h"

namespace qvbrowser {

class FakeEngineControl {
public:
    static std::shared_ptr<FakeEngineControl> Install();
    ~FakeEngineControl();
    FakeEngineControl(const FakeEngineControl&) = delete;
    FakeEngineControl& operator=(const FakeEngineControl&) = delete;

    // Failures to script. A failed start's reason (LastStartFailure) is
    // "the fake engine was told to fail its start".
    void FailStart(bool fail);
    void FailCreations(bool fail);

    // Host calls so far, each "<browser id> <call> <values>" (or "cookies").
    std::vector<std::string> HostCalls() const;
    // Process messages the browsers sent, as copies.
    std::vector<CefRefPtr<CefProcessMessage>> SentMessages() const;
    CefRefPtr<CefBrowser> Browser(int id) const;

    // Callbacks, queued for the UI thread.
    bool Paint(int id, int width, int height, uint32_t argb, CefRect dirty);
    bool PopupShow(int id, bool show);
    bool PopupSize(int id, CefRect rect);
    bool PopupPaint(int id, int width, int height, uint32_t argb, CefRect dirty);
    bool LoadingState(int id, bool loading);
    bool LoadError(int id, cef_errorcode_t code, const std::string& text, const std::string& url);
    bool Address(int id, const std::string& url);
    bool Title(int id, const std::string& title);
    bool Cursor(int id, cef_cursor_type_t type);
    // `result` (optional) hears whether the hook cancelled the navigation.
    bool Navigate(int id, const std::string& url, bool mainFrame, bool isRedirect,
                  std::function<void(bool cancelled)> result = {});
    bool Popup(int id, const std::string& url);
    bool ProcessMessage(int id, CefRefPtr<CefProcessMessage> message);
    // `answer` hears the dialog's answer: (accepted, text); an unanswered
    // dialog is answered (false, "").
    bool Dialog(int id, cef_jsdialog_type_t type, const std::string& text, const std::string& defaultPrompt,
                std::function<void(bool, std::string)> answer);
    bool BeforeUnload(int id, const std::string& text, std::function<void(bool, std::string)> answer);
    bool Close(int id);

    // Runs the request hook on the fake's IO thread and waits for it.
    struct HookResult {
        bool ran = false;
        bool cancelled = false;
        bool onIoThread = false;
        CefRequest::HeaderMap headers;
    };
    HookResult Request(int id, const std::string& url, const std::string& method,
                       const CefRequest::HeaderMap& headers, cef_resource_type_t type);

    struct State;

private:
    FakeEngineControl();
    std::shared_ptr<State> m_state;
};

}  // namespace qvbrowser
