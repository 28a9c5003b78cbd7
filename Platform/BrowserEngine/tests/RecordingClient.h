/*
 * Turns the browser's callbacks into lines of text that a test can wait for, compare and count.
 * Callbacks append through Record, while tests poll copies of the list through Calls, Has and
 * Starting. Each painted frame is also copied, so single pixels can be read after the engine's
 * buffer is gone. One mutex guards the list, the view size, the frame and the kept frames; it is
 * not recursive, so a callback must release it before calling Record. A small application object
 * beside the client supplies command line switches and counts context initialisations.
 */
#pragma once
// A client that records every callback it gets, in order, as text, and
// keeps the last painted frame; shared by the engine tests. Asked to, it
// also holds on to each browser's last view frame as the engine allows, and
// checks it is unchanged at the browser's next view paint and at its close.

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/BrowserEngine/CefBrowser.h"

namespace qvtest {

// One object is the client and all four of its handlers, so every getter returns this and the
// callbacks share one ordered list. A subclass can take a callback over and pass on what it does
// not handle.
class RecordingClient : public CefClient,
                        public CefDisplayHandler,
                        public CefLifeSpanHandler,
                        public CefLoadHandler,
                        public CefRenderHandler {
public:
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }

    void OnAddressChange(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& url) override {
        Record("address " + url.ToString());
    }
    void OnTitleChange(CefRefPtr<CefBrowser>, const CefString& title) override {
        Record("title " + title.ToString());
    }
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override {
        Record("created " + std::to_string(browser->GetIdentifier()));
    }
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override {
        // The last chance to compare the browser's kept frame. Null keeps nothing new, so no
        // pointer into the engine's buffer outlives the browser here.
        CheckKeptFrame(browser->GetIdentifier(), /*keepNext=*/nullptr, 0);
        Record("closed " + std::to_string(browser->GetIdentifier()));
    }
    void OnLoadingStateChange(CefRefPtr<CefBrowser>, bool loading, bool, bool) override {
        Record(loading ? "loading" : "loaded");
    }
    void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_errorcode_t code, const CefString&,
                     const CefString& url) override {
        Record("error " + std::to_string(code) + " " + url.ToString());
    }
    bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override {
        std::lock_guard<std::mutex> hold(m_lock);
        rect = m_view;
        return true;
    }
    void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirty, const void* buffer,
                 int width, int height) override {
        // Only view paints take part, so a pop-up's paint neither checks nor replaces the kept
        // view frame. The cast comes before the multiplication so that the byte count is worked
        // out in size_t.
        if (type == PET_VIEW) {
            CheckKeptFrame(browser->GetIdentifier(), buffer, static_cast<size_t>(width) * height * 4);
        }
        // One line per paint, with each dirty rectangle as x,y,width,height: "paint 800x536
        // 10,10,50,40".
        std::string text = "paint " + std::to_string(width) + "x" + std::to_string(height);
        for (const CefRect& r : dirty) {
            text += " " + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
                    std::to_string(r.height);
        }
        {
            // The block releases the lock before Record takes it again; holding it would deadlock.
            // Storing the frame first means that a test which sees the paint line finds that frame
            // or a newer one.
            std::lock_guard<std::mutex> hold(m_lock);
            const auto* bytes = static_cast<const uint8_t*>(buffer);
            m_pixels.assign(bytes, bytes + static_cast<size_t>(width) * height * 4);
            m_width = width;
            m_height = height;
            m_dirty = dirty;
            ++m_paints;
        }
        Record(text);
    }

    void OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle, cef_cursor_type_t type) override {
        Record("cursor " + std::to_string(type));
    }

    // Takes effect when the browser next asks for its view rectangle, so a test calls WasResized
    // on the host afterwards.
    void SetView(int width, int height) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_view = CefRect(0, 0, width, height);
    }
    std::vector<std::string> Calls() const {
        // Returns a copy, so callers can walk it while callbacks go on appending.
        std::lock_guard<std::mutex> hold(m_lock);
        return m_calls;
    }
    // Matches the whole line: "title value ab" is not found in "title value abc".
    bool Has(const std::string& call) const {
        for (const std::string& c : Calls()) {
            if (c == call) return true;
        }
        return false;
    }
    // Calls that begin with `prefix`.
    std::vector<std::string> Starting(const std::string& prefix) const {
        std::vector<std::string> chosen;
        for (const std::string& c : Calls()) {
            // rfind from position 0 can only match at the start. The result keeps the order of the
            // calls, so back() is the latest.
            if (c.rfind(prefix, 0) == 0) chosen.push_back(c);
        }
        return chosen;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        // Drops only the recorded calls; the last frame, the paint count and the kept frames stay.
        m_calls.clear();
    }

    // The last frame: BGRA of (x, y) as 0xAARRGGBB.
    uint32_t Pixel(int x, int y) const {
        std::lock_guard<std::mutex> hold(m_lock);
        const size_t at = (static_cast<size_t>(y) * m_width + x) * 4;
        // Before the first paint width and height are 0, so every position ends here and polling
        // early is harmless. The index above is used only past this check.
        if (x < 0 || y < 0 || x >= m_width || y >= m_height) return 0xDEADBEEF;
        // Bytes 00 00 FF FF in memory, blue first, become 0xFFFF0000, opaque red.
        return (uint32_t(m_pixels[at + 3]) << 24) | (uint32_t(m_pixels[at + 2]) << 16) |
               (uint32_t(m_pixels[at + 1]) << 8) | m_pixels[at];
    }
    int PaintCount() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_paints;
    }
    CefRect FrameSize() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return CefRect(0, 0, m_width, m_height);
    }
    RectList LastDirty() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_dirty;
    }
    // From now on view frames are kept and checked.
    void KeepViewFrames() {
        std::lock_guard<std::mutex> hold(m_lock);
        // A frame painted before this call is not kept, so the first comparison comes at the paint
        // or close after the next view paint.
        m_keepFrames = true;
    }
    // Kept view frames compared so far, and those found changed.
    int KeptFramesChecked() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_keptChecked;
    }
    int KeptFramesChanged() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_keptChanged;
    }

protected:
    // Compares the browser's kept view frame with its copy, then keeps
    // `next` (null: nothing).
    void CheckKeptFrame(int browserId, const void* next, size_t bytes) {
        std::lock_guard<std::mutex> hold(m_lock);
        // Keyed by browser, so paints of one do not end the check of another's frame.
        auto kept = m_kept.find(browserId);
        if (kept != m_kept.end()) {
            ++m_keptChecked;
            const std::vector<uint8_t>& copy = kept->second.second;
            // Reads the engine's own buffer through the stored pointer, which must therefore stay
            // valid until the browser's next view paint or its close.
            if (std::memcmp(kept->second.first, copy.data(), copy.size()) != 0) ++m_keptChanged;
            // The old pointer is dropped once compared, even when no new frame follows.
            m_kept.erase(kept);
        }
        if (next == nullptr || !m_keepFrames) return;
        const auto* bytesAt = static_cast<const uint8_t*>(next);
        m_kept[browserId] = {bytesAt, std::vector<uint8_t>(bytesAt, bytesAt + bytes)};
    }
    // Takes the lock itself, so it must not be called with m_lock held.
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_calls.push_back(call);
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;
    // Tests rely on this default, for example when they count pixels or expect a list to end at
    // 536.
    CefRect m_view{0, 0, 800, 536};
    std::vector<uint8_t> m_pixels;
    int m_width = 0;
    int m_height = 0;
    int m_paints = 0;
    RectList m_dirty;
    std::map<int, std::pair<const uint8_t*, std::vector<uint8_t>>> m_kept;  // browser id -> frame, copy
    bool m_keepFrames = false;
    int m_keptChecked = 0;
    int m_keptChanged = 0;
};

// The application object of the tests: it appends switches and records
// that the context is ready.
class TestApp : public CefApp, public CefBrowserProcessHandler {
public:
    explicit TestApp(std::vector<std::string> switches = {}) : m_switches(std::move(switches)) {}
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
    void OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> commandLine) override {
        // Each entry is a bare switch name, added without a value.
        for (const std::string& name : m_switches) commandLine->AppendSwitch(name);
    }
    // A count rather than a flag, so a second initialisation would show.
    void OnContextInitialized() override { ++contextInitialized; }
    int contextInitialized = 0;

private:
    std::vector<std::string> m_switches;
};

}  // namespace qvtest
