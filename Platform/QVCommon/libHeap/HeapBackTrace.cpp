#include "Platform/QVCommon/libHeap/HeapBackTrace.h"

#include <execinfo.h>

#include <algorithm>

namespace Heap::Internal {

namespace {
// Enough for the heap's own frames plus the deepest stack a header keeps.
constexpr int kWalkDepth = 64;
}  // namespace

int CaptureCallers(uint64_t* out, int count, uint64_t callSite) {
    if (count <= 0) return 0;
    std::fill(out, out + count, 0);

    void* frames[kWalkDepth];
    const int walked = backtrace(frames, kWalkDepth);
    int first = -1;
    for (int i = 0; i < walked; ++i) {
        if (reinterpret_cast<uint64_t>(frames[i]) == callSite) {
            first = i;
            break;
        }
    }
    if (first < 0) {
        // The walk did not reach the caller; its call site is still known.
        out[0] = callSite;
        return callSite != 0 ? 1 : 0;
    }
    int stored = 0;
    for (int i = first; i < walked && stored < count; ++i) out[stored++] = reinterpret_cast<uint64_t>(frames[i]);
    return stored;
}

struct AddressResolver::Impl {};

AddressResolver::AddressResolver() : m_impl(std::make_unique<Impl>()) {}
AddressResolver::~AddressResolver() = default;

void AddressResolver::Resolve(uint64_t, std::string& file, int32_t& line) {
    file.clear();
    line = 0;
}

}  // namespace Heap::Internal
