#pragma once
// Plain kernel threads behind a handle: the thread functions of the core
// library, which ThreadBase and the crash filter use.
//
// A ThreadHandle is an object over one thread. It outlives the thread: the
// thread's end is recorded in it (with the exit code), so any number of
// ThreadWait calls with a time limit can look at the thread without
// consuming it, and ThreadJoin can read the exit code after the end. The
// creator owns the handle and gives it back with ThreadClose; the thread
// itself keeps the object alive until it ends, so closing a handle never
// stops or detaches anything that still runs.
//
// Suspend and resume are emulated with a reserved real-time signal: a
// suspended thread waits inside that signal's handler until it is resumed,
// and leaves its stack (the return addresses) and registers in the handle
// for the crash filter to read meanwhile. Terminate cancels the thread
// (deferred cancellation: it ends at its next cancellation point, for
// example a sleep or a wait) and records the given exit code.
//
// Threads: every function may be called from any thread. Failure is
// reported by result as each function says; nothing throws.

#include <cstdint>

struct ThreadObject;
using ThreadHandle = ThreadObject*;
using ThreadRoutine = uint32_t (*)(void* parameter);

// Sleeps the calling thread.
void ThreadSleep(uint32_t milliseconds);

// Starts routine(parameter) on a new thread with a stack of at least
// stackSize bytes (and at least 1 MiB). Null when stackSize is below 1, the
// routine is null or the thread could not be created. Stores the new
// thread's id in *id when id is given.
ThreadHandle ThreadCreate(ThreadRoutine routine, void* parameter, uint32_t* id, int stackSize);

// Gives the handle back; non-zero on success, 0 for a null handle.
int ThreadClose(ThreadHandle handle);

// Sets the thread's priority by index: 0 below normal, 1 normal, 2 above
// normal, 3 time critical. False for another index or when it could not be
// set.
bool ThreadSetPriority(ThreadHandle handle, int index);

// Suspends the thread (calls nest). 1 when the thread was already suspended
// or could not be suspended (it has ended, or it did not stop within a few
// seconds), else 0. When it returns 0 the thread is stopped.
int ThreadSuspend(ThreadHandle handle);

// Undoes one suspension. 1 when the thread was suspended, else 0.
int ThreadResume(ThreadHandle handle);

// Cancels the thread and records exitCode as its exit code. True when the
// thread was still running.
bool ThreadTerminate(ThreadHandle handle, uint32_t exitCode);

// Waits for the thread's end; a negative time waits without limit. True
// unless the time ran out.
bool ThreadWait(ThreadHandle handle, int milliseconds);

// Waits without limit and returns the thread's exit code.
uint32_t ThreadJoin(ThreadHandle handle);

// The thread's id (0 for a null handle).
uint32_t ThreadGetId(ThreadHandle handle);

// What a suspended thread left in its handle: its registers and the return
// addresses of its stack, beginning at the interrupted instruction.
struct SuspendedThreadState {
    uint64_t instructionPointer = 0;
    uint64_t stackPointer = 0;
    uint64_t framePointer = 0;
    int frameCount = 0;
    void* frames[128] = {};
};

// Copies the state of a thread that this caller has suspended; false when
// the thread is not suspended.
bool ThreadGetSuspendedState(ThreadHandle handle, SuspendedThreadState& state);

// The real-time signal that suspends threads (SIGRTMIN + 4).
int ThreadSuspendSignal();
