// The layer's shared basics: last error, clock, log, the layer lock, text
// helpers and the recorded beeps.

#include "Platform/WinCompat/ui/Internal.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwctype>

namespace qvui {
namespace {

// Supplies the services the rest of the layer leans on. The last error and the thread id are kept
// per thread, while the clock and the log are function pointers held in atomics, so they can be
// swapped while other threads use them. Beeps make no sound here: they collect under a mutex of
// their own until someone takes them. The text conversions treat each wchar_t as one UTF-16 unit,
// whatever its real width.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_lastError = 0;

// The coarse clock (a few milliseconds' resolution, finer than the timers
// Windows gives) costs a fraction of the precise one on every post.
DWORD MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // Worked out in 64 bits, then cut to 32, so the value wraps after about 49.7 days and times
    // should be compared by unsigned difference. For example, 5 s and 250000000 ns give 5250.
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

void LogToStandardError(const char* line) { std::fprintf(stderr, "%s\n", line); }

std::atomic<UiClockFunction> g_clock{&MonotonicMs};
std::atomic<UiLogFunction> g_log{&LogToStandardError};

std::mutex g_beepMutex;
std::vector<UINT> g_beeps;

struct ErrorText {
    DWORD code;
    const wchar_t* text;
};

// The texts of the error numbers this layer and its callers set.
constexpr ErrorText kErrorTexts[] = {
    {0, L"The operation completed successfully.\r\n"},
    {5, L"Access is denied.\r\n"},
    {8, L"Not enough memory resources are available to process this command.\r\n"},
    {87, L"The parameter is incorrect.\r\n"},
    {122, L"The data area passed to a system call is too small.\r\n"},
    {1004, L"Invalid flags.\r\n"},
    {1400, L"Invalid window handle.\r\n"},
    {1404, L"Invalid hook handle.\r\n"},
    {1406, L"Cannot create a top-level child window.\r\n"},
    {1407, L"Cannot find window class.\r\n"},
    {1410, L"Class already exists.\r\n"},
    {1411, L"Class does not exist.\r\n"},
    {1412, L"Class still has open windows.\r\n"},
    {1413, L"Invalid index.\r\n"},
};

}  // namespace

LayerLock Lock() {
    // The mutex is recursive, so a thread that holds the lock can call functions that take it
    // again. It is not destroyed at exit.
    static std::recursive_mutex* const mutex = new std::recursive_mutex;
    return LayerLock(*mutex);
}

void Log(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // A longer line is cut to 1023 characters and still ends in a zero.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_log.load()(line);
}

bool LogGoesToStandardError() { return g_log.load() == &LogToStandardError; }

std::wstring WideFrom(LPCWSTR text) { return text ? std::wstring(text) : std::wstring(); }

std::wstring WideFromUtf8(const char* utf8) {
    std::wstring out;
    if (!utf8) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    while (*p) {
        uint32_t c = *p;
        // The lead byte tells how many continuation bytes follow, and the next line keeps its
        // payload bits. E2 82 AC has two: 0x02, then 0x82, then 0x20AC.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        c = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
        const unsigned char* q = p + 1;
        bool valid = true;
        for (int i = 0; i < extra; ++i, ++q) {
            // The terminating zero fails this test as well, so a sequence cut off at the end of
            // the string is not read past it.
            if ((*q & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            c = (c << 6) | (*q & 0x3F);
        }
        if (!valid) {
            c = *p;
            q = p + 1;  // a byte that starts no sequence stands for itself
        }
        if (c >= 0x10000) {
            // Splits the code point into a surrogate pair: 0x1F600 leaves 0xF600, which gives D83D
            // and DE00.
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (c >> 10));
            out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
        p = q;
    }
    return out;
}


std::string Utf8From(const wchar_t* text, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Only the low 16 bits count, so a wider or sign-extended wchar_t still gives one UTF-16
        // unit.
        uint32_t c = static_cast<uint32_t>(text[i]) & 0xFFFF;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
            const uint32_t low = static_cast<uint32_t>(text[i + 1]) & 0xFFFF;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins a pair again: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
                // extra step of i skips the low half.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // Joined pairs are already above this range, so only unpaired halves become U+FFFD.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // a lone half of a pair
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The size counts the terminator: "Button" into a buffer of 4 stores "But" and returns 3. With a
// null buffer or no room nothing is written.
int CopyText(const std::wstring& text, LPWSTR buffer, int size) {
    if (!buffer || size <= 0) return 0;
    const size_t count = std::min(text.size(), static_cast<size_t>(size - 1));
    text.copy(buffer, count);
    buffer[count] = 0;
    return static_cast<int>(count);
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Compares unit by unit with towlower, so letters outside ASCII depend on the C locale in
        // force.
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    }
    return true;
}

}  // namespace qvui

using namespace qvui;

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, void*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.code == messageId) {
            // Limited before the cast, since a size above 0x7FFFFFFF would turn negative and
            // CopyText would then copy nothing.
            return static_cast<DWORD>(CopyText(entry.text, buffer, static_cast<int>(std::min<DWORD>(size, 0x7FFFFFFF))));
        }
    }
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}

DWORD GetCurrentThreadId() {
    __attribute__((tls_model("initial-exec"))) static thread_local DWORD id = 0;
    // Zero marks an id not fetched yet, as no thread has that id; later calls on the thread skip
    // the system call.
    if (id == 0) id = static_cast<DWORD>(syscall(SYS_gettid));
    return id;
}

// Returns the function it replaces, so a caller can put it back; null restores the default.
UiClockFunction UiSetClock(UiClockFunction clock) { return g_clock.exchange(clock ? clock : &MonotonicMs); }
DWORD UiNow() { return g_clock.load()(); }

UiLogFunction UiSetLogFunction(UiLogFunction log) { return g_log.exchange(log ? log : &LogToStandardError); }

BOOL MessageBeep(UINT type) {
    std::lock_guard<std::mutex> guard(g_beepMutex);
    g_beeps.push_back(type);
    return TRUE;
}

std::vector<UINT> UiTakeMessageBeeps() {
    std::lock_guard<std::mutex> guard(g_beepMutex);
    std::vector<UINT> taken;
    // The swap empties the shared list under the lock, so each beep is handed out once.
    taken.swap(g_beeps);
    return taken;
}

int TranslateAcceleratorW(HWND, HACCEL, MSG*) { return 0; }
BOOL SetWindowContextHelpId(HWND, DWORD) { return TRUE; }
