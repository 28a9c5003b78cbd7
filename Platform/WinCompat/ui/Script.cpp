// QV_UI_SCRIPT: a file of input steps the headless back end runs one per
// idle moment of a thread that owns windows, so that a test drives a dialog
// in a program it did not start.
//
// One step a line ('#' starts a comment):
//   wait <window text>   wait until a visible top-level window has this text; it becomes the target
//   click <x> <y>        press and release the left button at a client point of the target
//   type <text>          type the text (UTF-8)
//   key <name>           a key with optional "Ctrl+", "Alt+", "Shift+": Enter, Escape, Tab, Space,
//                        Back, Delete, Left, Right, Up, Down, Home, End, F1 to F12, or a letter or digit
//   png <path>           write the target's pixels as PNG
//   close                the target's close box

#include "Platform/WinCompat/ui/Internal.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qvui {
namespace {

struct Script {
    std::string path;
    std::deque<std::string> steps;
    HWND target = nullptr;
};

std::mutex g_scriptMutex;
Script* g_script = nullptr;
std::atomic<bool> g_active{false};

void Load(const char* path) {
    if (!g_script) g_script = new Script;
    if (g_script->path == path) return;
    g_script->path = path;
    g_script->steps.clear();
    g_script->target = nullptr;
    std::ifstream in(path);
    if (!in) {
        Log("Window layer: the script %s cannot be read", path);
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        const size_t end = line.find_last_not_of(" \t\r");
        g_script->steps.push_back(line.substr(start, end - start + 1));
    }
}

HWND FindTopLevel(const std::wstring& text) {
    for (HWND top = GetTopWindow(nullptr); top; top = GetWindow(top, GW_HWNDNEXT)) {
        wchar_t title[256] = {};
        GetWindowTextW(top, title, 256);
        if (IsWindowVisible(top) && text == title) return top;
    }
    return nullptr;
}

UINT KeyNamed(const std::string& name) {
    static const std::map<std::string, UINT> keys = {
        {"Enter", VK_RETURN}, {"Escape", VK_ESCAPE}, {"Tab", VK_TAB},   {"Space", VK_SPACE},
        {"Back", VK_BACK},    {"Delete", VK_DELETE}, {"Left", VK_LEFT}, {"Right", VK_RIGHT},
        {"Up", VK_UP},        {"Down", VK_DOWN},     {"Home", VK_HOME}, {"End", VK_END},
    };
    const auto it = keys.find(name);
    if (it != keys.end()) return it->second;
    if (name.size() >= 2 && name[0] == 'F') {
        const int n = std::atoi(name.c_str() + 1);
        if (n >= 1 && n <= 12) return static_cast<UINT>(VK_F1 + n - 1);
    }
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) {
        return static_cast<UINT>(std::toupper(static_cast<unsigned char>(name[0])));
    }
    return 0;
}

void PressKey(std::string spec) {
    std::vector<UINT> modifiers;
    for (const auto& [prefix, key] : {std::pair<const char*, UINT>{"Ctrl+", VK_LCONTROL}, {"Alt+", VK_LMENU},
                                      {"Shift+", VK_LSHIFT}}) {
        while (spec.rfind(prefix, 0) == 0) {
            modifiers.push_back(key);
            spec.erase(0, std::strlen(prefix));
        }
    }
    const UINT key = KeyNamed(spec);
    if (!key) {
        Log("Window layer: the script names no key '%s'", spec.c_str());
        return;
    }
    for (UINT m : modifiers) UiInjectKey(m, true);
    UiInjectKey(key, true);
    UiInjectKey(key, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) UiInjectKey(*it, false);
}

// Runs one step; false when the step must wait for a later idle moment.
bool RunStep(Script& s, const std::string& step) {
    std::istringstream in(step);
    std::string verb;
    in >> verb;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (verb == "wait") {
        const HWND found = FindTopLevel(WideFromUtf8(rest.c_str()));
        if (!found) return false;
        s.target = found;
        return true;
    }
    if (!s.target || !IsWindow(s.target)) {
        Log("Window layer: the script step '%s' has no window to act on", step.c_str());
        return true;
    }
    if (verb == "click") {
        POINT p{0, 0};
        std::istringstream(rest) >> p.x >> p.y;
        ClientToScreen(s.target, &p);
        UiInjectButton(UiButton::Left, true, p.x, p.y);
        UiInjectButton(UiButton::Left, false, p.x, p.y);
    } else if (verb == "type") {
        UiInjectText(WideFromUtf8(rest.c_str()).c_str());
    } else if (verb == "key") {
        PressKey(rest);
    } else if (verb == "png") {
        if (!UiWritePng(s.target, rest.c_str())) Log("Window layer: the script could not write %s", rest.c_str());
    } else if (verb == "close") {
        PostMessageW(s.target, WM_SYSCOMMAND, SC_CLOSE, 0);
    } else {
        Log("Window layer: unknown script step '%s'", step.c_str());
    }
    return true;
}

}  // namespace

bool RunScriptStep(bool* waiting) {
    *waiting = false;
    // QV_UI_SCRIPT is read once; UiSetScript replaces it. Idle moments are
    // frequent: without a script this is one load.
    static const bool fromEnvironment = [] {
        const char* path = std::getenv("QV_UI_SCRIPT");
        if (path && *path) UiSetScript(path);
        return true;
    }();
    (void)fromEnvironment;
    if (!g_active.load(std::memory_order_acquire)) return false;
    if (std::strcmp(UiBackendName(), "headless") != 0) return false;
    std::string step;
    {
        std::lock_guard<std::mutex> guard(g_scriptMutex);
        if (!g_script || g_script->steps.empty()) {
            g_active = false;
            return false;
        }
        step = g_script->steps.front();
    }
    // Only a thread with windows runs the script.
    bool ownsWindows = false;
    for (HWND top = GetTopWindow(nullptr); top && !ownsWindows; top = GetWindow(top, GW_HWNDNEXT)) {
        ownsWindows = GetWindowThreadProcessId(top, nullptr) == GetCurrentThreadId();
    }
    if (!ownsWindows) return false;
    Script copy;
    {
        std::lock_guard<std::mutex> guard(g_scriptMutex);
        copy.target = g_script->target;
    }
    const bool done = RunStep(copy, step);
    std::lock_guard<std::mutex> guard(g_scriptMutex);
    g_script->target = copy.target;
    if (done && !g_script->steps.empty() && g_script->steps.front() == step) g_script->steps.pop_front();
    *waiting = !done;
    return done;
}

}  // namespace qvui

void UiSetScript(const char* path) {
    std::lock_guard<std::mutex> guard(qvui::g_scriptMutex);
    if (qvui::g_script) qvui::g_script->path.clear();
    if (!path || !*path) {
        if (qvui::g_script) qvui::g_script->steps.clear();
        qvui::g_active = false;
        return;
    }
    qvui::Load(path);
    qvui::g_active = true;
}
