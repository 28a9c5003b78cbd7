#include "Platform/QVCommon/libHeap/HeapBackTrace.h"

#include <pthread.h>

#include <algorithm>

#include "Platform/QVCommon/libHeap/Heap.h"
#include "Platform/QVCommon/libKal/StackWalk.h"
#include "Platform/QVCommon/libUtils/CallerInfo.h"

namespace Heap::Internal {

namespace {
// How deep the walk looks for the caller's call site: the heap's own frames
// lie above it.
constexpr int kWalkDepth = 32;

// The calling thread's stack, [low, high); both 0 when it is unknown.
struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
};

const StackBounds& ThreadStackBounds() {
    thread_local StackBounds bounds = [] {
        StackBounds found;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return found;
        void* base = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
            found.low = reinterpret_cast<uintptr_t>(base);
            found.high = found.low + size;
        }
        pthread_attr_destroy(&attributes);
        return found;
    }();
    return bounds;
}

}  // namespace

__attribute__((noinline)) int WalkFramePointers(uint64_t* out, int count, uint64_t callSite) {
    const StackBounds& bounds = ThreadStackBounds();
    if (bounds.high == 0) return 0;
    auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    int stored = 0;
    for (int depth = 0; depth < kWalkDepth && stored < count; ++depth) {
        if (frame < bounds.low || frame + 2 * sizeof(uintptr_t) > bounds.high ||
            frame % sizeof(uintptr_t) != 0)
            break;
        const auto* links = reinterpret_cast<const uintptr_t*>(frame);
        const uint64_t returnAddress = links[1];
        if (stored > 0 || returnAddress == callSite) {
            if (returnAddress == 0) break;
            out[stored++] = returnAddress;
        }
        const uintptr_t outer = links[0];
        if (outer <= frame) break;
        frame = outer;
    }
    return stored;
}

int CaptureCallers(uint64_t* out, int count, uint64_t callSite) {
    if (count <= 0) return 0;
    std::fill(out, out + count, 0);

    const int walked = WalkFramePointers(out, std::min(count, kMaxStackDepth), callSite);
    if (walked == std::min(count, kMaxStackDepth)) return walked;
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
