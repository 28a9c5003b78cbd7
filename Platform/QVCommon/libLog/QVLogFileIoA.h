#pragma once
// QVLogFileIoA: the log file writer: line layouts, level tags, and rotation
// by size or line count.
//
// Modes: 0 writes to the standard output (no file management); 1 writes one
// named file and, when it reaches its maximum lines or size, moves it to a
// dated name (the path with ".YYMMDD_HHMM" before its extension; a counter
// "-N" follows the date when that name is taken, so no rotated file is ever
// overwritten) and starts it afresh; 2 opens a new timestamped file
// (base + "_YYMMDDHHMMSS." + extension) each time a new file is asked for.
// With a retention count, mode 1 keeps only that many rotated files.
//
// Layouts of one line (local time; the year in two digits):
//   1  "MM/DD/YY hh:mm:ss [TAG] CATEGORY________ "
//   2  "MM/DD/YY hh:mm:ss [TAG] CATEGORY________ FILE________________ LINE "
//   3  "MM/DD/YY hh:mm:ss LOCATION APPLICATION PID [TAG] CATEGORY "
//   0  no header
// then, for LL_Error and LL_Critical only, the format's hash as "%10u ",
// the text, "| (xN)" for a repeat count N above 1, and "\n".
//
// Threads: one thread at a time; a LogFileSink calls it only on its writer
// thread. The file is flushed after every entry, or, for entries written
// without flushing, by Flush (a line that reaches the size or line limit is
// flushed at once, and the file rotates after it); it is opened
// close-on-exec. Failures: a file that cannot be opened leaves the writer
// closed (Write returns 1); failed moves and deletions during rotation are
// ignored. A write that fails (a full disk, a file-size limit) loses the
// lines of that flush: Write or Flush returns 1, the first failure is
// reported once on standard error, and the next line written starts on a
// line of its own. Creating a writer ignores
// SIGXFSZ process-wide, so that a file-size limit fails the write instead of
// ending the process.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

class LogEntry;

// Called with the open stream right after each successful opening.
class LogFormatCustomizer {
public:
    virtual ~LogFormatCustomizer() = default;
    virtual void OnOpen(std::FILE* file) = 0;
};

// Stores or replaces a named customizer (process-wide).
void RegisterLogFormatCustomizer(const std::string& name, std::shared_ptr<LogFormatCustomizer> customizer);

// The level tag of a level: "TRAC", "DBGH", ..., "ABOR"; "????" for others.
const char* LogLevelTag(int32_t level);

class QVLogFileIoA {
public:
    enum Mode : int32_t {
        kConsole = 0,
        kNamedFile = 1,
        kTimestamped = 2,
    };
    static constexpr uint32_t kNoLineLimit = 0xFFFFFFFFu;

    // Mode 1 on `path`; an existing file's lines are counted unless
    // maximumLines is kNoLineLimit.
    QVLogFileIoA(const char* path, bool truncate, uint32_t maximumLines);
    // Mode 0 on the standard output.
    QVLogFileIoA();
    // Mode 2: base + "_YYMMDDHHMMSS." + extension.
    QVLogFileIoA(const char* baseName, const char* extension, uint32_t maximumLines);
    virtual ~QVLogFileIoA();
    QVLogFileIoA(const QVLogFileIoA&) = delete;
    QVLogFileIoA& operator=(const QVLogFileIoA&) = delete;

    // Rotate(false); 0 when a file is open afterwards.
    virtual int Open();
    // Ends the file with one "\n" and closes it (mode 0 only writes the "\n").
    virtual int Close();
    // Formats one line of the entry into the file.
    virtual void WriteEntry(const LogEntry& entry);
    // Opens the file, or a new one when due; true when a file is open.
    virtual bool Rotate(bool newFile);

    // Writes the entry, flushes (unless `flush` is false and no limit is
    // reached), counts it, rotates when due; 1 without file or when the
    // flush failed.
    int Write(const LogEntry& entry, bool flush = true);
    // Flushes the lines written without flushing, counts them, rotates when
    // due; 1 when the flush failed (those lines are lost).
    int Flush();
    int Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Chooses a registered customizer by name (logged either way).
    void SetFormat(const char* name);

    static int64_t DefaultMaximumSize() { return 0x7ff00000; }
    // The stream's buffer: the lines of one flush up to this size go out in
    // one write.
    static constexpr size_t kStreamBuffer = 64 * 1024;

    void SetLayoutNumber(int32_t layout) { m_layout = layout; }
    int32_t GetLayoutNumber() const { return m_layout; }
    void SetMaximumSize(int64_t bytes) { m_maximumSize = bytes; }
    void SetMaximumLines(uint32_t lines) { m_maximumLines = lines; }
    // Mode 1: rotated files kept (the oldest beyond it are deleted); 0 keeps all.
    void SetRetainedFiles(uint32_t count) { m_retainedFiles = count; }
    void SetInWorkMarker(bool on) { m_inWorkMarker = on; }
    bool IsOpen() const { return m_file != nullptr; }
    const std::string& GetPath() const { return m_path; }
    uint32_t GetLineCount() const { return m_lineCount; }
    int32_t GetFileNumber() const { return m_fileNumber; }

private:
    void CountExistingLines();
    // The dated name the current file moves to, free of existing files.
    std::string RotatedName(const struct tm& now) const;
    void DeleteSurplusRotatedFiles();
    void OnWriteFailed(int error, int64_t lineStart);
    // Whether the opened file is empty or ends with a line feed (true too
    // when it cannot be read).
    bool EndsWithLineFeed() const;

    std::FILE* m_file = nullptr;
    bool m_inWorkMarker = false;
    std::string m_baseName;
    std::string m_extension;
    std::shared_ptr<LogFormatCustomizer> m_customizer;
    std::atomic<int32_t> m_layout{1};  // set from any thread, read by the writer
    int32_t m_mode = kNamedFile;
    std::string m_path;
    struct tm m_lastOpening {};
    bool m_truncate = false;
    uint32_t m_maximumLines = kNoLineLimit;
    int64_t m_maximumSize = DefaultMaximumSize();
    int64_t m_fileSize = 0;  // bytes in the open file, kept as it is written
    uint32_t m_lineCount = 0;
    int32_t m_fileNumber = 1;
    bool m_sizeReached = false;
    uint32_t m_retainedFiles = 0;
    bool m_lineCut = false;          // the file may end in half a line
    uint32_t m_unflushedLines = 0;   // lines written since the last flush
    int64_t m_unflushedStart = 0;    // where the first of them starts
    bool m_failureReported = false;  // a failed write was reported on stderr
};
