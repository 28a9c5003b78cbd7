#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/UiTestSupport.h"
#include "Testing/Support/WaitFor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using uitest::MessageName;
using uitest::Recorder;

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::Get().Clear();
        uitest::RegisterRecordingClass(L"Recording");
        m_one = CreateWindowExW(0, L"Recording", nullptr, WS_OVERLAPPED | WS_VISIBLE, 0, 0, 100, 100, nullptr,
                                nullptr, nullptr, nullptr);
        m_two = CreateWindowExW(0, L"Recording", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, m_one, nullptr,
                                nullptr, nullptr);
        Drain();
    }
    void TearDown() override {
        uitest::DestroyThreadWindows();
        Recorder::Get().Clear();
    }

    // Takes every waiting message that is not a repaint.
    void Drain() {
        ValidateRect(m_one, nullptr);
        ValidateRect(m_two, nullptr);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    // What `reads` calls of PeekMessageW(PM_REMOVE) with the filter give, as
    // "<message> <wParam>", or "none".
    std::vector<std::string> Take(int reads, HWND hwnd = nullptr, UINT min = 0, UINT max = 0) {
        std::vector<std::string> taken;
        for (int i = 0; i < reads; ++i) {
            MSG msg;
            if (!PeekMessageW(&msg, hwnd, min, max, PM_REMOVE)) {
                taken.push_back("none");
                continue;
            }
            char wParam[24];
            std::snprintf(wParam, sizeof wParam, " %#zx", static_cast<size_t>(msg.wParam));
            taken.push_back(MessageName(msg.message) + (msg.wParam ? wParam : "") +
                            (msg.hwnd == m_two ? " two" : ""));
        }
        return taken;
    }

public:
    HWND m_one = nullptr;
    HWND m_two = nullptr;
    uitest::ManualClock m_clock;
};

TEST_F(QueueTest, MessagesComeOutInTheDocumentedOrder) {
    struct Case {
        const char* name;
        std::function<void(QueueTest&)> setup;
        int reads;
        HWND QueueTest::*filterWindow;
        UINT min, max;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"posts, then quit last with its code",
         [](QueueTest& t) {
             PostQuitMessage(0x12345);
             PostMessageW(t.m_one, WM_USER + 1, 1, 0);
             PostMessageW(t.m_one, WM_USER + 2, 2, 0);
             PostMessageW(t.m_one, WM_USER + 3, 3, 0);
         },
         5, nullptr, 0, 0, {"0x401 0x1", "0x402 0x2", "0x403 0x3", "WM_QUIT 0x12345", "none"}},
        {"a repaint only when nothing else waits, and until validated",
         [](QueueTest& t) {
             InvalidateRect(t.m_one, nullptr, TRUE);
             PostMessageW(t.m_one, WM_USER, 0, 0);
         },
         3, nullptr, 0, 0, {"0x400", "WM_PAINT", "WM_PAINT"}},
        {"a due timer after posts, once per period",
         [](QueueTest& t) {
             SetTimer(t.m_one, 7, 100, nullptr);
             t.m_clock.Advance(100);
             PostMessageW(t.m_one, WM_USER, 0, 0);
         },
         3, nullptr, 0, 0, {"0x400", "WM_TIMER 0x7", "none"}},
        {"a repaint goes before a due timer",
         [](QueueTest& t) {
             SetTimer(t.m_one, 7, 100, nullptr);
             t.m_clock.Advance(100);
             InvalidateRect(t.m_two, nullptr, TRUE);
         },
         2, nullptr, 0, 0, {"WM_PAINT two", "WM_PAINT two"}},
        {"a timer filter skips the repaint",
         [](QueueTest& t) {
             SetTimer(t.m_one, 7, 100, nullptr);
             t.m_clock.Advance(100);
             InvalidateRect(t.m_two, nullptr, TRUE);
         },
         2, nullptr, WM_TIMER, WM_TIMER, {"WM_TIMER 0x7", "none"}},
        {"a system timer as 0x118",
         [](QueueTest& t) {
             SetSystemTimer(t.m_one, 9, 50);
             SetTimer(t.m_one, 9, 50, nullptr);
             t.m_clock.Advance(60);
         },
         3, nullptr, 0, 0, {"WM_SYSTIMER 0x9", "WM_TIMER 0x9", "none"}},
        {"a window filter takes its window and its children",
         [](QueueTest& t) {
             const HWND other = CreateWindowExW(0, L"Recording", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                                nullptr);
             PostMessageW(other, WM_USER + 1, 0, 0);
             PostMessageW(t.m_two, WM_USER + 2, 0, 0);
             PostMessageW(t.m_one, WM_USER + 3, 0, 0);
         },
         3, &QueueTest::m_one, 0, 0, {"0x402 two", "0x403", "none"}},
        {"a range filter; the quit message passes every filter",
         [](QueueTest& t) {
             PostMessageW(t.m_one, WM_USER + 1, 0, 0);
             PostMessageW(t.m_one, WM_USER + 2, 0, 0);
             PostQuitMessage(3);
         },
         3, nullptr, WM_USER + 2, WM_USER + 9, {"0x402", "WM_QUIT 0x3", "none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup(*this);
        const HWND filter = c.filterWindow ? this->*c.filterWindow : nullptr;
        EXPECT_EQ(Take(c.reads, filter, c.min, c.max), c.expected);
        KillTimer(m_one, 7);
        KillTimer(m_one, 9);
        KillSystemTimer(m_one, 9);
        Drain();
    }
}

TEST_F(QueueTest, PeekWithoutRemovingLeavesTheMessage) {
    PostMessageW(m_one, WM_USER, 5, 6);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 5u);
    EXPECT_EQ(msg.lParam, 6);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    PostQuitMessage(0);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
}

TEST_F(QueueTest, GetMessageAndDispatch) {
    PostMessageW(m_one, WM_USER, 1, 2);
    MSG msg;
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    Recorder::Get().answers[WM_USER] = 77;
    EXPECT_EQ(DispatchMessageW(&msg), 77);
    ASSERT_FALSE(Recorder::Get().records.empty());
    EXPECT_EQ(Recorder::Get().records.back().message, WM_USER);

    const HWND gone = CreateWindowExW(0, L"Recording", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    DestroyWindow(gone);
    SetLastError(0);
    EXPECT_EQ(GetMessageW(&msg, gone, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(PostMessageW(gone, WM_USER, 0, 0));
}

std::vector<UINT_PTR> g_timerCalls;
void OnTimer(HWND, UINT message, UINT_PTR id, DWORD) {
    EXPECT_EQ(message, WM_TIMER);
    g_timerCalls.push_back(id);
}

TEST_F(QueueTest, TimerProceduresRunFromDispatch) {
    g_timerCalls.clear();
    const UINT_PTR id = SetTimer(nullptr, 0, 10, &OnTimer);
    ASSERT_NE(id, 0u);
    m_clock.Advance(10);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.hwnd, nullptr);
    DispatchMessageW(&msg);
    EXPECT_EQ(g_timerCalls, std::vector<UINT_PTR>{id});
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // not due again yet
    EXPECT_TRUE(KillTimer(nullptr, id));
    m_clock.Advance(10);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    // A message that names a procedure no timer has is not called.
    MSG forged{nullptr, WM_TIMER, 1, reinterpret_cast<LPARAM>(&OnTimer), 0, {0, 0}};
    DispatchMessageW(&forged);
    EXPECT_EQ(g_timerCalls.size(), 1u);
}

// The state letter of a thread in /proc ('S' while it sleeps in poll).
char ThreadState(DWORD tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

std::atomic<int> g_quitSignal{-1};

// SIGTERM, SIGINT and SIGHUP, once asked for, become a close of the
// thread's shown top-level windows, from its close box, after the program
// has been told; a busy loop that only peeks sees them too. Until then any
// thread sees the request waiting, and asking does not take it.
TEST_F(QueueTest, ASignalClosesTheShownWindowsAsTheirCloseBoxes) {
    HWND hidden = CreateWindowExW(0, L"Recording", nullptr, WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, nullptr,
                                  nullptr);
    Drain();
    UiCloseOnQuitRequest([](int signal) { g_quitSignal = signal; });
    EXPECT_FALSE(UiQuitRequested());
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        g_quitSignal = -1;
        ASSERT_EQ(raise(signal), 0);
        EXPECT_TRUE(UiQuitRequested());
        bool seenByAnotherThread = false;
        std::thread([&] { seenByAnotherThread = UiQuitRequested(); }).join();
        EXPECT_TRUE(seenByAnotherThread);
        EXPECT_EQ(g_quitSignal, -1) << "asking took the request";
        // WM_SYSCOMMAND SC_CLOSE, to the shown window only.
        EXPECT_EQ(Take(2), (std::vector<std::string>{"0x112 0xf060", "none"}));
        EXPECT_EQ(g_quitSignal, signal);
        EXPECT_FALSE(UiQuitRequested());
    }
    // Nothing without a request.
    EXPECT_EQ(Take(1), (std::vector<std::string>{"none"}));
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    DestroyWindow(hidden);
}

// The window of the modal loop that runs (UiSetQuitRequestWindow) has its
// close path before it first shows: a request closes it from its close box
// while it is hidden, after the shown windows, and a thread that shows
// nothing gets no WM_QUIT meanwhile. With the loop's window put back, a
// thread that shows nothing gets the plain WM_QUIT again.
TEST_F(QueueTest, AQuitRequestClosesTheModalLoopsWindowBeforeItShows) {
    HWND loop = CreateWindowExW(0, L"Recording", nullptr, WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, nullptr,
                                nullptr);
    Drain();
    UiCloseOnQuitRequest(nullptr);
    const auto closes = [&] {
        std::vector<std::string> taken;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            taken.push_back(MessageName(msg.message) + (msg.hwnd == loop ? " loop" : msg.hwnd == m_one ? " one" : ""));
        }
        return taken;
    };
    ASSERT_EQ(UiSetQuitRequestWindow(loop), nullptr);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(closes(), (std::vector<std::string>{"0x112 one", "0x112 loop"}));
    ShowWindow(m_one, SW_HIDE);
    Drain();
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_EQ(closes(), (std::vector<std::string>{"0x112 loop"})) << "a plain WM_QUIT while the loop runs";
    // Shown now, it is closed once.
    ShowWindow(loop, SW_SHOW);
    ValidateRect(loop, nullptr);
    Drain();
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(closes(), (std::vector<std::string>{"0x112 loop"}));
    ShowWindow(loop, SW_HIDE);
    Drain();
    EXPECT_EQ(UiSetQuitRequestWindow(nullptr), loop);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(closes(), (std::vector<std::string>{"WM_QUIT"}));
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    DestroyWindow(loop);
}

TEST_F(QueueTest, AWaitInAnotherLoopEndsOnAPostFromAnotherThreadAndNotBeforeOne) {
    // A message already waiting: nothing to wait on.
    ASSERT_TRUE(PostMessageW(m_one, WM_USER + 1, 0, 0));
    UiMessageWait waiting = UiBeginMessageWait();
    EXPECT_EQ(waiting.count, 0);
    UiEndMessageWait();
    Drain();

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const UiMessageWait wait = UiBeginMessageWait();
        ASSERT_GE(wait.count, 1);
        EXPECT_EQ(wait.timeoutMs, -1) << "no timer runs";
        pollfd fd{wait.handles[0], POLLIN, 0};
        EXPECT_EQ(poll(&fd, 1, 0), 0) << "readable before anything came";
        std::thread poster([&] { PostMessageW(m_one, WM_USER + 2, round + 1, 0); });
        EXPECT_EQ(poll(&fd, 1, 60000), 1) << "the post did not wake the wait";
        poster.join();
        UiEndMessageWait();
        EXPECT_EQ(Take(2), (std::vector<std::string>{"0x402 0x" + std::to_string(round + 1), "none"}));
    }
}

// A watched descriptor reaches whichever loop waits: GetMessageW's sleep ends
// on it, and so does another loop's wait (its descriptors include it); its
// message comes once per arming, and no more after the watch ends.
TEST_F(QueueTest, AWatchedDescriptorPostsItsMessageOncePerArmingToAnyLoop) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    const int readEnd = pipeFds[0], writeEnd = pipeFds[1];
    char expected[32];
    std::snprintf(expected, sizeof expected, "%s %#x", MessageName(WM_USER + 0xAB).c_str(), readEnd);
    ASSERT_TRUE(UiPostWhenReadable(m_one, readEnd, WM_USER + 0xAB));
    EXPECT_EQ(Take(1), (std::vector<std::string>{"none"})) << "posted before it was readable";

    // GetMessageW sleeps until another thread makes it readable.
    std::thread writer([&] { EXPECT_EQ(write(writeEnd, "x", 1), 1); });
    MSG msg;
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    writer.join();
    EXPECT_EQ(msg.hwnd, m_one);
    EXPECT_EQ(msg.message, WM_USER + 0xAB);
    EXPECT_EQ(msg.wParam, static_cast<WPARAM>(readEnd));
    // Still readable, but disarmed: another loop's wait sleeps on its queue
    // alone and posts nothing.
    UiMessageWait wait = UiBeginMessageWait();
    ASSERT_GE(wait.count, 1);
    EXPECT_EQ(std::count(wait.handles, wait.handles + wait.count, readEnd), 0);
    UiEndMessageWait();
    EXPECT_EQ(Take(1), (std::vector<std::string>{"none"}));

    // Armed again: that wait has it among its descriptors, readable at once,
    // and its end posts the message.
    ASSERT_TRUE(UiPostWhenReadable(m_one, readEnd, WM_USER + 0xAB));
    wait = UiBeginMessageWait();
    ASSERT_EQ(std::count(wait.handles, wait.handles + wait.count, readEnd), 1);
    pollfd fd{readEnd, POLLIN, 0};
    EXPECT_EQ(poll(&fd, 1, 0), 1);
    UiEndMessageWait();
    EXPECT_EQ(Take(2), (std::vector<std::string>{expected, "none"}));

    // Ended: a wait no longer has it, and posts nothing.
    ASSERT_TRUE(UiPostWhenReadable(m_one, readEnd, WM_USER + 0xAB));
    ASSERT_TRUE(UiPostWhenReadable(m_one, readEnd, 0));
    wait = UiBeginMessageWait();
    EXPECT_EQ(std::count(wait.handles, wait.handles + wait.count, readEnd), 0);
    UiEndMessageWait();
    EXPECT_EQ(Take(1), (std::vector<std::string>{"none"}));
    // A destroyed window's watch goes with it; a window that is not there
    // gets none.
    ASSERT_TRUE(UiPostWhenReadable(m_two, readEnd, WM_USER + 0xAB));
    DestroyWindow(m_two);
    m_two = nullptr;
    ValidateRect(m_one, nullptr);
    UiBeginMessageWait();
    UiEndMessageWait();
    EXPECT_EQ(Take(1), (std::vector<std::string>{"none"}));
    EXPECT_FALSE(UiPostWhenReadable(reinterpret_cast<HWND>(0x7FFF0), readEnd, WM_USER + 0xAB));
    close(readEnd);
    close(writeEnd);
}

// Whether the descriptor of a wait begun now is readable at once (false when
// the wait gives none).
bool WaitIsReadable(const UiMessageWait& wait) {
    if (wait.count == 0) return false;
    pollfd fd{wait.handles[0], POLLIN, 0};
    return poll(&fd, 1, 0) == 1;
}

void InvalidateFromAnotherThread(HWND hwnd) {
    std::thread([hwnd] { InvalidateRect(hwnd, nullptr, FALSE); }).join();
}

// A wake whose cause the loop has already taken (by a peek, which never
// sleeps) leaves nothing behind: the next wait sleeps instead of returning
// at once for nothing.
TEST_F(QueueTest, AWakeWhoseMessageWasTakenLeavesTheNextWaitAsleep) {
    HWND hidden = CreateWindowExW(0, L"Recording", nullptr, WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, nullptr,
                                  nullptr);
    Drain();
    struct Case {
        const char* name;
        std::function<void()> wake;
        std::vector<std::string> taken;
    };
    const std::vector<Case> cases = {
        {"a quit request served by a peek",
         [] {
             UiCloseOnQuitRequest(nullptr);
             ASSERT_EQ(raise(SIGTERM), 0);
         },
         {"0x112"}},
        // The window and its child.
        {"another thread's repaint, painted", [&] { InvalidateFromAnotherThread(m_one); }, {"WM_PAINT", "WM_PAINT"}},
        {"another thread's repaint of a hidden window", [&] { InvalidateFromAnotherThread(hidden); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.wake();
        std::vector<std::string> taken;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            taken.push_back(MessageName(msg.message));
            if (msg.message == WM_PAINT) ValidateRect(msg.hwnd, nullptr);
        }
        EXPECT_EQ(taken, c.taken);
        const UiMessageWait wait = UiBeginMessageWait();
        EXPECT_GE(wait.count, 1);
        EXPECT_FALSE(WaitIsReadable(wait)) << "readable with nothing to take";
        UiEndMessageWait();
    }
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    DestroyWindow(hidden);
}

// What another thread (or a signal) makes waiting is never lost to the wait:
// when it came before the wait began the wait does not sleep, and when it
// came after the wait looked at the queue the descriptor is readable.
TEST_F(QueueTest, AWakeAroundTheStartOfAWaitIsKept) {
    struct Case {
        const char* name;
        std::function<void()> wake;
        std::string taken;
    };
    const std::vector<Case> cases = {
        {"another thread's post",
         [&] { std::thread([&] { PostMessageW(m_one, WM_USER + 2, 0, 0); }).join(); },
         "0x402"},
        {"another thread's repaint", [&] { InvalidateFromAnotherThread(m_one); }, "WM_PAINT"},
        {"a quit request",
         [] {
             UiCloseOnQuitRequest(nullptr);
             ASSERT_EQ(raise(SIGINT), 0);
         },
         "0x112"},
    };
    for (const bool beforeTheWait : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (beforeTheWait ? ", before the wait" : ", after its look"));
            if (beforeTheWait) c.wake();
            const UiMessageWait wait = UiBeginMessageWait();
            if (beforeTheWait) {
                EXPECT_EQ(wait.count, 0) << "a wait begun with something to take";
            } else {
                c.wake();
                EXPECT_TRUE(WaitIsReadable(wait)) << "the wake was lost";
            }
            UiEndMessageWait();
            MSG msg;
            ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
            EXPECT_EQ(MessageName(msg.message), c.taken);
            Drain();
        }
    }
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

// A loop that is not the layer's (the launcher's tick with a dialog that
// shows no window) learns of a quit request from its wait and takes the
// request itself: the wait never serves it, so no WM_QUIT is left that the
// loop would not read, and every later request comes to the loop as the
// first did. A message no loop takes (a WM_QUIT) is reported once; later
// waits sleep until something new comes, which is reported once in turn.
TEST_F(QueueTest, AWaitInAnotherLoopLeavesAQuitRequestToThatLoop) {
    ShowWindow(m_one, SW_HIDE);
    Drain();
    UiCloseOnQuitRequest([](int signal) { g_quitSignal = signal; });
    for (const int signal : {SIGTERM, SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        g_quitSignal = -1;
        ASSERT_EQ(raise(signal), 0);
        const UiMessageWait reported = UiBeginMessageWait();
        EXPECT_EQ(reported.count, 0) << "a waiting request was not reported";
        EXPECT_EQ(reported.timeoutMs, 0);
        UiEndMessageWait();
        EXPECT_EQ(g_quitSignal, -1) << "the wait served the request";
        ASSERT_TRUE(UiTakeQuitRequest());
        EXPECT_EQ(g_quitSignal, signal);
        const UiMessageWait next = UiBeginMessageWait();
        EXPECT_GE(next.count, 1) << "the wait after the request was taken does not sleep";
        EXPECT_FALSE(WaitIsReadable(next));
        UiEndMessageWait();
        MSG msg;
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) << MessageName(msg.message) << " left behind";
    }

    PostQuitMessage(1);
    const UiMessageWait first = UiBeginMessageWait();
    EXPECT_EQ(first.count, 0) << "the WM_QUIT was not reported";
    UiEndMessageWait();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const UiMessageWait unread = UiBeginMessageWait();
        ASSERT_GE(unread.count, 1) << "a WM_QUIT nobody takes keeps the wait from sleeping";
        EXPECT_EQ(unread.timeoutMs, -1);
        EXPECT_FALSE(WaitIsReadable(unread));
        std::thread([&] { PostMessageW(m_one, WM_USER + 4, 0, 0); }).join();
        EXPECT_TRUE(WaitIsReadable(unread)) << "what came during the wait did not end it";
        UiEndMessageWait();
        EXPECT_EQ(UiBeginMessageWait().count, 0) << "the post that came was not reported";
        UiEndMessageWait();
    }
    // A request that comes after the report is new.
    g_quitSignal = -1;
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(UiBeginMessageWait().count, 0);
    UiEndMessageWait();
    EXPECT_TRUE(UiTakeQuitRequest());
    EXPECT_EQ(g_quitSignal, SIGINT);
    // Taking the messages ends the quiet: the next WM_QUIT is reported again.
    EXPECT_EQ(Take(4), (std::vector<std::string>{"0x404", "0x404", "WM_QUIT 0x1", "none"}));
    PostQuitMessage(1);
    EXPECT_EQ(UiBeginMessageWait().count, 0);
    UiEndMessageWait();
    Drain();
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

// After a report that no loop reads (a WM_QUIT left behind), whatever comes
// next still ends the next wait at once, and a timer when it falls due. The
// caller bounds each wait itself, as the launcher's tick does.
TEST_F(QueueTest, AfterAnUnreadReportTheNextWaitWakesForWhatComesAndForItsTimer) {
    constexpr int kCallersBoundMs = 3000;
    // How long the caller would sleep in the wait: 0 when it returns at once.
    const auto sleepsFor = [&](const UiMessageWait& wait) {
        if (wait.count == 0 || WaitIsReadable(wait)) return 0;
        return wait.timeoutMs < 0 ? kCallersBoundMs : wait.timeoutMs;
    };
    UINT_PTR timer = 0;
    struct Case {
        const char* name;
        std::function<void()> arrive;
        int sleepsForMs;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, kCallersBoundMs},
        {"a 50 ms timer", [&] { ASSERT_NE(timer = SetTimer(nullptr, 0, 50, nullptr), 0u); }, 50},
        {"a post from another thread",
         [&] { std::thread([&] { PostMessageW(m_one, WM_USER + 5, 0, 0); }).join(); }, 0},
        {"a post from the same thread", [&] { ASSERT_TRUE(PostMessageW(m_one, WM_USER + 5, 0, 0)); }, 0},
        {"a repaint", [&] { ASSERT_TRUE(InvalidateRect(m_one, nullptr, FALSE)); }, 0},
        {"a button press", [] { UiInjectButton(UiButton::Left, true, 50, 50); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PostQuitMessage(1);
        ASSERT_EQ(UiBeginMessageWait().count, 0) << "the WM_QUIT was not reported";
        UiEndMessageWait();
        c.arrive();
        EXPECT_EQ(sleepsFor(UiBeginMessageWait()), c.sleepsForMs);
        UiEndMessageWait();
        if (c.sleepsForMs > 0 && c.sleepsForMs < kCallersBoundMs) {
            m_clock.Advance(c.sleepsForMs);
            EXPECT_EQ(UiBeginMessageWait().count, 0) << "the timer that fell due was not reported";
            UiEndMessageWait();
        }
        if (timer) KillTimer(nullptr, std::exchange(timer, 0));
        Drain();
    }
}

// A loop that waits through UiBeginMessageWait, while another thread posts
// and invalidates at whatever moment the loop has reached, never sleeps
// through something that came.
TEST_F(QueueTest, ALoopWaitingBetweenAnotherThreadsPostsAndRepaintsLosesNoWake) {
    constexpr int kRounds = 400;
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (int round = 0; round < kRounds && !stop; ++round) {
            while (done.load() != round && !stop) std::this_thread::yield();
            if (round % 2 == 0) {
                PostMessageW(m_one, WM_USER + 3, 0, 0);
            } else {
                InvalidateRect(m_one, nullptr, FALSE);
            }
        }
    });
    while (done.load() < kRounds) {
        const UiMessageWait wait = UiBeginMessageWait();
        if (wait.count > 0) {
            pollfd fd{wait.handles[0], POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(qvtest::kDefaultTimeout.count())) != 1) {
                ADD_FAILURE() << "round " << done.load() << ": the wait slept through a wake";
                stop = true;
            }
        }
        UiEndMessageWait();
        if (stop) break;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_PAINT) ValidateRect(msg.hwnd, nullptr);
            if (msg.message == WM_USER + 3 || (msg.message == WM_PAINT && msg.hwnd == m_one)) ++done;
        }
    }
    other.join();
    EXPECT_EQ(done.load(), kRounds);
}

TEST(QueueThreadTest, AnotherThreadsPostWakesTheOwnerAndItsSendIsRefused) {
    uitest::RegisterRecordingClass(L"Recording");
    std::atomic<HWND> window{nullptr};
    std::atomic<DWORD> ownerThread{0};
    std::atomic<UINT> received{0};
    std::atomic<int> sentCalls{0};
    std::thread owner([&] {
        const HWND hwnd = CreateWindowExW(0, L"Recording", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        ownerThread = GetCurrentThreadId();
        window = hwnd;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_USER + 5) received = msg.message;
            if (msg.message == WM_USER + 6) sentCalls = static_cast<int>(msg.wParam);
            if (msg.message == WM_USER + 7) DestroyWindow(hwnd), PostQuitMessage(0);
        }
    });
    ASSERT_TRUE(qvtest::WaitFor([&] { return window.load() != nullptr; }));
    // Post only once the owner sleeps in its wait.
    ASSERT_TRUE(qvtest::WaitFor([&] { return ThreadState(ownerThread) == 'S'; }));
    ASSERT_TRUE(PostMessageW(window, WM_USER + 5, 0, 0));
    EXPECT_TRUE(qvtest::WaitFor([&] { return received.load() == WM_USER + 5; }));

    uitest::LogCapture log;
    SetLastError(0);
    EXPECT_EQ(SendMessageW(window, WM_USER + 6, 0, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_TRUE(IsWindow(window));
    PostMessageW(window, WM_USER + 7, 0, 0);
    owner.join();
    EXPECT_FALSE(IsWindow(window));
    // The refused send never reached the procedure.
    for (const auto& r : Recorder::Get().records) EXPECT_NE(r.message, WM_USER + 6);
    Recorder::Get().Clear();
}

}  // namespace
