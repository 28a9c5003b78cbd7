#pragma once
// Event handles: the plain handles a loop waits on to be woken.
//
// An event handle is a kernel counter (an eventfd, non-blocking, closed on
// exec) that poll(2) sees as readable while it is above 0. Any thread may
// signal it; the thread that waits on it resets it before acting, so a
// signal that arrives during the action wakes the next wait. The creator
// closes it with close(2).

namespace QV_OS {

// A new event handle, or -1 with errno set.
int CreateEventHandle();
// Adds one to the counter: true, or false with errno set (the handle is bad).
bool SignalEventHandle(int handle);
// Sets the counter back to 0; nothing happens when it already is.
void ResetEventHandle(int handle);

}  // namespace QV_OS
