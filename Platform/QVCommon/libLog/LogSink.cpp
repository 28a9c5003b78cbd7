/*
 * Decides which entries reach a sink's Post, and keeps the counts and levels that follow from
 * that. Dispatch looks up the entry's threshold in the filter table, posts the entry if it passes
 * and counts the result if it is final; a queued entry is counted later by the writer thread
 * through CountOutcome. Changes to filters or levels end in RecomputeLevel, which carries the new
 * minimum on to the core's threshold, unless the filters are cleared without recompute. The filter
 * table and its count are read and changed under m_filterLock.
 */
#include "Platform/QVCommon/libLog/LogSink.h"

#include <cstring>

#include "Platform/QVCommon/libLog/LogCore.h"
#include "Platform/QVCommon/libLog/LogEntry.h"

LogSink::LogSink(const char* name, int32_t defaultLevel)
    : m_name(name != nullptr ? name : ""), m_defaultLevel(defaultLevel), m_effectiveLevel(defaultLevel) {}

LogSink::~LogSink() {
    // No recompute here: the core's threshold is left alone while the sink is being destroyed.
    ClearFilters(false);
    if (m_started.load()) {
        // A sink still started is only destroyed when the sink table goes at
        // exit: no entry may reach the table any more.
        ClearLogSinkCount();
    }
}

int LogSink::SetLayout(int /*layout*/) { return 0; }

int32_t LogSink::ThresholdFor(const char* category) {
    QVScopedLock lock(m_filterLock);
    if (m_filterCount > 0) {
        // Slot order decides, not the closest match: with PLAT_* in slot 0 and PLAT_NET in slot 1,
        // a PLAT_NET entry gets the level of PLAT_*. A lone * leaves an empty prefix, so zero
        // characters are compared and every category matches.
        for (const Filter& filter : m_filters) {
            if (!filter.InUse()) {
                continue;
            }
            const bool matches = filter.wildcard
                                     ? std::strncmp(filter.prefix, category, std::strlen(filter.prefix)) == 0
                                     : std::memcmp(filter.name, category, kLogCategorySize) == 0;
            if (matches) {
                return filter.level;
            }
        }
    }
    return m_defaultLevel.load();
}

int LogSink::Dispatch(LogEntry* entry) {
    m_statistics.offered.fetch_add(1, std::memory_order_relaxed);
    int result;
    // Content entries bypass the category filters and levels; only the accept flag decides.
    if (entry->type == LT_Content) {
        result = m_acceptsContent.load() ? Post(entry) : kLogFiltered;
    } else {
        result = entry->level >= ThresholdFor(entry->category) ? Post(entry) : kLogFiltered;
    }
    // A queued entry has no outcome yet; Drain counts it once it has been written or given up.
    if (result != kLogQueued) {
        CountOutcome(result, entry->id);
    }
    return result;
}

void LogSink::CountOutcome(int result, uint32_t id) {
    switch (result) {
        case kLogWritten: m_statistics.written.fetch_add(1, std::memory_order_relaxed); break;
        case kLogFiltered: m_statistics.filtered.fetch_add(1, std::memory_order_relaxed); break;
        case kLogDropped: m_statistics.dropped.fetch_add(1, std::memory_order_relaxed); break;
        default: return;
    }
    m_lastCountedId.store(id, std::memory_order_relaxed);
}

int LogSink::AddFilter(const char* category, int32_t level) {
    char name[kLogCategorySize];
    CopyLogCategory(name, category, kLogCategorySize - 1);
    int result = 1;
    {
        QVScopedLock lock(m_filterLock);
        // The whole table is searched for the same text before a free slot is taken, so adding a
        // category again changes its level instead of using a second slot.
        for (int i = kMaxFilters - 1; i >= 0; --i) {
            if (m_filters[i].InUse() && std::memcmp(m_filters[i].name, name, kLogCategorySize) == 0) {
                m_filters[i].level = level;
                result = 0;
                break;
            }
        }
        if (result != 0) {
            for (Filter& filter : m_filters) {
                if (filter.InUse()) {
                    continue;
                }
                std::memcpy(filter.name, name, kLogCategorySize);
                const char* star = std::strchr(name, '*');
                filter.wildcard = star != nullptr;
                std::memset(filter.prefix, 0, kLogCategorySize);
                if (star != nullptr) {
                    // For PLAT_* the star is at index 5, so the prefix is the five characters
                    // PLAT_.
                    CopyLogCategory(filter.prefix, name, static_cast<int32_t>(star - name));
                }
                filter.level = level;
                ++m_filterCount;
                result = 0;
                break;
            }
        }
    }
    RecomputeLevel();
    return result;
}

int LogSink::RemoveFilter(const char* category) {
    char name[kLogCategorySize];
    CopyLogCategory(name, category, kLogCategorySize - 1);
    int result = 1;
    {
        QVScopedLock lock(m_filterLock);
        for (Filter& filter : m_filters) {
            if (filter.InUse() && std::memcmp(filter.name, name, kLogCategorySize) == 0) {
                filter = Filter{};
                --m_filterCount;
                result = 0;
                break;
            }
        }
    }
    RecomputeLevel();
    return result;
}

void LogSink::ClearFilters(bool recompute) {
    {
        QVScopedLock lock(m_filterLock);
        for (Filter& filter : m_filters) {
            filter = Filter{};
        }
        m_filterCount = 0;
    }
    if (recompute) {
        RecomputeLevel();
    }
}

void LogSink::GetFilters(std::vector<LogFilterInfo>& filters) {
    filters.clear();
    QVScopedLock lock(m_filterLock);
    for (const Filter& filter : m_filters) {
        if (filter.InUse()) {
            LogFilterInfo info;
            std::memcpy(info.category, filter.name, kLogCategorySize);
            info.level = filter.level;
            filters.push_back(info);
        }
    }
}

int LogSink::SetDefaultLevel(int32_t level) {
    m_defaultLevel.store(level);
    RecomputeLevel();
    return 0;
}

int LogSink::SetLevel(int32_t level) {
    {
        QVScopedLock lock(m_filterLock);
        if (m_filterCount == 0) {
            m_defaultLevel.store(level);
        } else {
            // The walk stops at the first filter at LL_None. With filters at 3, LL_None and 5,
            // setting 4 gives 4, LL_None and 5, and the default becomes 4. If no filter is at
            // LL_None, all of them change and the default stays.
            for (Filter& filter : m_filters) {
                if (!filter.InUse()) {
                    continue;
                }
                if (filter.level == LL_None) {
                    m_defaultLevel.store(level);
                    break;
                }
                filter.level = level;
            }
        }
    }
    RecomputeLevel();
    return 0;
}

int LogSink::SetLevelByName(const char* levelName) {
    int32_t level = 0;
    if (levelName == nullptr || LogLevelFromName(levelName, &level) != 0) {
        return 1;
    }
    return SetLevel(level);
}

void LogSink::RecomputeLevel() {
    {
        QVScopedLock lock(m_filterLock);
        int32_t effective = m_defaultLevel.load();
        for (const Filter& filter : m_filters) {
            if (filter.InUse() && filter.level < effective) {
                effective = filter.level;
            }
        }
        m_effectiveLevel.store(effective);
    }
    // Called after the filter lock is released, so this sink's lock is not held while the core
    // works through its sinks, and the new effective level is already stored when the core reads
    // it.
    RecomputeLogLevel();
}
