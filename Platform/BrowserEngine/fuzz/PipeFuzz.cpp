// The DevTools pipe's reader and router with the engine's event handling:
// the input is the byte stream Chromium would send. A browser listens on
// session "S" (target "T", main frame "T"), one command waits for reply 1,
// and the UI tasks the input makes are run.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>

#include "Platform/BrowserEngine/ChromiumEngine.h"

namespace {

// Acts as every handler at once and bases its answers on the request or dialog it receives, so the
// input bytes decide which branches of the engine run.
class Client : public CefClient,
               public CefDisplayHandler,
               public CefLoadHandler,
               public CefRenderHandler,
               public CefLifeSpanHandler,
               public CefRequestHandler,
               public CefJSDialogHandler {
public:
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
    CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() override { return this; }
    // Hooks that read what they are given and answer both ways.
    bool OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request) override {
        CefRequest::HeaderMap headers;
        request->GetHeaderMap(headers);
        headers.emplace("qvebv", "1.0");
        request->SetHeaderMap(headers);
        // Parity of the URL length lets the fuzzer flip the verdict for main-frame requests by
        // adding one byte. Subframe requests always pass.
        return frame->IsMain() && request->GetURL().length() % 2 == 1;
    }
    bool OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                        bool isRedirect) override {
        return isRedirect || (!frame->IsMain() && request->GetMethod().empty());
    }
    bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& url, const CefString&) override {
        return !url.empty();
    }
    bool OnJSDialog(CefRefPtr<CefBrowser>, const CefString&, cef_jsdialog_type_t type, const CefString&,
                    const CefString&, CefRefPtr<CefJSDialogCallback> callback, bool& suppress) override {
        // Covers three outcomes: a prompt is answered through the callback, an alert is
        // suppressed, and any other type is left unhandled and unsuppressed.
        if (type == JSDIALOGTYPE_PROMPT) {
            callback->Continue(true, "answer");
            return true;
        }
        suppress = type == JSDIALOGTYPE_ALERT;
        return false;
    }
    bool OnBeforeUnloadDialog(CefRefPtr<CefBrowser>, const CefString&, bool, CefRefPtr<CefJSDialogCallback>) override {
        return false;
    }
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override {
        rect = CefRect(0, 0, 64, 64);
        return true;
    }
    void OnPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList& dirty, const void* buffer, int width,
                 int height) override {
        // Touch what was handed over, so a bad size shows under the sanitizers.
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        for (const CefRect& r : dirty) {
            if (r.width > 0 && r.height > 0) {
                // Reads the last pixel of the area, its furthest point in the buffer. For area
                // 1,0,2,2 in a frame 4 wide that is pixel 1*4+2 = 6, byte 24.
                sum += bytes[(static_cast<size_t>(r.y + r.height - 1) * width + (r.x + r.width - 1)) * 4];
            }
        }
        // The frame's final pixel: at 64x64 that is pixel 4095, byte 16380 of 16384.
        sum += bytes[(static_cast<size_t>(height) * width - 1) * 4];
    }
    // Unsigned, so adding up many bytes wraps without undefined behaviour.
    unsigned sum = 0;
};

// Opened once per process and shared by all inputs, which is why the caller passes on a duplicate.
int DevNull() {
    static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Declared before the engine so that it is destroyed after it, because the engine's task
    // poster holds a reference to this queue.
    std::deque<std::function<void()>> tasks;
    CefRefPtr<Client> client(new Client);
    auto engine = qvbrowser::ChromiumEngine::ForInput(::dup(DevNull()), client,
                                                      [&](std::function<void()> task) { tasks.push_back(std::move(task)); });
    // Leaves a reply handler pending, so that a reply in the input has something to match. The
    // handler ignores its content.
    engine->Connection()->Send("Browser.getVersion", nlohmann::json::object(), {}, [](qvbrowser::DevToolsReply&&) {});
    engine->Connection()->Receive(reinterpret_cast<const char*>(data), size);
    while (!tasks.empty()) {
        // Taken off the queue before it runs, since a task may post more. The loop goes on until
        // those have run too.
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task();
    }
    // Tasks posted from here on are not run and go away with the queue.
    engine->Stop();
    return 0;
}
