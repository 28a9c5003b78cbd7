// The channel through which a second launcher asks the first to show its
// window, and the raising of a process's own windows.

#include "Launcher/RaiseChannel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "Platform/WinCompat/ui/WinUser.h"
#include "Testing/Support/TempDir.h"

namespace {

// A socket file at `path` that nobody listens on (its process has gone).
void LeaveSocket(const std::string& path, mode_t mode) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class RaiseChannelTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_RUNTIME_DIR", m_runtime.Path().c_str(), 1); }
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

    qvtest::TempDir m_runtime;
};

TEST_F(RaiseChannelTest, AListeningLauncherHearsEachRequestOnce) {
    EXPECT_EQ(RaiseChannel::PathFor(1234), m_runtime.Path() + "/qv-gatehouse-1234");
    {
        RaiseChannel::Listener listener;
        ASSERT_TRUE(listener.Open());
        struct stat st {};
        ASSERT_EQ(lstat(RaiseChannel::PathFor(getpid()).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(listener.Poll(), 0);
        EXPECT_TRUE(RaiseChannel::AskToRaise(getpid()));
        EXPECT_TRUE(RaiseChannel::AskToRaise(getpid()));
        EXPECT_EQ(listener.Poll(), 2);
        EXPECT_EQ(listener.Poll(), 0);
    }
    // Gone with its listener.
    EXPECT_NE(access(RaiseChannel::PathFor(getpid()).c_str(), F_OK), 0);
}

TEST_F(RaiseChannelTest, OnlyALiveChannelOfThisUserIsAsked) {
    struct Case {
        const char* what;
        uint32_t pid;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"none", 4000001, [](const std::string&) {}},
        {"a stale socket of a process that has gone", 4000002, [](const std::string& p) { LeaveSocket(p, 0600); }},
        {"a socket others may use", 4000003, [](const std::string& p) { LeaveSocket(p, 0666); }},
        {"a plain file", 4000004, [](const std::string& p) {
             std::ofstream(p) << "raise\n";
             chmod(p.c_str(), 0600);
         }},
    };
    for (const Case& c : cases) {
        c.make(RaiseChannel::PathFor(c.pid));
        EXPECT_FALSE(RaiseChannel::AskToRaise(c.pid)) << c.what;
    }
    // A former process's stale channel of this id is replaced.
    LeaveSocket(RaiseChannel::PathFor(getpid()), 0600);
    RaiseChannel::Listener listener;
    ASSERT_TRUE(listener.Open());
    EXPECT_TRUE(RaiseChannel::AskToRaise(getpid()));
    EXPECT_EQ(listener.Poll(), 1);
}

// A listening socket at `path` that never accepts; the descriptor.
int Listen(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connection to this process's channel that has not written its request
// yet; -1 when it can't connect.
int ConnectToOwnChannel() {
    const int asker = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, RaiseChannel::PathFor(getpid()).c_str(), sizeof(address.sun_path) - 1);
    if (asker >= 0 && connect(asker, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(asker);
        return -1;
    }
    return asker;
}

// A connection the listener takes before the asker has written its request
// is read again at the next call: the request is heard once.
TEST_F(RaiseChannelTest, ARequestThatComesAfterItsConnectionIsHeard) {
    RaiseChannel::Listener listener;
    ASSERT_TRUE(listener.Open());
    const int asker = ConnectToOwnChannel();
    ASSERT_GE(asker, 0);
    EXPECT_EQ(listener.Poll(), 0);
    EXPECT_EQ(send(asker, "raise\n", 6, MSG_NOSIGNAL), 6);
    EXPECT_EQ(listener.Poll(), 1);
    EXPECT_EQ(listener.Poll(), 0);
    close(asker);
}

int g_served = 0;
void CountServed(int requests) { g_served += requests; }

// Dispatches this thread's messages until `done`, at most 10 s.
bool DispatchUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const UINT_PTR deadline = SetTimer(nullptr, 0, 100, nullptr);
    MSG msg;
    while (!done() && std::chrono::steady_clock::now() < end && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    KillTimer(nullptr, deadline);
    return done();
}

// The channel is served from whatever loop of the thread dispatches its
// messages: each request heard once. An asker that connects and writes only
// later is heard once its request comes, without a new connection.
TEST_F(RaiseChannelTest, AnyMessageLoopOfTheThreadServesEachRequestOnce) {
    setenv("QV_UI_BACKEND", "headless", 1);
    g_served = 0;
    RaiseChannel::Listener listener;
    ASSERT_TRUE(listener.Open());
    ASSERT_TRUE(listener.ServeFromMessages(&CountServed));
    EXPECT_TRUE(RaiseChannel::AskToRaise(getpid()));
    EXPECT_TRUE(RaiseChannel::AskToRaise(getpid()));
    EXPECT_TRUE(DispatchUntil([] { return g_served >= 2; }));
    EXPECT_EQ(g_served, 2);

    const int asker = ConnectToOwnChannel();
    ASSERT_GE(asker, 0);
    MSG msg;
    // The connection is taken before its request came.
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    DispatchMessageW(&msg);
    EXPECT_EQ(g_served, 2);
    EXPECT_EQ(send(asker, "raise\n", 6, MSG_NOSIGNAL), 6);
    EXPECT_TRUE(DispatchUntil([] { return g_served >= 3; }));
    EXPECT_EQ(g_served, 3);
    close(asker);
    EXPECT_EQ(listener.Poll(), 0);
}

void RaiseOnRequest(int) { g_served += RaiseChannel::RaiseOwnWindows().windows; }
void EscapeAfterTheBound(HWND hwnd, UINT, UINT_PTR id, DWORD) {
    KillTimer(hwnd, id);
    PostMessageW(hwnd, WM_KEYDOWN, VK_ESCAPE, 0);
}

// The system menu runs a loop of its own inside DefWindowProcW: a request
// that comes while it is open is served there, and the raise closes the
// menu as a press elsewhere does, nothing chosen.
TEST_F(RaiseChannelTest, ARequestWhileTheSystemMenuIsOpenClosesItAndRaises) {
    setenv("QV_UI_BACKEND", "headless", 1);
    g_served = 0;
    const HWND launcher = CreateWindowExW(0, L"Static", L"launcher", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                          100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(launcher, nullptr);
    RaiseChannel::Listener listener;
    ASSERT_TRUE(listener.Open());
    ASSERT_TRUE(listener.ServeFromMessages(&RaiseOnRequest));
    EXPECT_FALSE(EndMenu()) << "no menu is open";
    ASSERT_TRUE(RaiseChannel::AskToRaise(getpid()));
    // Escape ends the menu should the request not.
    SetTimer(launcher, 9, 10000, &EscapeAfterTheBound);
    const auto opened = std::chrono::steady_clock::now();
    SendMessageW(launcher, WM_SYSCOMMAND, SC_KEYMENU, L' ');
    EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(10)) << "closed by the Escape";
    KillTimer(launcher, 9);
    EXPECT_EQ(g_served, 1) << "the launcher alone raised, the menu's list closed first";
    EXPECT_FALSE(EndMenu());
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, launcher, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_REMOVE)) << "nothing was chosen";
    DestroyWindow(launcher);
}

// A first launcher busy elsewhere (waiting for the game) does not read its
// channel: once its backlog is full a connect would wait for room without
// end. Every ask comes back within the bound, the late ones unheard.
TEST_F(RaiseChannelTest, AFirstLauncherThatDoesNotReadHoldsNoAskerUp) {
    RaiseChannel::Listener listener;
    ASSERT_TRUE(listener.Open());
    int unheard = 0;
    for (int ask = 0; ask < 8; ++ask) {
        const auto start = std::chrono::steady_clock::now();
        if (!RaiseChannel::AskToRaise(getpid())) ++unheard;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "ask " << ask;
    }
    EXPECT_GT(unheard, 0);
    // Read again, the channel hears the requests that got in.
    EXPECT_EQ(listener.Poll(), 8 - unheard);
}

// Channels left by killed launchers go when the next launcher opens its own;
// a live one, one that others may use and a file of another kind stay.
TEST_F(RaiseChannelTest, StaleChannelsGoWhenTheNextLauncherOpensItsChannel) {
    struct Case {
        const char* what;
        uint32_t pid;
        bool stays;
    };
    const Case cases[] = {
        {"stale", 4000011, false},
        {"another stale", 4000012, false},
        {"live, not reading", 4000013, true},
        {"stale, others may use it", 4000014, true},
        {"plain file", 4000015, true},
    };
    LeaveSocket(RaiseChannel::PathFor(4000011), 0600);
    LeaveSocket(RaiseChannel::PathFor(4000012), 0600);
    const int live = Listen(RaiseChannel::PathFor(4000013));
    ASSERT_GE(live, 0);
    LeaveSocket(RaiseChannel::PathFor(4000014), 0666);
    std::ofstream(RaiseChannel::PathFor(4000015)) << "raise\n";
    chmod(RaiseChannel::PathFor(4000015).c_str(), 0600);
    {
        RaiseChannel::Listener listener;
        ASSERT_TRUE(listener.Open());
        for (const Case& c : cases) {
            EXPECT_EQ(access(RaiseChannel::PathFor(c.pid).c_str(), F_OK) == 0, c.stays) << c.what;
        }
    }
    close(live);
}

TEST_F(RaiseChannelTest, OwnWindowsAreRestoredAndBroughtToTheFront) {
    setenv("QV_UI_BACKEND", "headless", 1);
    const HWND first = CreateWindowExW(0, L"Static", L"first", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                       nullptr, nullptr, nullptr, nullptr);
    const HWND launcher = CreateWindowExW(0, L"Static", L"launcher", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                          100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(launcher, nullptr);
    ShowWindow(launcher, SW_MINIMIZE);
    SetForegroundWindow(first);
    ASSERT_TRUE(IsIconic(launcher));
    // The order kept: the topmost window ends in front.
    const HWND topmost = GetTopWindow(nullptr);
    ASSERT_TRUE(topmost == first || topmost == launcher);
    const RaiseChannel::Raised raised = RaiseChannel::RaiseOwnWindows();
    EXPECT_EQ(raised.windows, 2);
    EXPECT_EQ(raised.restored, 1);
    EXPECT_TRUE(raised.focused);
    EXPECT_FALSE(IsIconic(launcher));
    EXPECT_EQ(GetForegroundWindow(), topmost);
    EXPECT_EQ(GetTopWindow(nullptr), topmost);
    EXPECT_EQ(RaiseChannel::Described(raised), "2 window(s) raised, 1 of them restored from minimised; the topmost has the focus");
    // A desktop that kept the focus, and no window shown.
    EXPECT_EQ(RaiseChannel::Described({1, 0, false}),
              "1 window(s) raised, 0 of them restored from minimised; the desktop did not give the topmost the focus, "
              "so it is marked as demanding attention");
    EXPECT_EQ(RaiseChannel::Described({}), "no window of this one is shown");
    DestroyWindow(launcher);
    DestroyWindow(first);
}

}  // namespace
