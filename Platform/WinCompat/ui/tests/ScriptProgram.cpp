// A small program for the input script's tests: it shows the report dialog
// fixture (resource 102, "Courier") and runs it until the dialog ends, or
// until its standard input closes (result 3), so a test can end it after a
// script has stopped. Send (id 1) works as a report dialog's send does: it
// sets the status line several times, each time handling what is waiting
// with a peeking loop, and shows a box ("Courier: Sent" on standard error
// headless) in between.
//
//   qv_ui_script_program [png]
//
// With a path, the dialog's pixels are written there (UiWritePng) when the
// standard input closes. Standard output: "send done" when Send's handler
// ends, "1002 changed" for each change of field 1002, and at the end
// "result <n>" and the texts of fields 1000 and 1002 ("1000 <text>", CR and
// LF written as \r and \n).

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr int kInputClosed = 3;
const char* g_png = nullptr;

std::string FieldText(HWND dialog, int id) {
    wchar_t text[256] = {};
    GetDlgItemTextW(dialog, id, text, 256);
    std::string out;
    for (const wchar_t* c = text; *c; ++c) {
        if (*c == L'\r') {
            out += "\\r";
        } else if (*c == L'\n') {
            out += "\\n";
        } else {
            out += static_cast<char>(*c < 128 ? *c : '?');
        }
    }
    return out;
}

void Pump(HWND dialog) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (!IsDialogMessageW(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

INT_PTR DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if (message != WM_COMMAND) return FALSE;
    const int id = LOWORD(wParam);
    if (id == 1002 && HIWORD(wParam) == EN_CHANGE) {
        std::printf("1002 changed\n");
        std::fflush(stdout);
    } else if (id == 1) {
        // Status lines, each painted by a peeking loop, around a box.
        for (const wchar_t* status : {L"Collecting...", L"Packing..."}) {
            SetDlgItemTextW(dialog, 1001, status);
            Pump(dialog);
        }
        MessageBoxW(dialog, L"Sent", L"Courier", MB_OK);
        for (const wchar_t* status : {L"Cleaning up...", L"Done."}) {
            SetDlgItemTextW(dialog, 1001, status);
            Pump(dialog);
        }
        std::printf("send done\n");
        std::fflush(stdout);
    } else if (id == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
    } else if (id == kInputClosed) {
        if (g_png && !UiWritePng(dialog, g_png)) std::fprintf(stderr, "cannot write %s\n", g_png);
        EndDialog(dialog, kInputClosed);
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_png = argv[1];
    const HWND dialog = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(102), nullptr, &DialogProc, 0);
    if (!dialog) {
        std::fprintf(stderr, "no dialog\n");
        return 2;
    }
    ShowWindow(dialog, SW_SHOW);
    std::thread([dialog] {
        char buffer[64];
        while (read(0, buffer, sizeof buffer) > 0) {
        }
        PostMessageW(dialog, WM_COMMAND, kInputClosed, 0);
    }).detach();
    INT_PTR result = 0;
    MSG msg;
    while (!UiDialogEnded(dialog, &result) && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageW(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    std::printf("result %d\n1000 %s\n1002 %s\n", static_cast<int>(result), FieldText(dialog, 1000).c_str(),
                FieldText(dialog, 1002).c_str());
    std::fflush(stdout);
    DestroyWindow(dialog);
    return 0;  // the input reader may still wait in its read: it ends with the process
}
