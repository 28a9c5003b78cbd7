// Random keys on Linux: getrandom(2), and a mix of what differs between
// calls and processes when it fails.

#include "Platform/QVCommon/libKal/QVOS.h"

#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<QV_OS::RandomSource*> g_randomSource{nullptr};
std::atomic<uint64_t> g_fallbackCalls{0};

// SplitMix64's finaliser: every input bit reaches every output bit.
uint64_t Mix(uint64_t value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ull;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

uint64_t Nanoseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Not secret, but not chosen by anyone outside: the clocks and the cycle
// counter move, the addresses move with each start (address-space layout
// randomisation), and the count makes two calls in one instant differ.
void FallbackKey(void* out, size_t size) {
    const int onTheStack = 0;
    const uint64_t inputs[] = {
        g_fallbackCalls.fetch_add(1, std::memory_order_relaxed),
        Nanoseconds(CLOCK_MONOTONIC),
        Nanoseconds(CLOCK_REALTIME),
        QV_OS::ReadCycleCounter(),
        reinterpret_cast<uintptr_t>(&onTheStack),
        reinterpret_cast<uintptr_t>(&g_fallbackCalls),
        reinterpret_cast<uintptr_t>(&FallbackKey),
        static_cast<uint64_t>(getpid()),
        static_cast<uint64_t>(syscall(SYS_gettid)),
    };
    uint64_t state = 0;
    for (const uint64_t input : inputs) {
        state = Mix(state ^ input) + 0x9e3779b97f4a7c15ull;
    }
    auto* bytes = static_cast<unsigned char*>(out);
    for (size_t at = 0; at < size; at += sizeof(uint64_t)) {
        state += 0x9e3779b97f4a7c15ull;
        const uint64_t word = Mix(state);
        std::memcpy(bytes + at, &word, size - at < sizeof word ? size - at : sizeof word);
    }
}

}  // namespace

namespace QV_OS {

RandomSource* SetRandomSource(RandomSource* source) { return g_randomSource.exchange(source); }

int GetSystemRandomBytes(void* out, size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < size) {
        // GRND_NONBLOCK: early in a boot, before the kernel has seeded its
        // source, this fails at once instead of waiting.
        const ssize_t got = getrandom(bytes + done, size - done, GRND_NONBLOCK);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        done += static_cast<size_t>(got);
    }
    return 0;
}

void GetRandomKey(void* out, size_t size) {
    RandomSource* source = g_randomSource.load(std::memory_order_acquire);
    const int failed = source != nullptr ? source->RandomBytes(out, size) : GetSystemRandomBytes(out, size);
    if (failed != 0) {
        FallbackKey(out, size);
    }
}

}  // namespace QV_OS
