#pragma once
// The debugger as the runtime sees it: whether one is attached, the text
// channel to it, and a break into it.
//
// A debugger is attached when the system names a tracer of this process
// (the "TracerPid" line of /proc/self/status). Debugger output stands for the
// system's debug-string channel, which only a debugger reads: the default
// writer sends the text to standard error while a debugger is attached (the
// debugger's console) and drops it otherwise. Tests install a writer of their
// own to see the text.
//
// Threads: all functions may be called from any thread. IsDebuggerAttached
// reads a file and allocates nothing.

// True when a debugger (any tracer) is attached to this process.
bool IsDebuggerAttached();

// Sends a text to the debugger through the installed writer.
void OutputToDebugger(const char* text);

// A writer of debugger output.
using DebuggerOutputFunction = void (*)(const char* text);

// Installs a writer (null restores the default) and returns the previous one.
DebuggerOutputFunction SetDebuggerOutputFunction(DebuggerOutputFunction function);

// Stops in the debugger (a breakpoint trap). Without a debugger the trap's
// default action ends the process, unless a handler of it is installed.
void BreakIntoDebugger();
