#pragma once
// The crash filter: what runs when the process crashes.
//
// InstallCrashFilter catches SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and
// SIGTRAP on an alternate signal stack (so that a stack overflow is caught
// too) and uncaught C++ exceptions (std::set_terminate, which then aborts).
// The work of the filter (writing the dump, the report lines, asking the
// user, starting Courier) is not async-signal-safe, so the signal handler
// only captures the crashed thread's registers and stack into static
// storage and hands them to a watcher thread made at install time. The
// watcher runs CrashFilter and tells the handler what to do:
// - 1 (the usual answer): the log file's queue is flushed and the signal is
//   raised again with its default action, which ends the process;
// - 0 (a debugger is attached): the handler returns with the default action
//   restored, so the debugger gets the fault.
// The handler bounds its wait: a watcher that makes no progress for two
// minutes (outside the question to the user) is given up, and the process
// ends as above.
//
// CrashFilter writes a dump (an ELF core file, see CoreDump.h) named from
// the dump folder, the program's name and the revision, writes the crash
// report to the "EXCEPT" channel (which logs every line), prints the stacks
// of the other registered threads (ThreadBase), and, unless a debugger is
// attached, asks whether to report the problem; on Yes it starts "Courier"
// from the program's folder with two arguments, the dump folder and the
// revision. A crash of another thread while the filter works waits until the
// filter is done (the process then usually ends); a crash of the watcher or
// of the thread being handled ends the process at once. From the crash on,
// the log takes only the report's lines (SetLogExclusiveThread), so that
// other threads' logging can neither crowd them out nor rotate the file.
//
// Threads: InstallCrashFilter once, early, from the main thread. The
// settings may be changed from any thread before a crash. RunGuarded may be
// used on any thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Core/Common/Debug/DebugOutput.h"
#include "Core/Common/Debug/Thread.h"
#include "Platform/QVCommon/libUtils/CoreDump.h"

class FilePath;

// What the signal handler captured: the exception code, the crashed
// thread's state and the return addresses of its stack (walked from inside
// the handler, so the handler's own frames come first).
struct CrashRecord {
    uint32_t exceptionCode = 0;
    uint64_t exceptionAddress = 0;  // the faulting instruction
    uint64_t dataAddress = 0;       // the address a memory fault touched
    CrashedThreadState thread;
    int frameCount = 0;
    void* frames[128] = {};
    char uncaughtException[512] = {};  // type and text of an uncaught C++ exception
    bool guarded = false;              // the thread was inside RunGuarded
};

// Installs the filter (once; later calls return the first result). True
// when every signal handler and the watcher thread are in place.
bool InstallCrashFilter();

// The crash settings; nothing in the system changes them from the defaults.
void SetNumberedDumps(bool numbered);
void SetFullMemoryDumps(bool full);
void SetCrashRevision(const char* revision);

// Runs the filter's steps for a captured crash (on the watcher thread);
// 1 to end the process, 0 to let a debugger have the fault. A second entry
// while one runs returns 1 at once.
int CrashFilter(const CrashRecord& record);

// The "EXCEPT" channel (flags 1: debugger output; every line is logged).
DebugOutput& GetCrashChannel();

// The dump's name: with numbered dumps the first free of
// "%s%s_%s.%d.dmp" (dump folder, program name, revision, 0 to 100, else
// 101); otherwise dump folder + program name + "_" + revision + ".dmp".
std::string GetMiniDumpName(const FilePath& program);

// Writes the dump for a crash, reporting each step on the channel; true
// when it was written. Without numbered dumps the older ".dmp" files of the
// dump folder are deleted first.
bool WriteMiniDump(DebugOutput& channel, const CrashRecord& record);

// The report: exception, fault address, registers and stack.
void WriteCrashReport(const CrashRecord& record, DebugOutput& channel);

// The stack lines for a list of return addresses, or for the calling
// thread's own stack.
void WriteStackText(DebugOutput& channel, void* const* frames, int count);
void WriteStackText(DebugOutput& channel);

// The stack of another thread (suspended while its stack is read, running
// again before it is written), or of the calling thread for a null handle.
void WriteThreadStack(DebugOutput& channel, ThreadHandle thread);

// The module that holds an address, the 1-based number of the module's
// mapping that holds it and the offset from the module's load address.
// False when no mapped file holds the address (the module name then holds
// whatever was found, possibly empty).
bool GetLogicalAddress(const void* address, char* module, size_t moduleSize, uint32_t* section,
                       uint64_t* offset);

namespace QV_OS {
// Calls function(argument) under the crash filter: a crash inside it runs
// the filter and, when the filter answers 1, returns here instead of ending
// the process, with *crashed set and the result -1. An uncaught C++
// exception inside it counts as a crash.
int RunGuarded(int (*function)(void*), void* argument, bool* crashed = nullptr) noexcept;
}  // namespace QV_OS

// Pure virtual calls throw PureVirtualCallException once installed. The C
// run time of this system has no invalid-parameter handler, so
// CRTInvalidParameterException is never thrown here.
struct PureVirtualCallException {
    const char* message = "Pure Virtual Call";
};
struct CRTInvalidParameterException {
    const char* message = "CRT Invalid Parameter";
    const wchar_t* expression = nullptr;
    const wchar_t* function = nullptr;
    const wchar_t* file = nullptr;
    uint32_t line = 0;
};
void InstallCrtHandlers();
