/*
 * Turns a printf-style log call into finished text on the caller's stack and passes it to the
 * writer held in one process-wide atomic pointer.
 */
#include "Platform/QVCommon/libKal/KalLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<KalLogWriter> g_writer{nullptr};

void DefaultWriter(int level, const char* category, int line, const char* function, const char* file,
                   const char* text) {
    if (level < kKalLogError) return;
    std::fprintf(stderr, "[%s] %s (%s:%d) %s\n", category, function, file, line, text);
}

}  // namespace

KalLogWriter SetKalLogWriter(KalLogWriter writer) { return g_writer.exchange(writer); }

void KalLog(int level, const char* category, int line, const char* function, const char* file,
            const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Loaded once, so the null test and the call see the same pointer even when another thread
    // installs a writer in between.
    KalLogWriter writer = g_writer.load();
    (writer != nullptr ? writer : DefaultWriter)(level, category, line, function, file, text);
}
