#pragma once
// One windowless browser over one Chromium page target: the client's view
// of the page (its host calls become DevTools commands on the page's
// session) and the page's DevTools events turned into the client's
// callbacks. Private to the engine's units.
//
// Threads: the host calls, HandleEvent, Browse, Paint and the close run on
// the UI thread, the one that made the browser (checked in debug builds).
// The connection's IO thread finds frames (FrameFor), answers paused
// requests (ContinueRequest) and decodes screencast frames (LastFrame,
// KeepFrame, TakeWholeFrameFlag, NoteFrame). Commands go out from either.
//
// Ownership: the engine registers a browser until it closes; the client
// holds it as long as it likes. Frames hold their browser until it closes
// or is cut off from its stopped engine (Detach), which ends the cycle of
// references between them; a detached browser ignores host calls.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/BrowserEngine/CefBrowser.h"
#include "Platform/BrowserEngine/FrameDecoder.h"
#include "Platform/QVCommon/libKal/QVOS.h"

namespace qvbrowser {

class ChromiumBrowser;
class ChromiumEngine;
class DevToolsConnection;

// Whether Chromium's Fetch domain pauses requests of this address's scheme;
// navigations to other schemes are seen only as they are sent.
bool IsPausedScheme(const std::string& url);
// The client's request for a DevTools request object of resource `type`.
CefRefPtr<CefRequest> MakeRequest(const nlohmann::json& request, const std::string& type, bool mainFrame);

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
                    std::string sessionId, CefRefPtr<CefClient> client);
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
    void SendFocusEvent(bool setFocus) override;
    void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) override;
    void SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool mouseUp,
                             int clickCount) override;
    void SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) override;
    void SendKeyEvent(const CefKeyEvent& event) override;
    bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) override;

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
    // UI thread: the engine stopped; host calls do nothing from now on.
    void Detach();
    // Any thread: a command on the page's session, unless the browser is
    // closing or detached.
    void Send(std::string_view method, nlohmann::json params);
    // Sets the view from the render handler's rectangle; true when its
    // size changed.
    bool ApplyViewRect();
    // UI thread: one DevTools event of the page's session.
    void HandleEvent(const std::string& method, const nlohmann::json& params);
    void FinishClose();

    // UI thread: a decoded frame for the render handler, then its
    // acknowledgement. The frame is kept until the next one has been
    // painted or the browser has closed, as the render handler may keep it.
    void Paint(std::shared_ptr<Frame> frame, CefRect dirty, int64_t frameNumber);
    // IO thread: the last decoded frame, against which the next one's
    // changed area is found.
    Frame* LastFrame() { return m_lastFrame.get(); }
    void KeepFrame(std::shared_ptr<Frame> frame) { m_lastFrame = std::move(frame); }
    bool TakeWholeFrameFlag() { return m_wholeNext.exchange(false); }
    // IO thread: a frame came, so the screencast runs.
    void NoteFrame() { m_framed = true; }

private:
    // The DevTools events a page reports, one handler each (UI thread).
    void OnFrameStartedLoading(const nlohmann::json& params);
    void OnFrameStoppedLoading(const nlohmann::json& params);
    void OnFrameNavigated(const nlohmann::json& params);
    void OnNavigatedWithinDocument(const nlohmann::json& params);
    void OnBindingCalled(const nlohmann::json& params);
    void OnWindowOpen(const nlohmann::json& params);
    void OnDialogOpening(const nlohmann::json& params);
    void OnRequestWillBeSent(const nlohmann::json& params);
    void OnLoadingFinished(const nlohmann::json& params);
    void OnLoadingFailed(const nlohmann::json& params);

    // What the page's own script reports through its binding.
    void PageReported(const std::string& payload);
    void TitleChanged(const std::string& title);
    // The page's computed cursor: "pointer" is the hand, "text" the I-beam,
    // anything else the arrow; the client hears of changes only.
    void CursorChanged(const std::string& cursor);
    // The start-up script's report of its drop-down list.
    void PopupChanged(const std::string& report);
    // UI thread: whether the render side cancels a document navigation.
    bool RenderCancels(bool main, const std::string& url, bool isRedirect);
    void RestartScreencast();
    void SetLoading(bool loading);
    bool IsMainFrame(const std::string& frameId) const { return frameId == m_mainFrame->Id(); }
    // Debug builds: the caller is on the UI thread.
    void AssertOnUiThread() const;

    ChromiumEngine* m_engine;          // UI thread; null once detached
    std::atomic<DevToolsConnection*> m_connection;  // null once detached; read on the IO thread too
    const QV_OS::ThreadId m_uiThread;  // the thread that made the browser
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
    std::shared_ptr<Frame> m_shownFrame;  // UI thread: the last frame painted
};

}  // namespace qvbrowser
