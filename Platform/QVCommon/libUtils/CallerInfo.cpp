#include "Platform/QVCommon/libUtils/CallerInfo.h"

#include "Platform/QVCommon/libLog/Log.h"

#include <backtrace-supported.h>
#include <backtrace.h>
#include <unwind.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>

namespace {

void IgnoreBacktraceError(void*, const char*, int) {
    // A module without debug information is not an error for callers: its
    // addresses simply resolve to no file.
}

// The process-wide debug-information state. libbacktrace keeps what it reads
// for the life of the process and serves several threads at once; it has no
// way to free a state, so two threads that create one at the same moment
// leave one of the two unused.
std::atomic<backtrace_state*> g_state{nullptr};

backtrace_state* DebugState() {
    backtrace_state* state = g_state.load(std::memory_order_acquire);
    if (state != nullptr) {
        return state;
    }
    state = backtrace_create_state(nullptr, /*threaded=*/1, &IgnoreBacktraceError, nullptr);
    if (state == nullptr) {
        return nullptr;
    }
    backtrace_state* expected = nullptr;
    if (!g_state.compare_exchange_strong(expected, state, std::memory_order_acq_rel)) {
        return expected;
    }
    return state;
}

struct LineLookup {
    const char* file = nullptr;
    int line = 0;
};

int TakeFirstLine(void* data, uintptr_t, const char* filename, int lineno, const char*) {
    if (filename == nullptr) {
        return 0;  // try the next (outer) entry of an inlined chain
    }
    auto* lookup = static_cast<LineLookup*>(data);
    lookup->file = filename;
    lookup->line = lineno;
    return 1;
}

}  // namespace

bool LoadDebugHelp() {
    // The reader of debug information is part of the program.
    return BACKTRACE_SUPPORTED != 0;
}

const CallerRecord& CallerInfo::GetCaller(const void* address) {
    const uint64_t key = reinterpret_cast<uintptr_t>(address);
    auto found = m_cache.find(key);
    if (found != m_cache.end()) {
        return found->second;
    }
    backtrace_state* state = DebugState();
    if (state == nullptr) {
        // Tried again on the next lookup.
        QV_LOG(LL_Error, "HEAP", "CallerInfo::GetCaller", "Failed to initialize symbol information!");
    }
    CallerRecord& record = m_cache[key];
    if (state != nullptr && key != 0) {
        LineLookup lookup;
        // The return address is one past the call; look up the call itself.
        backtrace_pcinfo(state, static_cast<uintptr_t>(key - 1), &TakeFirstLine,
                         &IgnoreBacktraceError, &lookup);
        if (lookup.file != nullptr) {
            m_fileNames.emplace_back(lookup.file);
            record.file = m_fileNames.back().c_str();
            record.line = static_cast<uint32_t>(lookup.line);
        }
    }
    return record;
}

namespace {

struct Walk {
    void** frames;
    int capacity;
    int count;
    int skip;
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
    if (walk->count >= walk->capacity) {
        return _URC_END_OF_STACK;
    }
    walk->frames[walk->count++] = reinterpret_cast<void*>(address);
    return _URC_NO_REASON;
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

}  // namespace

__attribute__((noinline)) int CaptureBackTrace(void** frames, int capacity) {
    // The first frame is this function's own.
    return Unwind(frames, capacity, 1);
}

__attribute__((noinline)) int WalkStack(void** frames, int capacity) {
    return Unwind(frames, capacity, 0);
}

__attribute__((noinline)) void CallerInfo::GetBackTraceText(std::string& text, bool withSymbols) {
    void* frames[32];
    const int count = CaptureBackTrace(frames, 32);
    char line[1024];
    if (!withSymbols) {
        for (int i = 0; i < count; ++i) {
            std::snprintf(line, sizeof(line), " %d: %p", i, frames[i]);
            text += line;
        }
        return;
    }
    CallerInfo resolver;
    for (int i = 0; i < count; ++i) {
        const CallerRecord& record = resolver.GetCaller(frames[i]);
        if (record.file != nullptr) {
            std::snprintf(line, sizeof(line), "\n%02d %s : %d", i, record.file,
                          static_cast<int>(record.line));
        } else {
            std::snprintf(line, sizeof(line), "\n%02d ?? (%p) : 0", i, frames[i]);
        }
        text += line;
    }
}
