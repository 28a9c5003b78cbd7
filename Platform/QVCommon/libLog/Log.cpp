// A simple implementation of the log call: each passing entry is formatted
// into one line on the standard error stream. It keeps the call's interface
// and the threshold; sinks, repeat folding and statistics come with the
// logging core.

#include "Platform/QVCommon/libLog/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<int32_t> g_threshold{LL_None};
std::atomic<uint32_t> g_filtered{0};

const char* BaseName(const char* path) {
    if (path == nullptr) return "";
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

}  // namespace

int32_t GetLogLevel() { return g_threshold.load(std::memory_order_relaxed); }

void SetLogLevel(int32_t level) { g_threshold.store(level, std::memory_order_relaxed); }

int32_t CountFilteredLog() {
    g_filtered.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

void CopyLogCategory(char* buffer, const char* name, int32_t count) {
    std::memset(buffer, 0, kLogCategorySize);
    if (name == nullptr) return;
    for (int32_t i = 0; i < count && i < kLogCategorySize; ++i) {
        buffer[i] = name[i];
        if (name[i] == '\0') break;
    }
    buffer[kLogCategorySize - 1] = '\0';
}

int32_t LogWrite(const char* category, LogType /*type*/, int32_t level, int32_t /*reserved1*/,
                 int32_t /*reserved2*/, uint32_t line, const char* function,
                 const char* sourcePath, const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "[%3d] %-15s %-20s %04u %s: %s\n", level, category, BaseName(sourcePath),
                 line, function != nullptr ? function : "", text);
    return 0;
}
