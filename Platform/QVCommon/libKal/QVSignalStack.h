#pragma once
// The alternate signal stack of a thread.
//
// A crash handler that runs on the crashing thread's own stack cannot run
// when that stack has overflowed. InstallSignalStack gives the calling
// thread a stack of its own for signal handlers (with a guard page below
// it), freed when the thread ends; QV_OS threads, the core library's threads
// and the crash filter's installer (for the main thread) call it. A thread
// that already has an alternate stack (a sanitizer's, for instance) keeps it.
//
// Threads: affects only the calling thread. Returns false when no stack
// could be set up; nothing else changes then.

namespace QV_OS {

bool InstallSignalStack();

}  // namespace QV_OS
