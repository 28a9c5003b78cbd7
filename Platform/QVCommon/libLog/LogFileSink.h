#pragma once
// LogFileSink: a threaded sink that writes a log file through QVLogFileIoA.
//
// The launcher registers one, "DISK_FILE", on "Gatehouse.Log.txt" with
// layout 2. Entries are queued by the logging threads and written, counted,
// rotated and flushed on the sink's writer thread, the entries the writer
// takes at once with one flush (one write to the file). SetLayout may be
// called from any thread; the other QVLogFileIoA settings (maximum size and
// lines, retention) are to be set before Start.

#include <cstdint>

#include "Platform/QVCommon/libLog/LogThreadedSink.h"
#include "Platform/QVCommon/libLog/QVLogFileIoA.h"

class LogFileSink : public LogThreadedSink, public QVLogFileIoA {
public:
    // The file `path` (mode 1), `truncate` to start it afresh when opened,
    // rotated every `maximumLines` entries; a queue of `capacity` entries.
    LogFileSink(const char* path, bool truncate, uint32_t maximumLines, uint32_t capacity,
                const char* sinkName, int32_t defaultLevel);
    ~LogFileSink() override;

    int SetLayout(int layout) override;

protected:
    int Open() override;
    int Close() override;
    // QVLogFileIoA::Write without flushing: 0 written, 3 when no file is
    // open or the write failed.
    int Write(LogEntry* entry) override;
    // QVLogFileIoA::Flush.
    int FlushWrites() override;
};
