/*
 * Gives the window tests a message recorder, a hand-driven clock, a log capture and helpers that
 * pump messages, read pixels and clean up. The state behind them lives in this process, not in a
 * fixture: one Recorder is shared by all recording windows, and the clock value and log lines are
 * globals because the functions handed to the layer carry no object. Tests therefore clear the
 * recorder themselves, while the clock and log objects put back the previous function when they
 * are destroyed.
 */
#include "Platform/WinCompat/ui/tests/UiTestSupport.h"

#include <atomic>
#include <mutex>
#include <set>

namespace uitest {
namespace {

// Keeps its value from one ManualClock to the next, so tests should rely on differences and not on
// a start of 1000.
std::atomic<DWORD> g_manualNow{1000};
DWORD ManualNow() { return g_manualNow.load(); }

// Guards g_logLines, which CaptureLine fills while LogCapture clears or copies it.
std::mutex g_logMutex;
std::vector<std::string> g_logLines;
void CaptureLine(const char* line) {
    std::lock_guard<std::mutex> guard(g_logMutex);
    g_logLines.emplace_back(line);
}

}  // namespace

Recorder& Recorder::Get() {
    static Recorder recorder;
    return recorder;
}

// Drops answers and handler as well as records; a test that wants to keep its answers clears
// records alone.
void Recorder::Clear() {
    records.clear();
    answers.clear();
    handler = nullptr;
}

LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Recorder& recorder = Recorder::Get();
    // Recorded before it is handled, so messages sent from within the handling come after the one
    // that caused them. The handler has the first say, then the fixed answers, then the default
    // procedure.
    recorder.records.push_back(Record{hwnd, message, wParam, lParam});
    LRESULT result = 0;
    if (recorder.handler && recorder.handler(hwnd, message, wParam, lParam, &result)) return result;
    const auto answer = recorder.answers.find(message);
    if (answer != recorder.answers.end()) return answer->second;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void RegisterRecordingClass(const wchar_t* name, HINSTANCE module, UINT style, int wndExtra) {
    WNDCLASSW wc{};
    wc.style = style;
    wc.lpfnWndProc = &RecordingProc;
    wc.cbWndExtra = wndExtra;
    wc.hInstance = module;
    wc.lpszClassName = name;
    // A later call with the same name and module changes nothing, even if its style or extra bytes
    // differ.
    if (!GetClassInfoW(module, name, nullptr)) RegisterClassW(&wc);
}

std::string MessageName(UINT message) {
    static const std::map<UINT, std::string> names = {
        {WM_CREATE, "WM_CREATE"},         {WM_DESTROY, "WM_DESTROY"},
        {WM_MOVE, "WM_MOVE"},             {WM_SIZE, "WM_SIZE"},
        {WM_ACTIVATE, "WM_ACTIVATE"},     {WM_SETFOCUS, "WM_SETFOCUS"},
        {WM_KILLFOCUS, "WM_KILLFOCUS"},   {WM_ENABLE, "WM_ENABLE"},
        {WM_PAINT, "WM_PAINT"},           {WM_CLOSE, "WM_CLOSE"},
        {WM_QUIT, "WM_QUIT"},             {WM_SHOWWINDOW, "WM_SHOWWINDOW"},
        {WM_NCCREATE, "WM_NCCREATE"},     {WM_NCDESTROY, "WM_NCDESTROY"},
        {WM_NCCALCSIZE, "WM_NCCALCSIZE"}, {WM_NCACTIVATE, "WM_NCACTIVATE"},
        {WM_TIMER, "WM_TIMER"},           {WM_SYSTIMER, "WM_SYSTIMER"},
        {WM_PARENTNOTIFY, "WM_PARENTNOTIFY"},
    };
    const auto it = names.find(message);
    if (it != names.end()) return it->second;
    // Messages missing from the table appear in hexadecimal, such as 0x7C; the longest result is
    // ten characters and a terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", message);
    return text;
}

// Installs the clock and keeps the one it replaces, so nested clocks must end in reverse order.
ManualClock::ManualClock() : m_previous(UiSetClock(&ManualNow)) {}
ManualClock::~ManualClock() { UiSetClock(m_previous); }
void ManualClock::Advance(DWORD ms) { g_manualNow += ms; }

LogCapture::LogCapture() : m_previous(UiSetLogFunction(&CaptureLine)) {
    std::lock_guard<std::mutex> guard(g_logMutex);
    g_logLines.clear();
}
LogCapture::~LogCapture() { UiSetLogFunction(m_previous); }
std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> guard(g_logMutex);
    return g_logLines;
}

void PumpMessages() {
    MSG msg;
    // Also takes messages posted during dispatch, and does not stop at WM_QUIT, for which
    // PeekMessageW returns nonzero too.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

std::vector<uint32_t> ClientPixels(HWND hwnd) {
    RECT r;
    GetClientRect(hwnd, &r);
    std::vector<uint32_t> pixels;
    UiReadPixels(hwnd, r, &pixels);
    return pixels;
}

void DestroyThreadWindows() {
    // The handles are gathered first because destroying a window during the walk would break the
    // chain. An owner takes its owned windows with it, hence the IsWindow check before each
    // destruction.
    std::vector<HWND> mine;
    for (HWND top = GetTopWindow(nullptr); top; top = GetWindow(top, GW_HWNDNEXT)) {
        if (GetWindowThreadProcessId(top, nullptr) == GetCurrentThreadId()) mine.push_back(top);
    }
    for (HWND hwnd : mine) {
        if (IsWindow(hwnd)) DestroyWindow(hwnd);
    }
    MSG msg;
    // Discards what is still queued without dispatching it, so the next test starts with an empty
    // queue.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

}  // namespace uitest
