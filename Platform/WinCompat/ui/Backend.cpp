// Choosing the back end, and the headless one.

#include "Platform/WinCompat/ui/Backend.h"

#include "Platform/WinCompat/ui/DisplayProbe.h"
#include "Platform/WinCompat/ui/Internal.h"
#include "Platform/WinCompat/ui/XErrors.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace qvui {
namespace {

class HeadlessBackend final : public Backend {
public:
    const char* Name() const override { return "headless"; }

    std::vector<Display> Displays() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return {m_display};
    }

    void Wait(int eventFd, int timeoutMs, const std::vector<int>& watched) override {
        std::vector<pollfd> fds{{eventFd, POLLIN, 0}};
        for (const int fd : watched) fds.push_back({fd, POLLIN, 0});
        poll(fds.data(), fds.size(), timeoutMs);
    }

    void SetScreen(int width, int height, const RECT& workArea) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_display.bounds = RECT{0, 0, width, height};
        m_display.workArea = workArea;
    }

private:
    std::mutex m_mutex;
    Display m_display{{0, 0, 1280, 800}, {0, 0, 1280, 760}};
};

// Never destroyed: modules finalised after this one still call the layer.
HeadlessBackend& Headless() {
    static HeadlessBackend* const backend = new HeadlessBackend;
    return *backend;
}

// Why the back end asked for is not the one in use.
enum class Shortfall {
    kNone,
    kNoDisplay,          // DISPLAY is unset or empty, and headless was not asked for
    kDisplayNotOpened,   // the display DISPLAY names could not be opened
    kUnknownBackend,     // QV_UI_BACKEND names no back end
    kQuitRequested,      // a quit request came while the display opened
};

// How long the display's opening may wait for an answer: the probe's for
// its connection, SDL's opening while it stands still. An X server answers a
// new connection within milliseconds, a forwarded one over a slow link
// within a second or two; one that takes longer is taken for one that never
// answers.
constexpr int kDisplayOpeningBound = 5000;
// QV_UI_DISPLAY_WAIT, whole seconds from 1 to 600, gives a display whose
// answers come later (a forwarding over a long link, a busy machine) a
// bound of its own; any other value keeps the default.
constexpr unsigned long kLongestDisplayWait = 600;

int DisplayOpeningBound() {
    const char* wait = std::getenv("QV_UI_DISPLAY_WAIT");
    if (!wait || *wait < '0' || *wait > '9') return kDisplayOpeningBound;
    char* end = nullptr;
    const unsigned long seconds = std::strtoul(wait, &end, 10);
    if (*end != '\0' || seconds == 0 || seconds > kLongestDisplayWait) return kDisplayOpeningBound;
    return static_cast<int>(seconds * 1000);
}

struct Choice {
    Backend* backend;
    Shortfall shortfall;
    // The DISPLAY or QV_UI_BACKEND value at fault, as a line shows it.
    std::string value;
    // What the layer logs at its first use when it runs headless in place of
    // what was asked for; empty for nothing to say.
    std::string fallbackLine;
};

// An environment value as one line shows it: control characters as '?',
// cut after 200 bytes.
std::string Shown(const char* value) {
    constexpr size_t kMaximum = 200;
    std::string shown(value, strnlen(value, kMaximum));
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    if (value[shown.size()] != '\0') shown += "...";
    return shown;
}

Choice NotOpened(const std::string& shown, const std::string& error) {
    return {&Headless(), Shortfall::kDisplayNotOpened, shown,
            "Window layer: the display '" + shown + "' could not be opened (" + Shown(error.c_str()) +
                "); running headless"};
}

Choice Choose() {
    const char* wanted = std::getenv("QV_UI_BACKEND");
    const char* display = std::getenv("DISPLAY");
    const bool named = wanted && *wanted;
    if (named && std::strcmp(wanted, "headless") == 0) return {&Headless(), Shortfall::kNone, {}, {}};
    if (named && std::strcmp(wanted, "sdl") != 0) {
        const std::string shown = Shown(wanted);
        return {&Headless(), Shortfall::kUnknownBackend, shown,
                "Window layer: the back end '" + shown + "' is not known; running headless"};
    }
    if (!display || !*display) {
        // With neither variable set the layer runs headless and says
        // nothing (tests, Kickoff's box); sdl asked for without a display
        // is said.
        return {&Headless(), Shortfall::kNoDisplay, {},
                named ? "Window layer: QV_UI_BACKEND=sdl, but DISPLAY is not set; running headless" : ""};
    }
    const std::string shown = Shown(display);
    // The request stays waiting: the program's close path takes it.
    const Choice quit{&Headless(), Shortfall::kQuitRequested, shown,
                      "Window layer: a quit request came while the display '" + shown + "' opened; running headless"};
    const int bound = DisplayOpeningBound();
    std::string error;
    int probe = -1;
    switch (ProbeDisplay(display, bound, &error, &probe)) {
    case DisplayAnswer::kAnswered:
        break;
    case DisplayAnswer::kNotOpened:
        return NotOpened(shown, error);
    case DisplayAnswer::kQuitRequested:
        return quit;
    }
    // SDL's opening (Xlib's, twice) waits for the X server with no bound and
    // takes no quit request (libxcb polls again after a signal), so it runs
    // on a thread of its own, given up on when it stands still for the
    // bound or a quit request comes. A thread given up on owns what it
    // touches and is never touched again: whatever it makes is dropped. It
    // holds Xlib's global lock while it waits, so after that the process
    // makes no Xlib call: it runs headless.
    struct Opening {
        Backend* sdl = nullptr;
        std::string error;
    };
    auto opening = std::make_shared<Opening>();
    const StepEnd end = RunOnItsOwnThread(
        [opening, probe] {
            opening->sdl = MakeSdlBackend(&opening->error);
            ReleaseSdlThreadState();
            // The probe's connection stays open until SDL's is made, so the
            // X server never sees its last client leave in between.
            close(probe);
        },
        bound);
    if (end != StepEnd::kEnded) GiveUpOnTheDisplay();
    switch (end) {
    case StepEnd::kEnded:
        if (opening->sdl) return {opening->sdl, Shortfall::kNone, {}, {}};
        return NotOpened(shown, opening->error);
    case StepEnd::kSilent:
        return NotOpened(shown, "the X server did not answer SDL's opening for " +
                                    std::to_string(bound / 1000) + " s");
    case StepEnd::kQuitRequested:
        break;
    }
    return quit;
}

// Made at the first call and never destroyed, like the back ends.
const Choice& TheChoice() {
    static const Choice* const choice = new Choice(Choose());
    return *choice;
}

// Whether the fallback was said, by the layer's log or by a program's
// refusal (UiOpenRequestedBackend).
std::atomic<bool> g_fallbackSaid{false};

}  // namespace

Backend& GetBackend() {
    const Choice& choice = TheChoice();
    if (!choice.fallbackLine.empty() && !g_fallbackSaid.load(std::memory_order_relaxed) &&
        !g_fallbackSaid.exchange(true)) {
        Log("%s", choice.fallbackLine.c_str());
    }
    return *choice.backend;
}

}  // namespace qvui

const char* UiBackendName() { return qvui::GetBackend().Name(); }

bool UiOpenRequestedBackend(const char* program, std::string* refusal) {
    using namespace qvui;
    const Choice& choice = TheChoice();
    static const char kWithoutWindow[] = ", or run it without a window with QV_UI_BACKEND=headless";
    switch (choice.shortfall) {
    case Shortfall::kNone:
        return true;
    case Shortfall::kNoDisplay:
        *refusal = std::string(program) + " needs a display: set DISPLAY" + kWithoutWindow;
        break;
    case Shortfall::kDisplayNotOpened:
        *refusal = std::string(program) + " cannot open the display '" + choice.value +
                   "': set DISPLAY to a display that runs" + kWithoutWindow;
        break;
    case Shortfall::kUnknownBackend:
        *refusal = std::string(program) + " does not know the window back end QV_UI_BACKEND='" + choice.value +
                   "': unset it or set it to sdl for a window" + kWithoutWindow;
        break;
    case Shortfall::kQuitRequested:
        refusal->clear();
        break;
    }
    // The program says it in its own line, so the layer's log stays quiet.
    g_fallbackSaid.store(true);
    return false;
}

void UiSetHeadlessScreen(int width, int height, const RECT& workArea) {
    qvui::Headless().SetScreen(width, height, workArea);
}

void UiSetClipboardText(const std::wstring& text) {
    qvui::LayerLock lock = qvui::Lock();
    qvui::GetBackend().SetClipboardText(text);
}

std::wstring UiGetClipboardText() {
    qvui::LayerLock lock = qvui::Lock();
    return qvui::GetBackend().ClipboardText();
}
