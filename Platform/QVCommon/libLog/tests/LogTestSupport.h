#pragma once
// Helpers of the log tests: a sink that records what reaches it, the reset
// of the process-wide log state between tests, and a fixed time zone.

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libLog/LogCore.h"
#include "Platform/QVCommon/libLog/LogEntry.h"
#include "Platform/QVCommon/libLog/LogSink.h"

namespace logtest {

// Records every entry it is given, on the logging thread.
class RecordingSink : public LogSink {
public:
    explicit RecordingSink(const char* name = "RECORD", int32_t level = LL_All) : LogSink(name, level) {}

    int Start() override {
        ++starts;
        if (startResult == 0) {
            m_started = true;
            m_state = kRunning;
        }
        return startResult;
    }
    int Stop() override {
        ++stops;
        m_started = false;
        m_state = kIdle;
        return 0;
    }
    int Post(LogEntry* entry) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_entries.emplace_back(entry);
        return kLogWritten;
    }

    std::vector<CountedRef<LogEntry>> Entries() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_entries;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const auto& entry : Entries()) texts.emplace_back(entry->text);
        return texts;
    }

    int startResult = 0;
    int starts = 0;
    int stops = 0;

private:
    std::mutex m_lock;
    std::vector<CountedRef<LogEntry>> m_entries;
};

// Puts the process-wide log state back as a fresh process has it.
inline void ResetLog() {
    RemoveAllLogSinks();
    SetLogRepeatFolding(1, 1000, 300);
    SetLogLevel(LL_None);
    GetLogStatistics().Reset();
}

// Records the log's entries for its scope, each as
// "<level> <category> <function>: <text>".
class LogCapture {
public:
    LogCapture() : m_sink(new RecordingSink("RECORD", LL_All)) {
        ResetLog();
        // Every entry is kept, even one that repeats an earlier test's.
        SetLogRepeatFolding(0, 0, 0);
        AddLogSink(m_sink.Get());
    }
    ~LogCapture() { ResetLog(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Entries() {
        std::vector<std::string> lines;
        for (const auto& entry : m_sink->Entries()) {
            lines.push_back(std::to_string(entry->level) + " " + entry->category + " " + entry->function +
                            ": " + entry->text);
        }
        return lines;
    }
    std::vector<std::string> Texts() { return m_sink->Texts(); }
    // True when an entry's text is exactly `text`.
    bool Has(const std::string& text) {
        auto texts = Texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

private:
    CountedRef<RecordingSink> m_sink;
};

// Local time is UTC for the test's process, so dated texts are fixed.
inline void UseUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

// The names in a folder, sorted, without the hidden ones.
inline std::vector<std::string> FileNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (name[0] != '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// 2026-12-13 14:05:09.250 UTC.
inline constexpr uint64_t kDec13_2026_140509 = 1797170709250ULL;

}  // namespace logtest
