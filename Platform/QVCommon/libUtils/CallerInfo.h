#pragma once
// Caller information: return addresses to source files and lines.
//
// CaptureBackTrace (StackWalk.h) stores the return addresses of the calling
// thread's stack; a CallerInfo resolves such addresses to the source file and line of the
// call, through the debug information of the program and its libraries
// (libbacktrace, which ships with the compiler), and keeps what it found in a
// cache keyed by the full address. GetBackTraceText builds a text of the
// current call stack for error messages.
//
// Threads: a CallerInfo belongs to one thread (it does not lock); the
// process-wide debug-information state behind it is shared and safe to use
// from several threads. CaptureBackTrace and WalkStack may run on any thread.
//
// Failure: an address without debug information resolves to an entry with no
// file (null) and line 0. Nothing here throws.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "Platform/QVCommon/libKal/StackWalk.h"

// One resolved address. The file text belongs to the CallerInfo that made it
// and lives as long as that object.
struct CallerRecord {
    const char* file = nullptr;
    uint32_t line = 0;
};

class CallerInfo {
public:
    CallerInfo() = default;
    CallerInfo(const CallerInfo&) = delete;
    CallerInfo& operator=(const CallerInfo&) = delete;

    // The cache entry of a return address, resolved on first use. A return
    // address points after its call instruction, so the line is the one of
    // the call itself.
    const CallerRecord& GetCaller(const void* address);

    // Appends the calling thread's stack (the frames above this call, at most
    // 32). Without symbols one " %d: %p" per frame, on one line; with
    // symbols one "\n%02d %s : %d" (index, file, line) per frame, resolved
    // by a CallerInfo of its own; a frame without debug information shows
    // "?? (address)" in place of the file and line 0.
    static void GetBackTraceText(std::string& text, bool withSymbols);

private:
    std::map<uint64_t, CallerRecord> m_cache;
    std::list<std::string> m_fileNames;
};

// Prepares the process-wide debug-information state once; later calls return
// the first result. True when addresses can be resolved to lines. Also fills
// the source-line resolver slot of StackWalk.h, through which the layers
// below resolve addresses.
bool LoadDebugHelp();
