/*
 * Drives the threaded sinks from the log call to the written line: calls queue entries, the sink's
 * writer thread takes them out, writes and flushes them, and the tests read back the file or the
 * list kept by a gated sink. A status call returns once its entry is queued, while an error call
 * waits until its entry is written and flushed; many tests build on this difference. Removing a
 * sink stops its writer after the queue is empty, so files are mostly read after that. The exit
 * and full-disk tests run in a child process.
 */
#include "Platform/QVCommon/libLog/LogFileSink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libLog/LogCore.h"
#include "Platform/QVCommon/libLog/LogEntry.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

namespace {

using qvtest::Lines;

// A threaded sink whose writer can be held at the gate, to see what the
// logging threads do while entries wait in the queue.
class GatedSink : public LogThreadedSink {
public:
    explicit GatedSink(uint32_t capacity) : LogThreadedSink(capacity, "GATED", LL_All) {}

    // Changes the flag under the lock the writer waits with, so the change cannot fall between the
    // writer's check and its sleep and leave it waiting for good.
    void SetGate(bool open) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_open = open;
        }
        m_changed.notify_all();
    }
    // Returns a copy made under the lock, since the writer may append while the test compares.
    std::vector<std::string> Written() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_written;
    }

    // Counted before the gate: a value of 1 with the gate shut means that the writer holds an
    // entry which is no longer in the queue.
    std::atomic<int> writesBegun{0};
    std::atomic<int> flushes{0};  // FlushWrites calls
    std::atomic<bool> opened{false};
    std::atomic<bool> closed{false};
    std::string writerName;

protected:
    int Open() override {
        // Set before `opened`, so a thread that has seen `opened` as true may read this plain
        // string without a lock.
        writerName = QVThread::Current()->GetName();
        opened = true;
        return 0;
    }
    int Close() override {
        closed = true;
        return 0;
    }
    int Write(LogEntry* entry) override {
        ++writesBegun;
        // Logs before taking m_lock: the inner call comes back into Write on this same thread, and
        // std::mutex cannot be locked twice. The text "inner" does not match, so it goes only one
        // level deep.
        if (std::string(entry->text) == "outer") {
            // A log call on the writer thread: written at once, never queued,
            // never waited for.
            QV_LOG(LL_Error, "INNER", "GatedSink::Write", "inner");
        }
        std::unique_lock<std::mutex> lock(m_lock);
        // Waiting gives the lock up while the gate is shut, so SetGate and Written can still get
        // in.
        m_changed.wait(lock, [this] { return m_open; });
        m_written.emplace_back(entry->text);
        return kLogWritten;
    }
    int FlushWrites() override {
        ++flushes;
        return 0;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    // Open from the start, so tests that do not use the gate never stall.
    bool m_open = true;
    std::vector<std::string> m_written;
};

class LogFileSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        logtest::ResetLog();
        // The expected lines contain the fixed time 14:05:09, which must not depend on the
        // machine's time zone.
        logtest::UseUtc();
    }
    // Runs before the members are destroyed, so the sink has left the table while its folder still
    // exists.
    void TearDown() override { logtest::ResetLog(); }

    // The launcher's sink, in the test's folder.
    CountedRef<LogFileSink> AddDiskFile(uint32_t maximumLines = 50000, int64_t maximumSize = 0) {
        CountedRef<LogFileSink> sink(
            new LogFileSink(m_dir.File("Gatehouse.Log.txt").c_str(), true, maximumLines, 5000, "DISK_FILE", 0));
        if (maximumSize > 0) sink->SetMaximumSize(maximumSize);
        EXPECT_EQ(AddLogSink(sink.Get()), 0);
        // The layout is set through the sink's name, so the sink has to be in the table first.
        EXPECT_EQ(SetLogSinkLayout("DISK_FILE", 2), 0);
        // Comes after AddLogSink, which takes the threshold from the sinks and would replace a
        // level set earlier.
        SetLogLevel(LL_All);
        return sink;
    }

    qvtest::TempDir m_dir;
};

TEST_F(LogFileSinkTest, ErrorCallReturnsOnceItsLineIsInTheFile) {
    qvtest::ScopedWallClock clock(logtest::kDec13_2026_140509);
    CountedRef<LogFileSink> sink = AddDiskFile();
    EXPECT_EQ(sink->GetState(), LogSink::kRunning);

    const char* format = "login of %s failed, password *** pass key ***";
    // The log call must stay on the very next line, or the line number in the expected text is
    // wrong.
    const unsigned line = __LINE__ + 1;
    QV_LOG(LL_Error, "PATCH_CLIENT", "PatchClient::Login", format, "bob");

    // Read back at once: the call returned only after the writer wrote it.
    char expected[512];
    // An error line carries the source line padded to four digits and the hash of the format in
    // ten columns. The hash covers the text with %s, not with "bob".
    std::snprintf(expected, sizeof expected,
                  "12/13/26 14:05:09 [ERRO] PATCH_CLIENT    LogFileSinkTest.cpp  %04u %10u "
                  "login of bob failed, password *** pass key ***",
                  line, HashLogFormat(format));
    const std::vector<std::string> lines = Lines(m_dir.Read("Gatehouse.Log.txt"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << m_dir.Read("Gatehouse.Log.txt");
    EXPECT_GE(sink->Statistics().written.load(), 1u);
}

TEST_F(LogFileSinkTest, StopWritesEveryQueuedEntryFirst) {
    CountedRef<LogFileSink> sink = AddDiskFile();
    // 3000 entries stay below the queue's 5000, so none can be dropped even if the writer has not
    // begun.
    for (int i = 0; i < 3000; ++i) {
        QV_LOG(LL_Status, "CORE", "Test::Many", "entry %d", i);
    }
    // Returns only after the writer has emptied its queue, so the file can be read right away.
    ASSERT_TRUE(RemoveLogSink("DISK_FILE"));
    EXPECT_EQ(sink->GetState(), LogSink::kIdle);
    const std::vector<std::string> lines = Lines(m_dir.Read("Gatehouse.Log.txt"));
    int entries = 0;
    for (const std::string& text : lines) {
        if (text.find(" entry ") != std::string::npos) ++entries;
    }
    EXPECT_EQ(entries, 3000);
    EXPECT_EQ(sink->Statistics().written.load(), sink->Statistics().offered.load());
    EXPECT_EQ(sink->Statistics().dropped.load(), 0u);
}

TEST_F(LogFileSinkTest, RotatesByLineCountThroughTheWriter) {
    qvtest::ScopedWallClock clock(logtest::kDec13_2026_140509);
    CountedRef<LogFileSink> sink = AddDiskFile(5);
    // With five lines to a file, the 12 entries split into 5, 5 and 2.
    for (int i = 0; i < 12; ++i) QV_LOG(LL_Status, "CORE", "Test::Rotate", "entry %d", i);
    RemoveLogSink("DISK_FILE");
    // Both full files move within the same minute, so the second one needs the suffix -1. It is
    // listed first because '-' sorts before '.'.
    EXPECT_EQ(logtest::FileNames(m_dir.Path()), (std::vector<std::string>{"Gatehouse.Log.261213_1405-1.txt",
                                                                  "Gatehouse.Log.261213_1405.txt",
                                                                  "Gatehouse.Log.txt"}));
    EXPECT_EQ(Lines(m_dir.Read("Gatehouse.Log.261213_1405.txt")).size(), 6u);  // five and the closing line feed
    const std::vector<std::string> current = Lines(m_dir.Read("Gatehouse.Log.txt"));
    // Entries 10 and 11 and the closing line feed.
    ASSERT_EQ(current.size(), 3u);
    EXPECT_NE(current[1].find("entry 11"), std::string::npos);
}

TEST_F(LogFileSinkTest, SizeLimitLineEndsTheFullFile) {
    qvtest::ScopedWallClock clock(logtest::kDec13_2026_140509);
    CountedRef<LogFileSink> sink = AddDiskFile(50000, 400);
    // Each line takes 90 bytes with its line feed: four make 360, and the fifth brings the file to
    // 450, past the limit of 400. Entry 5 is therefore the first in the new file.
    for (int i = 0; i < 6; ++i) QV_LOG(LL_Status, "CORE", "Test::Size", "entry %d of a size test", i);
    // Six entries and the writer's own line, written while the sink runs.
    ASSERT_TRUE(qvtest::WaitFor([&] { return sink->Statistics().written.load() == 7; }));
    RemoveLogSink("DISK_FILE");

    const std::vector<std::string> full = Lines(m_dir.Read("Gatehouse.Log.261213_1405.txt"));
    // Must hold before full.size() - 2 is used as an index, as the unsigned subtraction would
    // wrap.
    ASSERT_GE(full.size(), 2u);
    // The writer's own call is written into the file that is full, as its
    // last line, before the file moves.
    EXPECT_EQ(full[full.size() - 2],
              "12/13/26 14:05:09 [STAT] PLAT_QVLOG      QVLogFileIoA         0198 "
              "Current log file has reached the maximum size--will create new log file.");
    EXPECT_EQ(full.back(), "");
    const std::vector<std::string> current = Lines(m_dir.Read("Gatehouse.Log.txt"));
    ASSERT_EQ(current.size(), 2u);
    EXPECT_NE(current[0].find("entry 5 of a size test"), std::string::npos);
}

TEST_F(LogFileSinkTest, UnopenableFileDropsEntriesWithoutWaiting) {
    CountedRef<LogFileSink> sink(
        new LogFileSink(m_dir.File("missing/Gatehouse.Log.txt").c_str(), true, 50000, 5000, "DISK_FILE", 0));
    // Adding succeeds although the folder does not exist and the file cannot be opened; the
    // failure shows only in the sink's state.
    EXPECT_EQ(AddLogSink(sink.Get()), 0);
    EXPECT_EQ(sink->GetState(), LogSink::kFailed);
    // An error call normally waits for its line. Here nothing will ever write it, so the entry has
    // to be dropped at once or the call would hang.
    QV_LOG(LL_Error, "CORE", "Test::Failed", "goes nowhere");
    EXPECT_EQ(sink->Statistics().dropped.load(), 1u);
    // A failed sink still holds its place in the table and is removed like a running one, which
    // brings it back to idle.
    EXPECT_TRUE(RemoveLogSink("DISK_FILE"));
    EXPECT_EQ(sink->GetState(), LogSink::kIdle);
}

TEST_F(LogFileSinkTest, WriterIsNamedAfterSinkAndClosesOnStop) {
    CountedRef<GatedSink> sink(new GatedSink(10));
    ASSERT_EQ(AddLogSink(sink.Get()), 0);
    // Open has already run on the writer thread when AddLogSink returns.
    EXPECT_TRUE(sink->opened.load());
    EXPECT_EQ(sink->writerName, "GATED");
    // Error calls return after their entry is written, so the list can be read below without
    // waiting.
    QV_LOG(LL_Error, "CORE", "Test::Order", "first");
    QV_LOG(LL_Error, "CORE", "Test::Order", "second");
    EXPECT_EQ(sink->Written(), (std::vector<std::string>{"first", "second"}));
    RemoveLogSink("GATED");
    EXPECT_TRUE(sink->closed.load());
    // Stopped: nothing more reaches it.
    EXPECT_EQ(sink->Post(nullptr), kLogFiltered);
}

TEST_F(LogFileSinkTest, LogCallOnWriterThreadIsWrittenAtOnce) {
    CountedRef<GatedSink> sink(new GatedSink(10));
    ASSERT_EQ(AddLogSink(sink.Get()), 0);
    QV_LOG(LL_Error, "CORE", "Test::Outer", "outer");
    // "inner" comes first because it is written in the middle of the Write for "outer". Had it
    // been queued, the error call would make the writer thread wait for itself.
    EXPECT_EQ(sink->Written(), (std::vector<std::string>{"inner", "outer"}));
}

// The writer writes what the queue holds and flushes it once, also entries
// queued while it wrote; a logger waiting for its entry returns only after
// that flush.
TEST_F(LogFileSinkTest, EntriesQueuedTogetherAreFlushedTogether) {
    CountedRef<GatedSink> sink(new GatedSink(16));
    ASSERT_EQ(AddLogSink(sink.Get()), 0);
    sink->SetGate(false);
    QV_LOG(LL_Status, "CORE", "Test::Batch", "first");
    // Waits until the writer has taken "first" out of the queue and stands at the gate, so that
    // everything after it queues up behind.
    ASSERT_TRUE(qvtest::WaitFor([&] { return sink->writesBegun.load() == 1; }));
    for (int i = 0; i < 5; ++i) QV_LOG(LL_Status, "CORE", "Test::Batch", "queued %d", i);
    std::atomic<int> flushesWhenReturned{-1};
    std::thread logger([&] {
        QV_LOG(LL_Error, "CORE", "Test::Batch", "last");
        // Read on the logging thread right after its call returns, which shows that the flush came
        // before the return and not just before the join.
        flushesWhenReturned = sink->flushes.load();
    });
    // The five queued entries and "last" make six; "first" is with the writer and does not count.
    ASSERT_TRUE(qvtest::WaitFor([&] { return sink->QueuedCount() == 6; }));
    sink->SetGate(true);
    logger.join();
    EXPECT_EQ(sink->Written(), (std::vector<std::string>{"first", "queued 0", "queued 1", "queued 2", "queued 3",
                                                         "queued 4", "last"}));
    // One flush covers all seven entries: "first" and the six that were queued while it was held.
    EXPECT_EQ(flushesWhenReturned.load(), 1);
    EXPECT_EQ(sink->flushes.load(), 1);
    EXPECT_EQ(sink->Statistics().written.load(), 7u);
}

TEST_F(LogFileSinkTest, FullQueueDropsForThisSinkOnly) {
    CountedRef<GatedSink> sink(new GatedSink(2));
    ASSERT_EQ(AddLogSink(sink.Get()), 0);
    sink->SetGate(false);
    // Status calls are needed here, since an error call would wait for the shut gate and never
    // return.
    QV_LOG(LL_Status, "CORE", "Test::Full", "a");
    // Without this wait "a" might still take one of the two places, and "c" would be dropped as
    // well.
    ASSERT_TRUE(qvtest::WaitFor([&] { return sink->writesBegun.load() == 1; }));
    QV_LOG(LL_Status, "CORE", "Test::Full", "b");
    QV_LOG(LL_Status, "CORE", "Test::Full", "c");
    QV_LOG(LL_Status, "CORE", "Test::Full", "d");  // the queue holds two
    // "b" and "c" fill the queue, so "d" is the one turned away; its call returns all the same.
    EXPECT_EQ(sink->Statistics().dropped.load(), 1u);
    sink->SetGate(true);
    ASSERT_TRUE(qvtest::WaitFor([&] { return sink->Statistics().written.load() == 3; }));
    EXPECT_EQ(sink->Written(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(LogFileSinkTest, StoppingReleasesEveryWaitingLogger) {
    CountedRef<GatedSink> sink(new GatedSink(16));
    ASSERT_EQ(AddLogSink(sink.Get()), 0);
    sink->SetGate(false);

    std::atomic<int> returned{0};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 4; ++i) {
        loggers.emplace_back([i, &returned] {
            QV_LOG(LL_Error, "CORE", "Test::Waiting", "error %d", i);
            ++returned;
        });
    }
    // One entry is being written, the others wait in the queue; every logger
    // waits for its own entry.
    ASSERT_TRUE(qvtest::WaitFor([&] { return sink->writesBegun.load() == 1 && sink->QueuedCount() == 3; }));
    EXPECT_EQ(returned.load(), 0);

    // Runs on its own thread because the removal waits for the writer, which cannot finish until
    // this thread opens the gate.
    std::thread stopper([] { RemoveLogSink("GATED"); });
    sink->SetGate(true);
    stopper.join();
    for (std::thread& t : loggers) t.join();
    EXPECT_EQ(returned.load(), 4);
    // No entry is lost: the loggers are released by the writing of their entries, not by giving
    // them up.
    EXPECT_EQ(sink->Written().size(), 4u);
    EXPECT_TRUE(sink->closed.load());
}

TEST_F(LogFileSinkTest, ExitWritesQueuedEntriesAndClosesFile) {
    // This style starts the test program afresh for the child. A plain fork would carry over only
    // the calling thread and none of the others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start: it takes the parent's
    // file from the environment.
    if (std::getenv("QV_LOG_EXIT_TEST_FILE") == nullptr) {
        setenv("QV_LOG_EXIT_TEST_FILE", m_dir.File("Exit.Log.txt").c_str(), 1);
    }
    // Copied into a string, because the pointer from getenv need not stay valid once the variable
    // is removed below.
    const std::string path = std::getenv("QV_LOG_EXIT_TEST_FILE");
    // The child never removes its sink, and std::exit does not destroy local variables, so the
    // queued entries reach the file only through what the library does at exit.
    EXPECT_EXIT(
        {
            CountedRef<LogFileSink> sink(new LogFileSink(path.c_str(), true, 50000, 5000, "DISK_FILE", 0));
            AddLogSink(sink.Get());
            SetLogSinkLayout("DISK_FILE", 2);
            SetLogLevel(LL_All);
            for (int i = 0; i < 2000; ++i) QV_LOG(LL_Status, "CORE", "Test::Exit", "entry %d", i);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Removed so that a repeated run in this process takes its own new folder and not the old
    // path.
    unsetenv("QV_LOG_EXIT_TEST_FILE");
    const std::vector<std::string> lines = Lines(m_dir.Read("Exit.Log.txt"));
    ASSERT_EQ(lines.size(), 2001u);  // every entry and the closing line feed
    EXPECT_NE(lines[1999].find("entry 1999"), std::string::npos);
    EXPECT_EQ(lines.back(), "");
}


// One entry with an awkward source path, text or level, and the exact lines it may leave in the
// file.
struct HostileCase {
    const char* name;
    int32_t level;
    std::string sourcePath;
    const char* text;
    std::vector<std::string> expected;  // the lines in the file
};

TEST_F(LogFileSinkTest, HostileTextsStayWithinTheirOwnEntry) {
    const std::string longName(3000, 'n');
    const std::vector<HostileCase> cases = {
        // A name longer than any file name is cut to 255 characters; the
        // header stays.
        {"LongSourceName", LL_Status, "src/" + longName + ".cpp", "long name",
         {"12/13/26 14:05:09 [STAT] HOSTILE         " + longName.substr(0, 255) + " 0012 long name"}},
        // A line break cannot forge an entry: the further lines start with a tab.
        {"LineBreak", LL_Status, "src/Forge.cpp", "first\n12/13/26 14:05:09 [ERRO] FORGED entry\nlast",
         {"12/13/26 14:05:09 [STAT] HOSTILE         Forge.cpp            0012 first",
          "\t12/13/26 14:05:09 [ERRO] FORGED entry", "\tlast"}},
        // A level beyond a byte is clamped to 255, never wrapped to 140.
        {"LevelAbove255", 396, "src/Level.cpp", "level",
         {"12/13/26 14:05:09 [????] HOSTILE         Level.cpp            0012 level"}},
    };
    qvtest::ScopedWallClock clock(logtest::kDec13_2026_140509);
    AddDiskFile();
    for (const HostileCase& c : cases) {
        // Calls LogWrite directly to choose the source path and the level freely. The text goes
        // through %s, so it is never read as a format.
        LogWrite("HOSTILE", LT_Application, c.level, 0, 0, 12, "Test::Hostile", c.sourcePath.c_str(), "%s", c.text);
    }
    RemoveLogSink("DISK_FILE");
    std::vector<std::string> lines = Lines(m_dir.Read("Gatehouse.Log.txt"));
    // Runs on through all cases: one line too many from an entry would shift every later
    // comparison and be noticed.
    size_t at = 0;
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& expected : c.expected) {
            ASSERT_LT(at, lines.size());
            EXPECT_EQ(lines[at++], expected);
        }
    }
}

// A file-size limit stands for a full disk. The child process takes the
// limit, logs, then gets its space back and logs again; it reports what it
// found through its exit code and standard error.
TEST_F(LogFileSinkTest, FullDiskDropsEntriesCountedAndWritingGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start: it takes the parent's
    // folder from the environment.
    if (std::getenv("QV_FULL_DISK_TEST_DIR") == nullptr) setenv("QV_FULL_DISK_TEST_DIR", m_dir.Path().c_str(), 1);
    const std::string folder = std::getenv("QV_FULL_DISK_TEST_DIR");
    const std::string path = folder + "/Full.Log.txt";
    const std::string errors = folder + "/stderr.txt";
    constexpr int kEntries = 2000;
    // Entry lines take at least 75 bytes, so at most 218 of the 2000 fit into 16384. A write past
    // the limit raises SIGXFSZ as well as failing, so the child passes only if that signal does
    // not end it.
    constexpr rlim_t kLimit = 16 * 1024;
    // Checks made in the child do not reach the parent, so it gathers its findings in `failures`
    // and turns them into the exit code. It lowers only the soft limit, which a process may raise
    // again up to the hard one.
    EXPECT_EXIT(
        {
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit original = limit;
            limit.rlim_cur = kLimit;
            setrlimit(RLIMIT_FSIZE, &limit);
            CountedRef<LogFileSink> sink(new LogFileSink(path.c_str(), true, 50000, 5000, "DISK_FILE", 0));
            AddLogSink(sink.Get());
            SetLogSinkLayout("DISK_FILE", 2);
            SetLogLevel(LL_All);
            for (int i = 0; i < kEntries; ++i) QV_LOG(LL_Status, "CORE", "Test::Full", "entry %d", i);
            const LogSinkStatistics& counts = sink->Statistics();
            qvtest::WaitFor([&] { return counts.written.load() + counts.dropped.load() == kEntries; });
            std::string failures;
            if (counts.written.load() + counts.dropped.load() != kEntries) failures += "not every entry counted; ";
            if (counts.dropped.load() == 0 || counts.written.load() == 0) failures += "no drops, or nothing written; ";
            setrlimit(RLIMIT_FSIZE, &original);
            QV_LOG(LL_Status, "CORE", "Test::Full", "space is back");
            RemoveLogSink("DISK_FILE");
            std::fprintf(stderr, "written %u dropped %u\n", counts.written.load(), counts.dropped.load());
            if (!failures.empty()) {
                std::fprintf(stderr, "%s\n", failures.c_str());
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("QV_FULL_DISK_TEST_DIR");
    const std::string said = m_dir.Read("stderr.txt");
    EXPECT_NE(said.find("written "), std::string::npos) << said;
    // The failure is told once.
    const size_t told = said.find("a write failed (File too large)");
    EXPECT_NE(told, std::string::npos) << said;
    // Starts one character past the first report, so only a second one could be found, although
    // far more than one entry was dropped.
    EXPECT_EQ(said.find("a write failed", told + 1), std::string::npos) << said;

    // The file holds what fit, then, on a line of its own, what came after
    // the space returned.
    const std::string text = m_dir.Read("Full.Log.txt");
    const std::vector<std::string> lines = Lines(text);
    // At least the first entry, the entry logged after the space returned and the closing line
    // feed; the index size() - 2 below relies on it.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_GE(text.size(), kLimit);
    // The whole line has to match, so the entry would fail if it had been appended to a line cut
    // short at the limit.
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                                 std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d \[STAT\] CORE {12}LogFileSinkTest\.cpp +\d{4} space is back)")))
        << text.substr(text.size() - 300);
    EXPECT_EQ(lines.back(), "");  // the closing line feed
    EXPECT_NE(lines[0].find(" entry 0"), std::string::npos);
}

}  // namespace
