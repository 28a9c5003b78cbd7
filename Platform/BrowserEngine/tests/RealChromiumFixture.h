#pragma once
// The fixture of the tests that run the real Chromium: pages from a test
// HTTP server on 127.0.0.1, one engine per test, and a check after each
// that shutdown left no Chromium process and no profile folder behind.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/BrowserEngine/ChromiumEngine.h"
#include "Platform/BrowserEngine/tests/RecordingClient.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/Support/RefusedPort.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

namespace qvbrowser {

using namespace std::chrono_literals;
inline constexpr auto kPageTimeout = 60s;  // a loaded two-core machine starts Chromium slowly

// The engine's bounds for tests: a machine busy with other tests can take
// longer than a player's to start Chromium, open a target or hear the
// sub-process, so these waits are as generous as the tests' own.
inline ChromiumEngine::Bounds GenerousBounds() {
    ChromiumEngine::Bounds bounds;
    bounds.start = kPageTimeout;
    bounds.create = kPageTimeout;
    bounds.hello = kPageTimeout;
    return bounds;
}

inline std::string ChromiumProgram() {
    const char* configured = std::getenv("QV_CHROMIUM");
    return configured != nullptr && configured[0] != '\0' ? configured : "/usr/bin/chromium";
}

// Processes whose command line names `text` (a process ending meanwhile
// is skipped, never thrown over).
inline int ProcessesNaming(const std::string& text) {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // open and read, not std::ifstream: its read of a process that ends
        // meanwhile throws (ESRCH).
        const int fd = ::open(("/proc/" + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string commandLine;
        char chunk[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, chunk, sizeof chunk)) > 0) commandLine.append(chunk, static_cast<size_t>(got));
        ::close(fd);
        if (commandLine.find(text) != std::string::npos) ++count;
    }
    ::closedir(proc);
    return count;
}

using qvtest::RefusedPort;

template <class Client = qvtest::RecordingClient>
class RealChromiumFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(ChromiumProgram().c_str(), X_OK), 0)
            << "Chromium (" << ChromiumProgram() << ") is missing: scripts/setup installs it";
        ASSERT_TRUE(m_server.Start());
        SetBrowserEngineFactory([this] {
            auto engine = std::make_unique<ChromiumEngine>(nullptr, GenerousBounds());
            m_engine = engine.get();
            return engine;
        });
        CefSettings settings;
        settings.no_sandbox = true;
        settings.log_severity = LOGSEVERITY_DISABLE;
        settings.user_agent = "QvEngineTest/1.0";
        if (!m_subprocess.empty()) settings.browser_subprocess_path = m_subprocess;
        ASSERT_TRUE(cef_initialize(CefMainArgs(), settings, m_app, nullptr));
        m_profile = m_engine->ProfileFolder();
        ASSERT_FALSE(m_profile.empty());
    }

    void TearDown() override {
        if (HasFailure()) {
            std::string calls;
            for (const std::string& call : m_client->Calls()) calls += "\n  " + call;
            ADD_FAILURE() << "The client heard:" << calls;
        }
        if (m_browser) {
            const std::string closed = "closed " + std::to_string(m_browser->GetIdentifier());
            m_browser->GetHost()->CloseBrowser(true);
            EXPECT_TRUE(PumpUntil([&] { return m_client->Has(closed); }));
            m_browser = nullptr;
        }
        cef_shutdown();
        SetBrowserEngineFactory({});
        if (!m_profile.empty()) {
            EXPECT_FALSE(std::filesystem::exists(m_profile));
            EXPECT_EQ(ProcessesNaming(m_profile), 0);
        }
    }

    // Serves a page (as HTML) from the test server.
    void Page(const std::string& name, const std::string& html) {
        m_pages.Write(name, html);
        m_server.SetFault("/" + name, qvtest::HttpFault::ContentType("text/html"));
    }

    bool PumpUntil(const std::function<bool()>& condition) {
        return qvtest::PumpUntil([] { cef_do_message_loop_work(); }, condition, kPageTimeout);
    }

    void Open(const std::string& url) {
        CefWindowInfo window;
        window.SetAsWindowless(nullptr, true);
        m_browser = CefBrowserHost::CreateBrowserSync(window, m_client, url, CefBrowserSettings(), nullptr);
        ASSERT_TRUE(m_browser);
    }

    // The union of the dirty rectangles of the paints from the `first`th on.
    CefRect DirtySince(size_t first) const {
        const auto paints = m_client->Starting("paint ");
        int left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
        for (size_t i = first; i < paints.size(); ++i) {
            int w, h, x, y, dw, dh;
            if (std::sscanf(paints[i].c_str(), "paint %dx%d %d,%d,%d,%d", &w, &h, &x, &y, &dw, &dh) != 6) continue;
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x + dw);
            bottom = std::max(bottom, y + dh);
        }
        return left > right ? CefRect() : CefRect(left, top, right - left, bottom - top);
    }

    qvtest::TempDir m_pages;
    qvtest::HttpFaultServer m_server{m_pages.Path()};
    ChromiumEngine* m_engine = nullptr;
    std::string m_subprocess;  // the engine's sub-process, when a test sets one before SetUp
    std::string m_profile;
    CefRefPtr<qvtest::TestApp> m_app = new qvtest::TestApp({"disable-gpu"});
    CefRefPtr<Client> m_client = new Client;
    CefRefPtr<CefBrowser> m_browser;
};

}  // namespace qvbrowser
