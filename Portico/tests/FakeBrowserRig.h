#pragma once
// The browser host over the fake engine, for the host's and the view's
// tests: the fake installed and the engine started on the calling thread
// for the rig's life, the engine pumped, and the host calls the fake
// recorded since a mark.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/BrowserEngine/fake/FakeEngine.h"
#include "Portico/BrowserHost.h"

namespace portico_test {

class FakeBrowserRig {
public:
    FakeBrowserRig() : fake(qvbrowser::FakeEngineControl::Install()) {
        started = InitializeBrowserEngine("PageHost");
        client = GetBrowserClient();
    }
    ~FakeBrowserRig() {
        client = nullptr;
        ShutdownBrowserEngine();
    }
    FakeBrowserRig(const FakeBrowserRig&) = delete;
    FakeBrowserRig& operator=(const FakeBrowserRig&) = delete;

    // Two passes: what the first pass queues (a close's end) runs too.
    void Pump() {
        cef_do_message_loop_work();
        cef_do_message_loop_work();
    }
    // Pumps until `done` holds; false after 30 s.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            cef_do_message_loop_work();
        }
        return true;
    }
    // Host calls recorded after the last Mark.
    std::vector<std::string> NewHostCalls() const {
        const std::vector<std::string> all = fake->HostCalls();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(m_mark, all.size())),
                                        all.end());
    }
    void Mark() { m_mark = fake->HostCalls().size(); }
    bool Recorded(const std::string& call) const {
        for (const std::string& seen : fake->HostCalls()) {
            if (seen == call) return true;
        }
        return false;
    }

    std::shared_ptr<qvbrowser::FakeEngineControl> fake;
    bool started = false;
    CefRefPtr<QVCEFHandler> client;

private:
    size_t m_mark = 0;
};

}  // namespace portico_test
