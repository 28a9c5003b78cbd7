/*
 * Joins the threaded sink's queue and writer thread to the log file code by forwarding each hook
 * to QVLogFileIoA.
 */
#include "Platform/QVCommon/libLog/LogFileSink.h"

#include "Platform/QVCommon/libLog/LogEntry.h"

LogFileSink::LogFileSink(const char* path, bool truncate, uint32_t maximumLines, uint32_t capacity,
                         const char* sinkName, int32_t defaultLevel)
    : LogThreadedSink(capacity, sinkName, defaultLevel), QVLogFileIoA(path, truncate, maximumLines) {}

LogFileSink::~LogFileSink() = default;

int LogFileSink::SetLayout(int layout) {
    SetLayoutNumber(layout);
    return 0;
}

int LogFileSink::Open() { return QVLogFileIoA::Open(); }

int LogFileSink::Close() { return QVLogFileIoA::Close(); }

int LogFileSink::Write(LogEntry* entry) {
    // Any nonzero result counts as dropped. Flushing is left to FlushWrites, which Drain calls
    // once per batch.
    return QVLogFileIoA::Write(*entry, /*flush=*/false) != 0 ? kLogDropped : kLogWritten;
}

int LogFileSink::FlushWrites() { return QVLogFileIoA::Flush(); }
