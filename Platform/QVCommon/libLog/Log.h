#pragma once
// The log call.
//
// Every library logs through one call site shape, QV_LOG: the site compares
// its level with the process-wide threshold (GetLogLevel, one atomic load); a
// call below the threshold is only counted (CountFilteredLog), a passing call
// copies its category into a zeroed 16-byte buffer (CopyLogCategory) and
// hands category, type, level, source line, class-and-method text, source
// path and a printf format with its arguments to LogWrite. The core builds
// an entry, folds repeats per thread and hands it to the registered sinks
// (LogCore.h). Any thread may log; log calls never report failure to their
// callers. An entry at LL_Error or above returns only once every threaded
// sink has written it.
//
// Levels compare numerically; values between the named ones are legal. A
// category holds at most 15 characters (a longer one keeps its first 15).
// The text is at most 1023 characters; a longer one is cut. Callers that log
// secrets put "***" into their own format texts.

#include <atomic>
#include <cstdarg>
#include <cstdint>

enum LogLevel : int32_t {
    LL_All = 0,
    LL_Trace = 20,
    LL_DebugHigh = 40,
    LL_DebugMed = 60,
    LL_DebugLow = 80,
    LL_Status = 100,
    LL_Warning = 120,
    LL_Error = 140,
    LL_Critical = 160,
    LL_Abort = 180,
    LL_None = 255,
};

enum LogType : uint8_t {
    LT_Application = 0,
    LT_Content = 1,
    LT_All = 255,
};

// Size of a category buffer: 15 characters and a terminating zero.
inline constexpr int kLogCategorySize = 16;

namespace qvlog_detail {
extern std::atomic<int32_t> g_logThreshold;
}  // namespace qvlog_detail

// The threshold: a call goes on when the threshold is at most its level.
inline int32_t GetLogLevel() { return qvlog_detail::g_logThreshold.load(std::memory_order_relaxed); }
// Stores the threshold; the next RecomputeLogLevel (a sink added, removed or
// re-levelled) replaces it with the sinks' lowest level.
void SetLogLevel(int32_t level);

// Counts a call that the level test rejected; returns 1.
int32_t CountFilteredLog();

// Zeroes the 16 bytes of `buffer`, copies at most `count` characters of
// `name` (and its terminating zero when it fits), and zeroes byte 15.
void CopyLogCategory(char* buffer, const char* name, int32_t count);

// Writes one entry. `category` is a 16-byte buffer filled by CopyLogCategory;
// `reserved1` and `reserved2` are 0 at every site. Returns 0, or 1 when no
// sink is registered.
int32_t LogWrite(const char* category, LogType type, int32_t level, int32_t reserved1,
                 int32_t reserved2, uint32_t line, const char* function, const char* sourcePath,
                 const char* format, ...) __attribute__((format(printf, 9, 10)));

// The body of LogWrite. `wait` 1 lets an entry at LL_Error or above wait for
// the threaded sinks; 0 never waits.
int32_t LogWriteV(const char* category, LogType type, int32_t level, int32_t reserved1,
                  int32_t reserved2, uint32_t line, const char* function, const char* sourcePath,
                  const char* format, va_list arguments, int32_t wait)
    __attribute__((format(printf, 9, 0)));

// The call site: QV_LOG(LL_Error, "PLAT_Timer", "QVTimer::StartTimer", "text %d", value);
#define QV_LOG(level, category, function, ...)                                                 \
    do {                                                                                       \
        if (::GetLogLevel() <= static_cast<int32_t>(level)) {                                  \
            char qvLogCategory_[kLogCategorySize];                                             \
            ::CopyLogCategory(qvLogCategory_, (category), kLogCategorySize - 1);               \
            ::LogWrite(qvLogCategory_, LT_Application, static_cast<int32_t>(level), 0, 0,      \
                       static_cast<uint32_t>(__LINE__), (function), __FILE__, __VA_ARGS__);    \
        } else {                                                                               \
            ::CountFilteredLog();                                                              \
        }                                                                                      \
    } while (0)
