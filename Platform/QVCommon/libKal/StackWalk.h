#pragma once
// The stack walk, and the slot of the source-line resolver.
//
// CaptureBackTrace and WalkStack store the return addresses of the calling
// thread's stack through the compiler's unwinder. They need no debug
// information and may run on any thread.
//
// Turning an address into a source file and line needs the reader of debug
// information, which lives in the caller-information library above the
// thread loop (like the debug help library that is looked up at run time).
// The timers' error reports, which sit below that library, resolve through
// this slot: LoadDebugHelp fills it, and the crash filter's installation and
// every CallerInfo call LoadDebugHelp. Until it is filled every address
// resolves to no file, as when a module has no debug information.

#include <cstdint>
#include <string>

// Stores the return addresses of the calling thread's stack, beginning with
// the one into the caller of CaptureBackTrace, at most capacity of them;
// returns the count.
int CaptureBackTrace(void** frames, int capacity);

// The same walk without skipping: the first address lies in WalkStack
// itself. At most capacity of them; returns the count.
int WalkStack(void** frames, int capacity);

// Walks the calling thread's stack up to the frame whose return address is
// `start` (looking at most `searchDepth` frames deep) and stores that address
// and the ones outwards from it, at most capacity of them; the walk stops as
// soon as they are stored. Returns the count, 0 when `start` was not found.
int WalkStackFrom(const void* start, void** frames, int capacity, int searchDepth);

// Resolves a return address to the source file and line of its call; false
// (with file and line untouched) when the address has no debug information.
using SourceLineResolver = bool (*)(const void* returnAddress, std::string& file, uint32_t& line);

// Fills the slot; any thread, at any time (the slot is atomic).
void SetSourceLineResolver(SourceLineResolver resolver);

// Resolves through the slot; false when it is empty or the address unknown.
bool ResolveSourceLine(const void* returnAddress, std::string& file, uint32_t& line);

// Appends the calling thread's stack (the frames above this call, at most
// 32). Without symbols one " %d: %p" per frame, on one line; with symbols
// one "\n%02d %s : %d" (index, file, line) per frame, and "?? (address)" in
// place of the file, with line 0, for a frame that does not resolve.
void AppendBackTraceText(std::string& text, bool withSymbols);
