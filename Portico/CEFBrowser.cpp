#include "Portico/CEFBrowser.h"

#include <algorithm>
#include <cstring>

#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/BrowserHost.h"

namespace {

constexpr UINT kWmMouseLeave = 0x02A3;
constexpr WPARAM kContextMenuKey = 0x5D;

// Replaces the rectangle (x, y, w, h) of a BGRA buffer with the same
// rectangle of a BGRA source, clipped to both: each frame is the whole
// content of its rectangle, so nothing of the old pixels may show through.
void CopyIntoPixelBuffer(PixelBuffer& dest, const PixelBuffer& source, const CefRect& rect) {
    if (dest.format != PixelBuffer::kBGRA || source.format != PixelBuffer::kBGRA || source.data == nullptr) return;
    if (dest.borrowed && !dest.MakeOwn()) return;
    if (dest.data == nullptr) return;
    const int left = std::max(rect.x, 0);
    const int top = std::max(rect.y, 0);
    const int right = std::min({rect.x + rect.width, source.width, dest.width});
    const int bottom = std::min({rect.y + rect.height, source.height, dest.height});
    if (right <= left || bottom <= top) return;
    const size_t rowBytes = static_cast<size_t>(right - left) * 4;
    for (int y = top; y < bottom; ++y) {
        const uint8_t* in = source.data + (static_cast<size_t>(y) * source.width + left) * 4;
        uint8_t* out = dest.data + (static_cast<size_t>(y) * dest.width + left) * 4;
        std::memcpy(out, in, rowBytes);
    }
}

// Whether a frame is the whole page: a BGRA frame of the page's size whose
// rectangle covers it.
bool CoversPage(const PixelBuffer& page, const PixelBuffer& source, const CefRect& rect) {
    return source.format == PixelBuffer::kBGRA && source.data != nullptr && page.width > 0 && page.height > 0 &&
           source.width == page.width && source.height == page.height && rect.x <= 0 && rect.y <= 0 &&
           int64_t{rect.x} + rect.width >= page.width && int64_t{rect.y} + rect.height >= page.height;
}

// Whether any pixel of the frame's rectangle is not wholly transparent.
// Chromium's first frame of a page, before the page has painted, is wholly
// transparent, which on the window would be black.
bool ShowsAnything(const PixelBuffer& source, const CefRect& rect) {
    if (source.format != PixelBuffer::kBGRA || source.data == nullptr) return false;
    const int left = std::max(rect.x, 0);
    const int top = std::max(rect.y, 0);
    const int64_t right = std::min<int64_t>(int64_t{rect.x} + rect.width, source.width);
    const int64_t bottom = std::min<int64_t>(int64_t{rect.y} + rect.height, source.height);
    for (int64_t y = top; y < bottom; ++y) {
        const uint8_t* row = source.data + static_cast<size_t>(y) * source.width * 4;
        for (int64_t x = left; x < right; ++x) {
            if (row[static_cast<size_t>(x) * 4 + 3] != 0) return true;
        }
    }
    return false;
}

RECT RectOf(const CefRect& rect) { return RECT{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height}; }

}  // namespace

// ---- BrowserInstance -------------------------------------------------------------------

BrowserInstance::~BrowserInstance() {
    if (!m_hasBrowser) return;
    if (CefRefPtr<QVCEFHandler> client = GetBrowserClient()) client->CloseBrowserById(m_browserId);
}

void BrowserInstance::SetBrowser(int browserId, int width, int height, const std::string& url) {
    m_hasBrowser = true;
    m_browserId = browserId;
    m_width = width;
    m_height = height;
    m_url = url;
}

void BrowserInstance::FocusOff() {
    if (CefRefPtr<QVCEFHandler> client = GetBrowserClient()) client->SendFocusToBrowser(m_browserId, /*focus=*/false);
}

void BrowserInstance::Resize(int width, int height) {
    if (CefRefPtr<QVCEFHandler> client = GetBrowserClient()) client->ResizeBrowser(m_browserId, width, height);
    m_width = width;
    m_height = height;
}

// ---- The back buffer -------------------------------------------------------------------

struct CEFBrowser::BackBuffer {
    int width = 1;
    int height = 1;
    HDC windowDC = nullptr;
    HDC memoryDC = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;  // what the memory context held before the bitmap
    // The page buffer's memory when the bitmap is made on it (null: the
    // bitmap has memory of its own).
    const uint8_t* sharedPage = nullptr;
};

CEFBrowser::CEFBrowser() = default;

CEFBrowser::~CEFBrowser() {
    // The sink closes its browser; the engine then reaches neither it nor
    // this view again.
    m_instance.reset();
    FreeBackBuffer();
}

HDC CEFBrowser::BackBufferDC() const { return m_backBuffer ? m_backBuffer->memoryDC : nullptr; }

SIZE CEFBrowser::BackBufferSize() const {
    return m_backBuffer ? SIZE{m_backBuffer->width, m_backBuffer->height} : SIZE{0, 0};
}

void CEFBrowser::FreeBackBuffer() {
    if (!m_backBuffer) return;
    BackBuffer& back = *m_backBuffer;
    if (back.memoryDC != nullptr) {
        if (back.previous != nullptr) SelectObject(back.memoryDC, back.previous);
        DeleteDC(back.memoryDC);
    }
    if (back.bitmap != nullptr) DeleteObject(back.bitmap);
    if (back.windowDC != nullptr) ReleaseDC(m_hWnd, back.windowDC);
    m_backBuffer.reset();
}

void CEFBrowser::ReplaceBackBitmap(HBITMAP bitmap, const uint8_t* sharedPage) {
    BackBuffer& back = *m_backBuffer;
    HGDIOBJ old = SelectObject(back.memoryDC, bitmap);
    if (back.previous == nullptr) back.previous = old;
    if (back.bitmap != nullptr) DeleteObject(back.bitmap);
    back.bitmap = bitmap;
    back.sharedPage = sharedPage;
}

void CEFBrowser::ResizeBackBuffer(int width, int height) {
    if (!m_backBuffer || m_backBuffer->memoryDC == nullptr) return;
    BackBuffer& back = *m_backBuffer;
    back.width = std::max(width, 1);
    back.height = std::max(height, 1);
    HBITMAP bitmap = CreateCompatibleBitmap(back.windowDC, back.width, back.height);
    if (bitmap == nullptr) return;
    ReplaceBackBitmap(bitmap, nullptr);
}

// While the page alone fills the back buffer (no pop-up shown, the page of
// the back buffer's size), the back buffer's bitmap is made on the page
// buffer's memory, the engine's frame when the page borrows it: a frame in
// the page is then in the back buffer too, and drawing the page into it
// copies nothing. The bitmap only ever reads that memory. Called whenever
// the page's memory may have changed, while the memory it replaced is still
// there.
void CEFBrowser::ShareBackBuffer() {
    if (!m_backBuffer || m_backBuffer->memoryDC == nullptr || !m_instance) return;
    BackBuffer& back = *m_backBuffer;
    const PixelBuffer& page = m_instance->PageBuffer();
    const bool shareable = !m_instance->PopupShown() && page.format == PixelBuffer::kBGRA && page.data != nullptr &&
                           page.width == back.width && page.height == back.height;
    if (!shareable) {
        UnshareBackBuffer();
        return;
    }
    if (back.sharedPage == page.data) return;
    if (HBITMAP bitmap = UiCreateBitmapOnMemory(page.width, page.height, page.data)) {
        ReplaceBackBitmap(bitmap, page.data);
    } else {
        UnshareBackBuffer();
    }
}

// Gives the back buffer memory of its own holding what it shows, before the
// page buffer's memory changes or a pop-up is drawn over the page.
void CEFBrowser::UnshareBackBuffer() {
    if (!m_backBuffer || m_backBuffer->sharedPage == nullptr) return;
    BackBuffer& back = *m_backBuffer;
    HBITMAP bitmap = CreateCompatibleBitmap(back.windowDC, back.width, back.height);
    HDC copy = bitmap != nullptr ? CreateCompatibleDC(back.windowDC) : nullptr;
    if (copy == nullptr) {
        // Without memory of its own the back buffer is emptied rather than
        // left on memory that is about to go.
        if (bitmap != nullptr) DeleteObject(bitmap);
        SelectObject(back.memoryDC, back.previous);
        DeleteObject(back.bitmap);
        back.bitmap = nullptr;
        back.sharedPage = nullptr;
        return;
    }
    HGDIOBJ old = SelectObject(copy, bitmap);
    BitBlt(copy, 0, 0, back.width, back.height, back.memoryDC, 0, 0, SRCCOPY);
    SelectObject(copy, old);
    DeleteDC(copy);
    ReplaceBackBitmap(bitmap, nullptr);
}

BOOL CEFBrowser::Attach(HWND hwnd) {
    if (!CWnd::Attach(hwnd)) return FALSE;
    FreeBackBuffer();
    RECT client{};
    GetClientRect(m_hWnd, &client);
    m_backBuffer = std::make_unique<BackBuffer>();
    BackBuffer& back = *m_backBuffer;
    back.width = std::max<int>(client.right - client.left, 1);
    back.height = std::max<int>(client.bottom - client.top, 1);
    back.windowDC = GetDC(m_hWnd);
    back.memoryDC = CreateCompatibleDC(back.windowDC);
    back.bitmap = CreateCompatibleBitmap(back.windowDC, back.width, back.height);
    if (back.memoryDC != nullptr && back.bitmap != nullptr) back.previous = SelectObject(back.memoryDC, back.bitmap);
    if (m_instance) RedrawViewRect(RECT{0, 0, m_instance->Width(), m_instance->Height()});
    return TRUE;
}

HWND CEFBrowser::Detach() {
    FreeBackBuffer();
    return CWnd::Detach();
}

void CEFBrowser::RedrawViewRect(const RECT& rect) {
    if (!m_backBuffer || !m_instance) return;
    ShareBackBuffer();
    HDC memoryDC = m_backBuffer->memoryDC;
    const PixelBuffer& page = m_instance->PageBuffer();
    // A back buffer made on the page's memory holds the page already.
    if (m_backBuffer->sharedPage != page.data) {
        DrawPixelBuffer(memoryDC, page, 0, 0, rect.left, rect.top, rect.right, rect.bottom);
    }
    if (m_instance->PopupShown()) {
        DrawPixelBuffer(memoryDC, m_instance->PopupBuffer(), m_instance->PopupX(), m_instance->PopupY(), rect.left,
                        rect.top, rect.right, rect.bottom);
    }
}

// The back buffer once the page has shown something. Before that it holds no
// page (a bitmap just made is black, and so is a wholly transparent frame),
// so the view shows the background its parent erases with, the dialog's face
// colour, as the dialog around it does.
void CEFBrowser::PaintWindow() {
    PAINTSTRUCT paint{};
    HDC hdc = BeginPaint(m_hWnd, &paint);
    if (hdc != nullptr) {
        const RECT& r = paint.rcPaint;
        if (m_backBuffer && m_instance && m_instance->HasFrame()) {
            BitBlt(hdc, r.left, r.top, r.right - r.left, r.bottom - r.top, m_backBuffer->memoryDC, r.left, r.top,
                   SRCCOPY);
        } else if (HWND parent = GetParent(m_hWnd)) {
            const auto brush = reinterpret_cast<HBRUSH>(GetClassLongPtrW(parent, GCLP_HBRBACKGROUND));
            if (brush != nullptr) FillRect(hdc, &r, brush);
        }
    }
    EndPaint(m_hWnd, &paint);
}

LRESULT CEFBrowser::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return BrowserViewWindowProc(message, wParam, lParam);
}

LRESULT CEFBrowser::BrowserViewWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    const bool button = message >= WM_LBUTTONDOWN && message <= WM_MBUTTONDBLCLK;
    if (message == WM_MOUSEMOVE || button) {
        m_mouseX = static_cast<short>(LOWORD(lParam));
        m_mouseY = static_cast<short>(HIWORD(lParam));
    } else if (message == WM_MOUSEWHEEL) {
        POINT point{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        if (ScreenToClient(m_hWnd, &point)) {
            m_mouseX = point.x;
            m_mouseY = point.y;
        }
    }
    if (message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK || message == WM_RBUTTONDOWN ||
        message == WM_RBUTTONDBLCLK || message == WM_MBUTTONDOWN || message == WM_MBUTTONDBLCLK) {
        if (!m_hasFocus) ::SetFocus(m_hWnd);
    }

    CefRefPtr<QVCEFHandler> client = m_instance ? GetBrowserClient() : nullptr;
    const int id = m_instance ? m_instance->BrowserId() : 0;
    switch (message) {
    case WM_SIZE: {
        const int width = static_cast<short>(LOWORD(lParam));
        const int height = static_cast<short>(HIWORD(lParam));
        if (width > 1 && height > 1) {
            if (m_instance) m_instance->Resize(width, height);
            ResizeBackBuffer(width, height);
        }
        return WndProcDefault(message, wParam, lParam);
    }
    case WM_SETFOCUS:
        if (client) client->SendFocusToBrowser(id, /*focus=*/true);
        m_hasFocus = true;
        return 0;
    case WM_KILLFOCUS:
        if (m_instance) m_instance->FocusOff();
        m_hasFocus = false;
        return 0;
    case WM_PAINT:
        PaintWindow();
        return 0;
    case WM_SETCURSOR:
        if (m_cursor != nullptr) SetCursor(m_cursor);
        return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_CHAR:
    case WM_SYSCHAR: {
        // The context-menu key never reaches the page; the character of the
        // same code (']') does, as a field may want it.
        const bool character = message == WM_CHAR || message == WM_SYSCHAR;
        bool forward = true;
        if (wParam == VK_BACK) forward = m_editableFocused;
        if (wParam == kContextMenuKey && !character) forward = false;
        if (forward && client) client->ForwardKey(id, message, wParam, lParam);
        return 0;
    }
    case WM_MOUSEMOVE:
        if (client) client->ForwardMouseMove(id, m_mouseX, m_mouseY, wParam);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
        if (client) client->ForwardMouseClick(id, message, m_mouseX, m_mouseY, wParam);
        return 0;
    case WM_MOUSEWHEEL:
        if (client) client->ForwardMouseWheel(id, m_mouseX, m_mouseY, wParam);
        return 0;
    case kWmMouseLeave:
        if (client) client->ForwardMouseLeave(id, wParam);
        return 0;
    default:
        return WndProcDefault(message, wParam, lParam);
    }
}

// ---- The sink --------------------------------------------------------------------------

CEFBrowser::BrowserHandler::~BrowserHandler() {
    if (m_view != nullptr) m_view->UnshareBackBuffer();
}

void CEFBrowser::BrowserHandler::Repaint(const RECT& rect) {
    if (m_view == nullptr) return;
    m_view->RedrawViewRect(rect);
    if (m_view->GetHwnd() != nullptr) InvalidateRect(m_view->GetHwnd(), &rect, FALSE);
}

void CEFBrowser::BrowserHandler::SetViewSize(int width, int height) {
    if (width == m_pageBuffer.width && height == m_pageBuffer.height) return;
    if (m_view != nullptr) m_view->UnshareBackBuffer();
    m_pageBuffer.Resize(width, height);
}

// A whole frame is borrowed: the engine keeps it until its next paint has
// returned or it lets this sink know (ReleaseFrame). Any other frame is
// copied into memory of the page's own.
void CEFBrowser::BrowserHandler::OnPaint(const PixelBuffer& source, const CefRect& rect) {
    if (!m_hasFrame) m_hasFrame = ShowsAnything(source, rect);
    if (CoversPage(m_pageBuffer, source, rect)) {
        if (!m_pageBuffer.borrowed) {
            m_spare.Empty();
            m_spare.Swap(m_pageBuffer);
        }
        m_pageBuffer.Assign(source);
    } else {
        OwnPage();
        CopyIntoPixelBuffer(m_pageBuffer, source, rect);
    }
    Repaint(RectOf(rect));
}

bool CEFBrowser::BrowserHandler::OwnPage() {
    if (!m_pageBuffer.borrowed) return true;
    const bool spareFits = m_spare.data != nullptr && m_spare.format == m_pageBuffer.format &&
                           m_spare.width == m_pageBuffer.width && m_spare.height == m_pageBuffer.height;
    if (!spareFits) {
        m_spare.Empty();
        return m_pageBuffer.MakeOwn();
    }
    if (m_pageBuffer.data != nullptr) std::memcpy(m_spare.data, m_pageBuffer.data, m_pageBuffer.ByteCount());
    m_pageBuffer.Swap(m_spare);
    m_spare.Empty();
    return true;
}

void CEFBrowser::BrowserHandler::ReleaseFrame() {
    if (!m_pageBuffer.borrowed) return;
    if (!OwnPage()) m_pageBuffer.Empty();
    if (m_view != nullptr) m_view->ShareBackBuffer();
}

void CEFBrowser::BrowserHandler::OnTitleChange(const std::string& title) { m_title = title; }

void CEFBrowser::BrowserHandler::OnAddressChange(const std::string& url) { m_address = url; }

void CEFBrowser::BrowserHandler::OnLoadingStateChange(bool isLoading) {
    if (isLoading == m_loading) return;
    m_loading = isLoading;
    if (!isLoading && m_view != nullptr && m_view->GetEvents() != nullptr) {
        m_view->GetEvents()->OnDocumentComplete(m_address);
    }
}

void CEFBrowser::BrowserHandler::OnLoadError(const std::string& url, const std::string& errorText) {
    if (!m_loading) return;
    m_loading = false;
    if (m_view != nullptr && m_view->GetEvents() != nullptr) m_view->GetEvents()->OnNavigationFailed(url, errorText);
}

void CEFBrowser::BrowserHandler::OnNewWindow(const std::string& url) {
    if (m_view != nullptr && m_view->GetEvents() != nullptr) m_view->GetEvents()->OnNewWindow(url);
}

void CEFBrowser::BrowserHandler::OnPageCommand(const std::wstring& text) {
    if (m_view != nullptr && m_view->GetEvents() != nullptr) m_view->GetEvents()->OnPageCommand(text);
}

void CEFBrowser::BrowserHandler::OnCursorChange(HCURSOR cursor) {
    if (m_view == nullptr) return;
    m_view->m_cursor = cursor;
    if (cursor != nullptr) SetCursor(cursor);
}

void CEFBrowser::BrowserHandler::OnFocusedEditableChanged(bool editable) {
    if (m_view != nullptr) m_view->m_editableFocused = editable;
}

void CEFBrowser::BrowserHandler::OnPopupSize(int x, int y, int width, int height) {
    m_popupX = x;
    m_popupY = y;
    m_popupBuffer.Resize(width, height);
}

void CEFBrowser::BrowserHandler::OnPopupPaint(const PixelBuffer& source, const CefRect& rect) {
    BlendIntoPixelBuffer(m_popupBuffer, source, rect.x, rect.y, rect.width, rect.height);
    if (m_popupX < 0 || m_popupY < 0 || m_popupX >= m_pageBuffer.width || m_popupY >= m_pageBuffer.height) return;
    RECT moved = RectOf(rect);
    moved.left += m_popupX;
    moved.right += m_popupX;
    moved.top += m_popupY;
    moved.bottom += m_popupY;
    moved.right = std::min<LONG>(moved.right, m_pageBuffer.width);
    moved.bottom = std::min<LONG>(moved.bottom, m_pageBuffer.height);
    Repaint(moved);
}

void CEFBrowser::BrowserHandler::OnPopupShown() { m_popupShown = true; }

void CEFBrowser::BrowserHandler::OnPopupHidden() {
    if (!m_popupShown) return;
    m_popupShown = false;
    Repaint(RECT{m_popupX, m_popupY, m_popupX + m_popupBuffer.width, m_popupY + m_popupBuffer.height});
    m_popupBuffer.Empty();
}

// ---- Making and navigating -------------------------------------------------------------

std::unique_ptr<CEFBrowser::BrowserHandler> CreateBrowserHandler(const std::string& url, int width, int height) {
    CefRefPtr<QVCEFHandler> client = GetBrowserClient();
    if (!client) return nullptr;
    auto handler = std::make_unique<CEFBrowser::BrowserHandler>();
    if (!client->CreateBrowser(handler.get(), url, width, height)) return nullptr;
    return handler;
}

void NavigateBrowserView(CEFBrowser& view, const std::string& url) {
    if (view.m_instance) {
        // The new load is loading from here on: Chromium reports no start of
        // it when it begins before a failed load's end was reported, and its
        // end must still complete the page.
        view.m_instance->OnLoadingStateChange(/*isLoading=*/true);
        if (CefRefPtr<QVCEFHandler> client = GetBrowserClient()) client->LoadUrl(view.m_instance->BrowserId(), url);
        view.m_instance->SetUrl(url);
        return;
    }
    RECT client{};
    if (view.GetHwnd() != nullptr) GetClientRect(view.GetHwnd(), &client);
    view.m_instance = CreateBrowserHandler(url, client.right - client.left, client.bottom - client.top);
    if (!view.m_instance) return;
    view.m_instance->SetView(&view);
    if (!view.m_hasFocus) view.m_instance->FocusOff();
    if (view.m_backBuffer) view.RedrawViewRect(RECT{0, 0, view.m_instance->Width(), view.m_instance->Height()});
}
