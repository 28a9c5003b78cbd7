// The queue's cost per message and per idle round, beside the plainest
// forms of the same work, and the cost of waking another thread.

#include "Platform/WinCompat/ui/WinUser.h"

#include <benchmark/benchmark.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Measures the message queue: posting and fetching on one thread, an idle round of peek and send,
// and a round trip between two threads. Each figure has a plain counterpart, namely a locked
// deque, a virtual call and a pair of eventfds. The window procedure here returns at once for the
// benchmark's own messages, so the queue and dispatch dominate the time.
LRESULT CountingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER || message == 0x36A) return 1;
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND BenchWindow() {
    // The window belongs to the thread that calls first, and messages posted to it land in that
    // thread's queue.
    static const HWND hwnd = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &CountingProc;
        wc.lpszClassName = L"Bench";
        RegisterClassW(&wc);
        return CreateWindowExW(0, L"Bench", nullptr, WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    }();
    return hwnd;
}

void BM_PostGetDispatch(benchmark::State& state) {
    const HWND hwnd = BenchWindow();
    MSG msg;
    for (auto _ : state) {
        PostMessageW(hwnd, WM_USER, 1, 2);
        GetMessageW(&msg, nullptr, 0, 0);
        benchmark::DoNotOptimize(DispatchMessageW(&msg));
    }
}
BENCHMARK(BM_PostGetDispatch);

struct Handler {
    virtual ~Handler() = default;
    virtual LRESULT Handle(const MSG& msg) = 0;
};
struct CountingHandler final : Handler {
    LRESULT Handle(const MSG& msg) override { return msg.message == WM_USER ? 1 : 0; }
};

void BM_MutexDequeOfMsg(benchmark::State& state) {
    std::mutex mutex;
    std::deque<MSG> queue;
    CountingHandler concrete;
    Handler* handler = &concrete;
    // Hides the pointer's origin from the compiler, so the call below stays a virtual one instead
    // of being resolved to CountingHandler.
    benchmark::DoNotOptimize(handler);
    for (auto _ : state) {
        {
            // The lock is taken once to push and again to pop, as a queue shared between threads
            // would need.
            std::lock_guard<std::mutex> guard(mutex);
            queue.push_back(MSG{nullptr, WM_USER, 1, 2, 0, {0, 0}});
        }
        MSG msg;
        {
            std::lock_guard<std::mutex> guard(mutex);
            msg = queue.front();
            queue.pop_front();
        }
        benchmark::DoNotOptimize(handler->Handle(msg));
    }
}
BENCHMARK(BM_MutexDequeOfMsg);

void BM_IdleRound(benchmark::State& state) {
    const HWND hwnd = BenchWindow();
    MSG msg;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
        benchmark::DoNotOptimize(SendMessageW(hwnd, 0x36A, 0, 0));
    }
}
BENCHMARK(BM_IdleRound);

void BM_VirtualCall(benchmark::State& state) {
    CountingHandler concrete;
    Handler* handler = &concrete;
    benchmark::DoNotOptimize(handler);
    const MSG msg{nullptr, 0x36A, 0, 0, 0, {0, 0}};
    for (auto _ : state) benchmark::DoNotOptimize(handler->Handle(msg));
}
BENCHMARK(BM_VirtualCall);

// A round trip: this thread posts to a window of a thread that waits in
// GetMessageW, which posts back to this thread's queue.
void BM_CrossThreadWake(benchmark::State& state) {
    std::atomic<HWND> peer{nullptr};
    const DWORD self = GetCurrentThreadId();
    (void)self;
    std::atomic<HWND> back{nullptr};
    WNDCLASSW wc{};
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = L"BenchPeer";
    RegisterClassW(&wc);
    // Created on this thread, so what the peer posts to it wakes the GetMessageW in the timed
    // loop.
    back = CreateWindowExW(0, L"BenchPeer", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    std::thread thread([&] {
        const HWND hwnd = CreateWindowExW(0, L"BenchPeer", nullptr, 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        // Published only once the window exists; the benchmark thread spins until this is non-null
        // before it posts.
        peer = hwnd;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) PostMessageW(back, WM_USER, 0, 0);
        DestroyWindow(hwnd);
    });
    while (!peer.load()) std::this_thread::yield();
    MSG msg;
    for (auto _ : state) {
        PostMessageW(peer, WM_USER, 0, 0);
        GetMessageW(&msg, nullptr, 0, 0);
    }
    // WM_QUIT makes the peer's GetMessageW return 0, which ends its loop; the peer then destroys
    // its window itself, as a window must be destroyed by its own thread.
    PostMessageW(peer, WM_QUIT, 0, 0);
    thread.join();
    DestroyWindow(back);
}
// Much of a round is spent waiting for the other thread, which this thread's CPU time would not
// show.
BENCHMARK(BM_CrossThreadWake)->UseRealTime();

void BM_EventFdPingPong(benchmark::State& state) {
    const int ping = eventfd(0, EFD_CLOEXEC);
    const int pong = eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> stop{false};
    std::thread thread([&] {
        uint64_t value;
        // Reading an eventfd blocks while its counter is zero and resets it, so each write
        // releases one read.
        while (read(ping, &value, sizeof value) == sizeof value && !stop) {
            value = 1;
            if (write(pong, &value, sizeof value) != sizeof value) break;
        }
    });
    uint64_t value = 1;
    for (auto _ : state) {
        value = 1;
        if (write(ping, &value, sizeof value) != sizeof value) break;
        if (read(pong, &value, sizeof value) != sizeof value) break;
    }
    // Set before the last write: the thread wakes from its read, sees the flag and leaves. Without
    // that write it would stay blocked and join would never return.
    stop = true;
    value = 1;
    if (write(ping, &value, sizeof value) != sizeof value) state.SkipWithError("write");
    thread.join();
    close(ping);
    close(pong);
}
BENCHMARK(BM_EventFdPingPong)->UseRealTime();

}  // namespace
