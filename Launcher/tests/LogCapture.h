/*
 * Records log entries in a sink of its own from construction to destruction and resets the shared
 * log at both ends, so a second capture would disturb one that is still alive.
 */
#pragma once
// Captures what the launcher logs during a test: each entry as
// "<level>|<category>|<place>|<text>".

#include <string>
#include <vector>

#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace launchertest {

class LogCapture {
public:
    LogCapture() : m_sink(new logtest::RecordingSink()) {
        logtest::ResetLog();
        SetLogRepeatFolding(0, 0, 0);
        AddLogSink(m_sink.Get());
    }
    ~LogCapture() { logtest::ResetLog(); }
    // A copy's destructor would reset the log while the other object still records.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        for (const auto& entry : m_sink->Entries()) {
            lines.push_back(std::to_string(entry->level) + "|" + entry->category + "|" + entry->function + "|" +
                            entry->text);
        }
        return lines;
    }
    // The entries at `level` or above.
    std::vector<std::string> AtOrAbove(int level) {
        std::vector<std::string> lines;
        for (const auto& entry : m_sink->Entries()) {
            if (entry->level >= level) lines.push_back(std::to_string(entry->level) + "|" + entry->text);
        }
        return lines;
    }
    void Clear() {
        // Swaps in a new sink instead of emptying the old one; sinks added by the test itself are
        // removed too and do not come back.
        RemoveAllLogSinks();
        m_sink.Assign(new logtest::RecordingSink());
        AddLogSink(m_sink.Get());
    }

private:
    CountedRef<logtest::RecordingSink> m_sink;
};

}  // namespace launchertest
