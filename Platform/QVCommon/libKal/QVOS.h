#pragma once
// The OS layer: the thin, synchronous functions through which the runtime
// reaches the operating system (semaphores, thread-local slots, kernel
// threads and their priorities, the last system error, a few C-runtime
// wrappers, the millisecond clock and cycle counter, the OS identification
// and loadable modules).
//
// Conventions: functions return 0 on success and 1 on failure unless their
// comment says otherwise; they never throw and never log. The thread
// functions write their low-level errors to the standard error stream.
// Every function may be called from any thread.
//
// The layer keeps a per-thread "last system error" in the Windows numbering
// (see QVSystemErrors.h). Its own functions set it where callers compare
// against those numbers; SetErrnoFromLastError turns it into an errno value.
//
// Two clocks are replaceable for tests: the millisecond clock behind
// TimeGetTime (a monotonic count since boot that wraps every 2^32 ms) and the
// wall clock behind GetWallTimeMs. So is the random source behind
// GetRandomKey, and the OS code of GetOSVersion can be overridden too.
// Overrides are process-wide.

#include <cstddef>
#include <cstdint>
#include <string>

namespace QV_OS {

// ---------------------------------------------------------------------------
// Semaphores: counting semaphores with a maximum count. The handle is owned
// by the caller and released with CloseSemaphore; no thread may wait on a
// semaphore while it is being closed.
struct Semaphore;
using SemaphoreHandle = Semaphore*;

// Fails (1, creating nothing, *handle null) when initial < 0, maximum <= 0
// or maximum < initial.
int CreateSemaphore(SemaphoreHandle* handle, int32_t initial, int32_t maximum);
int CloseSemaphore(SemaphoreHandle handle);
// Waits without time limit: 0 when signalled, 1 on a bad handle.
int WaitSemaphore(SemaphoreHandle handle);
// Waits at most `milliseconds`: 0 when signalled, 1 on a bad handle, 2 when
// the time ran out.
int WaitSemaphoreFor(SemaphoreHandle handle, uint32_t milliseconds);
// Releases by one; 1 when the count would pass the maximum
// (last error ERROR_TOO_MANY_POSTS) or the handle is bad.
int PostSemaphore(SemaphoreHandle handle);
// Releases by one, `count` times; stops and returns 1 at the first failure.
int PostSemaphoreCount(SemaphoreHandle handle, int32_t count);

// ---------------------------------------------------------------------------
// Thread-local slots. An index of -1 means "no slot".
using TlsIndex = int32_t;
inline constexpr TlsIndex kNoTlsIndex = -1;

// Sets *slot to -1, then allocates a slot: 0 with the index stored, 1 when
// none is free. `onThreadExit`, when given, is called at the end of every
// thread whose value in the slot is not null, with that value; the main
// thread's value is not cleaned up when the process ends through exit().
int AllocTls(TlsIndex* slot, void (*onThreadExit)(void* value) = nullptr);
// Frees a slot other than -1; 1 only when freeing failed.
int FreeTls(TlsIndex index);
// Stores the calling thread's value: 0 on success, 1 on failure.
int SetTlsValue(TlsIndex index, void* value);
// The calling thread's value; null when never set or the index is bad.
void* GetTlsValue(TlsIndex index);

// ---------------------------------------------------------------------------
// Kernel threads. A thread id is the kernel's id of the thread (Linux tid).
using ThreadId = uint32_t;
using ThreadFunction = uint32_t (*)(void* argument);

// Windows-style relative priorities, as the callers pass them.
inline constexpr int kThreadPriorityIdle = -15;
inline constexpr int kThreadPriorityLowest = -2;
inline constexpr int kThreadPriorityBelowNormal = -1;
inline constexpr int kThreadPriorityNormal = 0;
inline constexpr int kThreadPriorityAboveNormal = 1;
inline constexpr int kThreadPriorityHighest = 2;
inline constexpr int kThreadPriorityTimeCritical = 15;

// The minimum stack a thread gets, whatever size is asked for.
inline constexpr uint32_t kMinimumThreadStack = 1024 * 1024;

// Starts `function(argument)` on a new, detached kernel thread with a stack
// of at least max(stackSize, kMinimumThreadStack) bytes and returns the new
// thread's id once the thread runs; 0 when it could not be started (or
// `function` is null). A priority that cannot be set is reported on standard
// error and does not fail the start.
ThreadId CreateThread(ThreadFunction function, void* argument, uint32_t stackSize, int priority);
// Sets a thread's priority; always 0. Failures go to standard error.
int SetThreadPriority(ThreadId id, int priority);
// Reads a thread's priority: 1 when `priority` is null or the thread's
// priority can't be read, else 0.
int GetThreadPriority(ThreadId id, int* priority);
ThreadId GetCurrentThreadId();
uint32_t GetCurrentProcessId();
void Sleep(uint32_t milliseconds);

// Work the calling thread owes another and puts off until it next waits
// (a wake of another thread, whose system call then runs while this thread
// would wait anyway). The hook runs once: the next time the thread is about
// to wait in its loop or in a transfer, or when its loop ends
// (RunBeforeWait). One hook per thread: SetBeforeWait is false when another
// one is set, true when this one is set already or now.
using BeforeWaitHook = void (*)(void* user);
bool SetBeforeWait(BeforeWaitHook hook, void* user);
// Runs and clears the calling thread's hook, if any.
void RunBeforeWait();

// The nice offset (relative to the process) a priority maps to, and back.
// Pure functions, exposed for tests.
int NiceOffsetFromPriority(int priority);
int PriorityFromNiceOffset(int offset);

// ---------------------------------------------------------------------------
// Last system error (Windows numbering) and errno.
uint32_t GetLastError();
void SetLastError(uint32_t error);
// The Windows number that stands for an errno value (0 for 0; a general
// failure number for values without a closer one). Pure function.
uint32_t SystemErrorFromErrno(int errnoValue);
// SetLastError(SystemErrorFromErrno(errnoValue)).
void SetLastErrorFromErrno(int errnoValue);
// The errno value a system error maps to; 0 when it is not in the table.
// Pure function.
int ErrnoFromSystemError(uint32_t error);
// When errno is 0, sets it from the calling thread's last system error
// (left 0 for an error outside the table). Returns errno.
int SetErrnoFromLastError();
// The text of an errno value into the caller's buffer (cut to fit, always
// terminated); 0 on success, EINVAL for a null buffer or a size of 0.
int StrError(int errnoValue, char* buffer, size_t size);
// SetErrnoFromLastError, then perror(prefix).
void PError(const char* prefix);
// "NAME=value" sets a variable, "NAME=" removes it; 0 on success, -1 on a
// text without '=' or an empty name. Serialised with the other calls.
int PutEnv(const char* text);

// ---------------------------------------------------------------------------
// Millisecond clock (timeGetTime) and the processor cycle counter.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    // Milliseconds on a monotonic count; may wrap across 2^32.
    virtual uint32_t Milliseconds() = 0;
};
// Installs a replacement for the millisecond clock (null restores the
// system's); returns the previous replacement. The caller keeps the source
// alive while installed.
TimeSource* SetTimeSource(TimeSource* source);
// Milliseconds of the installed source, else of CLOCK_MONOTONIC.
uint32_t TimeGetTime();

class WallClockSource {
public:
    virtual ~WallClockSource() = default;
    // Milliseconds since 1970-01-01 00:00:00 UTC.
    virtual uint64_t WallMilliseconds() = 0;
};
WallClockSource* SetWallClockSource(WallClockSource* source);
// Milliseconds since 1970 (UTC) of the installed source, else of the system.
uint64_t GetWallTimeMs();
// The same clock read coarsely: the installed source, else the system's
// wall clock as of its last tick (a few milliseconds behind at most, and
// much cheaper to read). For measuring periods far above a tick.
uint64_t GetCoarseWallTimeMs();

// The processor's 64-bit time-stamp counter.
uint64_t ReadCycleCounter();
// Cycles per second, measured once over the interval since start-up; 0 until
// more than 5 s of the millisecond clock have passed since start-up.
uint64_t GetCyclesPerSecond();

// ---------------------------------------------------------------------------
// Random keys: the keys of hashes whose input comes from outside, so that no
// one can choose inputs that fall on each other under a key drawn here.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills `size` bytes of `out`: 0, or 1 when the source failed (what it
    // wrote then is not used).
    virtual int RandomBytes(void* out, size_t size) = 0;
};
// Installs a replacement for the kernel's random source (null restores it);
// returns the previous replacement. The caller keeps the source alive while
// installed.
RandomSource* SetRandomSource(RandomSource* source);
// `size` bytes from the kernel's random source (getrandom(2), which is not
// waited for while the kernel has not yet seeded it): 0, or 1 when it
// failed.
int GetSystemRandomBytes(void* out, size_t size);
// A key of `size` bytes from the installed source, else the kernel's. When
// that fails the key is a mix of the clocks, the cycle counter, addresses,
// the process and thread ids and a process-wide count of calls, so that no
// two calls give the same key. Never fails.
void GetRandomKey(void* out, size_t size);

// ---------------------------------------------------------------------------
// OS identification. Codes: 0 compatibility layer on a host other than macOS
// (what Linux reports), 1 on a macOS host, 100..114 the Windows versions.
inline constexpr int kOSCodeCompatOther = 0;
inline constexpr int kOSCodeCompatMac = 1;
inline constexpr int kOSCodeUnknown = 100;
inline constexpr int kOSCodeNoCompat = 114;

int GetOSVersion();
// 0 (other host) or 1 (host named "Darwin").
int GetWineHost();
// True on a 64-bit kernel, unless overridden.
bool IsWow64();
// Replaces IsWow64's answer: 0 false, 1 true, -1 removes the override;
// returns the previous override.
int OverrideIsWow64(int answer);
// Replaces the code GetOSVersion reports (-1 removes the override); returns
// the previous override.
int OverrideOSVersion(int code);

struct WindowsVersion {
    uint32_t platformId = 0;  // 0 unknown, 1 9x family, 2 NT
    uint32_t major = 0;
    uint32_t minor = 0;
    uint8_t productType = 0;  // 1 workstation
};
// The code of a Windows version record. Pure function.
int OSCodeFromWindowsVersion(const WindowsVersion& version);
// The code to cache given the host test's result and the version query:
// `wineHost` other than 114 is the answer; a query that was found but
// failed gives 100. Pure function.
int OSCodeFromProbe(int wineHost, bool queryFound, bool querySucceeded,
                    const WindowsVersion& version);
// The compatibility host code of a host system name ("Darwin" gives 1).
int WineHostFromSystemName(const char* systemName);

// ---------------------------------------------------------------------------
// Loadable modules and paths. '\\' in names is read as '/'.
using ModuleHandle = void*;
// Loads a shared library: a bare name is looked for in the program's folder
// first, then by the system's search; null on failure.
ModuleHandle LoadLibrary(const char* name);
// A null handle is ignored.
void FreeLibrary(ModuleHandle module);
// The address of an exported symbol; null for a null module or a name the
// module does not export.
void* GetProcAddress(ModuleHandle module, const char* name);
// The full path of the running program, the path it was started from also
// when its file has been removed or replaced since; empty when unknown.
std::string GetProgramPath();
// The program's folder, without a trailing '/'; empty when unknown.
std::string GetProgramFolder();
// The path of a loaded module (null: the program) into `buffer`, cut to fit
// and terminated; returns the length written, 0 on failure.
uint32_t GetModuleFileName(ModuleHandle module, char* buffer, uint32_t size);
// The path of the module that holds `address`; empty when none does.
std::string GetModulePathOf(const void* address);

}  // namespace QV_OS

// ---------------------------------------------------------------------------
// Interlocked operations on aligned 32-bit values (full barriers) and the C
// heap wrappers.
int32_t AtomicIncrement(volatile int32_t* value);
int32_t AtomicDecrement(volatile int32_t* value);
// Returns the value before the addition.
int32_t AtomicExchangeAdd(volatile int32_t* value, int32_t addend);
// Returns the value before the exchange.
int32_t AtomicExchange(volatile int32_t* value, int32_t newValue);
// True when *value equalled `expected` and now holds `newValue`.
bool AtomicCompareExchange(volatile int32_t* value, int32_t expected, int32_t newValue);
void* AllocMemory(size_t size, int unused = 0);
void FreeMemory(void* pointer);
