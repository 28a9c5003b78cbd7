#pragma once
// What the window layer's tests share: a recorder of the messages windows
// receive, a class whose procedure records, and a test clock.

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace uitest {

struct Record {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Every message a recording window gets, in order; answers can be set per
// message number (for all recording windows) and by a function.
class Recorder {
public:
    static Recorder& Get();
    void Clear();
    std::vector<Record> records;
    std::map<UINT, LRESULT> answers;
    std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)> handler;
};

// The recording procedure (records, then answers or passes to DefWindowProcW).
LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Registers (once per name) a class with RecordingProc under `module`.
void RegisterRecordingClass(const wchar_t* name, HINSTANCE module = nullptr, UINT style = 0, int wndExtra = 0);

// Short names of the messages the tests look at ("WM_CREATE", ...).
std::string MessageName(UINT message);

// A clock the test moves by hand; installed for the fixture's life.
class ManualClock {
public:
    ManualClock();
    ~ManualClock();
    void Advance(DWORD ms);

private:
    UiClockFunction m_previous;
};

// Collects the layer's log lines for the fixture's life.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;

private:
    UiLogFunction m_previous;
};

// Takes every waiting message, translating and dispatching it.
void PumpMessages();

// A copy of a window's client area, pixel by pixel.
std::vector<uint32_t> ClientPixels(HWND hwnd);

// Destroys every top-level window the calling thread still owns.
void DestroyThreadWindows();

}  // namespace uitest
