#include "Platform/QVCommon/libUtils/CrashFilter.h"

#include "Core/Common/Debug/AskUser.h"
#include "Core/Common/Debug/Debugger.h"
#include "Core/Common/Debug/ThreadBase.h"
#include "Core/Common/Utility/FilePath.h"
#include "Core/Common/Utility/TextUtils.h"
#include "Platform/QVCommon/libKal/ChildProcess.h"
#include "Platform/QVCommon/libKal/DirectoryListing.h"
#include "Platform/QVCommon/libKal/QVFolders.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVSignalStack.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libLog/LogCore.h"
#include "Platform/QVCommon/libLog/LogThreadedSink.h"
#include "Platform/QVCommon/libUtils/CallerInfo.h"
#include "Platform/QVCommon/libUtils/ExceptionCode.h"
#include "Platform/QVCommon/libUtils/MemoryMaps.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr const char kEqualsLine[] = "=====================================================";
constexpr const char kPromptText[] = "A problem has occurred - Do you wish you report this error?";
constexpr const char kPromptCaption[] = "Error";
// A SIGSEGV this close to the stack pointer is a stack overflow.
constexpr uint64_t kStackOverflowDistance = 64 * 1024;
// The handler gives the watcher up after this long without progress.
constexpr int kWatcherStallSeconds = 120;
// Bounded waits of the filter for locks a crashed thread may hold.
constexpr auto kLockWait = std::chrono::seconds(5);

// Answers of the watcher to the signal handler.
constexpr char kEndProcess = 'x';
constexpr char kReturnToDebugger = 'r';
constexpr char kReturnToGuard = 'g';

struct Settings {
    std::atomic<bool> prompt{true};
    std::atomic<bool> numbered{false};
    std::atomic<bool> full{false};
    std::mutex lock;
    std::string revision;
};

Settings& TheSettings() {
    static auto* settings = new Settings;
    return *settings;
}

std::string Revision() {
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> lock(settings.lock);
    return settings.revision;
}

// Shared between the signal handler and the watcher. The handler writes the
// record before it wakes the watcher through the request pipe.
CrashRecord g_record;
std::atomic<int> g_busy{0};
std::atomic<pid_t> g_handlerOwner{0};
std::atomic<pid_t> g_watcherThread{0};
std::atomic<pid_t> g_watcherProcess{0};  // a forked child has no watcher
std::atomic<uint32_t> g_progress{0};
std::atomic<bool> g_asking{false};
int g_requestPipe[2] = {-1, -1};
int g_replyPipe[2] = {-1, -1};

// What the terminate handler leaves for the signal handler.
std::atomic<pid_t> g_terminateThread{0};
char g_terminateText[sizeof(CrashRecord::uncaughtException)];

// The innermost RunGuarded frame of the thread.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* t_guard = nullptr;

pid_t CurrentThreadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void Progress() {
    g_progress.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// The signal handler: async-signal-safe only.

void EndProcessWith(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    // Pending until the handler returns (the signal is blocked while it
    // runs), then delivered with its default action.
    syscall(SYS_tgkill, getpid(), CurrentThreadId(), signal);
}

void RestoreDefault(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

int64_t MonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

char AwaitAnswer() {
    uint32_t lastProgress = g_progress.load();
    int64_t lastChange = MonotonicSeconds();
    for (;;) {
        pollfd ready{g_replyPipe[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, 1000);
        if (polled > 0) {
            char answer = kEndProcess;
            const ssize_t got = ::read(g_replyPipe[0], &answer, 1);
            if (got == 1) {
                return answer;
            }
            if (got == 0 || errno != EINTR) {
                return kEndProcess;
            }
            continue;
        }
        if (polled < 0 && errno != EINTR) {
            return kEndProcess;
        }
        const uint32_t progress = g_progress.load();
        const int64_t now = MonotonicSeconds();
        if (progress != lastProgress || g_asking.load()) {
            lastProgress = progress;
            lastChange = now;
        } else if (now - lastChange > kWatcherStallSeconds) {
            return kEndProcess;
        }
    }
}

// The unwinder reads the code at each frame's instruction address, so a
// crash at an address in unmapped memory (a call through a bad pointer, a
// smashed return address) faults again inside the walk. While the handler
// walks, such a fault returns here and the frames found so far are kept.
sigjmp_buf g_walkRecovery;
std::atomic<pid_t> g_walkingThread{0};

int WalkCrashedStack(void** frames, int capacity, pid_t self) {
    for (int i = 0; i < capacity; ++i) {
        frames[i] = nullptr;
    }
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, nullptr, &previous);
    if (sigsetjmp(g_walkRecovery, 1) == 0) {
        g_walkingThread.store(self);
        pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
        WalkStack(frames, capacity);
    }
    g_walkingThread.store(0);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    int count = 0;
    while (count < capacity && frames[count] != nullptr) {
        ++count;
    }
    return count;
}

void Capture(int signal, siginfo_t* info, void* context) {
    CrashRecord& record = g_record;
    FillCrashedThreadState(record.thread, signal, info, context);
    record.exceptionAddress = record.thread.registers.rip;
    const bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
    record.dataAddress = fault && info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    const uint64_t stackPointer = record.thread.registers.rsp;
    const uint64_t distance = record.dataAddress > stackPointer ? record.dataAddress - stackPointer
                                                               : stackPointer - record.dataAddress;
    const bool nearStack = signal == SIGSEGV && record.dataAddress != 0 && distance <= kStackOverflowDistance;
    record.exceptionCode = ExceptionCodeFromSignal(signal, info != nullptr ? info->si_code : 0, nearStack);
    record.uncaughtException[0] = '\0';
    if (signal == SIGABRT && g_terminateThread.load() == CurrentThreadId()) {
        record.exceptionCode = ExceptionCode::kCppException;
        std::memcpy(record.uncaughtException, g_terminateText, sizeof(record.uncaughtException));
    }
    record.frameCount = WalkCrashedStack(record.frames, static_cast<int>(sizeof(record.frames) / sizeof(record.frames[0])),
                                         CurrentThreadId());
    record.guarded = t_guard != nullptr;
}

void CrashSignalHandler(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const pid_t self = CurrentThreadId();
    if ((signal == SIGSEGV || signal == SIGBUS) && g_walkingThread.load() == self) {
        siglongjmp(g_walkRecovery, 1);  // a fault of the stack walk: end the walk
    }
    if (g_watcherThread.load() == 0 || g_watcherProcess.load() != getpid() || g_watcherThread.load() == self) {
        // No watcher (none yet, or a forked child, whose pipes lead to its
        // parent's watcher), or a crash of the watcher itself: the process
        // ends now.
        EndProcessWith(signal);
        errno = savedErrno;
        return;
    }
    for (;;) {
        pid_t expected = 0;
        if (g_handlerOwner.compare_exchange_strong(expected, self)) {
            break;
        }
        if (expected == self) {
            // A crash of the thread whose crash is being handled.
            EndProcessWith(signal);
            errno = savedErrno;
            return;
        }
        // Another thread's crash is being handled: this one waits here, on
        // its alternate stack, so that the first report and dump are
        // written whole. Usually the process ends meanwhile; after a crash
        // that returns (a guarded one) this crash is handled in its turn.
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    // From here on the log takes only the report's lines.
    SetLogExclusiveThread(static_cast<uint32_t>(g_watcherThread.load()));
    Capture(signal, info, context);
    const char request = 'c';
    while (::write(g_requestPipe[1], &request, 1) < 0 && errno == EINTR) {
    }
    const char answer = AwaitAnswer();
    g_handlerOwner.store(0);
    if (answer == kReturnToGuard && t_guard != nullptr) {
        siglongjmp(*t_guard, 1);
    }
    if (answer == kReturnToDebugger) {
        RestoreDefault(signal);  // the fault repeats and the debugger gets it
    } else {
        EndProcessWith(signal);
    }
    errno = savedErrno;
}

// ---------------------------------------------------------------------------
// The watcher thread.

// Waits (bounded) until every threaded sink has taken its queued entries,
// but for a sink whose writer is the crashed thread, which takes nothing
// more. False when a queue did not empty in time.
bool WaitForLogQueues(uint32_t crashedThread) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        bool empty = true;
        for (CountedRef<LogSink> sink = GetFirstLogSink(); sink; sink = GetNextLogSink()) {
            auto* threaded = dynamic_cast<LogThreadedSink*>(sink.Get());
            if (threaded != nullptr && threaded->GetWriterId() != crashedThread && threaded->QueuedCount() > 0) {
                empty = false;
            }
        }
        if (empty) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Puts the report lines into the log files. When the process is about to
// end, the sinks are also stopped, which writes what they hold and closes
// their files; a sink whose writer is the crashed thread cannot be stopped
// and is left as it is, and nothing is stopped when a queue did not empty.
void FlushLog(bool ending, uint32_t crashedThread) {
    if (WaitForLogQueues(crashedThread) && ending) {
        std::vector<std::string> names;
        for (CountedRef<LogSink> sink = GetFirstLogSink(); sink; sink = GetNextLogSink()) {
            auto* threaded = dynamic_cast<LogThreadedSink*>(sink.Get());
            if (threaded == nullptr || threaded->GetWriterId() != crashedThread) {
                names.push_back(sink->GetName());
            }
        }
        for (const std::string& name : names) {
            RemoveLogSink(name.c_str());
        }
    }
    // Only the streams whose lock is free: the crashed thread may have died
    // inside a write to one of them, holding its lock for good.
    for (std::FILE* stream : {stdout, stderr}) {
        if (ftrylockfile(stream) == 0) {
            fflush_unlocked(stream);
            funlockfile(stream);
        }
    }
}

void* WatcherMain(void*) {
    g_watcherProcess.store(getpid());
    g_watcherThread.store(CurrentThreadId());
    for (;;) {
        char request = 0;
        const ssize_t got = ::read(g_requestPipe[0], &request, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return nullptr;
        }
        Progress();
        const int result = CrashFilter(g_record);
        char answer = kReturnToDebugger;
        if (result != 0) {
            answer = g_record.guarded ? kReturnToGuard : kEndProcess;
        }
        FlushLog(answer == kEndProcess, g_record.thread.threadId);
        if (answer != kEndProcess) {
            SetLogExclusiveThread(0);  // the process goes on
        }
        while (::write(g_replyPipe[1], &answer, 1) < 0 && errno == EINTR) {
        }
    }
}

[[noreturn]] void OnTerminate() {
    char text[sizeof(g_terminateText)] = {};
    if (std::exception_ptr current = std::current_exception()) {
        std::string type = "unknown exception";
        if (const std::type_info* info = abi::__cxa_current_exception_type()) {
            int status = 0;
            char* demangled = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
            type = status == 0 && demangled != nullptr ? demangled : info->name();
            std::free(demangled);
        }
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& exception) {
            std::snprintf(text, sizeof(text), "%s: %s", type.c_str(), exception.what());
        } catch (...) {
            std::snprintf(text, sizeof(text), "%s", type.c_str());
        }
        std::memcpy(g_terminateText, text, sizeof(text));
        g_terminateThread.store(CurrentThreadId());
    }
    std::abort();
}

template <class TryLock>
bool TryLockFor(TryLock tryLock) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (!tryLock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void ReportLine(DebugOutput& channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ReportLine(DebugOutput& channel, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    channel.Report(line);
}

void StartCourier() {
    const std::string folder = QV_OS::GetProgramFolder();
    if (folder.empty()) {
        return;
    }
    const std::string program = folder + "/" + ProgramNames::kCourier;
    if (::access(program.c_str(), X_OK) != 0) {
        return;  // not reported; nor is a start that fails on standard output, which may be locked
    }
    // Released at once: the filter does not wait for it, nor kill it.
    ChildProcess courier(program.c_str(), {GetDumpFolder(), Revision()}, false);
}

}  // namespace

// ---------------------------------------------------------------------------

bool InstallCrashFilter() {
    static const bool installed = []() {
        if (pipe2(g_requestPipe, O_CLOEXEC) != 0 || pipe2(g_replyPipe, O_CLOEXEC) != 0) {
            return false;
        }
        // Warm up what the handler uses, so that nothing is loaded or
        // allocated for the first time inside it.
        void* frames[4];
        WalkStack(frames, 4);
        LoadDebugHelp();
        GetCrashChannel();
        TheSettings();
        QV_OS::InstallSignalStack();

        // The watcher takes no asynchronous signals.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_t watcher;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        const bool started = pthread_create(&watcher, &attributes, &WatcherMain, nullptr) == 0;
        pthread_attr_destroy(&attributes);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!started) {
            return false;
        }
        while (g_watcherThread.load() == 0) {
            std::this_thread::yield();
        }

        bool ok = true;
        for (int signal : kCrashSignals) {
            struct sigaction action {};
            action.sa_sigaction = &CrashSignalHandler;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            ok = sigaction(signal, &action, nullptr) == 0 && ok;
        }
        std::set_terminate(&OnTerminate);
        return ok;
    }();
    return installed;
}

void SetNumberedDumps(bool numbered) {
    TheSettings().numbered = numbered;
}

void SetFullMemoryDumps(bool full) {
    TheSettings().full = full;
}

void SetCrashRevision(const char* revision) {
    Settings& settings = TheSettings();
    std::lock_guard<std::mutex> lock(settings.lock);
    settings.revision = revision != nullptr ? revision : "";
}

DebugOutput& GetCrashChannel() {
    // Lives until the process ends: a crash may come during exit.
    static auto* channel = new DebugOutput(DebugOutput::kDebugger, "EXCEPT");
    return *channel;
}

std::string GetMiniDumpName(const FilePath& program) {
    const std::string folder = GetDumpFolder();
    const std::string revision = Revision();
    if (TheSettings().numbered) {
        char name[1024];
        for (int number = 0; number <= 101; ++number) {
            SafeSnprintf(name, sizeof(name), "%s%s_%s.%d.dmp", folder.c_str(), program.GetName().c_str(),
                         revision.c_str(), number);
            if (number == 101 || !QV_OS::Exists(name)) {
                break;
            }
        }
        return name;
    }
    return folder + program.GetName() + "_" + revision + ".dmp";
}

bool WriteMiniDump(DebugOutput& channel, const CrashRecord& record) {
    channel.Report("Started writing crash dump file...");
    const std::string programPath = QV_OS::GetProgramPath();
    if (programPath.empty()) {
        channel.Report("FAILED to write crash dump file: could not get EXE file name.");
        return false;
    }
    const std::string name = GetMiniDumpName(FilePath(programPath));
    if (!TheSettings().numbered) {
        const std::string pattern = GetDumpFolder() + "*.dmp";
        DirectoryListing older(pattern.c_str(), true, true);
        for (const DirectoryListing::FileEntry& file : older.files) {
            std::remove(file.name.c_str());
        }
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        channel.Report("FAILED to write crash dump file: could not create the file.");
        return false;
    }
    const bool written = WriteCoreDump(fd, record.thread,
                                       TheSettings().full ? CoreDumpContent::kFullMemory
                                                          : CoreDumpContent::kThreadAndModules);
    ::close(fd);
    ReportLine(channel, "%s writing crash dump file %s.", written ? "SUCCEEDED" : "FAILED", name.c_str());
    return written;
}

bool GetLogicalAddress(const void* address, char* module, size_t moduleSize, uint32_t* section,
                       uint64_t* offset) {
    if (module != nullptr && moduleSize > 0) {
        module[0] = '\0';
    }
    const uint64_t target = reinterpret_cast<uint64_t>(address);
    MemoryMapping found;
    if (!FindMemoryMapping(target, found)) {
        return false;
    }
    if (module != nullptr && moduleSize > 0) {
        SafeSnprintf(module, moduleSize, "%s", found.path);
    }
    if (found.path[0] == '\0' || found.path[0] == '[') {
        return false;  // anonymous memory or a kernel page: no module
    }
    // The module's mappings: its load address is the start of the one that
    // maps the file's beginning, its sections are numbered from 1.
    MemoryMapReader reader;
    MemoryMapping mapping;
    uint64_t base = 0;
    bool haveBase = false;
    uint32_t number = 0;
    uint32_t holder = 0;
    while (reader.Next(mapping)) {
        if (mapping.inode != found.inode || std::strcmp(mapping.path, found.path) != 0) {
            continue;
        }
        ++number;
        if (!haveBase && mapping.offset == 0) {
            base = mapping.start;
            haveBase = true;
        }
        if (target >= mapping.start && target < mapping.end) {
            holder = number;
        }
    }
    if (holder == 0) {
        return false;
    }
    if (!haveBase) {
        base = found.start - found.offset;
    }
    if (section != nullptr) *section = holder;
    if (offset != nullptr) *offset = target - base;
    return true;
}

void WriteStackText(DebugOutput& channel, void* const* frames, int count) {
    channel.Report("Address   Logical addr  Module");
    char module[1024];
    for (int i = 0; i < count; ++i) {
        uint32_t section = 0;
        uint64_t offset = 0;
        const auto address = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]));
        if (GetLogicalAddress(frames[i], module, sizeof(module), &section, &offset)) {
            ReportLine(channel, "%016llX  %04X:%08llX %s", address, section, static_cast<unsigned long long>(offset),
                       module);
        } else {
            ReportLine(channel, "%016llX  ????:???????? %s", address, module);
        }
    }
}

void WriteStackText(DebugOutput& channel) {
    void* frames[128];
    const int count = WalkStack(frames, 128);
    WriteStackText(channel, frames, count);
}

void WriteThreadStack(DebugOutput& channel, ThreadHandle thread) {
    if (thread == nullptr) {
        WriteStackText(channel);
        return;
    }
    if (ThreadSuspend(thread) != 0) {
        return;
    }
    // The thread runs again before anything is written: while suspended it
    // may hold a lock that writing needs (the log's, the heap's, a stream's).
    SuspendedThreadState state;
    const bool captured = ThreadGetSuspendedState(thread, state);
    ThreadResume(thread);
    if (captured) {
        WriteStackText(channel, state.frames, state.frameCount);
    }
}

void WriteCrashReport(const CrashRecord& record, DebugOutput& channel) {
    const CpuRegisters& r = record.thread.registers;
    ReportLine(channel, "%s", kEqualsLine);
    ReportLine(channel, "Exception code: %08X %s", record.exceptionCode, GetExceptionName(record.exceptionCode));
    if (record.uncaughtException[0] != '\0') {
        ReportLine(channel, "Uncaught exception: %s", record.uncaughtException);
    }
    char module[1024];
    uint32_t section = 0;
    uint64_t offset = 0;
    const auto address = static_cast<unsigned long long>(record.exceptionAddress);
    if (GetLogicalAddress(reinterpret_cast<const void*>(record.exceptionAddress), module, sizeof(module), &section,
                          &offset)) {
        ReportLine(channel, "Fault address:  %016llX %02X:%08llX %s", address, section,
                   static_cast<unsigned long long>(offset), module);
    } else {
        ReportLine(channel, "Fault address:  %016llX ??:???????? %s", address, module);
    }
    ReportLine(channel, "Registers:");
    ReportLine(channel, "RAX:%016llX RBX:%016llX RCX:%016llX RDX:%016llX RSI:%016llX RDI:%016llX",
               static_cast<unsigned long long>(r.rax), static_cast<unsigned long long>(r.rbx),
               static_cast<unsigned long long>(r.rcx), static_cast<unsigned long long>(r.rdx),
               static_cast<unsigned long long>(r.rsi), static_cast<unsigned long long>(r.rdi));
    ReportLine(channel, "R8:%016llX R9:%016llX R10:%016llX R11:%016llX",
               static_cast<unsigned long long>(r.r8), static_cast<unsigned long long>(r.r9),
               static_cast<unsigned long long>(r.r10), static_cast<unsigned long long>(r.r11));
    ReportLine(channel, "R12:%016llX R13:%016llX R14:%016llX R15:%016llX",
               static_cast<unsigned long long>(r.r12), static_cast<unsigned long long>(r.r13),
               static_cast<unsigned long long>(r.r14), static_cast<unsigned long long>(r.r15));
    ReportLine(channel, "CS:RIP:%04X:%016llX", static_cast<unsigned>(r.cs), static_cast<unsigned long long>(r.rip));
    ReportLine(channel, "SS:RSP:%04X:%016llX  RBP:%016llX", static_cast<unsigned>(r.ss),
               static_cast<unsigned long long>(r.rsp), static_cast<unsigned long long>(r.rbp));
    ReportLine(channel, "DS:%04X  ES:%04X  FS:%04X  GS:%04X", static_cast<unsigned>(r.ds), static_cast<unsigned>(r.es),
               static_cast<unsigned>(r.fs), static_cast<unsigned>(r.gs));
    ReportLine(channel, "Flags:%08X", static_cast<unsigned>(r.eflags));
    WriteStackText(channel, record.frames, record.frameCount);
    ReportLine(channel, "%s", kEqualsLine);
}

int CrashFilter(const CrashRecord& record) {
    int idle = 0;
    if (!g_busy.compare_exchange_strong(idle, 1)) {
        return 1;
    }
    // The registry and the channel stay locked for the whole report, so that
    // no registered thread comes or goes meanwhile. A crashed thread may hold
    // either lock: the filter waits for each a bounded time only.
    const bool haveRegistry = TryLockFor(TryLockThreadRegistry);
    DebugOutput& channel = GetCrashChannel();
    const bool haveChannel = TryLockFor([&channel]() { return channel.TryLock(); });

    WriteMiniDump(channel, record);
    Progress();
    WriteCrashReport(record, channel);
    Progress();
    if (haveRegistry) {
        const size_t count = GetThreadCount();
        for (size_t i = 0; i < count; ++i) {
            ThreadBase* thread = GetThread(i);
            if (thread == nullptr || thread->GetHandle() == nullptr ||
                thread->GetThreadId() == record.thread.threadId) {
                continue;
            }
            ReportLine(channel, "Thread %u Stack:", thread->GetThreadId());
            WriteThreadStack(channel, thread->GetHandle());
            ReportLine(channel, "%s", kEqualsLine);
            Progress();
        }
    }
    if (haveChannel) {
        channel.Unlock();
    }
    if (haveRegistry) {
        LockThreadRegistry(0);
    }

    if (IsDebuggerAttached()) {
        g_busy.store(0);
        return 0;
    }
    if (TheSettings().prompt) {
        g_asking.store(true);
        const AskAnswer answer = AskUser(kPromptText, kPromptCaption, AskButtons::kYesNo);
        g_asking.store(false);
        if (answer == AskAnswer::kYes) {
            StartCourier();
        }
    }
    g_busy.store(0);
    return 1;
}

namespace QV_OS {

int RunGuarded(int (*function)(void*), void* argument, bool* crashed) noexcept {
    if (crashed != nullptr) {
        *crashed = false;
    }
    sigjmp_buf frame;
    sigjmp_buf* const outer = t_guard;
    if (sigsetjmp(frame, 1) != 0) {
        t_guard = outer;
        if (crashed != nullptr) {
            *crashed = true;
        }
        return -1;
    }
    t_guard = &frame;
    const int result = function(argument);
    t_guard = outer;
    return result;
}

}  // namespace QV_OS
