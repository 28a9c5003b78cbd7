#pragma once
// Named kernel events over POSIX named semaphores.
//
// A named event is the semaphore "/" + name (mode 0600). It is an auto-reset
// event: SetEvent posts once, and a wait that succeeds takes that post, so
// one waiter wakes per signal. Unlike a Windows event, a named semaphore
// outlives the processes that opened it until it is unlinked, and it counts:
// a post made by a run that ended before anyone waited is still there. A
// waiter that must not take such a post calls ResetEvent after opening the
// event and before starting whatever will signal it.
//
// The handle made by CreateEventA unlinks the name when it is closed; one
// made by OpenEventA does not. Unnamed events are not offered.
//
// Threads: a handle may be used from any thread; closing it while another
// thread waits on it is the caller's fault, as on Windows.

#include <cstdint>

#include "Platform/WinCompat/WinDef.h"

struct QVNamedEvent;
using QVEventHandle = QVNamedEvent*;

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;

// Creates the named event, or opens it when it exists (the initial state
// then does nothing, as on Windows). Manual-reset events are not offered:
// null for manualReset, a null or empty name; null with errno on failure.
QVEventHandle CreateEventA(void* attributes, BOOL manualReset, BOOL initialState, const char* name);
// Opens an existing named event; null when there is none.
QVEventHandle OpenEventA(DWORD access, BOOL inherit, const char* name);
// Signals the event. FALSE on failure.
BOOL SetEvent(QVEventHandle event);
// Takes every pending signal, so the event is not signalled.
BOOL ResetEvent(QVEventHandle event);
// WAIT_OBJECT_0 when the event was signalled within `milliseconds`
// (INFINITE waits for ever), WAIT_TIMEOUT, or WAIT_FAILED.
DWORD WaitForSingleObject(QVEventHandle event, DWORD milliseconds);
// Closes the handle; the creator's handle also removes the name.
BOOL CloseHandle(QVEventHandle event);

// The start-up event's name: QV_STARTUP_EVENT when set, else "QVStartupEvent".
const char* StartupEventName();
