// A small program for the desktop tests: it shows the report dialog fixture
// (resource 102, "Courier") and does what the lines of the named pipe ask,
// one at a time, on the dialog's thread, until the pipe closes:
//
//   qv_ui_desktop_program <pipe>
//
//   state        -> "state iconic=<0|1>"
//   restore      -> ShowWindow(SW_RESTORE), then "restore iconic=<0|1>"
//   foreground   -> SetForegroundWindow, then "foreground <its result>"
//   minimize     -> the system menu's Minimize (WM_SYSCOMMAND SC_MINIMIZE),
//                   then "minimize iconic=<0|1>"
//   frame <path> -> the dialog's pixels written there, then "frame <0|1>"
//
// Standard output, a line each, flushed: first "window <X window id>" once
// the dialog is shown, then one answer per request. A close of the dialog
// (another client destroyed its X window) ends the program.

#include "Platform/WinCompat/ui/SdlBackend.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/UiResources.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr UINT kRequest = WM_APP + 1;
constexpr UINT kPipeClosed = WM_APP + 2;

std::mutex g_requestsMutex;
std::deque<std::string> g_requests;

HINSTANCE Program() { return UiModuleOf(reinterpret_cast<const void*>(&Program)); }

void Answer(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Do(HWND dialog, const std::string& request) {
    const std::string verb = request.substr(0, request.find(' '));
    if (verb == "restore") ShowWindow(dialog, SW_RESTORE);
    if (verb == "minimize") SendMessageW(dialog, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    if (verb == "foreground") {
        Answer("foreground " + std::to_string(SetForegroundWindow(dialog)));
    } else if (verb == "frame") {
        const std::string path = request.size() > 6 ? request.substr(6) : "";
        Answer(std::string("frame ") + (UiWritePng(dialog, path.c_str()) ? "1" : "0"));
    } else {
        Answer(verb + " iconic=" + (IsIconic(dialog) ? "1" : "0"));
    }
}

INT_PTR DialogProc(HWND dialog, UINT message, WPARAM, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if (message == kRequest) {
        std::string request;
        {
            const std::lock_guard<std::mutex> hold(g_requestsMutex);
            if (g_requests.empty()) return TRUE;
            request = g_requests.front();
            g_requests.pop_front();
        }
        Do(dialog, request);
        return TRUE;
    }
    // Closed (another client destroyed its X window) or the pipe closed: the
    // program ends.
    if (message == kPipeClosed || message == WM_CLOSE) {
        DestroyWindow(dialog);
        PostQuitMessage(0);
        return TRUE;
    }
    return FALSE;
}

// Reads the pipe's lines and hands each to the dialog's thread.
void ReadRequests(const char* pipe, HWND dialog) {
    const int fd = open(pipe, O_RDONLY | O_CLOEXEC);
    std::string pending;
    char buffer[256];
    ssize_t got = 0;
    while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            {
                const std::lock_guard<std::mutex> hold(g_requestsMutex);
                g_requests.push_back(pending.substr(0, end));
            }
            pending.erase(0, end + 1);
            PostMessageW(dialog, kRequest, 0, 0);
        }
    }
    if (fd >= 0) close(fd);
    PostMessageW(dialog, kPipeClosed, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv_ui_desktop_program <pipe>\n");
        return 2;
    }
    const HWND dialog = CreateDialogParamW(Program(), MAKEINTRESOURCEW(102), nullptr, &DialogProc, 0);
    if (!dialog) return 1;
    ShowWindow(dialog, SW_SHOW);
    MSG msg;
    while (qvui::SdlX11Window(dialog) == 0 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Answer("window " + std::to_string(qvui::SdlX11Window(dialog)));
    std::thread reader(ReadRequests, argv[1], dialog);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageW(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The reader may still wait for the pipe's end.
    reader.detach();
    return 0;
}
