/*
 * Wakes a waiting loop through an eventfd counter, repeating calls that end in EINTR.
 */
#include "Platform/QVCommon/libKal/QVEventHandle.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace QV_OS {

int CreateEventHandle() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

bool SignalEventHandle(int handle) {
    const uint64_t one = 1;
    for (;;) {
        if (write(handle, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
        if (errno != EINTR) return false;
    }
}

void ResetEventHandle(int handle) {
    uint64_t count;
    // One read takes the whole count, however many signals came; at zero it fails with EAGAIN,
    // ending the loop.
    while (read(handle, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace QV_OS
