#pragma once
// DebugOutput: a named diagnostic output channel.
//
// Report sends a line to the log (category "CORE_SEER", at LL_DebugMed, so
// it is written only when the log threshold is at most that level) and, by
// the channel's flags, to the debugger, a message box (through AskUser),
// standard error and standard output, each as "name : text". The crash
// filter reports through the process-wide channel "EXCEPT", the assertion
// handler through "ERROR".
//
// Threads: any thread may report. The channel's lock serialises reports, so
// lines of concurrent reports do not interleave; Lock and Unlock let a
// caller keep several lines together (the lock is recursive).

#include <cstdint>
#include <string>

#include "Platform/QVCommon/libKal/QVLock.h"

class DebugOutput {
public:
    enum Flags : uint32_t {
        kDebugger = 1,
        kMessageBox = 2,
        kStandardError = 4,
        kStandardOutput = 8,
    };

    DebugOutput() = default;
    DebugOutput(uint32_t flags, const char* name);
    ~DebugOutput();
    DebugOutput(const DebugOutput&) = delete;
    DebugOutput& operator=(const DebugOutput&) = delete;

    // Reports one line; returns the result of the last output made (the
    // message box's answer, or the character count of a stream write; 0 when
    // only the log or the debugger got it).
    int Report(const char* text);

    void SetFlags(uint32_t flags);
    void SetName(const char* name);
    bool Set(uint32_t flags, const char* name);
    // Flags 0 and an empty name.
    void Clear();

    void Lock() { m_lock.Lock(); }
    void Unlock() { m_lock.Unlock(); }
    // Takes the lock when it is free; true when taken.
    bool TryLock() { return m_lock.TryLock(); }

    uint32_t GetFlags() const { return m_flags; }
    std::string GetName() const;

private:
    mutable QVCriticalSection m_lock;
    uint32_t m_flags = 0;
    std::string m_name;
};
