#include "Platform/QVCommon/libLog/QVLogFileIoA.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "Core/Common/Utility/TextUtils.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libLog/LogEntry.h"

namespace {

constexpr const char* kSourcePath = "Platform/QVCommon/libLog/QVLogFileIoA";
constexpr const char* kInWorkMarker = ".QVLogFileIoA-in-work.";
// The longest file name the system allows (NAME_MAX).
constexpr int kMaxSourceName = 255;

struct CustomizerMap {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<LogFormatCustomizer>> map;
};

CustomizerMap& Customizers() {
    static auto* customizers = new CustomizerMap;
    return *customizers;
}

// A log call of the writer itself. It never waits: on the writer thread of
// a file sink it is written at once into that same file.
void WriterLog(int32_t level, uint32_t line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void WriterLog(int32_t level, uint32_t line, const char* function, const char* format, ...) {
    if (GetLogLevel() > level) {
        CountFilteredLog();
        return;
    }
    char category[kLogCategorySize];
    CopyLogCategory(category, "PLAT_QVLOG", kLogCategorySize - 1);
    va_list arguments;
    va_start(arguments, format);
    LogWriteV(category, LT_Application, level, 0, 0, line, function, kSourcePath, format, arguments, 0);
    va_end(arguments);
}

// A write past the process's file-size limit raises SIGXFSZ, which ends the
// process; ignored, the write fails with EFBIG and is handled like a full
// disk.
void IgnoreFileSizeSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGXFSZ, &action, nullptr);
    });
}

[[maybe_unused]] const bool g_fileSizeSignalIgnored = (IgnoreFileSizeSignal(), true);

struct tm LocalTime(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    return local;
}

struct tm LocalNow() { return LocalTime(static_cast<int64_t>(QV_OS::GetWallTimeMs() / 1000)); }

std::string NativePath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

unsigned TwoDigitYear(const struct tm& t) { return static_cast<unsigned>(t.tm_year - 100); }

// Where a dated suffix goes: before the extension of the file name (a '.'
// after the last separator that is not the last character), else the end.
size_t SuffixPosition(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot + 1 < path.size() &&
        (separator == std::string::npos || dot > separator)) {
        return dot;
    }
    return path.size();
}

bool AllDigits(const std::string& text, size_t from, size_t count) {
    if (from + count > text.size()) {
        return false;
    }
    for (size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

void RegisterLogFormatCustomizer(const std::string& name, std::shared_ptr<LogFormatCustomizer> customizer) {
    CustomizerMap& customizers = Customizers();
    std::lock_guard<std::mutex> guard(customizers.lock);
    customizers.map[name] = std::move(customizer);
}

const char* LogLevelTag(int32_t level) {
    switch (level) {
        case LL_Trace: return "TRAC";
        case LL_DebugHigh: return "DBGH";
        case LL_DebugMed: return "DBGM";
        case LL_DebugLow: return "DBGL";
        case LL_Status: return "STAT";
        case LL_Warning: return "WARN";
        case LL_Error: return "ERRO";
        case LL_Critical: return "CRIT";
        case LL_Abort: return "ABOR";
        default: return "????";
    }
}

QVLogFileIoA::QVLogFileIoA(const char* path, bool truncate, uint32_t maximumLines)
    : m_mode(kNamedFile), m_path(path != nullptr ? path : ""), m_truncate(truncate), m_maximumLines(maximumLines) {
    IgnoreFileSizeSignal();
    if (m_maximumLines != kNoLineLimit && QV_OS::Exists(m_path.c_str())) {
        CountExistingLines();
    }
}

QVLogFileIoA::QVLogFileIoA() : m_file(stdout), m_mode(kConsole) {}

QVLogFileIoA::QVLogFileIoA(const char* baseName, const char* extension, uint32_t maximumLines)
    : m_baseName(baseName != nullptr ? baseName : ""),
      m_extension(extension != nullptr ? extension : ""),
      m_mode(kTimestamped),
      m_maximumLines(maximumLines) {
    IgnoreFileSizeSignal();
}

QVLogFileIoA::~QVLogFileIoA() {
    if (m_file != nullptr && m_mode != kConsole) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

void QVLogFileIoA::CountExistingLines() {
    const QV_OS::FileHandle handle = QV_OS::OpenFile(m_path.c_str(), QV_OS::kFileRead, 1);
    if (handle == QV_OS::kInvalidFileHandle) {
        return;
    }
    const int64_t size = QV_OS::GetFileSize(handle);
    int64_t remaining = size > 0 ? size : 0;
    char block[8192];
    while (remaining > 0) {
        const uint32_t want = remaining < static_cast<int64_t>(sizeof block) ? static_cast<uint32_t>(remaining)
                                                                            : static_cast<uint32_t>(sizeof block);
        const uint32_t got = QV_OS::ReadFile(handle, block, want);
        if (got == 0) {
            break;
        }
        m_lineCount += static_cast<uint32_t>(std::count(block, block + got, '\n'));
        remaining -= got;
    }
    QV_OS::CloseFile(handle);
}

int QVLogFileIoA::Open() {
    Rotate(false);
    return m_file != nullptr ? 0 : 1;
}

int QVLogFileIoA::Close() {
    if (m_file == nullptr) {
        return 0;
    }
    // Lines not yet flushed go out with the close.
    m_lineCount += m_unflushedLines;
    m_unflushedLines = 0;
    std::fputc('\n', m_file);
    if (m_mode == kConsole) {
        std::fflush(m_file);
        return 0;
    }
    std::fclose(m_file);
    m_file = nullptr;
    if (m_inWorkMarker) {
        const size_t marker = m_path.rfind(kInWorkMarker);
        if (marker != std::string::npos) {
            std::string finished = m_path;
            finished.erase(marker, std::strlen(kInWorkMarker));
            QV_OS::MoveFile(m_path.c_str(), finished.c_str());
        }
    }
    return 0;
}

void QVLogFileIoA::WriteEntry(const LogEntry& entry) {
    if (m_file == nullptr) {
        return;
    }
    const int32_t layout = m_layout.load();
    if (layout < 0 || layout > 3) {
        return;
    }
    const struct tm t = LocalTime(entry.seconds);
    const unsigned month = static_cast<unsigned>(t.tm_mon + 1);
    const unsigned day = static_cast<unsigned>(t.tm_mday);
    const unsigned year = TwoDigitYear(t);
    const unsigned hour = static_cast<unsigned>(t.tm_hour);
    const unsigned minute = static_cast<unsigned>(t.tm_min);
    const unsigned second = static_cast<unsigned>(t.tm_sec);
    const char* tag = LogLevelTag(entry.level);
    char header[2048];
    int length = 0;
    switch (layout) {
        case 1:
            length = SafeSnprintf(header, sizeof header, "%02u/%02u/%02u %02u:%02u:%02u [%s] %-15s ", month, day,
                                  year, hour, minute, second, tag, entry.category);
            break;
        case 2:
            // A source name longer than any file name the system allows is
            // cut, so that the header always fits.
            length = SafeSnprintf(header, sizeof header, "%02u/%02u/%02u %02u:%02u:%02u [%s] %-15s %-20.*s %04u ",
                                  month, day, year, hour, minute, second, tag, entry.category, kMaxSourceName,
                                  entry.sourceFile, static_cast<unsigned>(entry.line));
            break;
        case 3:
            length = SafeSnprintf(header, sizeof header, "%02u/%02u/%02u %02u:%02u:%02u %-30s %-75s %6u [%s] %-15s ",
                                  month, day, year, hour, minute, second, entry.location, entry.applicationName,
                                  entry.processId, tag, entry.category);
            break;
        default:
            break;
    }
    if (length > 0) {
        m_fileSize += static_cast<int64_t>(std::fwrite(header, 1, static_cast<size_t>(length), m_file));
    }
    if (entry.level == LL_Error || entry.level == LL_Critical) {
        m_fileSize += std::max(0, std::fprintf(m_file, "%10u ", entry.formatHash));
    }
    // Each further line of a text starts with a tab, so that no text can
    // pass for an entry of its own. A line feed that ends the text ends its
    // line early, as it always has.
    for (const char* text = entry.text;;) {
        const char* feed = std::strchr(text, '\n');
        if (feed == nullptr || feed[1] == '\0') {
            m_fileSize += static_cast<int64_t>(std::fwrite(text, 1, std::strlen(text), m_file));
            break;
        }
        m_fileSize += static_cast<int64_t>(std::fwrite(text, 1, static_cast<size_t>(feed + 1 - text), m_file));
        if (std::fputc('\t', m_file) != EOF) {
            ++m_fileSize;
        }
        text = feed + 1;
    }
    if (entry.repeatCount > 1) {
        m_fileSize += std::max(0, std::fprintf(m_file, "| (x%d)", static_cast<int>(entry.repeatCount)));
    }
    if (std::fputc('\n', m_file) != EOF) {
        ++m_fileSize;
    }
}

int QVLogFileIoA::Write(const LogEntry& entry, bool flush) {
    if (m_file == nullptr) {
        return 1;
    }
    if (m_lineCut && m_mode != kConsole) {
        // An earlier failed write may have left half a line: this entry
        // starts a whole one.
        if (std::fputc('\n', m_file) != EOF) {
            ++m_fileSize;
        }
        m_lineCut = false;
    }
    if (m_unflushedLines == 0) {
        m_unflushedStart = m_fileSize;
    }
    WriteEntry(entry);
    if (m_mode == kConsole) {
        return 0;
    }
    ++m_unflushedLines;
    // A line that brings the file to its size or line limit is flushed at
    // once, so the file rotates after it.
    const bool rotationDue = m_fileSize >= m_maximumSize || m_lineCount + m_unflushedLines >= m_maximumLines;
    return flush || rotationDue ? Flush() : 0;
}

int QVLogFileIoA::Flush() {
    if (m_file == nullptr || m_mode == kConsole || m_unflushedLines == 0) {
        return 0;
    }
    const uint32_t lines = m_unflushedLines;
    m_unflushedLines = 0;
    // A full disk, or a file-size limit (EFBIG): the lines are lost, whole or
    // in part. They count as dropped, and writing goes on.
    if (std::fflush(m_file) != 0 || std::ferror(m_file) != 0) {
        OnWriteFailed(errno, m_unflushedStart);
        return 1;
    }
    m_lineCut = false;
    m_lineCount += lines;
    // The file's position, counted as it is written (a position query would
    // cost a system call for every entry).
    if (m_fileSize >= m_maximumSize && !m_sizeReached) {
        m_sizeReached = true;
        WriterLog(LL_Status, 198, "QVLogFileIoA::Write",
                  "Current log file has reached the maximum size--will create new log file.");
    }
    if (m_sizeReached || m_lineCount >= m_maximumLines) {
        if (Rotate(false)) {
            ++m_fileNumber;
            m_lineCount = 0;
            std::fflush(m_file);  // what a customizer wrote at the opening
        }
    }
    return 0;
}

void QVLogFileIoA::OnWriteFailed(int error, int64_t lineStart) {
    std::clearerr(m_file);
    // What failed to go out is gone from the stream's buffer; the file ends
    // where the system stopped writing, in the middle of the line when part
    // of it went out (or when the line feed before it did not).
    m_fileSize = std::max<int64_t>(0, std::ftell(m_file));
    m_lineCut = m_fileSize != lineStart;
    if (!m_failureReported) {
        m_failureReported = true;
        std::fprintf(stderr, "log file %s: a write failed (%s); entries that cannot be written are dropped\n",
                     m_path.c_str(), std::strerror(error));
    }
}

bool QVLogFileIoA::EndsWithLineFeed() const {
    if (m_fileSize <= 0) {
        return true;
    }
    const int fd = ::open(NativePath(m_path).c_str(), O_RDONLY | O_CLOEXEC);
    char last = 0;
    const bool read = fd >= 0 && ::pread(fd, &last, 1, static_cast<off_t>(m_fileSize - 1)) == 1;
    if (fd >= 0) {
        ::close(fd);
    }
    return !read || last == '\n';
}

int QVLogFileIoA::Printf(const char* format, ...) {
    if (m_file == nullptr) {
        return 1;
    }
    va_list arguments;
    va_start(arguments, format);
    m_fileSize += std::max(0, std::vfprintf(m_file, format, arguments));
    va_end(arguments);
    return 0;
}

void QVLogFileIoA::SetFormat(const char* name) {
    std::shared_ptr<LogFormatCustomizer> found;
    {
        CustomizerMap& customizers = Customizers();
        std::lock_guard<std::mutex> guard(customizers.lock);
        const auto it = customizers.map.find(name != nullptr ? name : "");
        if (it != customizers.map.end()) {
            found = it->second;
        }
    }
    if (found) {
        m_customizer = found;
        WriterLog(LL_Status, 562, "QVLogFileIoA::SetFormat", "log file format customizer set %s", name);
    } else {
        WriterLog(LL_Error, 566, "QVLogFileIoA::SetFormat", "log file format customizer NOT found %s",
                  name != nullptr ? name : "");
    }
}

std::string QVLogFileIoA::RotatedName(const struct tm& now) const {
    char suffix[32];
    SafeSnprintf(suffix, sizeof suffix, ".%02u%02u%02u_%02u%02u", TwoDigitYear(now),
                 static_cast<unsigned>(now.tm_mon + 1), static_cast<unsigned>(now.tm_mday),
                 static_cast<unsigned>(now.tm_hour), static_cast<unsigned>(now.tm_min));
    const size_t at = SuffixPosition(m_path);
    const std::string stem = m_path.substr(0, at) + suffix;
    const std::string extension = m_path.substr(at);
    std::string candidate = stem + extension;
    // A second rotation within the same minute takes the next free counter
    // rather than overwriting the first rotated file.
    for (unsigned counter = 1; QV_OS::Exists(candidate.c_str()) && counter < 100000; ++counter) {
        candidate = stem + "-" + std::to_string(counter) + extension;
    }
    return candidate;
}

void QVLogFileIoA::DeleteSurplusRotatedFiles() {
    const std::string path = NativePath(m_path);
    const size_t separator = path.rfind('/');
    // The folder keeps its final '/', so that folder + name names the entry;
    // a bare file name lives in the current folder.
    const std::string folder = separator == std::string::npos ? std::string("./") : path.substr(0, separator + 1);
    const std::string fileName = separator == std::string::npos ? path : path.substr(separator + 1);
    const size_t at = SuffixPosition(fileName);
    const std::string stem = fileName.substr(0, at) + ".";
    const std::string extension = fileName.substr(at);

    // Rotated files: stem + "YYMMDD_HHMM" + optional "-N" + extension.
    struct Rotated {
        uint64_t writeTime;
        std::string date;
        unsigned long counter;
        std::string name;
    };
    std::vector<Rotated> rotated;
    QV_OS::DirHandle* dir = QV_OS::OpenDir(folder.c_str());
    while (QV_OS::DirEntry* entry = dir != nullptr ? QV_OS::ReadDir(dir) : nullptr) {
        const std::string name = entry->name;
        if ((entry->findData.attributes & QV_OS::kAttributeDirectory) != 0 || name.size() < stem.size() + 11 + extension.size() ||
            name.compare(0, stem.size(), stem) != 0 ||
            name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
            continue;
        }
        const size_t d = stem.size();
        if (!AllDigits(name, d, 6) || name[d + 6] != '_' || !AllDigits(name, d + 7, 4)) {
            continue;
        }
        const size_t rest = d + 11;
        const size_t restLength = name.size() - extension.size() - rest;
        unsigned long counter = 0;
        if (restLength > 0) {
            if (name[rest] != '-' || restLength < 2 || !AllDigits(name, rest + 1, restLength - 1)) {
                continue;
            }
            counter = std::stoul(name.substr(rest + 1, restLength - 1));
        }
        rotated.push_back({entry->findData.lastWriteTime, name.substr(d, 11), counter, name});
    }
    if (dir != nullptr) {
        QV_OS::CloseDir(dir);
    }
    if (rotated.size() <= m_retainedFiles) {
        return;
    }
    std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
        return std::tie(a.writeTime, a.date, a.counter) < std::tie(b.writeTime, b.date, b.counter);
    });
    for (size_t i = 0; i + m_retainedFiles < rotated.size(); ++i) {
        QV_OS::DeleteFile((folder + rotated[i].name).c_str());
    }
}

bool QVLogFileIoA::Rotate(bool newFile) {
    if (newFile) {
        ++m_fileNumber;
        m_lineCount = 0;
    }
    const bool rotate = m_sizeReached || m_lineCount >= m_maximumLines;
    if (m_mode != kConsole && m_file != nullptr) {
        if (m_mode == kTimestamped) {
            const struct tm now = LocalNow();
            if (now.tm_year == m_lastOpening.tm_year && now.tm_yday == m_lastOpening.tm_yday &&
                now.tm_hour == m_lastOpening.tm_hour && now.tm_min == m_lastOpening.tm_min &&
                now.tm_sec == m_lastOpening.tm_sec) {
                return false;
            }
        }
        Close();
    }
    if (m_mode == kNamedFile && rotate) {
        m_lastOpening = LocalNow();
        const std::string rotatedName = RotatedName(m_lastOpening);
        if (QV_OS::MoveFile(m_path.c_str(), rotatedName.c_str()) == 0 && m_retainedFiles > 0) {
            DeleteSurplusRotatedFiles();
        }
    }
    if (m_mode == kTimestamped) {
        m_lastOpening = LocalNow();
        char stamp[32];
        SafeSnprintf(stamp, sizeof stamp, "_%02u%02u%02u%02u%02u%02u.", TwoDigitYear(m_lastOpening),
                     static_cast<unsigned>(m_lastOpening.tm_mon + 1), static_cast<unsigned>(m_lastOpening.tm_mday),
                     static_cast<unsigned>(m_lastOpening.tm_hour), static_cast<unsigned>(m_lastOpening.tm_min),
                     static_cast<unsigned>(m_lastOpening.tm_sec));
        m_path = m_baseName + stamp + m_extension;
        const size_t slash = m_path.rfind('/');
        if (m_inWorkMarker && slash != std::string::npos) {
            m_path.insert(slash + 1, kInWorkMarker);
        }
    }
    if (m_mode == kNamedFile || m_mode == kTimestamped) {
        const bool truncating = m_truncate || rotate;
        // "e": close-on-exec, so started programs never inherit the log.
        m_file = std::fopen(NativePath(m_path).c_str(), truncating ? "we" : "ae");
        if (m_file != nullptr) {
            // Room for the lines the writer takes in one go, so that they
            // reach the file in one write.
            std::setvbuf(m_file, nullptr, _IOFBF, kStreamBuffer);
        }
        m_sizeReached = false;
        if (m_file != nullptr && !truncating) {
            std::fseek(m_file, 0, SEEK_END);
        }
        if (m_file != nullptr && truncating) {
            m_lineCount = 0;
        }
        if (m_file != nullptr) {
            // A file taken up again may end in half a line.
            m_fileSize = std::max<int64_t>(0, std::ftell(m_file));
            m_lineCut = !EndsWithLineFeed();
        }
    }
    if (m_file != nullptr && m_customizer) {
        m_customizer->OnOpen(m_file);
    }
    if (m_file != nullptr && m_mode != kConsole) {
        m_fileSize = std::max<int64_t>(0, std::ftell(m_file));
    }
    return m_file != nullptr;
}
