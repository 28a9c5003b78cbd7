#include "Platform/QVCommon/libUtils/CallerInfo.h"

#include <backtrace.h>
#include <execinfo.h>

#include <cinttypes>
#include <cstdio>

namespace {

void IgnoreBacktraceError(void*, const char*, int) {
    // A module without debug information is not an error for callers: its
    // addresses simply resolve to no file.
}

backtrace_state* DebugState() {
    // Created once; libbacktrace keeps what it reads for the life of the
    // process and serves several threads at once.
    static backtrace_state* state =
        backtrace_create_state(nullptr, /*threaded=*/1, &IgnoreBacktraceError, nullptr);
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
    return DebugState() != nullptr;
}

const CallerRecord& CallerInfo::GetCaller(const void* address) {
    const uint64_t key = reinterpret_cast<uintptr_t>(address);
    auto found = m_cache.find(key);
    if (found != m_cache.end()) {
        return found->second;
    }
    CallerRecord& record = m_cache[key];
    backtrace_state* state = DebugState();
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

__attribute__((noinline)) int CaptureBackTrace(void** frames, int capacity) {
    if (frames == nullptr || capacity <= 0) {
        return 0;
    }
    // One more than asked, since the first address is this function's own.
    void* walk[129];
    const int wanted = capacity < 128 ? capacity + 1 : 129;
    const int count = backtrace(walk, wanted);
    int stored = 0;
    for (int i = 1; i < count && stored < capacity; ++i) {
        frames[stored++] = walk[i];
    }
    return stored;
}

__attribute__((noinline)) int WalkStack(void** frames, int capacity) {
    if (frames == nullptr || capacity <= 0) {
        return 0;
    }
    return backtrace(frames, capacity);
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
