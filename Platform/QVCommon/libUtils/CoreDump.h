#pragma once
// The crash dump: an ELF core file of the running process, written by our own
// code, which gdb opens together with the program ("gdb program dump").
//
// A dump holds the crashed thread (its registers, floating-point state and
// signal information), the process's auxiliary vector and its list of mapped
// files, and memory:
// - always: the crashed thread's stack from its stack pointer up, the data
//   segments of the program and its libraries, the dynamic linker's list of
//   loaded modules and the first page of each mapped file (so that gdb finds
//   and checks the libraries), and the system's vDSO;
// - with CoreDumpContent::kFullMemory: all writable and all anonymous memory
//   as well (the heap and every thread's stack).
// Code and read-only data are not copied: gdb reads them from the files.
//
// WriteCoreDump reads the process's own memory through /proc/self/mem, so an
// unreadable page becomes zeros instead of a fault, and it allocates nothing
// from the heap (its work buffers are mapped for the call), so it also works
// when the crashed thread holds the heap's lock.
//
// Threads: any thread may write a dump; one dump is written at a time.

#include <cstdint>

// x86-64 general registers in the order of the kernel's user_regs_struct.
struct CpuRegisters {
    uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
    uint64_t rax, rcx, rdx, rsi, rdi, orig_rax, rip, cs, eflags, rsp, ss;
    uint64_t fs_base, gs_base, ds, es, fs, gs;
};

// The state of the thread a dump is written for.
struct CrashedThreadState {
    uint32_t threadId = 0;
    int signal = 0;
    CpuRegisters registers{};
    alignas(16) uint8_t floatingPoint[512] = {};  // the FXSAVE image
    bool hasFloatingPoint = false;
    alignas(8) uint8_t signalInfo[128] = {};       // the siginfo_t of the signal
};

// Fills a thread state from a signal's siginfo_t and ucontext_t (either may
// be null), for the calling thread. Copies only: safe in a signal handler.
void FillCrashedThreadState(CrashedThreadState& state, int signal, const void* signalInfo,
                            const void* userContext);

enum class CoreDumpContent {
    kThreadAndModules,  // the crashed thread and what gdb needs to read it
    kFullMemory,        // and all writable and anonymous memory
};

// Writes the dump into an open file (from its current position, which should
// be 0). True when everything was written.
bool WriteCoreDump(int fd, const CrashedThreadState& thread, CoreDumpContent content);
