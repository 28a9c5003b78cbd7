#pragma once
// The off-screen browser view: a child window (the launcher dialog's page
// area) taken over through the framework, which shows what a windowless
// browser painted and gives the browser its size, focus, mouse and keys.
//
// The browser paints into the view's event sink (CEFBrowser::BrowserHandler,
// a BrowserInstance); the sink keeps the page and pop-up pixels, copies each
// painted rectangle into the view's back buffer (a memory device context)
// and invalidates it; WM_PAINT blits the back buffer, or fills with the
// parent's background until a frame has shown anything. A frame of the whole
// page is borrowed rather than copied, and while no pop-up is shown the back
// buffer is made on the page's pixels, so such a frame reaches the window in
// one copy. Page events go on to the dialog through CEFBrowserEvents. The
// first navigation makes the browser; later ones load into it. Everything
// here runs on the dialog's thread, which is the engine's UI thread.

#include <memory>
#include <string>

#include "DialogFramework/Wnd.h"
#include "Platform/BrowserEngine/CefBase.h"
#include "Portico/PixelBuffer.h"

// What the view tells its dialog.
class CEFBrowserEvents {
public:
    virtual void OnPageCommand(const std::wstring& text) = 0;
    // A page finished loading; the browser's last address.
    virtual void OnDocumentComplete(const std::string& url) = 0;
    // A page failed to load (an aborted load is not reported).
    virtual void OnNavigationFailed(const std::string& url, const std::string& statusText) = 0;
    // A page asked for a new window or followed a "mailto:" link.
    virtual void OnNewWindow(const std::string& url) = 0;

protected:
    ~CEFBrowserEvents() = default;
};

// The event sink of one browser. The browser host tells it the browser it
// got (SetBrowser) and calls the operations below after releasing its lock;
// destroying the sink closes the browser and cuts it off from events.
class BrowserInstance {
public:
    BrowserInstance() = default;
    virtual ~BrowserInstance();
    BrowserInstance(const BrowserInstance&) = delete;
    BrowserInstance& operator=(const BrowserInstance&) = delete;

    virtual void SetViewSize(int width, int height) = 0;
    // `source` is the engine's frame, borrowed: it stays valid and unchanged
    // until the next OnPaint has returned or ReleaseFrame is called.
    virtual void OnPaint(const PixelBuffer& source, const CefRect& rect) = 0;
    virtual void OnTitleChange(const std::string& title) = 0;
    virtual void OnAddressChange(const std::string& url) = 0;
    virtual void OnLoadingStateChange(bool isLoading) = 0;
    virtual void OnLoadError(const std::string& url, const std::string& errorText) = 0;
    virtual void OnNewWindow(const std::string& url) = 0;
    virtual void OnCursorChange(HCURSOR cursor) = 0;
    virtual void OnFocusedEditableChanged(bool editable) = 0;
    virtual void OnPageCommand(const std::wstring& text) = 0;
    virtual void OnPopupSize(int x, int y, int width, int height) = 0;
    virtual void OnPopupPaint(const PixelBuffer& source, const CefRect& rect) = 0;
    virtual void OnPopupShown() = 0;
    virtual void OnPopupHidden() = 0;
    // The frame last given to OnPaint goes after this call (the browser
    // closes, or the host dropped a paint): nothing of it may stay borrowed.
    virtual void ReleaseFrame() {}

    // The browser host's report of the browser made for this sink.
    void SetBrowser(int browserId, int width, int height, const std::string& url);
    // SendFocusToBrowser (false) through the browser host.
    void FocusOff();
    // ResizeBrowser through the browser host, then the size is stored.
    void Resize(int width, int height);

    bool HasBrowser() const { return m_hasBrowser; }
    int BrowserId() const { return m_browserId; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    const std::string& Url() const { return m_url; }
    void SetUrl(const std::string& url) { m_url = url; }

private:
    bool m_hasBrowser = false;
    int m_browserId = 0;
    int m_width = 800;
    int m_height = 600;
    std::string m_url;
};

class CEFBrowser : public Casement::CWnd {
public:
    class BrowserHandler;

    CEFBrowser();
    // Closes the instance's browser (when the engine still runs) and frees
    // the back buffer.
    ~CEFBrowser() override;

    BOOL Attach(HWND hwnd) override;
    HWND Detach() override;
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    LRESULT BrowserViewWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    // Copies `rect` (client coordinates: left, top, right, bottom) of the
    // page, and of a shown pop-up, into the back buffer.
    void RedrawViewRect(const RECT& rect);

    void SetEvents(CEFBrowserEvents* events) { m_events = events; }
    CEFBrowserEvents* GetEvents() const { return m_events; }
    // The view's sink, or null before a navigation made one.
    BrowserHandler* Instance() const { return m_instance.get(); }
    HCURSOR Cursor() const { return m_cursor; }
    bool HasFocus() const { return m_hasFocus; }
    bool EditableFocused() const { return m_editableFocused; }
    // The back buffer's memory context (null while detached) and size. Its
    // bitmap may be made on the page's pixels, the engine's frame included:
    // draw into it only before the first paint.
    HDC BackBufferDC() const;
    SIZE BackBufferSize() const;

private:
    friend class BrowserHandler;
    friend void NavigateBrowserView(CEFBrowser& view, const std::string& url);
    struct BackBuffer;

    // WM_PAINT: the back buffer, or the parent's background until the page's
    // first frame that shows anything.
    void PaintWindow();
    void FreeBackBuffer();
    void ResizeBackBuffer(int width, int height);
    void ReplaceBackBitmap(HBITMAP bitmap, const uint8_t* sharedPage);
    void ShareBackBuffer();
    void UnshareBackBuffer();

    std::unique_ptr<BrowserHandler> m_instance;
    std::unique_ptr<BackBuffer> m_backBuffer;
    bool m_hasFocus = false;
    bool m_editableFocused = false;
    int m_mouseX = 0;
    int m_mouseY = 0;
    HCURSOR m_cursor = nullptr;
    CEFBrowserEvents* m_events = nullptr;
};

class CEFBrowser::BrowserHandler : public BrowserInstance {
public:
    BrowserHandler() = default;
    ~BrowserHandler() override;

    void SetViewSize(int width, int height) override;
    void OnPaint(const PixelBuffer& source, const CefRect& rect) override;
    void OnTitleChange(const std::string& title) override;
    void OnAddressChange(const std::string& url) override;
    void OnLoadingStateChange(bool isLoading) override;
    void OnLoadError(const std::string& url, const std::string& errorText) override;
    void OnNewWindow(const std::string& url) override;
    void OnCursorChange(HCURSOR cursor) override;
    void OnFocusedEditableChanged(bool editable) override;
    void OnPageCommand(const std::wstring& text) override;
    void OnPopupSize(int x, int y, int width, int height) override;
    void OnPopupPaint(const PixelBuffer& source, const CefRect& rect) override;
    void OnPopupShown() override;
    void OnPopupHidden() override;
    void ReleaseFrame() override;

    void SetView(CEFBrowser* view) { m_view = view; }
    CEFBrowser* View() const { return m_view; }
    const std::string& Title() const { return m_title; }
    const std::string& Address() const { return m_address; }
    bool Loading() const { return m_loading; }
    // Whether the page has sent a frame that shows anything (a pixel not
    // wholly transparent); until then the view shows none.
    bool HasFrame() const { return m_hasFrame; }
    const PixelBuffer& PageBuffer() const { return m_pageBuffer; }
    const PixelBuffer& PopupBuffer() const { return m_popupBuffer; }
    bool PopupShown() const { return m_popupShown; }
    int PopupX() const { return m_popupX; }
    int PopupY() const { return m_popupY; }

private:
    // Redraws and invalidates `rect` of the view.
    void Repaint(const RECT& rect);
    // Gives a page that borrows the engine's frame memory of its own with
    // the same pixels; false when that memory can't be had.
    bool OwnPage();

    CEFBrowser* m_view = nullptr;
    std::string m_title;
    std::string m_address;
    bool m_loading = true;
    bool m_hasFrame = false;
    // The page: the engine's last whole frame, borrowed, or memory of its
    // own. While it borrows, its own memory waits in the spare for the next
    // partial frame.
    PixelBuffer m_pageBuffer;
    PixelBuffer m_spare;
    bool m_popupShown = false;
    int m_popupX = 0;
    int m_popupY = 0;
    PixelBuffer m_popupBuffer;
};

// A new sink with a browser at `url` of the given size; null when no engine
// runs, its client is not ready or the browser can't be made.
std::unique_ptr<CEFBrowser::BrowserHandler> CreateBrowserHandler(const std::string& url, int width, int height);
// Loads `url` into the view's browser, or makes the browser at the view's
// size when it has none (a view without one stays empty, and the next call
// tries again).
void NavigateBrowserView(CEFBrowser& view, const std::string& url);
