// Choosing the back end, and the headless one.

#include "Platform/WinCompat/ui/Backend.h"

#include "Platform/WinCompat/ui/Internal.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qvui {
namespace {

class HeadlessBackend final : public Backend {
public:
    const char* Name() const override { return "headless"; }

    std::vector<Display> Displays() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return {m_display};
    }

    void Wait(int eventFd, int timeoutMs) override {
        pollfd fd{eventFd, POLLIN, 0};
        poll(&fd, 1, timeoutMs);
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

Backend* Choose() {
    const char* wanted = std::getenv("QV_UI_BACKEND");
    const char* display = std::getenv("DISPLAY");
    const bool askedSdl = wanted && std::strcmp(wanted, "sdl") == 0;
    if (askedSdl || (!(wanted && *wanted) && display && *display)) {
        if (Backend* sdl = MakeSdlBackend()) return sdl;
        Log("Window layer: no display could be opened; running headless");
    } else if (wanted && *wanted && std::strcmp(wanted, "headless") != 0) {
        Log("Window layer: the back end '%s' is not known; running headless", wanted);
    }
    return &Headless();
}

}  // namespace

Backend& GetBackend() {
    static Backend* const backend = Choose();
    return *backend;
}

}  // namespace qvui

const char* UiBackendName() { return qvui::GetBackend().Name(); }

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
