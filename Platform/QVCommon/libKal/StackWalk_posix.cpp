/*
 * Walks the calling thread's stack with _Unwind_Backtrace, which calls CollectFrame for each frame
 * while a Walk carries the limits and the results between calls. The walkers differ in whether
 * they skip their own frame or wait for a start address. Source lines come from an atomic function
 * pointer, and AppendBackTraceText turns the captured addresses and those lines into text.
 */
#include "Platform/QVCommon/libKal/StackWalk.h"

#include <unwind.h>

#include <atomic>
#include <cstdio>

namespace {

struct Walk {
    void** frames;
    int capacity;
    int count;
    int skip;
    // With a start: frames before it are passed over, at most `searchLeft`.
    const void* start = nullptr;
    int searchLeft = 0;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* argument) {
    auto* walk = static_cast<Walk*>(argument);
    const uintptr_t address = _Unwind_GetIP(context);
    if (address == 0) {
        return _URC_END_OF_STACK;
    }
    if (walk->skip > 0) {
        --walk->skip;
        return _URC_NO_REASON;
    }
    if (walk->start != nullptr) {
        if (reinterpret_cast<void*>(address) != walk->start) {
            // With a searchDepth of 3, the first two mismatches leave 2 and 1 and the walk goes
            // on; the third leaves 0 and ends it.
            return --walk->searchLeft > 0 ? _URC_NO_REASON : _URC_END_OF_STACK;
        }
        // Null now means found: the frames from here outwards are stored without a comparison, and
        // WalkStackFrom tells success by it.
        walk->start = nullptr;
    }
    if (walk->count >= walk->capacity) {
        return _URC_END_OF_STACK;
    }
    walk->frames[walk->count++] = reinterpret_cast<void*>(address);
    // Stopping here spares the unwinder the frames nobody keeps.
    return walk->count < walk->capacity ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// The unwinder reports the frame of the function that called it first.
__attribute__((always_inline)) inline int Unwind(void** frames, int capacity, int skip) {
    if (frames == nullptr || capacity <= 0) {
        return 0;
    }
    Walk walk{frames, capacity, 0, skip};
    _Unwind_Backtrace(&CollectFrame, &walk);
    return walk.count;
}

std::atomic<SourceLineResolver> g_resolver{nullptr};

}  // namespace

// Must keep a frame of its own: if it were inlined, the skip of 1 would drop the caller's frame
// instead.
__attribute__((noinline)) int CaptureBackTrace(void** frames, int capacity) {
    // The first frame is this function's own.
    return Unwind(frames, capacity, 1);
}

__attribute__((noinline)) int WalkStack(void** frames, int capacity) {
    return Unwind(frames, capacity, 0);
}

__attribute__((noinline)) int WalkStackFrom(const void* start, void** frames, int capacity, int searchDepth) {
    if (frames == nullptr || capacity <= 0 || start == nullptr || searchDepth <= 0) {
        return 0;
    }
    Walk walk{frames, capacity, 0, 0, start, searchDepth};
    _Unwind_Backtrace(&CollectFrame, &walk);
    return walk.start == nullptr ? walk.count : 0;
}

void SetSourceLineResolver(SourceLineResolver resolver) { g_resolver.store(resolver, std::memory_order_release); }

bool ResolveSourceLine(const void* returnAddress, std::string& file, uint32_t& line) {
    // Loaded once, so that the null check and the call use the same pointer even if another thread
    // replaces it in between.
    const SourceLineResolver resolver = g_resolver.load(std::memory_order_acquire);
    return resolver != nullptr && resolver(returnAddress, file, line);
}

__attribute__((noinline)) void AppendBackTraceText(std::string& text, bool withSymbols) {
    void* frames[32];
    const int count = CaptureBackTrace(frames, 32);
    char line[1024];
    std::string file;
    for (int i = 0; i < count; ++i) {
        uint32_t number = 0;
        if (!withSymbols) {
            std::snprintf(line, sizeof(line), " %d: %p", i, frames[i]);
        } else if (ResolveSourceLine(frames[i], file, number)) {
            // A path too long for the buffer is cut, and the text is still null-terminated.
            std::snprintf(line, sizeof(line), "\n%02d %s : %d", i, file.c_str(), static_cast<int>(number));
        } else {
            std::snprintf(line, sizeof(line), "\n%02d ?? (%p) : 0", i, frames[i]);
        }
        text += line;
    }
}
