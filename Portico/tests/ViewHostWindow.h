#pragma once
// A headless window standing in for the launcher dialog in the view's
// tests: a white top-level window with a text field (1014) and the page
// area (1036, an edit control) that the view takes over; a recorder of what
// the dialog hears; and readers of what a window shows.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/CEFBrowser.h"

namespace portico_test {

// Takes every waiting message, translated and dispatched.
inline void DrainMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// One pixel of a window's client area as 0xAARRGGBB (0 when unreadable).
inline uint32_t PixelAt(HWND hwnd, int x, int y) {
    std::vector<uint32_t> pixels;
    if (!UiReadPixels(hwnd, RECT{x, y, x + 1, y + 1}, &pixels) || pixels.size() != 1) return 0;
    return pixels[0];
}

// How many pixels of `rect` (client coordinates of `hwnd`) differ from
// `colour`, 0xAARRGGBB; every one of them when the area can't be read.
inline long PixelsOtherThan(HWND hwnd, const RECT& rect, uint32_t colour) {
    std::vector<uint32_t> pixels;
    if (!UiReadPixels(hwnd, rect, &pixels)) return long{rect.right - rect.left} * (rect.bottom - rect.top);
    return static_cast<long>(std::count_if(pixels.begin(), pixels.end(), [&](uint32_t p) { return p != colour; }));
}

// What the dialog hears, in order.
class RecordingEvents : public CEFBrowserEvents {
public:
    void OnPageCommand(const std::wstring& text) override { calls.push_back("command " + CefString(text).ToString()); }
    void OnDocumentComplete(const std::string& url) override { calls.push_back("complete " + url); }
    void OnNavigationFailed(const std::string& url, const std::string& text) override {
        calls.push_back("failed " + url + " " + text);
    }
    void OnNewWindow(const std::string& url) override { calls.push_back("new-window " + url); }
    bool Has(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }

    std::vector<std::string> calls;
};

struct ViewHostWindow {
    // The page area at `page` (client coordinates of the top window, whose
    // client size is `topWidth` x `topHeight`); the field lies below it.
    ViewHostWindow(const RECT& page, int topWidth, int topHeight) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &DefWindowProcW;
        wc.lpszClassName = L"PorticoViewHost";
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        RegisterClassW(&wc);
        top = CreateWindowExW(0, L"PorticoViewHost", L"", WS_POPUP | WS_VISIBLE, 100, 100, topWidth, topHeight,
                              nullptr, nullptr, nullptr, nullptr);
        field = CreateWindowExW(0, L"Edit", L"", WS_CHILD | WS_VISIBLE, 0, topHeight - 20, 100, 20, top,
                                reinterpret_cast<HMENU>(intptr_t{1014}), nullptr, nullptr);
        this->page = CreateWindowExW(0, L"Edit", L"", WS_CHILD | WS_VISIBLE, page.left, page.top,
                                     page.right - page.left, page.bottom - page.top, top,
                                     reinterpret_cast<HMENU>(intptr_t{1036}), nullptr, nullptr);
        SetFocus(field);
    }
    ~ViewHostWindow() {
        DestroyWindow(top);
        DrainMessages();
    }
    ViewHostWindow(const ViewHostWindow&) = delete;
    ViewHostWindow& operator=(const ViewHostWindow&) = delete;

    // A point of the page area in screen coordinates.
    POINT Screen(int x, int y) const {
        POINT point{x, y};
        ClientToScreen(page, &point);
        return point;
    }

    HWND top = nullptr;
    HWND field = nullptr;
    HWND page = nullptr;
};

}  // namespace portico_test
