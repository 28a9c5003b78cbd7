// QV_UI_SCRIPT: a file of input steps the headless back end runs, so that a
// test drives a dialog in a program it did not start.
//
// One step a line (UTF-8; blank lines and lines starting with '#' are
// skipped, but counted in the line numbers):
//   window <title> [seconds]  wait (60 s unless given) for a shown top-level
//                             window with this text; it becomes the script's window
//   type <id> <text>          a click into control id, then (at the next idle
//                             moment) the text typed; "\n" stands for Enter; the
//                             text may be put in double quotes
//   click <id>                press and release at the centre of control id
//   key Enter|Escape|Tab|Space
//   png <path>                the script's window's pixels, written as PNG
//
// The whole file is read and checked at first use: a bad line stops the
// script before any step runs. Steps run one per idle moment: the moment a
// thread has nothing left in its queue and is about to sleep, so each step
// starts after the input of the one before has been handled. `window` runs
// on any waiting thread; the other steps only on the thread owning the
// script's window, and only while that window is shown and enabled (a
// message box over it disables it), so a step after a box waits until the
// dialog takes input again. A bad line, a wait that runs out or a step
// that cannot act stops the script with one line on standard error that
// names the line.

#include "Platform/WinCompat/ui/Internal.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qvui {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultWindowSeconds = 60;

struct Step {
    enum class Kind { kWindow, kType, kClick, kKey, kPng };
    Kind kind = Kind::kWindow;
    int line = 0;
    std::wstring title;   // window
    int seconds = kDefaultWindowSeconds;
    int id = 0;           // type, click
    std::wstring text;    // type ('\n' for Enter)
    UINT key = 0;         // key
    std::string path;     // png
};

struct Script {
    std::string path;
    bool loaded = false;
    std::vector<Step> steps;
    size_t next = 0;
    Clock::time_point nextSince;  // when the next step became the next one
    HWND window = nullptr;
    bool clicked = false;         // the next step is a "type" whose click ran
    bool busy = false;            // a thread runs a step
    unsigned generation = 0;      // counts UiSetScript calls
};

std::mutex g_scriptMutex;
Script* g_script = nullptr;
std::atomic<bool> g_active{false};

// The script's one line on standard error (line 0: the file as a whole).
void Report(const std::string& path, int line, const std::string& reason) {
    const std::string where = line > 0 ? ", line " + std::to_string(line) + ": " : " ";
    const std::string text = "Window layer: script " + path + where + reason + "\n";
    ssize_t written = write(2, text.data(), text.size());
    (void)written;
}

// Ends the script (the script lock held).
void Stop(Script& s) {
    s.steps.clear();
    s.next = 0;
    g_active.store(false, std::memory_order_release);
}

std::string Trim(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

bool IsNumber(const std::string& word) {
    return !word.empty() && word.size() <= 9 && word.find_first_not_of("0123456789") == std::string::npos;
}

// Splits off the first word; `rest` is what follows it, trimmed.
std::string FirstWord(const std::string& text, std::string* rest) {
    const size_t end = text.find_first_of(" \t");
    if (end == std::string::npos) {
        rest->clear();
        return text;
    }
    *rest = Trim(text.substr(end));
    return text.substr(0, end);
}

bool ParseId(const std::string& word, int* id) {
    if (!IsNumber(word)) return false;
    *id = std::atoi(word.c_str());
    return *id <= 0xFFFF;
}

// Parses one step; an empty result is the step, else the reason it is bad.
std::string Parse(const std::string& line, Step* step) {
    std::string rest;
    const std::string verb = FirstWord(line, &rest);
    if (verb == "window") {
        step->kind = Step::Kind::kWindow;
        // The last word is the time-out when it is a number.
        std::string title = rest;
        const size_t blank = rest.find_last_of(" \t");
        if (blank != std::string::npos && IsNumber(rest.substr(blank + 1))) {
            step->seconds = std::atoi(rest.c_str() + blank + 1);
            title = Trim(rest.substr(0, blank));
        }
        if (title.size() >= 2 && title.front() == '"' && title.back() == '"') title = title.substr(1, title.size() - 2);
        if (title.empty()) return "\"window\" needs a window title";
        step->title = WideFromUtf8(title.c_str());
        return {};
    }
    if (verb == "type") {
        step->kind = Step::Kind::kType;
        std::string text;
        if (!ParseId(FirstWord(rest, &text), &step->id)) return "\"type\" needs a control id and a text";
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
        if (text.empty()) return "\"type\" needs a control id and a text";
        for (size_t at = 0; (at = text.find("\\n", at)) != std::string::npos;) text.replace(at, 2, "\n");
        step->text = WideFromUtf8(text.c_str());
        return {};
    }
    if (verb == "click") {
        step->kind = Step::Kind::kClick;
        if (!ParseId(rest, &step->id)) return "\"click\" needs a control id";
        return {};
    }
    if (verb == "key") {
        step->kind = Step::Kind::kKey;
        static const std::map<std::string, UINT> keys = {
            {"Enter", VK_RETURN}, {"Escape", VK_ESCAPE}, {"Tab", VK_TAB}, {"Space", VK_SPACE}};
        const auto it = keys.find(rest);
        if (it == keys.end()) return "\"key\" takes Enter, Escape, Tab or Space";
        step->key = it->second;
        return {};
    }
    if (verb == "png") {
        step->kind = Step::Kind::kPng;
        if (rest.empty()) return "\"png\" needs a path";
        step->path = rest;
        return {};
    }
    return "unknown step \"" + verb + "\"";
}

// Reads and checks the whole file (the script lock held); false stops it.
bool Load(Script& s) {
    s.loaded = true;
    s.nextSince = Clock::now();
    std::ifstream in(s.path);
    if (!in) {
        Report(s.path, 0, "cannot be read");
        return false;
    }
    std::string line;
    bool haveWindow = false;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#') continue;
        Step step;
        step.line = number;
        std::string reason = Parse(text, &step);
        if (reason.empty() && step.kind != Step::Kind::kWindow && !haveWindow) {
            reason = "no \"window\" step before it";
        }
        if (!reason.empty()) {
            Report(s.path, number, reason + ": " + text);
            s.steps.clear();
            return false;
        }
        haveWindow = true;
        s.steps.push_back(std::move(step));
    }
    return true;
}

HWND FindShownTopLevel(const std::wstring& title) {
    for (HWND top = GetTopWindow(nullptr); top; top = GetWindow(top, GW_HWNDNEXT)) {
        wchar_t text[256] = {};
        GetWindowTextW(top, text, 256);
        if (IsWindowVisible(top) && title == text) return top;
    }
    return nullptr;
}

POINT CentreOf(HWND control) {
    RECT r{};
    GetWindowRect(control, &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

void Click(POINT p) {
    UiInjectButton(UiButton::Left, true, p.x, p.y);
    UiInjectButton(UiButton::Left, false, p.x, p.y);
}

void PressKey(UINT key) {
    UiInjectKey(key, true);
    UiInjectKey(key, false);
}

// Runs a step that acts on the script's window; an empty result is success,
// else the reason the script stops. Keys go to the window that has the
// focus when they are injected, so "type" clicks at one idle moment
// (`clicked` false) and types at the next, once the click has moved the focus.
std::string Act(const Step& step, HWND window, bool clicked) {
    switch (step.kind) {
        case Step::Kind::kType:
        case Step::Kind::kClick: {
            if (!clicked) {
                const HWND control = GetDlgItem(window, step.id);
                if (!control) return "no control " + std::to_string(step.id);
                Click(CentreOf(control));
                return {};
            }
            size_t start = 0;
            for (;;) {
                const size_t enter = step.text.find(L'\n', start);
                UiInjectText(step.text.substr(start, enter - start).c_str());
                if (enter == std::wstring::npos) break;
                PressKey(VK_RETURN);
                start = enter + 1;
            }
            return {};
        }
        case Step::Kind::kKey:
            PressKey(step.key);
            return {};
        case Step::Kind::kPng:
            if (!UiWritePng(window, step.path.c_str())) return "cannot write " + step.path;
            return {};
        case Step::Kind::kWindow:
            break;
    }
    return {};
}

}  // namespace

bool RunScriptStep(bool* waiting) {
    *waiting = false;
    // QV_UI_SCRIPT is taken once; UiSetScript replaces it. Idle moments are
    // frequent: without a script this is one load.
    static const bool fromEnvironment = [] {
        const char* path = std::getenv("QV_UI_SCRIPT");
        if (path && *path) UiSetScript(path);
        return true;
    }();
    (void)fromEnvironment;
    if (!g_active.load(std::memory_order_acquire)) return false;
    if (std::strcmp(UiBackendName(), "headless") != 0) return false;

    Step step;
    HWND window = nullptr;
    bool clicked = false;
    std::string path;
    unsigned generation = 0;
    {
        std::lock_guard<std::mutex> guard(g_scriptMutex);
        if (!g_script) return false;
        Script& s = *g_script;
        if (s.busy) {
            *waiting = true;  // another thread runs a step: look again soon
            return false;
        }
        if (!s.loaded && !Load(s)) {
            Stop(s);
            return false;
        }
        if (s.next >= s.steps.size()) {
            Stop(s);
            return false;
        }
        step = s.steps[s.next];
        window = s.window;
        clicked = s.clicked;
        path = s.path;
        generation = s.generation;
        if (step.kind == Step::Kind::kWindow) {
            const auto waited = Clock::now() - s.nextSince;
            if (waited > std::chrono::seconds(step.seconds)) {
                Report(path, step.line,
                       "no shown window \"" + Utf8From(step.title.data(), step.title.size()) + "\" within " +
                           std::to_string(step.seconds) + " s");
                Stop(s);
                return false;
            }
        } else if (!IsWindow(window)) {
            Report(path, step.line, "the script's window is gone");
            Stop(s);
            return false;
        } else if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) {
            return false;  // its own thread runs it
        }
        s.busy = true;
    }

    bool ran = true;
    std::string failure;
    if (step.kind == Step::Kind::kWindow) {
        const HWND found = FindShownTopLevel(step.title);
        if (found) {
            window = found;
        } else {
            ran = false;
        }
    } else if (!IsWindowVisible(window) || !IsWindowEnabled(window)) {
        ran = false;  // a box over it, or hidden for now
    } else {
        failure = Act(step, window, clicked);
    }

    std::lock_guard<std::mutex> guard(g_scriptMutex);
    Script& s = *g_script;
    s.busy = false;
    if (s.generation != generation) return ran;  // replaced meanwhile
    if (!failure.empty()) {
        Report(path, step.line, failure);
        Stop(s);
        return true;
    }
    if (!ran) {
        *waiting = true;
        return false;
    }
    s.window = window;
    if (step.kind == Step::Kind::kType && !clicked) {
        s.clicked = true;  // the text at the next idle moment
        return true;
    }
    s.clicked = false;
    ++s.next;
    s.nextSince = Clock::now();
    if (s.next >= s.steps.size()) {
        Stop(s);
    } else if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) {
        // The next step is the window's thread's: wake it from its wait.
        PostMessageW(window, WM_NULL, 0, 0);
    }
    return true;
}

}  // namespace qvui

void UiSetScript(const char* path) {
    std::lock_guard<std::mutex> guard(qvui::g_scriptMutex);
    if (!qvui::g_script) qvui::g_script = new qvui::Script;
    qvui::Script& s = *qvui::g_script;
    qvui::Stop(s);
    ++s.generation;
    s.window = nullptr;
    s.clicked = false;
    s.loaded = false;
    s.path = path ? path : "";
    if (!s.path.empty()) qvui::g_active.store(true, std::memory_order_release);
}
