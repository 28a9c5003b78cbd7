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
