#pragma once
// LogEntry: one passing log call, shared by counted references between the
// logging thread, the sink table and the queues of threaded sinks.
//
// An entry is built once by the core on the logging thread and is read-only
// afterwards, except for its repeat count (set by folding before the entry
// is handed out) and its completion (attached by a waiting dispatch before
// the entry is handed out, detached after every writer has signalled it).
// The last release deletes it on whichever thread made it. The names it
// points at are kept alive by its reference to the thread's LogThreadNames;
// function and source file point at the caller's static texts.

#include <cstdint>
#include <string>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libLog/Log.h"

// The application and thread names of one logging thread.
class LogThreadNames : public RefCounted {
public:
    LogThreadNames(std::string application, std::string thread)
        : m_application(std::move(application)), m_thread(std::move(thread)) {}

    const std::string& Application() const { return m_application; }
    const std::string& Thread() const { return m_thread; }

private:
    std::string m_application;
    std::string m_thread;
};

// The semaphore a logging thread waits on until the threaded sinks that
// queued its entry have written it. Released once per writing sink.
class LogCompletion {
public:
    LogCompletion();
    ~LogCompletion();
    LogCompletion(const LogCompletion&) = delete;
    LogCompletion& operator=(const LogCompletion&) = delete;

    bool IsInitialised() const { return m_initialised; }
    // One writer is done; 0 on success.
    int Release();
    // Waits for one release; 0 on success.
    int Wait();

private:
    bool m_initialised = false;
    QV_OS::SemaphoreHandle m_handle = nullptr;
};

class LogEntry : public RefCounted {
public:
    // Entry kinds (flags bits 4 to 6).
    static constexpr uint32_t kKindMask = 0x70;
    static constexpr uint32_t kKindShift = 4;
    static constexpr uint32_t kKindLogWrite = 1;  // built by LogWrite: may make its caller wait
    static constexpr uint32_t kKindNoWait = 2;    // handed over without waiting
    static constexpr uint32_t kTextSize = 1024;

    LogEntry() = default;
    ~LogEntry() override = default;

    uint32_t Kind() const { return (flags & kKindMask) >> kKindShift; }
    // Releases the completion when the entry carries one: the writer of one
    // threaded sink is done with it (written, or given up).
    void SignalWritten();

    uint32_t flags = kKindLogWrite << kKindShift;
    uint8_t level = 0;
    uint16_t repeatCount = 1;
    int64_t seconds = 0;        // since 1970, UTC
    uint16_t milliseconds = 0;  // 0..999
    uint16_t line = 0;
    uint32_t id = 0;
    uint32_t processId = 0;
    char category[kLogCategorySize] = {};
    uint8_t type = LT_Application;
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
    uint32_t formatHash = 0;
    const char* applicationName = "";
    const char* text = m_textBuffer;
    const char* location = "Local";
    const char* threadName = "";
    const char* function = "";
    const char* sourceFile = "";
    uint32_t textSize = 0;  // text length + 1, or 0 when the text was cut
    LogCompletion* completion = nullptr;
    CountedRef<LogThreadNames> names;

    char* TextBuffer() { return m_textBuffer; }

private:
    char m_textBuffer[kTextSize] = {};
};
