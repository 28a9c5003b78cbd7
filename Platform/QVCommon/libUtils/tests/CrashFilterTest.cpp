/*
 * Tests the crash filter inside a living process, with made-up crash records instead of real
 * crashes. The fixture sends the debugger output to g_lines and the question for the user to
 * Answer, and points the dump folder at a temporary one. FillRecord builds an access violation
 * from the current context; tests pass it to the report, dump or filter calls and then search the
 * recorded lines. Parked threads serve as the other threads whose stacks get written. The end of
 * the file provokes a pure virtual call and expects an exception.
 */
#include "Platform/QVCommon/libUtils/CrashFilter.h"

#include "Core/Common/Debug/AskUser.h"
#include "Core/Common/Debug/Debugger.h"
#include "Core/Common/Debug/ThreadBase.h"
#include "Core/Common/Utility/FilePath.h"
#include "Platform/QVCommon/libKal/QVFolders.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libUtils/ExceptionCode.h"

#include "Testing/Support/TempDir.h"
#include "Testing/Support/ParkedThread.h"
#include "Testing/Support/WaitFor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The crash channel writes to the debugger; the tests read it from there.
// Writing takes a lock, as the log, the heap and the streams do.
std::mutex g_outputLock;
// The tests read this without taking the lock, so a thread that writes lines has to be joined
// first.
std::vector<std::string> g_lines;

// Runs on the thread that writes to the channel, hence the lock. One closing line break is cut off
// so that tests can compare whole lines.
void RecordLine(const char* text) {
    std::string line = text;
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    std::lock_guard<std::mutex> lock(g_outputLock);
    g_lines.push_back(line);
}

int g_asked = 0;
AskAnswer g_answer = AskAnswer::kNo;

// Takes the user's place: counts the question, checks its wording and gives the answer that the
// test has put into g_answer.
AskAnswer Answer(const char* text, const char* caption, AskButtons buttons) {
    ++g_asked;
    EXPECT_STREQ(text, "A problem has occurred - Do you wish you report this error?");
    EXPECT_STREQ(caption, "Error");
    EXPECT_EQ(buttons, AskButtons::kYesNo);
    return g_answer;
}

class CrashFilterTest : public testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        g_asked = 0;
        SetDebuggerOutputFunction(&RecordLine);
        SetAskUserFunction(&Answer);
        SetDumpFolder(m_dir.Path().c_str(), false);
        // Read back rather than taken from m_dir, so that expected file names use the folder in
        // the form the crash filter keeps it.
        m_folder = GetDumpFolder();
    }
    // These settings belong to the process and outlive the fixture, so they are put back before
    // m_dir is destroyed. The crash revision is not among them; a test that sets it must clear it
    // itself.
    void TearDown() override {
        SetDebuggerOutputFunction(nullptr);
        SetAskUserFunction(nullptr);
        SetNumberedDumps(false);
        SetDumpFolder("./", false);
    }

    bool HasLine(const std::string& prefix) const {
        for (const std::string& line : g_lines) {
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    qvtest::TempDir m_dir;
    std::string m_folder;
};

__attribute__((noinline)) void FillRecord(CrashRecord& record) {
    int onTheStack = 0;
    ucontext_t context;
    getcontext(&context);
    FillCrashedThreadState(record.thread, SIGSEGV, nullptr, &context);
    record.exceptionCode = ExceptionCode::kAccessViolation;
    record.exceptionAddress = record.thread.registers.rip;
    // Must equal the number of entries filled below, two inside the program and one outside.
    // ReportLines relies on this number and order for the last rows of the report.
    record.frameCount = 3;
    record.frames[0] = reinterpret_cast<void*>(record.thread.registers.rip);
    record.frames[1] = reinterpret_cast<void*>(&FillRecord);
    record.frames[2] = &onTheStack;  // not in any module
}

TEST_F(CrashFilterTest, DumpNames) {
    const FilePath program("/opt/game/Gatehouse");
    // The name is the program's base name, an underscore, the revision, a number if numbering is
    // on, and the extension. An empty revision leaves the underscore in place.
    EXPECT_EQ(GetMiniDumpName(program), m_folder + "Gatehouse_.dmp");
    SetCrashRevision("r42");
    EXPECT_EQ(GetMiniDumpName(program), m_folder + "Gatehouse_r42.dmp");
    SetCrashRevision("");

    SetNumberedDumps(true);
    EXPECT_EQ(GetMiniDumpName(program), m_folder + "Gatehouse_.0.dmp");
    // With 0, 1 and 2 taken, the first free number is 3.
    for (int i = 0; i < 3; ++i) {
        m_dir.Write("Gatehouse_." + std::to_string(i) + ".dmp", "old");
    }
    EXPECT_EQ(GetMiniDumpName(program), m_folder + "Gatehouse_.3.dmp");
    for (int i = 3; i <= 101; ++i) {
        m_dir.Write("Gatehouse_." + std::to_string(i) + ".dmp", "old");
    }
    // Past 100 the name with 101 is taken whether it exists or not.
    EXPECT_EQ(GetMiniDumpName(program), m_folder + "Gatehouse_.101.dmp");
}

TEST_F(CrashFilterTest, LogicalAddressNamesTheModule) {
    char module[1024];
    uint32_t section = 0;
    uint64_t offset = 0;
    ASSERT_TRUE(GetLogicalAddress(reinterpret_cast<const void*>(&FillRecord), module, sizeof(module), &section,
                                  &offset));
    EXPECT_EQ(std::string(module), QV_OS::GetProgramPath());
    // Sections count from 1, so 0 would mean that none was found.
    EXPECT_GE(section, 1u);
    EXPECT_GT(offset, 0u);
    EXPECT_LT(offset, 1ull << 32);

    int onTheStack = 0;
    // Failure still sets the module text: the mapping's name for a stack address, an empty text
    // for null. The report prints that name for frames outside a module.
    EXPECT_FALSE(GetLogicalAddress(&onTheStack, module, sizeof(module), &section, &offset));
    EXPECT_STREQ(module, "[stack]");
    EXPECT_FALSE(GetLogicalAddress(nullptr, module, sizeof(module), &section, &offset));
    EXPECT_STREQ(module, "");
}

TEST_F(CrashFilterTest, ReportLines) {
    auto record = std::make_unique<CrashRecord>();
    FillRecord(*record);
    WriteCrashReport(*record, GetCrashChannel());

    // Guards the fixed indexes below, which would otherwise read past the end of a short report.
    ASSERT_GE(g_lines.size(), 16u);
    const std::string equals = "EXCEPT : =====================================================";
    EXPECT_EQ(g_lines.front(), equals);
    EXPECT_EQ(g_lines.back(), equals);
    EXPECT_EQ(g_lines[1], "EXCEPT : Exception code: C0000005 ACCESS_VIOLATION");
    char fault[64];
    std::snprintf(fault, sizeof(fault), "EXCEPT : Fault address:  %016llX 0",
                  static_cast<unsigned long long>(record->exceptionAddress));
    // The expected prefix ends in a 0 after the address, the first digit of the logical address
    // that follows.
    EXPECT_EQ(g_lines[2].rfind(fault, 0), 0u) << g_lines[2];
    EXPECT_NE(g_lines[2].find(QV_OS::GetProgramPath()), std::string::npos);
    EXPECT_EQ(g_lines[3], "EXCEPT : Registers:");
    EXPECT_EQ(g_lines[4].rfind("EXCEPT : RAX:", 0), 0u);
    EXPECT_TRUE(HasLine("EXCEPT : CS:RIP:"));
    EXPECT_TRUE(HasLine("EXCEPT : SS:RSP:"));
    EXPECT_TRUE(HasLine("EXCEPT : DS:"));
    EXPECT_TRUE(HasLine("EXCEPT : Flags:"));
    EXPECT_TRUE(HasLine("EXCEPT : Address   Logical addr  Module"));
    // Two frames in the program, one outside any module.
    const std::string last = g_lines[g_lines.size() - 2];
    EXPECT_NE(last.find("  ????:???????? [stack]"), std::string::npos) << last;
    EXPECT_NE(g_lines[g_lines.size() - 3].find(QV_OS::GetProgramPath()), std::string::npos);
}

using qvtest::ParkedThread;

TEST_F(CrashFilterTest, AnotherThreadsStackIsWrittenAndTheThreadRunsOn) {
    ParkedThread thread;
    thread.Start();
    ASSERT_TRUE(qvtest::WaitFor([&] { return thread.running.load(); }));
    WriteThreadStack(GetCrashChannel(), thread.GetHandle());
    ASSERT_GE(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "EXCEPT : Address   Logical addr  Module");
    // The thread runs on afterwards.
    SuspendedThreadState state;
    // Asks for the state of a suspended thread; the refusal shows that WriteThreadStack has let
    // the thread go again.
    EXPECT_FALSE(ThreadGetSuspendedState(thread.GetHandle(), state));
    thread.Stop();
    EXPECT_FALSE(thread.IsStarted());
}

// A registered thread that holds the output's lock for a while, as a thread
// may hold the log's or the heap's lock at the moment of a crash.
class LockHoldingThread : public ParkedThread {
public:
    // Stops the thread while holding still exists. In the base destructor that member would be
    // gone and BeforeParking would no longer resolve to this class.
    ~LockHoldingThread() override { Stop(); }
    std::atomic<bool> holding{false};

protected:
    void BeforeParking() override {
        std::lock_guard<std::mutex> lock(g_outputLock);
        holding = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        // Spins instead of sleeping, so the thread is busy in its own code while it owns the lock.
        // The 300 ms give the writer time to suspend it in that state.
        while (std::chrono::steady_clock::now() < until) {
        }
    }
};

TEST_F(CrashFilterTest, AThreadSuspendedWhileHoldingTheOutputsLockDoesNotBlockItsStack) {
    LockHoldingThread thread;
    thread.Start();
    // The writer may start only once the lock is held, or the suspension could miss the moment
    // under test.
    ASSERT_TRUE(qvtest::WaitFor([&] { return thread.holding.load(); }));
    std::atomic<bool> written{false};
    // Runs on a thread of its own so that a deadlock shows as a timeout in WaitFor instead of
    // hanging the test. The lines must be gathered before they are written: RecordLine needs the
    // lock that the suspended thread owns.
    std::thread writer([&] {
        WriteThreadStack(GetCrashChannel(), thread.GetHandle());
        written = true;
    });
    const bool finished = qvtest::WaitFor([&] { return written.load(); });
    if (!finished) {
        ThreadResume(thread.GetHandle());  // let the writer go, so that the test can end
    }
    // Joined before HasLine, since that reads g_lines without the lock.
    writer.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(HasLine("EXCEPT : Address   Logical addr  Module"));
}

TEST_F(CrashFilterTest, FilterWritesDumpAndReportThenAsks) {
    // An earlier dump in the folder, which the filter is expected to remove.
    m_dir.Write("older.dmp", "old");
    ParkedThread thread;
    thread.Start();
    ASSERT_TRUE(qvtest::WaitFor([&] { return thread.running.load(); }));

    auto record = std::make_unique<CrashRecord>();
    FillRecord(*record);
    g_answer = AskAnswer::kNo;
    EXPECT_EQ(CrashFilter(*record), 1);
    EXPECT_EQ(g_asked, 1);

    // Numbering is off, so asking for the name after the run gives the file that the run wrote.
    // With numbering on, that file would already push the name to the next number.
    const std::string dump = GetMiniDumpName(FilePath(QV_OS::GetProgramPath()));
    EXPECT_TRUE(std::filesystem::exists(dump));
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("older.dmp")));
    EXPECT_TRUE(HasLine("EXCEPT : Started writing crash dump file..."));
    EXPECT_TRUE(HasLine("EXCEPT : SUCCEEDED writing crash dump file " + dump + "."));
    EXPECT_TRUE(HasLine("EXCEPT : Exception code: C0000005 ACCESS_VIOLATION"));
    EXPECT_TRUE(HasLine("EXCEPT : Thread " + std::to_string(thread.GetThreadId()) + " Stack:"));

    // The filter may run again once it has finished.
    g_lines.clear();
    // The question count is not reset between the runs, so the second run brings it to 2.
    EXPECT_EQ(CrashFilter(*record), 1);
    EXPECT_EQ(g_asked, 2);
}

TEST_F(CrashFilterTest, DumpFailureIsReportedAndTheReportStillFollows) {
    // The folder is not created, so opening the dump file inside it fails.
    SetDumpFolder(m_dir.File("missing/").c_str(), false);
    auto record = std::make_unique<CrashRecord>();
    FillRecord(*record);
    EXPECT_FALSE(WriteMiniDump(GetCrashChannel(), *record));
    EXPECT_TRUE(HasLine("EXCEPT : FAILED to write crash dump file: could not create the file."));
    g_lines.clear();
    // The missing dump must change neither the filter's result nor the report that follows it.
    EXPECT_EQ(CrashFilter(*record), 1);
    EXPECT_TRUE(HasLine("EXCEPT : Exception code: C0000005 ACCESS_VIOLATION"));
}

}  // namespace

// Outside the anonymous namespace: with a closed class hierarchy the compiler
// would call Derived's override directly.
struct PureCallBase {
    PureCallBase();
    virtual ~PureCallBase() = default;
    virtual void Pure() = 0;
};

// Makes the call through a pointer in a function that is not inlined, so it goes through the
// virtual table instead of being resolved at compile time.
__attribute__((noinline)) void CallPureOf(PureCallBase* object) {
    object->Pure();
}

PureCallBase::PureCallBase() {
    CallPureOf(this);  // still a PureCallBase here: the call reaches the pure-call handler
}

// Gives the test a concrete type to construct. The exception leaves the base constructor before
// this part of the object exists, so the override does not run.
struct PureCallDerived : PureCallBase {
    void Pure() override { ++calls; }
    int calls = 0;
};

namespace {

// The handlers have to be installed before the object is built, because the pure call happens
// within the constructor. The exception passes through CallPureOf and PureCallBase to the
// expectation.
TEST_F(CrashFilterTest, PureVirtualCallsThrowOnceInstalled) {
    InstallCrtHandlers();
    EXPECT_THROW(PureCallDerived(), PureVirtualCallException);
    EXPECT_STREQ(PureVirtualCallException{}.message, "Pure Virtual Call");
    EXPECT_STREQ(CRTInvalidParameterException{}.message, "CRT Invalid Parameter");
}

}  // namespace
