#include "Platform/QVCommon/libHeap/HeapBackTrace.h"

#include <algorithm>

#include "Platform/QVCommon/libUtils/CallerInfo.h"

namespace Heap::Internal {

namespace {
// The walk's capacity: the heap's own frames plus the deepest stack a header keeps.
constexpr int kWalkDepth = 32;
}  // namespace

int CaptureCallers(uint64_t* out, int count, uint64_t callSite) {
    if (count <= 0) return 0;
    std::fill(out, out + count, 0);

    void* frames[kWalkDepth];
    const int walked = CaptureBackTrace(frames, kWalkDepth);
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

struct AddressResolver::Impl {
    CallerInfo callers;
};

AddressResolver::AddressResolver() : m_impl(std::make_unique<Impl>()) {}
AddressResolver::~AddressResolver() = default;

void AddressResolver::Resolve(uint64_t address, std::string& file, int32_t& line) {
    const CallerRecord& record = m_impl->callers.GetCaller(reinterpret_cast<const void*>(address));
    file = record.file != nullptr ? record.file : "";
    line = record.file != nullptr ? static_cast<int32_t>(record.line) : 0;
}

}  // namespace Heap::Internal
