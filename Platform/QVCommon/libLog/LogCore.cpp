// The logging core: threshold, entries, repeat folding, the sink table and
// dispatch.

#include "Platform/QVCommon/libLog/LogCore.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "Platform/QVCommon/libKal/QVLock.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVPerThreadData.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/LogEntry.h"
#include "Platform/QVCommon/libLog/LogSink.h"

namespace qvlog_detail {
// The inline GetLogLevel reads this without a lock. Starting at LL_None, it makes QV_LOG sites
// below level 255 only count their calls until a sink lowers it.
constinit std::atomic<int32_t> g_logThreshold{LL_None};
}  // namespace qvlog_detail

namespace {

// Settings valid before any constructor runs.
constinit std::atomic<int32_t> g_repeatWindowMs{1000};
constinit std::atomic<uint32_t> g_repeatMaximum{300};
// Follows the number of filled slots, so that the logging path can see an empty table without
// taking its lock. Adding and removing sinks change it under that lock; ClearLogSinkCount sets it
// alone.
constinit std::atomic<int32_t> g_sinkCount{0};
constinit std::atomic<uint32_t> g_nextEntryId{0};
// The one thread whose log calls are taken while a crash is reported.
constinit std::atomic<uint32_t> g_exclusiveThread{0};

QVCriticalSection& SettingsLock() {
    // Never deleted, so the lock stays usable for threads that run while static objects are
    // destroyed.
    static auto* lock = new QVCriticalSection;
    return *lock;
}

// The sink table. Each filled slot holds one reference. It lives until the
// process ends; the sinks still registered at exit are stopped and released
// by the exit hook.
struct SinkTable {
    QVCriticalSection lock;
    LogSink* slots[kMaxLogSinks] = {};
};

SinkTable& Table() {
    static auto* table = new SinkTable;
    return *table;
}

uint32_t ProcessId() {
    static const uint32_t pid = QV_OS::GetCurrentProcessId();
    return pid;
}

// The program's file name: the first token of the command line after its
// last '\\', or else its last '/'.
std::string ProgramFileName() {
    std::string token;
    if (std::FILE* cmdline = std::fopen("/proc/self/cmdline", "rbe")) {
        int c;
        // Arguments in this file are separated by zero bytes, so the first zero ends the program's
        // path. At most 511 characters are kept.
        while ((c = std::fgetc(cmdline)) != EOF && c != '\0' && token.size() < 511) {
            token.push_back(static_cast<char>(c));
        }
        std::fclose(cmdline);
    }
    // Used when the file can't be opened or yields nothing.
    if (token.empty() && program_invocation_name != nullptr) {
        token = program_invocation_name;
    }
    // A backslash wins even when a slash follows it: `a\b/c` gives `b/c`, and `/usr/bin/tool`
    // gives `tool`. Without either, the whole token is the name.
    size_t cut = token.rfind('\\');
    if (cut == std::string::npos) {
        cut = token.rfind('/');
    }
    return cut == std::string::npos ? token : token.substr(cut + 1);
}

std::string ApplicationName() {
    // A variable that is set but empty still counts as configured and gives an empty name.
    const char* configured = std::getenv("NETPM_APPLICATION_NAME");
    return configured != nullptr ? std::string(configured) : ProgramFileName();
}

}  // namespace

// The per-thread log state: the thread's names, its last entry with the
// number of repeats folded into it, and the sink walk's cursor.
class QVLogPerThread {
public:
    // Both names are taken once, when the thread first needs its state, so a later change of the
    // environment variable doesn't reach this thread's entries. A thread without a QVThread gets
    // an empty name.
    QVLogPerThread() {
        QVThread* thread = QVThread::Current();
        names.Assign(new LogThreadNames(ApplicationName(), thread != nullptr ? thread->GetName() : ""));
    }
    virtual ~QVLogPerThread() = default;

    CountedRef<LogThreadNames> names;
    CountedRef<LogEntry> lastEntry;
    uint32_t repeatCount = 0;
    uint32_t sinkCursor = 0;
};

namespace {

QVPerThreadData<QVLogPerThread>& PerThread() {
    static auto* data = new QVPerThreadData<QVLogPerThread>("PTD QVLogPerThread");
    return *data;
}

// The calling thread's state, created on first use; null when it can't be
// had (the process or thread is ending).
QVLogPerThread* ThreadState() {
    if (QVLogPerThread* state = PerThread().Peek()) {
        return state;
    }
    return PerThread().Get().get();
}

// Returns a pointer into `path`, not a copy, so the result lives only as long as `path` does. Both
// separators count: `a/b\c.cpp` gives `c.cpp`. A null path gives an empty text.
const char* BaseName(const char* path) {
    if (path == nullptr) {
        return "";
    }
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

// Two entries are repeats when line, source file name and formatted text match and they lie less
// than `windowMs` apart. Level and category aren't compared.
bool IsRepeat(const LogEntry& last, const LogEntry& entry, int32_t windowMs) {
    if (last.line != entry.line) {
        return false;
    }
    // Equal pointers settle the common case of one call site; the text comparison covers equal
    // names stored at different addresses.
    if (last.sourceFile != entry.sourceFile && std::strcmp(last.sourceFile, entry.sourceFile) != 0) {
        return false;
    }
    // From 10 s 900 ms to 11 s 100 ms this gives 1000 + 100 - 900 = 200 ms. The times are wall
    // clock times, so a clock set back gives a negative value, which counts as inside the window.
    const int64_t elapsed = (entry.seconds - last.seconds) * 1000 +
                            static_cast<int64_t>(entry.milliseconds) - static_cast<int64_t>(last.milliseconds);
    if (elapsed >= windowMs) {
        return false;
    }
    return std::strcmp(last.text, entry.text) == 0;
}

void StopSinksAtExit() { RemoveAllLogSinks(); }

// Once per process, before the first sink is registered: stop the sinks at
// exit. The calling thread's QVThread is made first, so that its own exit
// clean-up (registered when it is made) runs after the sinks are stopped.
void PrepareProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        QVThread::Current();
        std::atexit(&StopSinksAtExit);
    });
}

// A table of these rows ends with an empty name. NameOf and ValueOf have no other bound, so that
// row must stay last; its value is never compared.
struct NameRow {
    const char* name;
    int32_t value;
};

constexpr NameRow kLevelRows[] = {
    {"LL_All", LL_All},         {"LL_Trace", LL_Trace},       {"LL_DebugHigh", LL_DebugHigh},
    {"LL_DebugMed", LL_DebugMed}, {"LL_DebugLow", LL_DebugLow}, {"LL_Status", LL_Status},
    {"LL_Warning", LL_Warning}, {"LL_Error", LL_Error},       {"LL_Critical", LL_Critical},
    {"LL_Abort", LL_Abort},     {"LL_None", LL_None},         {"", 255},
};

constexpr NameRow kTypeRows[] = {
    {"LT_Application", LT_Application},
    {"LT_Content", LT_Content},
    {"LT_All", LT_All},
    {"", 255},
};

// Finds exact values only: level 130 lies between LL_Warning and LL_Error and gives null.
const char* NameOf(const NameRow* rows, int32_t value) {
    for (const NameRow* row = rows; row->name[0] != '\0'; ++row) {
        if (row->value == value) {
            return row->name;
        }
    }
    return nullptr;
}

// Returns 0 when the name is found and 1 when it is null or unknown, in which case `*value` keeps
// its old content. A null `value` only tests whether the name exists. Case matters.
int32_t ValueOf(const NameRow* rows, const char* name, int32_t* value) {
    if (name == nullptr) {
        return 1;
    }
    for (const NameRow* row = rows; row->name[0] != '\0'; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            if (value != nullptr) {
                *value = row->value;
            }
            return 0;
        }
    }
    return 1;
}

// A reference to the sink in a slot, taken under the table lock.
CountedRef<LogSink> SinkAt(int slot) {
    SinkTable& table = Table();
    QVScopedLock lock(table.lock);
    return CountedRef<LogSink>(table.slots[slot]);
}

}  // namespace

// ---- The call --------------------------------------------------------------

void SetLogLevel(int32_t level) {
    QVScopedLock lock(SettingsLock());
    qvlog_detail::g_logThreshold.store(level, std::memory_order_relaxed);
}

int32_t CountFilteredLog() {
    LogStatistics& statistics = GetLogStatistics();
    statistics.calls.fetch_add(1, std::memory_order_relaxed);
    // A rejected call raises both counters, so `calls` covers these calls as well as those that
    // LogWriteV counts.
    statistics.filtered.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

void CopyLogCategory(char* buffer, const char* name, int32_t count) {
    std::memset(buffer, 0, kLogCategorySize);
    if (name != nullptr) {
        // The second bound protects the buffer when `count` is larger than it. With a count of 15,
        // a 20-character name keeps its first 15 characters.
        for (int32_t i = 0; i < count && i < kLogCategorySize; ++i) {
            buffer[i] = name[i];
            if (name[i] == '\0') {
                break;
            }
        }
    }
    buffer[kLogCategorySize - 1] = '\0';
}

int32_t LogWrite(const char* category, LogType type, int32_t level, int32_t reserved1, int32_t reserved2,
                 uint32_t line, const char* function, const char* sourcePath, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = LogWriteV(category, type, level, reserved1, reserved2, line, function, sourcePath,
                                     format, arguments, type == LT_Content ? 0 : 1);
    va_end(arguments);
    return result;
}

// Builds an entry on the calling thread, then folds it into that thread's run of repeats or
// dispatches it. Returns 1 only when no sink is registered; a call dropped for another reason,
// such as process exit or failed allocation, returns 0.
int32_t LogWriteV(const char* category, LogType type, int32_t level, int32_t reserved1, int32_t reserved2,
                  uint32_t line, const char* function, const char* sourcePath, const char* format,
                  va_list arguments, int32_t wait) {
    if (QVThread::IsProcessExiting()) {
        return 0;
    }
    const uint32_t exclusive = g_exclusiveThread.load(std::memory_order_acquire);
    // Zero means that no thread is exclusive. Calls dropped here don't appear in the statistics.
    if (exclusive != 0 && exclusive != QV_OS::GetCurrentThreadId()) {
        return 0;
    }
    LogStatistics& statistics = GetLogStatistics();
    statistics.calls.fetch_add(1, std::memory_order_relaxed);
    if (g_sinkCount.load(std::memory_order_acquire) == 0) {
        return 1;
    }
    QVLogPerThread* state = ThreadState();
    if (state == nullptr) {
        return 0;
    }
    auto* entry = new (std::nothrow) LogEntry;
    if (entry == nullptr) {
        return 0;
    }
    // Holds the entry for the whole call, so it is still valid when it becomes the thread's last
    // entry at the end.
    CountedRef<LogEntry> entryRef(entry);

    const uint64_t now = QV_OS::GetWallTimeMs();
    // An entry holds its level in one byte: a level beyond it is clamped, not
    // wrapped into another level's tag.
    entry->level = static_cast<uint8_t>(std::clamp<int32_t>(level, 0, LL_None));
    entry->repeatCount = 1;
    entry->seconds = static_cast<int64_t>(now / 1000);
    entry->milliseconds = static_cast<uint16_t>(now % 1000);
    entry->line = static_cast<uint16_t>(line);
    entry->id = g_nextEntryId.fetch_add(1, std::memory_order_relaxed);
    entry->processId = ProcessId();
    CopyLogCategory(entry->category, category, kLogCategorySize - 1);
    entry->type = type;
    entry->reserved1 = reserved1;
    entry->reserved2 = reserved2;
    entry->formatHash = HashLogFormat(format);
    // The entry shares ownership of the names because the next two pointers point into their
    // strings.
    entry->names = state->names;
    entry->applicationName = state->names->Application().c_str();
    entry->threadName = state->names->Thread().c_str();
    entry->function = function != nullptr ? function : "";
    // Only the pointer is stored, and IsRepeat reads it again on a later call. The source path
    // must therefore outlive the entry, as the `__FILE__` literal passed by QV_LOG does.
    entry->sourceFile = BaseName(sourcePath);

    char* text = entry->TextBuffer();
    const int written = format != nullptr ? std::vsnprintf(text, LogEntry::kTextSize, format, arguments) : 0;
    // vsnprintf returns the length the full text would need, so a result beyond the buffer means
    // the text was cut. Such an entry has textSize 0; otherwise the size includes the terminating
    // zero, so "abc" gives 4.
    if (written < 0 || static_cast<unsigned>(written) > LogEntry::kTextSize - 1) {
        text[LogEntry::kTextSize - 1] = '\0';
        entry->textSize = 0;
    } else {
        entry->textSize = static_cast<uint32_t>(written) + 1;
    }

    const uint32_t maximum = g_repeatMaximum.load(std::memory_order_relaxed);
    const int32_t windowMs = g_repeatWindowMs.load(std::memory_order_relaxed);
    LogEntry* last = state->lastEntry.Get();
    // With a maximum of 3, the first call is dispatched, the next two repeats are folded, and the
    // third repeat goes out with repeatCount 3 and starts a new count.
    if (type == LT_Application && maximum >= 2 && last != nullptr && IsRepeat(*last, *entry, windowMs)) {
        ++state->repeatCount;
        if (state->repeatCount < maximum) {
            statistics.folded.fetch_add(1, std::memory_order_relaxed);
        } else {
            entry->repeatCount = static_cast<uint16_t>(state->repeatCount);
            DispatchLogEntry(entry, wait);
            state->repeatCount = 0;
        }
    } else {
        // Repeats still pending go out before the new entry, which keeps the thread's order. After
        // three equal calls and a different one, the sinks get the first with count 1, then the
        // third with count 2, then the new one.
        if (state->repeatCount > 0 && last != nullptr) {
            last->repeatCount = static_cast<uint16_t>(state->repeatCount);
            DispatchLogEntry(last, wait);
            state->repeatCount = 0;
        }
        DispatchLogEntry(entry, wait);
    }
    // Folded entries are stored too, so the repeat window runs from the latest occurrence, not the
    // first. A steady message can stay folded far longer than one window.
    state->lastEntry = entryRef;
    return 0;
}

// ---- Settings and statistics ----------------------------------------------

void SetLogExclusiveThread(uint32_t threadId) { g_exclusiveThread.store(threadId, std::memory_order_release); }

uint32_t GetLogExclusiveThread() { return g_exclusiveThread.load(std::memory_order_acquire); }

// Never destroyed: threads may log while the process exits.
LogStatistics& GetLogStatistics() {
    static LogStatistics* statistics = new LogStatistics;
    return *statistics;
}

void SetLogRepeatFolding(int32_t enable, int32_t windowMs, uint32_t maximum) {
    QVScopedLock lock(SettingsLock());
    // Any `enable` other than 1 turns folding off, since a maximum of 0 fails the test for at
    // least 2 in LogWriteV. That function reads both values without this lock and may briefly see
    // one old and one new.
    g_repeatWindowMs.store(enable == 1 ? windowMs : 0, std::memory_order_relaxed);
    g_repeatMaximum.store(enable == 1 ? maximum : 0, std::memory_order_relaxed);
}

uint32_t HashLogFormat(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return 0;
    }
    // Each step is h * 33 plus the character: "a" gives 5381 * 33 + 97 = 177670. Characters are
    // taken as signed on every platform, so byte 0xFF adds -1. The final mask clears the top bit.
    uint32_t h = 5381;
    for (const char* p = text; *p != '\0'; ++p) {
        h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return h & 0x7fffffff;
}

// ---- The sink table --------------------------------------------------------

int32_t AddLogSink(LogSink* sink) {
    if (sink == nullptr) {
        return 1;
    }
    PrepareProcess();
    // The sink is started before it enters the table, because other threads can dispatch to it as
    // soon as it is in a slot.
    if (sink->Start() != 0) {
        RecomputeLogLevel();
        return 1;
    }
    bool added = false;
    {
        SinkTable& table = Table();
        QVScopedLock lock(table.lock);
        for (LogSink*& slot : table.slots) {
            if (slot == nullptr) {
                sink->AddRef();
                slot = sink;
                g_sinkCount.fetch_add(1, std::memory_order_release);
                added = true;
                break;
            }
        }
    }
    if (!added) {
        // No slot was free, so the start is undone.
        sink->Stop();
    }
    RecomputeLogLevel();
    return added ? 0 : 1;
}

// Takes out the first sink with this name and returns it stopped, or an empty reference when there
// is none.
CountedRef<LogSink> RemoveLogSink(const char* name) {
    CountedRef<LogSink> removed;
    if (name != nullptr && g_sinkCount.load() > 0) {
        SinkTable& table = Table();
        QVScopedLock lock(table.lock);
        for (LogSink*& slot : table.slots) {
            if (slot != nullptr && slot->GetName() == name) {
                // The new reference is taken before the table's is dropped, so the sink can't be
                // destroyed in between.
                removed.Assign(slot);
                slot->Release();  // the table's reference
                slot = nullptr;
                g_sinkCount.fetch_sub(1, std::memory_order_release);
                break;
            }
        }
    }
    if (removed) {
        // Stopped after the lock is released, so other threads can go on using the table
        // meanwhile.
        removed->Stop();
    }
    RecomputeLogLevel();
    return removed;
}

int32_t RemoveAllLogSinks() {
    if (g_sinkCount.load() > 0) {
        SinkTable& table = Table();
        for (LogSink*& slot : table.slots) {
            // Each slot is emptied under the lock, but its sink is stopped outside it. The table's
            // reference passes to the local pointer and is released after the stop.
            LogSink* sink = nullptr;
            {
                QVScopedLock lock(table.lock);
                sink = slot;
                if (sink != nullptr) {
                    slot = nullptr;
                    g_sinkCount.fetch_sub(1, std::memory_order_release);
                }
            }
            if (sink != nullptr) {
                sink->Stop();
                sink->Release();
            }
        }
    }
    return RecomputeLogLevel();
}

CountedRef<LogSink> FindLogSink(const char* name) {
    if (name == nullptr || g_sinkCount.load() == 0) {
        return {};
    }
    SinkTable& table = Table();
    QVScopedLock lock(table.lock);
    for (LogSink* sink : table.slots) {
        if (sink != nullptr && sink->GetName() == name) {
            return CountedRef<LogSink>(sink);
        }
    }
    return {};
}

namespace {

// Returns the first sink at or after `start` and remembers the following slot for this thread: a
// hit in slot 0 stores cursor 1, where GetNextLogSink goes on. At the end of the table the cursor
// stays as it was. The lock isn't held between steps, so sinks may come and go during a walk.
CountedRef<LogSink> ScanFrom(uint32_t start) {
    QVLogPerThread* state = ThreadState();
    if (state == nullptr || g_sinkCount.load() == 0) {
        return {};
    }
    SinkTable& table = Table();
    QVScopedLock lock(table.lock);
    for (uint32_t i = start; i < kMaxLogSinks; ++i) {
        if (table.slots[i] != nullptr) {
            state->sinkCursor = i + 1;
            return CountedRef<LogSink>(table.slots[i]);
        }
    }
    return {};
}

}  // namespace

CountedRef<LogSink> GetFirstLogSink() { return ScanFrom(0); }

CountedRef<LogSink> GetNextLogSink() {
    QVLogPerThread* state = ThreadState();
    return state != nullptr ? ScanFrom(state->sinkCursor) : CountedRef<LogSink>();
}

int32_t SetLogSinkLayout(const char* name, int32_t layout) {
    CountedRef<LogSink> sink = FindLogSink(name);
    if (!sink) {
        return 1;
    }
    sink->SetLayout(layout);
    return 0;
}

int32_t RecomputeLogLevel() {
    SinkTable& table = Table();
    QVScopedLock lock(table.lock);
    // The lowest level of the sinks wins: levels 100 and 140 give 100, and an empty table gives
    // LL_None.
    int32_t threshold = LL_None;
    for (LogSink* sink : table.slots) {
        if (sink != nullptr && sink->GetEffectiveLevel() < threshold) {
            threshold = sink->GetEffectiveLevel();
        }
    }
    // Stored under the table lock; otherwise a thread that scanned an older table could overwrite
    // a newer result.
    qvlog_detail::g_logThreshold.store(threshold, std::memory_order_relaxed);
    return threshold;
}

int32_t GetLogSinkCount() { return g_sinkCount.load(); }

// Changes the count alone: the slots keep their sinks and references. Dispatch, lookup and removal
// then skip the table, as they test the count first.
void ClearLogSinkCount() { g_sinkCount.store(0); }

void ReleaseLogSinkRef(LogSink* sink) {
    if (sink != nullptr) {
        sink->Release();
    }
}

// ---- Dispatch --------------------------------------------------------------

void DispatchLogEntry(LogEntry* entry, int32_t wait) {
    if (entry == nullptr || g_sinkCount.load(std::memory_order_acquire) == 0) {
        return;
    }
    LogCompletion* completion = nullptr;
    // Only entries from LogWrite at level 140 or above, with flag bits 1 to 3 clear, get a
    // completion. If its allocation fails, the entry is still dispatched, without waiting.
    if (wait == 1 && entry->level >= LL_Error && (entry->flags & 0xE) == 0 &&
        entry->Kind() == LogEntry::kKindLogWrite) {
        completion = new (std::nothrow) LogCompletion;
        entry->completion = completion;
    }
    int queued = 0;
    for (int slot = 0; slot < kMaxLogSinks; ++slot) {
        // The table lock is held only while the reference is taken, not while the sink handles the
        // entry.
        CountedRef<LogSink> sink = SinkAt(slot);
        if (sink && sink->Dispatch(entry) == kLogQueued) {
            ++queued;
        }
    }
    GetLogStatistics().dispatched.fetch_add(1, std::memory_order_relaxed);
    if (completion != nullptr) {
        if (completion->IsInitialised()) {
            // Waits once for each sink that queued the entry; sinks with another result aren't
            // waited for.
            for (int i = 0; i < queued; ++i) {
                completion->Wait();
            }
        }
        // Cleared because the entry outlives the completion: LogWriteV may keep it as the thread's
        // last entry and dispatch it again.
        entry->completion = nullptr;
        delete completion;
    }
}

// Entries of another kind, and null, are ignored; the result is 0 in every case.
int32_t DispatchLogEntryNoWait(LogEntry* entry) {
    if (entry != nullptr && entry->Kind() == LogEntry::kKindNoWait) {
        DispatchLogEntry(entry, 0);
    }
    return 0;
}

// ---- Names -----------------------------------------------------------------

const char* LogLevelName(int32_t level) { return NameOf(kLevelRows, level); }

const char* LogTypeName(int32_t type) { return NameOf(kTypeRows, type); }

int32_t LogLevelFromName(const char* name, int32_t* level) { return ValueOf(kLevelRows, name, level); }

int32_t LogTypeFromName(const char* name, int32_t* type) { return ValueOf(kTypeRows, name, type); }

int StdoutPrintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = std::vfprintf(stdout, format, arguments);
    va_end(arguments);
    return result;
}
