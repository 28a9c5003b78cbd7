// The display's opening within a bound: Xlib on a thread of its own, the
// caller waiting on its end, the bound and the quit requests at once.

#include "Platform/WinCompat/ui/DisplayProbe.h"

#include "Platform/WinCompat/ui/Internal.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace qvui {
namespace {

// What the probe's thread and its caller share; whichever lets go last
// frees it, so a caller that gave up leaves it to the thread.
struct Probe {
    explicit Probe(std::string name) : display(std::move(name)) {}
    ~Probe() {
        if (doneFd >= 0) close(doneFd);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    const std::string display;
    const int doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable once `answer` is set
    enum : int { kWaiting, kRefused, kAnswered };
    std::atomic<int> answer{kWaiting};
};

void* RunProbe(void* argument) {
    const std::unique_ptr<std::shared_ptr<Probe>> handed(static_cast<std::shared_ptr<Probe>*>(argument));
    const std::shared_ptr<Probe> probe = *handed;
    ::Display* const display = XOpenDisplay(probe->display.c_str());
    if (display != nullptr) XCloseDisplay(display);
    probe->answer.store(display != nullptr ? Probe::kAnswered : Probe::kRefused);
    const uint64_t one = 1;
    const ssize_t written = write(probe->doneFd, &one, sizeof one);
    (void)written;  // a full counter is readable already
    return nullptr;
}

// Starts the probe's thread, which keeps its own reference. A probe given
// up on may still be inside Xlib when the next one starts (or when SDL opens
// the display), so Xlib is made safe for threads before its first use.
int StartProbe(const std::shared_ptr<Probe>& probe) {
    if (probe->doneFd < 0) return errno;
    static const bool threadsSafe = XInitThreads() != 0;
    if (!threadsSafe) return EAGAIN;
    auto* handed = new std::shared_ptr<Probe>(probe);
    pthread_t thread;
    const int failed = pthread_create(&thread, nullptr, &RunProbe, handed);
    if (failed != 0) {
        delete handed;
        return failed;
    }
    pthread_detach(thread);
    return 0;
}

std::string Bound(int boundMs) {
    return boundMs % 1000 == 0 ? std::to_string(boundMs / 1000) + " s" : std::to_string(boundMs) + " ms";
}

}  // namespace

DisplayAnswer ProbeDisplay(const std::string& display, int boundMs, std::string* reason) {
    // A request that came already ends the start before any connection.
    if (QuitRequestPending()) return DisplayAnswer::kQuitRequested;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    const auto probe = std::make_shared<Probe>(display);
    if (const int failed = StartProbe(probe); failed != 0) {
        *reason = std::string("its opening could not be started: ") + std::strerror(failed);
        return DisplayAnswer::kNotOpened;
    }
    for (;;) {
        // The request descriptor is emptied before the look, so a request
        // after the look leaves it readable for the poll below.
        const int requests = QuitRequestHandle();
        if (requests >= 0) {
            uint64_t count = 0;
            const ssize_t emptied = read(requests, &count, sizeof count);
            (void)emptied;  // nothing to read: nothing came
        }
        if (QuitRequestPending()) return DisplayAnswer::kQuitRequested;
        switch (probe->answer.load()) {
        case Probe::kAnswered:
            return DisplayAnswer::kAnswered;
        case Probe::kRefused:
            *reason = "no X server accepted the connection";
            return DisplayAnswer::kNotOpened;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            *reason = "the X server did not answer within " + Bound(boundMs);
            return DisplayAnswer::kNotOpened;
        }
        pollfd waits[2] = {{probe->doneFd, POLLIN, 0}, {requests, POLLIN, 0}};
        poll(waits, 2, static_cast<int>(left.count()));
    }
}

}  // namespace qvui
