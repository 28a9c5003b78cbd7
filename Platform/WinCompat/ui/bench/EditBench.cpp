// One typed character at the end of a long multi-line text (re-wrap, the
// change notices and the repaint), beside measuring the whole text once.

#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Measures what one keystroke costs in a multi-line edit field that already holds 30000
// characters, and compares it with measuring that text in a single call. Both benchmarks use the
// same generated text, cut to exactly 30000 characters. The field's window is created and first
// painted before the timed loop.
std::wstring LongText() {
    std::wstring text;
    while (text.size() < 30000) text += L"The launcher wraps long descriptions at word boundaries. ";
    text.resize(30000);
    return text;
}

void BM_EditKeystrokeAtEnd(benchmark::State& state) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = L"EditBenchParent";
    RegisterClassW(&wc);
    const HWND parent = CreateWindowExW(0, L"EditBenchParent", nullptr, WS_POPUP | WS_VISIBLE, 0, 0, 760, 200, nullptr,
                                        nullptr, nullptr, nullptr);
    const std::wstring text = LongText();
    const HWND field = CreateWindowExW(0, L"Edit", text.c_str(), WS_CHILD | WS_VISIBLE | WS_BORDER | ES_MULTILINE |
                                                                     ES_AUTOVSCROLL | WS_VSCROLL,
                                       7, 7, 709, 124, parent, nullptr, nullptr, nullptr);
    SetFocus(field);
    // Equal start and end give an empty selection, so the caret sits after the last character.
    SendMessageW(field, EM_SETSEL, text.size(), text.size());
    UpdateWindow(parent);
    for (auto _ : state) {
        SendMessageW(field, WM_CHAR, L'x', 1);
        UpdateWindow(field);
        // Character 8 is backspace; it and its repaint run with the clock stopped, so each round
        // types into the same 30000 characters.
        state.PauseTiming();
        SendMessageW(field, WM_CHAR, 8, 1);  // keep the length
        UpdateWindow(field);
        state.ResumeTiming();
    }
    DestroyWindow(parent);
}
BENCHMARK(BM_EditKeystrokeAtEnd);

void BM_MeasureWholeText(benchmark::State& state) {
    const std::wstring text = LongText();
    HDC hdc = CreateCompatibleDC(nullptr);
    // Without a selected font the DC would measure with its default one.
    SelectObject(hdc, GetStockObject(DEFAULT_GUI_FONT));
    SIZE size;
    for (auto _ : state) {
        GetTextExtentPoint32W(hdc, text.c_str(), static_cast<int>(text.size()), &size);
        benchmark::DoNotOptimize(size);
    }
    DeleteDC(hdc);
}
BENCHMARK(BM_MeasureWholeText);

}  // namespace
