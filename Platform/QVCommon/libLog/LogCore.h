#pragma once
// The logging core: the table of sinks, the threshold, repeat folding,
// statistics and the dispatch of entries.
//
// Configuration happens in code: a program creates its sinks, registers them
// with AddLogSink (which starts them) and sets the threshold. Up to 8 sinks
// are registered at once. The threshold is recomputed from the sinks' levels
// whenever a sink is added, removed or re-levelled.
//
// Repeats fold per thread: an application entry with the same source file,
// line and text as that thread's previous entry, less than the repeat window
// (1000 ms) after it, is counted instead of written; the run is written with
// its count when a different entry of that thread follows, or when it reaches
// the repeat maximum (300).
//
// Threads: every function may be called from any thread. The sink table is
// guarded by its own lock, held only while a slot is read or written, never
// while a sink starts, stops or takes an entry; the settings have their own
// lock; counters are atomic. An entry at LL_Error or above makes its caller
// wait until each threaded sink that queued it has written it (a sink's own
// writer thread never waits on itself).
//
// At process exit the registered sinks are stopped (their queues written and
// their files closed) before anything else of the runtime is torn down.

#include <atomic>
#include <cstdint>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/ThreadCounter.h"
#include "Platform/QVCommon/libLog/Log.h"

class LogEntry;
class LogSink;

// Process-wide counters of the core. Every thread adds to cells of its own
// (ThreadCounter), so that filtered calls on many threads neither take a
// locked instruction nor share a cache line; a load sums the cells and what
// ended threads left, and a reset is exact while threads go on counting.
struct LogStatistics {
    ThreadCounter calls;       // log calls, filtered ones included
    ThreadCounter dispatched;  // entries handed to the sink table
    ThreadCounter filtered;    // calls rejected at the call site
    ThreadCounter folded;      // entries swallowed by repeat folding

    void Reset() {
        calls = 0;
        dispatched = 0;
        filtered = 0;
        folded = 0;
    }
};

inline constexpr int kMaxLogSinks = 8;

LogStatistics& GetLogStatistics();

// enable 1 stores the window (milliseconds) and the maximum; anything else
// turns folding off. A maximum below 2 folds nothing.
void SetLogRepeatFolding(int32_t enable, int32_t windowMs, uint32_t maximum);

// djb2 over the signed bytes, masked to 31 bits; 0 for an empty text.
uint32_t HashLogFormat(const char* text);

// Starts the sink and registers it: 0, or 1 when it did not start or all 8
// slots are taken (then it is stopped again).
int32_t AddLogSink(LogSink* sink);
// Unregisters the first sink of that name and stops it; null when none.
CountedRef<LogSink> RemoveLogSink(const char* name);
// Unregisters and stops every sink; returns the new threshold.
int32_t RemoveAllLogSinks();
CountedRef<LogSink> FindLogSink(const char* name);
// Walks the table with a per-thread cursor.
CountedRef<LogSink> GetFirstLogSink();
CountedRef<LogSink> GetNextLogSink();
// 0 when the sink was found and its layout set.
int32_t SetLogSinkLayout(const char* name, int32_t layout);
// Threshold = the lowest effective level of the registered sinks (255 with
// none); returns it.
int32_t RecomputeLogLevel();
// Number of registered sinks.
int32_t GetLogSinkCount();

// Hands an entry to every registered sink. With wait, an application entry
// at LL_Error or above returns once every sink that queued it has written it.
void DispatchLogEntry(LogEntry* entry, int32_t wait);
// Dispatches an entry of kind 2 without waiting; always 0.
int32_t DispatchLogEntryNoWait(LogEntry* entry);

// Names of the named levels and of the types; null for others.
const char* LogLevelName(int32_t level);
const char* LogTypeName(int32_t type);
// 0 and the value for a known name (case-sensitive), else 1 (out untouched).
int32_t LogLevelFromName(const char* name, int32_t* level);
int32_t LogTypeFromName(const char* name, int32_t* type);

void ReleaseLogSinkRef(LogSink* sink);

// vfprintf on the standard output stream.
int StdoutPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Crash reporting: while a thread id is set, only that thread's log calls
// are taken; every other thread's calls return at once and threaded sinks
// drop what other threads post. The thread's own entries wait for room in a
// full queue instead of being dropped (see LogThreadedSink). 0 ends it.
// Setting it is a single atomic store, safe inside a signal handler.
void SetLogExclusiveThread(uint32_t threadId);
uint32_t GetLogExclusiveThread();

// Wired by the sinks: a started sink that is destroyed (only at exit) turns
// dispatching off.
void ClearLogSinkCount();
