#pragma once
// LogSink: one destination of log entries, with per-category filters.
//
// The core hands every entry to each registered sink's Dispatch, which
// decides by the entry's category and level whether the sink's Post gets it.
// A filter names a category exactly ("PLAT_NET") or by prefix ("PLAT_*";
// a lone "*" matches every category) and sets the level that category needs;
// a category that no filter names needs the sink's default level. The
// sink's effective level (the lowest of its default and filter levels) feeds
// the core's threshold, so the call site filters out what no sink wants.
//
// Threads: Dispatch runs on every logging thread; the filter functions may
// be called from any thread. The filters are guarded by the sink's filter
// lock, which Dispatch takes too. Counters are atomic.
//
// Ownership: sinks are reference counted (CountedRef<LogSink>); the sink
// table of the core holds one reference per registration, the creator holds
// its own. The last release deletes the sink.
//
// Results of Post, Write and Dispatch: 0 written, 1 queued (a threaded sink
// writes it later), 2 filtered out or sink not running, 3 dropped (queue
// full, sink failed, or the write failed).

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/QVLock.h"
#include "Platform/QVCommon/libLog/Log.h"

class LogEntry;

enum LogResult : int {
    kLogWritten = 0,
    kLogQueued = 1,
    kLogFiltered = 2,
    kLogDropped = 3,
};

// One filter as GetFilters reports it.
struct LogFilterInfo {
    char category[kLogCategorySize] = {};
    int32_t level = 0;
};

// A sink's counters.
struct LogSinkStatistics {
    std::atomic<uint32_t> offered{0};
    std::atomic<uint32_t> written{0};
    std::atomic<uint32_t> filtered{0};
    std::atomic<uint32_t> dropped{0};
};

class LogSink : public RefCounted {
public:
    // States of a threaded sink.
    enum State : int32_t {
        kIdle = 0,
        kStarting = 1,
        kRunning = 2,
        kStopping = 3,
        kFailed = 4,  // the destination could not be opened
    };
    static constexpr int kMaxFilters = 16;

    LogSink(const char* name, int32_t defaultLevel);
    ~LogSink() override;

    virtual int Start() = 0;
    virtual int Stop() = 0;
    // Chooses the line layout; the base ignores it.
    virtual int SetLayout(int layout);
    virtual int Post(LogEntry* entry) = 0;

    // Filters the entry and posts it when it passes; counts the outcome.
    int Dispatch(LogEntry* entry);

    // `category` is the filter text; one containing '*' matches by the
    // prefix before the '*'. The same text again only changes the level.
    // 1 when all 16 slots are taken.
    int AddFilter(const char* category, int32_t level);
    // 1 when no filter has that text.
    int RemoveFilter(const char* category);
    void ClearFilters(bool recompute);
    void GetFilters(std::vector<LogFilterInfo>& filters);
    int SetDefaultLevel(int32_t level);
    // Sets the level of the filters up to the first one at 255 and, when such
    // a filter is met (or there are none), the default level.
    int SetLevel(int32_t level);
    // 1 for a null or unknown level name.
    int SetLevelByName(const char* levelName);
    // Effective level from the default and the filters, then the core's
    // threshold.
    void RecomputeLevel();

    const std::string& GetName() const { return m_name; }
    int32_t GetState() const { return m_state.load(); }
    bool IsStarted() const { return m_started.load(); }
    int32_t GetDefaultLevel() const { return m_defaultLevel.load(); }
    int32_t GetEffectiveLevel() const { return m_effectiveLevel.load(); }
    uint32_t GetLastCountedId() const { return m_lastCountedId.load(); }
    const LogSinkStatistics& Statistics() const { return m_statistics; }
    void SetAcceptsContent(bool accepts) { m_acceptsContent.store(accepts); }

protected:
    // Counts a final outcome (0 written, 2 filtered, 3 dropped) of entry `id`.
    void CountOutcome(int result, uint32_t id);

    std::atomic<int32_t> m_state{kIdle};
    std::atomic<bool> m_started{false};

private:
    struct Filter {
        char name[kLogCategorySize] = {};
        bool wildcard = false;
        char prefix[kLogCategorySize] = {};
        int32_t level = LL_None;

        bool InUse() const { return name[0] != 0 || name[1] != 0 || name[2] != 0 || name[3] != 0; }
    };

    // The threshold an entry of `category` must reach.
    int32_t ThresholdFor(const char* category);

    std::string m_name;
    std::atomic<int32_t> m_defaultLevel;
    LogSinkStatistics m_statistics;
    std::atomic<uint32_t> m_lastCountedId{0};
    std::atomic<int32_t> m_effectiveLevel;
    std::atomic<bool> m_acceptsContent{true};
    Filter m_filters[kMaxFilters];
    QVCriticalSection m_filterLock;
    int32_t m_filterCount = 0;
};
