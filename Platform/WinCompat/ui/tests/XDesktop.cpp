#include <gtest/gtest.h>

#include "Platform/WinCompat/ui/tests/XDesktop.h"

#include "Testing/Support/WaitFor.h"

#include <cstring>

extern char** environ;

namespace uitest {
namespace {

// The test's connections meet windows that go while they look at them.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::vector<std::string> Environment(const std::vector<std::string>& set) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        bool replaced = false;
        for (const std::string& own : set) {
            replaced = replaced || entry.compare(0, own.find('=') + 1, own, 0, own.find('=') + 1) == 0;
        }
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), set.begin(), set.end());
    return environment;
}

XView::XView(const std::string& name) : m_name(name), m_display(XOpenDisplay(name.c_str())) {
    if (m_display) XSetErrorHandler(&IgnoreErrors);
}

XView::~XView() {
    if (m_display) XCloseDisplay(m_display);
}

Window XView::Titled(const std::string& title) const {
    std::vector<Window> next = {Root()};
    while (!next.empty()) {
        const Window window = next.back();
        next.pop_back();
        char* name = nullptr;
        const bool same = XFetchName(m_display, window, &name) && name && title == name;
        if (name) XFree(name);
        if (same) return window;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, window, &root, &parent, &children, &count)) continue;
        next.insert(next.end(), children, children + count);
        if (children) XFree(children);
    }
    return 0;
}

void XView::Close(Window window) const { AskToClose(m_display, window); }

void AskToClose(Display* display, Window window) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &close);
    XSync(display, False);
}

std::unique_ptr<qvtest::BackgroundProgram> StartWindowManager(const Desktop& desktop, const XView& view,
                                                              const std::string& folder,
                                                              std::chrono::milliseconds wait) {
    if (desktop.manager.empty()) return nullptr;
    const std::string log = folder + "/manager.log";
    auto manager = std::make_unique<qvtest::BackgroundProgram>(
        desktop.manager, Environment({"DISPLAY=" + view.Name(), "HOME=" + folder}), log, log);
    const bool ewmh = std::strcmp(desktop.name, "openbox") == 0;
    if (manager->Pid() == 0 || !qvtest::WaitFor([&] { return view.ManagerRuns(ewmh) || manager->Ended(); }, wait) ||
        manager->Ended()) {
        return nullptr;
    }
    return manager;
}

}  // namespace uitest
