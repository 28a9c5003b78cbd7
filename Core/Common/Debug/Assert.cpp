/*
 * Turns a failed check into a report and a question, then returns to the caller, breaks into the
 * debugger or ends the process. One atomic flag admits a single failure at a time, and a locked
 * list of places silences those the user chose to ignore.
 */
#include "Core/Common/Debug/Assert.h"

#include "Core/Common/Debug/AskUser.h"
#include "Core/Common/Debug/Debugger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

std::atomic<bool> g_busy{false};

struct IgnoredPlace {
    const char* file;
    int line;
};

// Appended to only; guarded for readers on other threads.
std::mutex g_ignoredLock;
std::vector<IgnoredPlace>& IgnoredPlaces() {
    static auto* places = new std::vector<IgnoredPlace>;
    return *places;
}

bool IsIgnored(const char* file, int line) {
    std::lock_guard<std::mutex> lock(g_ignoredLock);
    for (const IgnoredPlace& place : IgnoredPlaces()) {
        // Compares the pointers, not the text, so a caller must pass the same string constant each
        // time for its place to be recognised.
        if (place.file == file && place.line == line) {
            return true;
        }
    }
    return false;
}

}  // namespace

DebugOutput& GetAssertChannel() {
    // Lives until the process ends: an assertion may fail during exit.
    static auto* channel = new DebugOutput(0, "ERROR");
    return *channel;
}

bool IsInAssert() {
    return g_busy.load();
}

void AssertFailed(const char* expression, const char* file, int line) {
    if (g_busy.exchange(true)) {
        return;
    }
    if (IsIgnored(file, line)) {
        g_busy = false;
        return;
    }
    char text[1024];
    std::snprintf(text, sizeof(text), "%s, File: %s, Line: %d", expression ? expression : "",
                  file ? file : "", line);
    GetAssertChannel().Report(text);
    const AskAnswer answer = AskUser(text, "Error", AskButtons::kAbortRetryIgnore);
    if (answer == AskAnswer::kIgnore) {
        {
            std::lock_guard<std::mutex> lock(g_ignoredLock);
            IgnoredPlaces().push_back(IgnoredPlace{file, line});
        }
        g_busy = false;
        return;
    }
    if (answer == AskAnswer::kRetry && IsDebuggerAttached()) {
        BreakIntoDebugger();
    }
    // The busy flag stays set, so an assertion that fails in an exit handler returns at once
    // instead of asking again.
    std::exit(7);
}
