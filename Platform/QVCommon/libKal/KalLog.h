#pragma once
// The log call of the runtime's lowest layer. The log library sits above
// this one (its writer runs on a thread of this layer), so this layer logs
// through a writer function that the log library installs. Until one is
// installed, entries at error level or above go to the standard error stream
// and the others are dropped. Tests install a writer to see the entries.
//
// Levels are the log's numbers (LL_Warning 120, LL_Error 140, ...). The
// writer may be called from any thread; installing one is process-wide.

#include <cstdint>

using KalLogWriter = void (*)(int level, const char* category, int line, const char* function,
                              const char* file, const char* text);

inline constexpr int kKalLogTrace = 20;
inline constexpr int kKalLogStatus = 100;
inline constexpr int kKalLogWarning = 120;
inline constexpr int kKalLogError = 140;

// Installs `writer` (null restores the default); returns the previous one.
KalLogWriter SetKalLogWriter(KalLogWriter writer);

// Formats the text (at most 1023 characters) and hands the entry to the
// writer. `function` is the class-and-method text, e.g. "QVThread::Start".
void KalLog(int level, const char* category, int line, const char* function, const char* file,
            const char* format, ...) __attribute__((format(printf, 6, 7)));

#define QV_KAL_LOG(level, category, function, ...) \
    KalLog((level), (category), __LINE__, (function), __FILE__, __VA_ARGS__)
