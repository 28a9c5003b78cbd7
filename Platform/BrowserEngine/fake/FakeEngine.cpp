/*
 * Stands in for a browser engine without Chromium: it records what the program asks of a browser
 * and plays scripted events to the program's own handlers. The control and its engines share one
 * State, whose lock guards the recorded calls, the messages, the open browsers and the IO queue.
 * Scripted events go through ForBrowser, which finds the browser under the lock and queues the
 * work for the UI thread, where handlers run without that lock. Request instead goes to the IO
 * thread and waits for the answer. Install must come before the program makes its engine, and a
 * browser must be open before an event can name its id.
 */
#include "Platform/BrowserEngine/fake/FakeEngine.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/BrowserEngine/Engine.h"

namespace qvbrowser {

class FakeBrowser;

// Shared by the control, its engines, their browsers and the IO thread, each through a shared_ptr,
// so it lives as long as the last of them and the recorded calls can still be read after the
// engine is gone.
struct FakeEngineControl::State {
    mutable std::mutex lock;
    bool failStart = false;
    bool failCreations = false;
    // True from a successful Start to Stop; outside that time scripted events, requests and IO
    // tasks are refused.
    bool running = false;
    std::vector<std::string> calls;
    std::vector<CefRefPtr<CefProcessMessage>> messages;
    std::map<int, CefRefPtr<FakeBrowser>> browsers;
    // Not set back by Stop, so an id is not given twice, even when the engine starts again.
    int nextId = 1;

    // The IO thread.
    std::thread io;
    std::thread::id ioId;
    std::condition_variable ioChanged;
    std::deque<std::function<void()>> ioTasks;
    bool ioStopping = false;

    // Takes the lock itself, and the mutex is not recursive, so a caller must not hold it; code
    // that already does pushes to `calls` directly.
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
    }
};

namespace {

using State = FakeEngineControl::State;

std::string Flags(uint32_t modifiers) { return "mods=" + std::to_string(modifiers); }

}  // namespace

// Refers to its browser by a bare pointer: the browser owns its main frame by a counted reference,
// and a counted one back would keep both alive for good.
class FakeFrame final : public CefFrame {
public:
    FakeFrame(CefBrowser* browser, bool isMain, std::string url)
        : m_browser(browser), m_isMain(isMain), m_url(std::move(url)) {}
    bool IsMain() const override { return m_isMain; }
    CefString GetName() const override { return {}; }
    CefString GetURL() const override { return m_url; }
    void LoadURL(const CefString& url) override;
    CefRefPtr<CefBrowser> GetBrowser() const override { return m_browser; }
    // The browser's destructor calls this on the main frame, so whoever still holds that frame
    // gets a null browser from it, and its LoadURL does nothing.
    void Forget() { m_browser = nullptr; }

private:
    CefBrowser* m_browser;  // the browser outlives the frames it hands out while open
    bool m_isMain;
    CefString m_url;
};

class FakeBrowser final : public CefBrowser, public CefBrowserHost {
public:
    FakeBrowser(std::shared_ptr<State> state, int id, CefRefPtr<CefClient> client, const std::string& url)
        : m_state(std::move(state)), m_id(id), m_client(std::move(client)), m_main(new FakeFrame(this, true, url)) {}
    ~FakeBrowser() override { m_main->Forget(); }

    CefRefPtr<CefBrowserHost> GetHost() override { return this; }
    int GetIdentifier() const override { return m_id; }
    CefRefPtr<CefFrame> GetMainFrame() override { return m_main.get(); }
    bool IsLoading() const override { return false; }
    bool SendProcessMessage(CefProcessId, CefRefPtr<CefProcessMessage> message) override {
        if (!message) return false;
        Record("message " + message->GetName().ToString());
        std::lock_guard<std::mutex> hold(m_state->lock);
        // A copy, so that later changes by the sender do not alter what was recorded. Record above
        // has released the lock before it is taken again here.
        m_state->messages.push_back(message->Copy());
        return true;
    }

    CefRefPtr<CefBrowser> GetBrowser() override { return this; }
    // Each call is recorded, but only the first queues a close, and `force` changes nothing but
    // the record. The close runs later on the UI thread; `self` keeps the browser alive until
    // then.
    void CloseBrowser(bool force) override {
        Record(std::string("close force=") + (force ? "1" : "0"));
        if (m_closing) return;
        m_closing = true;
        CefRefPtr<FakeBrowser> self(this);
        PostUiTask([self] { self->FinishClose(); });
    }
    void WasResized() override {
        const CefRect rect = ViewRect();
        Record("resize " + std::to_string(rect.width) + "x" + std::to_string(rect.height));
    }
    void SendFocusEvent(bool setFocus) override { Record(std::string("focus ") + (setFocus ? "1" : "0")); }
    void SendMouseMoveEvent(const CefMouseEvent& event, bool leave) override {
        Record("mouse-move " + Point(event) + " " + Flags(event.modifiers) + " leave=" + (leave ? "1" : "0"));
    }
    void SendMouseClickEvent(const CefMouseEvent& event, cef_mouse_button_type_t type, bool up, int count) override {
        static const char* kButtons[] = {"left", "middle", "right"};
        // A left press at 10,20 in browser 1 is recorded as "1 click 10,20 left mods=0 up=0
        // count=1". The button type is used as the index, so it must be 0 to 2.
        Record("click " + Point(event) + " " + kButtons[type] + " " + Flags(event.modifiers) + " up=" +
               (up ? "1" : "0") + " count=" + std::to_string(count));
    }
    void SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) override {
        Record("wheel " + Point(event) + " " + Flags(event.modifiers) + " dx=" + std::to_string(deltaX) +
               " dy=" + std::to_string(deltaY));
    }
    // The keyboard handler is asked first; if it returns true, the record ends in " kept". Since
    // the record is written afterwards, calls that handler makes on the host stand before the key
    // in the list.
    void SendKeyEvent(const CefKeyEvent& event) override {
        bool kept = false;
        if (CefRefPtr<CefKeyboardHandler> keyboard = m_client->GetKeyboardHandler()) {
            bool shortcut = false;
            kept = keyboard->OnPreKeyEvent(this, event, nullptr, &shortcut);
        }
        Record("key type=" + std::to_string(event.type) + " code=" + std::to_string(event.windows_key_code) +
               " native=" + std::to_string(event.native_key_code) + " char=" + std::to_string(event.character) +
               " " + Flags(event.modifiers) + " system=" + (event.is_system_key ? "1" : "0") +
               (kept ? " kept" : ""));
    }

    CefRefPtr<CefClient> Client() const { return m_client; }
    CefRect ViewRect() {
        CefRect rect(0, 0, 800, 600);
        if (CefRefPtr<CefRenderHandler> render = m_client->GetRenderHandler()) render->GetViewRect(this, rect);
        return rect;
    }
    CefRefPtr<CefFrame> Frame(bool main) { return main ? CefRefPtr<CefFrame>(m_main.get()) : new FakeFrame(this, false, ""); }
    bool Closed() const { return m_closed; }
    // Acts once; later calls return at the flag. The browser leaves the map before OnBeforeClose,
    // so a lookup from that callback no longer finds it, and the lock is released first so that
    // the callback can take it. The last frame is freed after the callback, since the handler may
    // read it until then.
    void FinishClose() {
        if (m_closed) return;
        m_closed = true;
        {
            std::lock_guard<std::mutex> hold(m_state->lock);
            m_state->browsers.erase(m_id);
        }
        if (CefRefPtr<CefLifeSpanHandler> lifeSpan = m_client->GetLifeSpanHandler()) lifeSpan->OnBeforeClose(this);
        std::vector<uint8_t>().swap(m_shown);
    }
    // UI thread: a view frame, kept as the render handler may keep it until
    // the next one has been painted or the browser has closed.
    void PaintView(std::vector<uint8_t> pixels, int width, int height, CefRect dirty) {
        if (CefRefPtr<CefRenderHandler> render = m_client->GetRenderHandler()) {
            render->OnPaint(this, PET_VIEW, RectList{dirty}, pixels.data(), width, height);
            // Only now does the earlier frame go, after OnPaint has returned. Moving a vector
            // keeps its buffer, so the pointer just handed out stays valid.
            m_shown = std::move(pixels);
        }
    }
    void Record(const std::string& call) { m_state->Record(std::to_string(m_id) + " " + call); }

private:
    static std::string Point(const CefMouseEvent& event) {
        return std::to_string(event.x) + "," + std::to_string(event.y);
    }

    std::shared_ptr<State> m_state;
    int m_id;
    CefRefPtr<CefClient> m_client;
    CefRefPtr<FakeFrame> m_main;
    // Set when a close is asked for, m_closed when it is carried out; between the two the browser
    // still receives scripted events.
    bool m_closing = false;
    bool m_closed = false;
    std::vector<uint8_t> m_shown;  // the last view frame painted
};

void FakeFrame::LoadURL(const CefString& url) {
    if (m_browser != nullptr) static_cast<FakeBrowser*>(m_browser)->Record("navigate " + url.ToString());
}

namespace {

class FakeEngine final : public BrowserEngine {
public:
    explicit FakeEngine(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    ~FakeEngine() override { Stop(); }

    std::string StartFailure() const override { return "the fake engine was told to fail its start"; }

    bool Start(const CefMainArgs&, const CefSettings&, CefRefPtr<CefApp>) override {
        std::lock_guard<std::mutex> hold(m_state->lock);
        if (m_state->failStart) return false;
        m_state->running = true;
        m_state->ioStopping = false;
        m_state->io = std::thread([state = m_state] {
            std::unique_lock<std::mutex> hold(state->lock);
            state->ioId = std::this_thread::get_id();
            for (;;) {
                state->ioChanged.wait(hold, [&] { return state->ioStopping || !state->ioTasks.empty(); });
                // Looks at the queue and not at ioStopping, so tasks accepted before a stop are
                // still run before the thread ends.
                if (state->ioTasks.empty()) break;
                auto task = std::move(state->ioTasks.front());
                state->ioTasks.pop_front();
                // The lock is let go while the task runs, because a task may record calls or post
                // further tasks, and both take it.
                hold.unlock();
                task();
                hold.lock();
            }
        });
        return true;
    }

    CefRefPtr<CefBrowser> CreateBrowser(const CefWindowInfo&, CefRefPtr<CefClient> client,
                                        const CefString& url) override {
        int id = 0;
        {
            std::lock_guard<std::mutex> hold(m_state->lock);
            if (m_state->failCreations) {
                m_state->calls.push_back("create failed " + url.ToString());
                return nullptr;
            }
            id = m_state->nextId++;
        }
        CefRefPtr<FakeBrowser> browser(new FakeBrowser(m_state, id, client, url.ToString()));
        const CefRect rect = browser->ViewRect();
        browser->Record("create " + url.ToString() + " " + std::to_string(rect.width) + "x" +
                        std::to_string(rect.height));
        {
            std::lock_guard<std::mutex> hold(m_state->lock);
            m_state->browsers[id] = browser;
        }
        // The browser is in the map before this callback, so a callback that looks it up by id
        // finds it. It runs before CreateBrowser returns.
        if (CefRefPtr<CefLifeSpanHandler> lifeSpan = client->GetLifeSpanHandler()) lifeSpan->OnAfterCreated(browser.get());
        return browser.get();
    }

    // A second call, such as the destructor's, returns at `running`. Browsers still open are
    // dropped without OnBeforeClose; their references go with `dropped` at the end, after the lock
    // is released and the thread joined, so that no destructor they set off runs under the lock.
    // It must not be called on the IO thread, which it joins.
    void Stop() override {
        std::map<int, CefRefPtr<FakeBrowser>> dropped;
        {
            std::lock_guard<std::mutex> hold(m_state->lock);
            if (!m_state->running) return;
            m_state->running = false;
            m_state->ioStopping = true;
            dropped.swap(m_state->browsers);
        }
        m_state->ioChanged.notify_all();
        if (m_state->io.joinable()) m_state->io.join();
    }

    bool PostIoTask(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> hold(m_state->lock);
            if (!m_state->running || m_state->ioStopping) return false;
            m_state->ioTasks.push_back(std::move(task));
        }
        m_state->ioChanged.notify_all();
        return true;
    }

    bool CurrentlyOnIo() const override {
        std::lock_guard<std::mutex> hold(m_state->lock);
        // ioId keeps its value after a stop, and the system may give that id to another thread, so
        // `running` is asked too.
        return m_state->running && std::this_thread::get_id() == m_state->ioId;
    }

    bool DeleteAllCookies() override {
        m_state->Record("cookies");
        return true;
    }

private:
    std::shared_ptr<State> m_state;
};

// The answer a scripted dialog hears; an unanswered one hears (false, "").
class ScriptedDialog final : public CefJSDialogCallback {
public:
    explicit ScriptedDialog(std::function<void(bool, std::string)> answer) : m_answer(std::move(answer)) {}
    ~ScriptedDialog() override { Continue(false, CefString()); }
    void Continue(bool success, const CefString& input) override {
        if (m_answered) return;
        m_answered = true;
        if (m_answer) m_answer(success, input.ToString());
    }

private:
    std::function<void(bool, std::string)> m_answer;
    bool m_answered = false;
};

class FunctionTask final : public CefTask {
public:
    explicit FunctionTask(std::function<void()> run) : m_run(std::move(run)) {}
    void Execute() override { m_run(); }

private:
    std::function<void()> m_run;
};

// The bytes stand in the order blue, green, red, alpha: 0xFF102030 becomes 30 20 10 FF in hex. A
// negative width or height counts as 0 and gives no pixels.
std::vector<uint8_t> Filled(int width, int height, uint32_t argb) {
    std::vector<uint8_t> pixels(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0) * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = static_cast<uint8_t>(argb);
        pixels[i + 1] = static_cast<uint8_t>(argb >> 8);
        pixels[i + 2] = static_cast<uint8_t>(argb >> 16);
        pixels[i + 3] = static_cast<uint8_t>(argb >> 24);
    }
    return pixels;
}

}  // namespace

FakeEngineControl::FakeEngineControl() : m_state(std::make_shared<State>()) {}

std::shared_ptr<FakeEngineControl> FakeEngineControl::Install() {
    std::shared_ptr<FakeEngineControl> control(new FakeEngineControl);
    // The factory holds the State and not the control, so an engine made by it can outlive the
    // control.
    SetBrowserEngineFactory([state = control->m_state] { return std::make_unique<FakeEngine>(state); });
    return control;
}

FakeEngineControl::~FakeEngineControl() { SetBrowserEngineFactory({}); }

void FakeEngineControl::FailStart(bool fail) {
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->failStart = fail;
}

void FakeEngineControl::FailCreations(bool fail) {
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->failCreations = fail;
}

std::vector<std::string> FakeEngineControl::HostCalls() const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    return m_state->calls;
}

std::vector<CefRefPtr<CefProcessMessage>> FakeEngineControl::SentMessages() const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    return m_state->messages;
}

CefRefPtr<CefBrowser> FakeEngineControl::Browser(int id) const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    auto found = m_state->browsers.find(id);
    return found != m_state->browsers.end() ? CefRefPtr<CefBrowser>(found->second.get()) : nullptr;
}

namespace {

// Queues `call` for the UI thread with the browser of `id`, if it is open.
bool ForBrowser(const std::shared_ptr<State>& state, int id, std::function<void(FakeBrowser&)> call) {
    CefRefPtr<FakeBrowser> browser;
    {
        std::lock_guard<std::mutex> hold(state->lock);
        auto found = state->browsers.find(id);
        if (!state->running || found == state->browsers.end()) return false;
        browser = found->second;
    }
    // True means queued, not delivered. The browser is looked at again when the task runs, because
    // a close queued earlier may have come first; the captured reference keeps the object alive
    // until then.
    return PostUiTask([browser, call = std::move(call)] {
        if (!browser->Closed()) call(*browser);
    });
}

}  // namespace

bool FakeEngineControl::Paint(int id, int width, int height, uint32_t argb, CefRect dirty) {
    return ForBrowser(m_state, id,
                      [=](FakeBrowser& b) { b.PaintView(Filled(width, height, argb), width, height, dirty); });
}

bool FakeEngineControl::PopupShow(int id, bool show) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) {
        if (CefRefPtr<CefRenderHandler> render = b.Client()->GetRenderHandler()) render->OnPopupShow(&b, show);
    });
}

bool FakeEngineControl::PopupSize(int id, CefRect rect) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) {
        if (CefRefPtr<CefRenderHandler> render = b.Client()->GetRenderHandler()) render->OnPopupSize(&b, rect);
    });
}

bool FakeEngineControl::PopupPaint(int id, int width, int height, uint32_t argb, CefRect dirty) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) {
        if (CefRefPtr<CefRenderHandler> render = b.Client()->GetRenderHandler()) {
            // Gone when this task returns, so unlike those of a view frame, a popup's pixels may
            // be read only during OnPaint.
            const std::vector<uint8_t> pixels = Filled(width, height, argb);
            render->OnPaint(&b, PET_POPUP, RectList{dirty}, pixels.data(), width, height);
        }
    });
}

bool FakeEngineControl::LoadingState(int id, bool loading) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) {
        if (CefRefPtr<CefLoadHandler> load = b.Client()->GetLoadHandler()) {
            load->OnLoadingStateChange(&b, loading, false, false);
        }
    });
}

bool FakeEngineControl::LoadError(int id, cef_errorcode_t code, const std::string& text, const std::string& url) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) {
        if (CefRefPtr<CefLoadHandler> load = b.Client()->GetLoadHandler()) {
            load->OnLoadError(&b, b.Frame(true), code, text, url);
        }
    });
}

bool FakeEngineControl::Address(int id, const std::string& url) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) {
        if (CefRefPtr<CefDisplayHandler> display = b.Client()->GetDisplayHandler()) {
            display->OnAddressChange(&b, b.Frame(true), url);
        }
    });
}

bool FakeEngineControl::Title(int id, const std::string& title) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) {
        if (CefRefPtr<CefDisplayHandler> display = b.Client()->GetDisplayHandler()) display->OnTitleChange(&b, title);
    });
}

bool FakeEngineControl::Cursor(int id, cef_cursor_type_t type) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) {
        if (CefRefPtr<CefRenderHandler> render = b.Client()->GetRenderHandler()) {
            render->OnCursorChange(&b, nullptr, type);
        }
    });
}

// `result` hears on the UI thread whether the handler cancelled, and false when there is no
// request handler. It is not called at all if the browser closes before the task runs. Nothing is
// loaded either way.
bool FakeEngineControl::Navigate(int id, const std::string& url, bool mainFrame, bool isRedirect,
                                 std::function<void(bool)> result) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) {
        bool cancelled = false;
        if (CefRefPtr<CefRequestHandler> handler = b.Client()->GetRequestHandler()) {
            CefRefPtr<CefRequest> request(new CefRequest);
            request->SetURL(url);
            request->SetMethod("GET");
            request->SetResourceType(mainFrame ? RT_MAIN_FRAME : RT_SUB_FRAME);
            cancelled = handler->OnBeforeBrowse(&b, b.Frame(mainFrame), request, isRedirect);
        }
        if (result) result(cancelled);
    });
}

bool FakeEngineControl::Popup(int id, const std::string& url) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) {
        if (CefRefPtr<CefLifeSpanHandler> lifeSpan = b.Client()->GetLifeSpanHandler()) {
            // The handler's answer is dropped, and no browser is made whatever it returns.
            lifeSpan->OnBeforePopup(&b, b.Frame(true), url, "_blank");
        }
    });
}

bool FakeEngineControl::ProcessMessage(int id, CefRefPtr<CefProcessMessage> message) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) { b.Client()->OnProcessMessageReceived(&b, PID_RENDERER, message); });
}

bool FakeEngineControl::Dialog(int id, cef_jsdialog_type_t type, const std::string& text,
                               const std::string& defaultPrompt, std::function<void(bool, std::string)> answer) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) {
        CefRefPtr<ScriptedDialog> callback(new ScriptedDialog(answer));
        CefRefPtr<CefJSDialogHandler> handler = b.Client()->GetJSDialogHandler();
        bool suppress = false;
        // The dialog is answered false at once when there is no handler, when it returns false or
        // when it asks to suppress. Otherwise the handler may keep the callback and answer later;
        // if it drops the last reference unanswered, the callback's destructor answers.
        if (!handler || !handler->OnJSDialog(&b, "", type, text, defaultPrompt, callback.get(), suppress) || suppress) {
            callback->Continue(false, CefString());
        }
    });
}

bool FakeEngineControl::BeforeUnload(int id, const std::string& text, std::function<void(bool, std::string)> answer) {
    return ForBrowser(m_state, id, [=](FakeBrowser& b) {
        CefRefPtr<ScriptedDialog> callback(new ScriptedDialog(answer));
        if (CefRefPtr<CefJSDialogHandler> handler = b.Client()->GetJSDialogHandler()) {
            // The returned value is not looked at: an unanswered callback answers for itself when
            // its last reference goes, which is also what happens without a handler.
            handler->OnBeforeUnloadDialog(&b, text, false, callback.get());
        }
    });
}

bool FakeEngineControl::Close(int id) {
    return ForBrowser(m_state, id, [](FakeBrowser& b) { b.FinishClose(); });
}

// Runs the request hook on the IO thread and blocks until it has answered, so it must not be
// called from that thread. A result without `ran` set says that the engine was not running, the
// browser was not open or the task was refused.
FakeEngineControl::HookResult FakeEngineControl::Request(int id, const std::string& url, const std::string& method,
                                                         const CefRequest::HeaderMap& headers,
                                                         cef_resource_type_t type) {
    CefRefPtr<FakeBrowser> browser;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        auto found = m_state->browsers.find(id);
        if (!m_state->running || found == m_state->browsers.end()) return {};
        browser = found->second;
    }
    // Shared by the caller and the task, since the task can still be leaving its last lines when
    // the caller has the result and returns.
    struct Waiter {
        std::mutex lock;
        std::condition_variable done;
        std::optional<HookResult> result;
    };
    auto waiter = std::make_shared<Waiter>();
    auto task = [=] {
        HookResult result;
        result.ran = true;
        result.onIoThread = cef_currently_on(TID_IO) && !cef_currently_on(TID_UI);
        CefRefPtr<CefRequest> request(new CefRequest);
        request->SetURL(url);
        request->SetMethod(method);
        request->SetHeaderMap(headers);
        request->SetResourceType(type);
        if (CefRefPtr<CefRequestHandler> handler = browser->Client()->GetRequestHandler()) {
            // Only RT_SUB_FRAME comes with a sub frame; other types, an image for example, come
            // with the main frame.
            result.cancelled = handler->OnBeforeResourceLoad(browser.get(), browser->Frame(type != RT_SUB_FRAME), request);
        }
        // Read back after the hook, so the result shows the headers it added or changed.
        request->GetHeaderMap(result.headers);
        std::lock_guard<std::mutex> hold(waiter->lock);
        waiter->result = std::move(result);
        waiter->done.notify_all();
    };
    // A refused task would never fill in the result, so the wait below must not begin.
    if (!cef_post_task(TID_IO, new FunctionTask(task))) return {};
    std::unique_lock<std::mutex> hold(waiter->lock);
    waiter->done.wait(hold, [&] { return waiter->result.has_value(); });
    return *waiter->result;
}

}  // namespace qvbrowser
