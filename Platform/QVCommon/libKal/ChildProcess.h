#pragma once
// ChildProcess: a started (or attached) program, as the rest of the system
// uses one: the launcher runs the configuration program with it and polls
// for its end, the crash filter starts the bug-report program with it.
//
// Spawn starts the program detached (its own session), with the path and
// the arguments as its argument vector, at normal priority, and without an
// exit callback. With kill-on-destroy set, the destructor kills the process
// and waits for it; otherwise the process outlives the object.
//
// Threads: an object is used by one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVProcess.h"

class ChildProcess {
public:
    explicit ChildProcess(bool killOnDestroy);
    ChildProcess(const char* command, bool killOnDestroy);
    ChildProcess(const char* command, const std::vector<std::string>& arguments, bool killOnDestroy);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // 0 when the previous process still runs (nothing is started); 1 when
    // the new one started, 0 when it failed (GetStatus tells which; errno
    // then says why the start failed). `options` as SpawnProcess takes them.
    int Spawn(const char* command, const std::vector<std::string>& arguments,
              const QV_OS::SpawnOptions& options = {});
    // Holds the running process with this id; false when one is still held
    // and running, or the id can't be opened.
    bool Attach(uint32_t id);
    // Holds a process started elsewhere (by the shell's open verb); false
    // when one is still held and running, or `process` is null.
    bool Adopt(CountedRef<QV_OS::ProcessHandle> process);
    // 1 while the process runs; once it has ended the process is released
    // and 0 returned (also 0 when none is held).
    int IsRunning();
    // False when no process runs. With wait: kills, waits and releases.
    // Without: kills, checks IsRunning, and releases when asked.
    bool Kill(bool wait, bool release);
    bool GetTimes(TimeValue* user, TimeValue* kernel);
    bool GetMemoryInfo(uint64_t* privateBytes, uint64_t* workingSet);
    // 0 after a successful start, -1 after a failed one.
    int32_t GetStatus() const { return m_status; }
    QV_OS::ProcessHandle* GetProcess() const { return m_process.Get(); }

private:
    bool m_killOnDestroy = false;
    CountedRef<QV_OS::ProcessHandle> m_process;
    int32_t m_status = 0;
};
