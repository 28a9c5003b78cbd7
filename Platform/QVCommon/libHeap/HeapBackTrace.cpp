#include "Platform/QVCommon/libHeap/HeapBackTrace.h"

#include <algorithm>

#include "Platform/QVCommon/libHeap/Heap.h"
#include "Platform/QVCommon/libKal/StackWalk.h"
#include "Platform/QVCommon/libUtils/CallerInfo.h"

namespace Heap::Internal {

namespace {
// How deep the walk looks for the caller's call site: the heap's own frames
// lie above it.
constexpr int kWalkDepth = 32;
}  // namespace

int CaptureCallers(uint64_t* out, int count, uint64_t callSite) {
    if (count <= 0) return 0;
    std::fill(out, out + count, 0);

    // Only the frames kept are unwound: the walk ends once `count` of them,
    // from the caller's call site outwards, are stored.
    void* frames[kMaxStackDepth];
    const int stored = WalkStackFrom(reinterpret_cast<const void*>(callSite), frames,
                                     std::min(count, kMaxStackDepth), kWalkDepth);
    if (stored == 0) {
        // The walk did not reach the caller; its call site is still known.
        out[0] = callSite;
        return callSite != 0 ? 1 : 0;
    }
    for (int i = 0; i < stored; ++i) out[i] = reinterpret_cast<uint64_t>(frames[i]);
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
