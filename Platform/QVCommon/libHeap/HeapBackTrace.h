#pragma once
// Return addresses of an allocation and their source places, for the debug
// heap's headers and reports.

#include <cstdint>
#include <memory>
#include <string>

namespace Heap::Internal {

// Fills `out` with up to `count` return addresses of the calling stack,
// beginning with `callSite` (the return address of the heap's public entry
// point, so that the heap's own frames never show) and going outwards; the
// rest of `out` is zeroed. Returns how many were stored.
int CaptureCallers(uint64_t* out, int count, uint64_t callSite);

// The fast path of CaptureCallers: follows the chain of saved frame pointers
// (the build keeps them) outwards until the return address `callSite` shows,
// then stores it and the ones outwards from it, at most `count`; a few loads
// a frame, against the unwinder's table lookups. Every link must lie higher
// on the thread's own stack than the one before, or the walk ends there; a
// system library built without frame pointers may hide its caller's frame,
// which costs a call-site count its precision, never a bad read. Returns the
// count, 0 when `callSite` was not reached (CaptureCallers then unwinds).
int WalkFramePointers(uint64_t* out, int count, uint64_t callSite);

// Turns return addresses into source file and line, remembering each answer.
// One object serves one report on one thread.
class AddressResolver {
public:
    AddressResolver();
    ~AddressResolver();
    AddressResolver(const AddressResolver&) = delete;
    AddressResolver& operator=(const AddressResolver&) = delete;

    // `file` becomes empty and `line` 0 when the address cannot be resolved.
    void Resolve(uint64_t address, std::string& file, int32_t& line);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Heap::Internal
