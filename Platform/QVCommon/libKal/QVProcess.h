#pragma once
// Child processes: starting, opening by id, testing, killing, and reading
// their times and memory use.
//
// A started or opened process is a reference-counted QV_OS::ProcessHandle
// over a Linux process file descriptor (pidfd). Programs are started with
// posix_spawn and an argument vector, never through a shell, so every
// argument reaches the child whole. A detached start gets its own session
// and inherits no descriptors beyond the standard three and those handed
// to it.
//
// When the caller asks to be told of the exit, the handle is a
// QVProcStatusIOHandler: it registers the pidfd with the calling thread's
// I/O demultiplexer and, when the process ends, posts an event to that
// thread carrying the handle and the exit code; the callback runs once, on
// the starting thread, from its event list. The handler keeps itself alive
// while registered, so the caller may drop its reference at once.
//
// Exit codes: read once (waitid) and remembered in the handle. A normal exit
// gives its status; a process that this layer killed gives 15; another death
// by a signal gives 128 + the signal number. A process that is not our child
// can be watched but its exit code cannot be read: it reports 0.
//
// Threads: the functions may be called on any thread; a handle's exit fields
// are written by whichever thread first reads the exit code. A status
// handler belongs to the thread that started the process.
//
// Failure: results as each function says (null handle, 0/1, false), with the
// messages of the OS layer on standard output; nothing throws.

#include <cstdint>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVIOHandler.h"
#include "Platform/QVCommon/libKal/TimeValue.h"

namespace QV_OS {

// Priority classes by index, as the process functions take them.
inline constexpr uint32_t kPriorityBelowNormal = 0;
inline constexpr uint32_t kPriorityNormal = 1;
inline constexpr uint32_t kPriorityAboveNormal = 2;
inline constexpr uint32_t kPriorityHigh = 3;
inline constexpr uint32_t kPriorityRealTime = 4;

// The exit code a process killed by this layer reports.
inline constexpr int32_t kKilledExitCode = 15;

class ProcessHandle : public RefCounted {
public:
    // Takes ownership of `handle` (a pidfd, or -1 for none).
    ProcessHandle(uint32_t id, int handle);
    ~ProcessHandle() override;

    virtual bool IsStatusHandler() const { return false; }

    uint32_t GetId() const { return m_id; }
    int GetHandle() const { return m_handle; }

    // True once the exit code was read; `exitCode` then holds it.
    bool GetRememberedExitCode(int32_t* exitCode) const;

    // The exit state, defined with the process functions.
    struct ExitState;
    ExitState& GetExitState() const { return *m_exit; }

protected:
    void SetProcess(uint32_t id, int handle);

private:
    uint32_t m_id = 0;
    int m_handle = -1;
    ExitState* m_exit = nullptr;
};

// What a process's exit event carries.
struct ProcessExit {
    CountedRef<ProcessHandle> process;
    int32_t exitCode = 0;
};

using ProcessExitCallback = void (*)(void* user, const ProcessExit* exit);

// The started process's handle when the caller wants its exit reported.
class QVProcStatusIOHandler : public ProcessHandle, public QVIOHandler {
public:
    QVProcStatusIOHandler(void* user, ProcessExitCallback callback);
    ~QVProcStatusIOHandler() override;

    bool IsStatusHandler() const override { return true; }
    bool IsPlainHandle() const override { return true; }

    // Takes the process and registers its pidfd with the calling thread's
    // demultiplexer (mask kEvent); holds a reference to itself while
    // registered. 0 on success, -1 on failure.
    int32_t Start(uint32_t id, int handle);

    int32_t OnEvent(uint32_t ready) override;
    int32_t OnExcept(uint32_t ready) override;
    void OnClose(uint32_t reasons) override;

private:
    CountedRef<QVProcStatusIOHandler> m_self;
    QVPayloadEvent<ProcessExit> m_exitEvent;
};

// A descriptor of ours that a child gets under the number `target`.
struct HandedDescriptor {
    int source = -1;
    int target = -1;
};

// How a process starts beyond its program and arguments.
struct SpawnOptions {
    // The child's current folder; null keeps ours. A folder that can't be
    // entered fails the start.
    const char* workingFolder = nullptr;
    // The child leads a process group of its own, so that signals sent to
    // ours (a terminal's Ctrl-C) do not reach it. A detached start has its
    // own session, and with it its own group, anyway.
    bool newProcessGroup = false;
    // A path without '/' is looked up along PATH (posix_spawnp).
    bool searchPath = false;
    // Descriptors handed to the child at given numbers (0 to 2 replace the
    // standard ones), detached or not. When there are any, the child
    // inherits nothing else above 2, whatever its close-on-exec flag.
    const HandedDescriptor* handedDescriptors = nullptr;
    size_t handedDescriptorCount = 0;
    // The child's environment ("NAME=value" texts, null-terminated); null
    // gives it ours. Only the child's own user (and root) can read it in
    // /proc, unlike its arguments.
    const char* const* environment = nullptr;
};

// Starts `path` with the argument vector `argv` (argv[0] is the program as
// the child sees it; null-terminated). 0 on success with the id and the
// pidfd stored, 1 on failure (message on standard output; the last system
// error and errno say why).
int DoCreateProcess(const char* const* argv, uint32_t* id, const char* path, bool detached,
                    int* handle, uint32_t priorityIndex, bool newConsole,
                    const SpawnOptions& options = {});

// Starts a process; with a callback its exit is reported on the calling
// thread. Null on failure; when the start itself failed, the last system
// error and errno say why.
CountedRef<ProcessHandle> SpawnProcess(const char* path, const char* const* argv, bool detached,
                                       void* user, ProcessExitCallback callback,
                                       uint32_t priorityIndex, bool newConsole,
                                       const SpawnOptions& options = {});

// Opens a running process by id; null for id 0 or a process that can't be
// opened (message on standard output), except the own process.
CountedRef<ProcessHandle> OpenProcess(uint32_t id);
// A handle object for the own process.
CountedRef<ProcessHandle> GetCurrentProcessHandle();
// The own process id, read once at start-up.
uint32_t GetProcessId();

// True while the process runs; otherwise *exitCode (set to 0 first) is its
// exit code. A null process gives false.
bool IsProcessRunning(ProcessHandle* process, int32_t* exitCode);
// Kills the process (exit code 15); with `wait` waits for its end and reads
// the exit code. 0 on success, 1 on failure.
int DoKillProcess(ProcessHandle* process, bool wait, int32_t* exitCode);
// When the process still runs: closes its status handler first when it is
// registered with the calling thread (so no exit event is posted), then
// kills it and waits. 0 on success or when it had ended, 1 on failure.
int KillProcessAndWait(ProcessHandle* process, int32_t* exitCode);
// When the process still runs, kills it without waiting.
int KillProcess(ProcessHandle* process);

// User and kernel time of a process (null: the own process). 0 or 1.
int GetProcessTimes(ProcessHandle* process, TimeValue* user, TimeValue* kernel);
// Creation time in seconds and milliseconds since 1970. 0 or 1.
int GetProcessCreationTime(ProcessHandle* process, TimeValue* creation);
// The own process's creation time, captured once on first use (the wall
// clock then, when it can't be read); `which` selects nothing more.
TimeValue GetProcessStartTime(int which);
// Private bytes and working set of a process (null: the own process); both
// 0 first. 0 on success, 1 when they can't be read.
int GetProcessMemory(ProcessHandle* process, uint64_t* privateBytes, uint64_t* workingSet);

// The program as started (the first word of the command line) into a
// buffer, zero-filled to its size. 1 when there is no command line.
int GetProgramName(char* buffer, uint32_t size);

// One allocation holding a copy of the program and of the text and an
// argument vector: the program, the text's tokens (split at blanks, tabs and
// newlines, at most 32; further tokens are dropped), then null.
char** BuildArgv(const char* program, const char* text);
void FreeArgv(char** argv);
// Frees a null-terminated vector of separately allocated strings and the vector.
void FreeStringArray(char** strings);

// The C run time's system(); 1 when its result is not 0, else 0.
int System(const char* command);

// "Below Normal", "Normal", "Above Normal", "High", "Real Time"; "<Invalid>"
// above 4.
const char* GetPriorityClassName(uint32_t index);
// The nice value offset a priority index maps to (above 4: normal).
int NiceOffsetFromPriorityClass(uint32_t index);

}  // namespace QV_OS
