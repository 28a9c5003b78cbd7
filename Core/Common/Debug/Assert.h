#pragma once
// The handler behind the libraries' assertions.
//
// AssertFailed reports "<expression>, File: <file>, Line: <line>" on the
// "ERROR" channel (which logs it) and asks the user Abort, Retry or Ignore
// (through AskUser). Ignore lets the caller go on and remembers the place,
// so that this assertion never asks again; Retry with a debugger attached
// stops in the debugger; Abort, or Retry without a debugger, ends the
// process with exit code 7. Without a display the default answer is Abort.
//
// A place is the source file text's address and the line: every assertion
// site passes its own constant (__FILE__), which is what QV_ASSERT does.
//
// Threads: any thread may assert. An assertion raised while another is being
// handled (on any thread) is neither reported nor remembered.

#include "Core/Common/Debug/DebugOutput.h"

void AssertFailed(const char* expression, const char* file, int line);

// True while an assertion is being handled.
bool IsInAssert();

// The "ERROR" channel (flags 0: log only).
DebugOutput& GetAssertChannel();

#define QV_ASSERT(expression)                               \
    do {                                                    \
        if (!(expression)) {                                \
            ::AssertFailed(#expression, __FILE__, __LINE__); \
        }                                                   \
    } while (0)
