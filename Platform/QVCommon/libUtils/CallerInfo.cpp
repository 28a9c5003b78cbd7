#include "Platform/QVCommon/libUtils/CallerInfo.h"

#include "Platform/QVCommon/libLog/Log.h"

#include <backtrace-supported.h>
#include <backtrace.h>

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

// The call of a return address, which points one past its call.
bool LookUpLine(backtrace_state* state, uintptr_t returnAddress, LineLookup& lookup) {
    if (state == nullptr || returnAddress == 0) return false;
    backtrace_pcinfo(state, returnAddress - 1, &TakeFirstLine, &IgnoreBacktraceError, &lookup);
    return lookup.file != nullptr;
}

bool ResolveWithDebugInformation(const void* returnAddress, std::string& file, uint32_t& line) {
    LineLookup lookup;
    if (!LookUpLine(DebugState(), reinterpret_cast<uintptr_t>(returnAddress), lookup)) return false;
    file = lookup.file;
    line = static_cast<uint32_t>(lookup.line);
    return true;
}

}  // namespace

bool LoadDebugHelp() {
    // The reader of debug information is part of the program; the layers
    // below this library resolve through it from now on.
    static const bool loaded = [] {
        SetSourceLineResolver(&ResolveWithDebugInformation);
        return BACKTRACE_SUPPORTED != 0;
    }();
    return loaded;
}

const CallerRecord& CallerInfo::GetCaller(const void* address) {
    const uint64_t key = reinterpret_cast<uintptr_t>(address);
    auto found = m_cache.find(key);
    if (found != m_cache.end()) {
        return found->second;
    }
    LoadDebugHelp();
    backtrace_state* state = DebugState();
    if (state == nullptr) {
        // Tried again on the next lookup.
        QV_LOG(LL_Error, "HEAP", "CallerInfo::GetCaller", "Failed to initialize symbol information!");
    }
    CallerRecord& record = m_cache[key];
    LineLookup lookup;
    if (LookUpLine(state, static_cast<uintptr_t>(key), lookup)) {
        m_fileNames.emplace_back(lookup.file);
        record.file = m_fileNames.back().c_str();
        record.line = static_cast<uint32_t>(lookup.line);
    }
    return record;
}

__attribute__((noinline)) void CallerInfo::GetBackTraceText(std::string& text, bool withSymbols) {
    if (withSymbols) LoadDebugHelp();
    AppendBackTraceText(text, withSymbols);
}
