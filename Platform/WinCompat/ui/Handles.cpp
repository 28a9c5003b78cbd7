// The process-wide window handle table. A handle is a slot and the slot's
// generation, so a handle of a destroyed window never names a window made
// later in the same slot; no handle is 0, 1, -1 or -2, the values the
// placement calls give a meaning of their own.

#include "Platform/WinCompat/ui/Handles.h"

#include <cstdint>
#include <deque>

namespace qvui {
namespace {

constexpr unsigned kSlotBits = 20;
constexpr uintptr_t kSlotMask = (uintptr_t{1} << kSlotBits) - 1;
// Handles are multiples of 16, above 16: never one of the placement values.
constexpr unsigned kShift = 4;

struct Slot {
    std::shared_ptr<Window> window;
    uint32_t generation = 1;
};

struct HandleTable {
    std::vector<Slot> slots{Slot{}};  // slot 0 is never used
    std::deque<uint32_t> free;
};

// Built before any module's constructor can create a window (this
// library's initialisers run before those of the modules that link it), and
// never destroyed, so windows outlive every static destructor.
HandleTable* const g_table = new HandleTable;

HandleTable& Table() { return *g_table; }

bool Decode(HWND hwnd, uint32_t* slot, uint32_t* generation) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(hwnd);
    if (value & ((uintptr_t{1} << kShift) - 1)) return false;
    const uintptr_t body = value >> kShift;
    *slot = static_cast<uint32_t>(body & kSlotMask);
    *generation = static_cast<uint32_t>(body >> kSlotBits);
    return *slot != 0 && *slot < Table().slots.size();
}

}  // namespace

HWND AllocateHandle(const std::shared_ptr<Window>& window) {
    HandleTable& table = Table();
    uint32_t slot;
    if (!table.free.empty()) {
        slot = table.free.back();
        table.free.pop_back();
    } else {
        if (table.slots.size() > kSlotMask) return nullptr;
        slot = static_cast<uint32_t>(table.slots.size());
        table.slots.emplace_back();
    }
    Slot& entry = table.slots[slot];
    entry.window = window;
    const uintptr_t body = (static_cast<uintptr_t>(entry.generation) << kSlotBits) | slot;
    return reinterpret_cast<HWND>(body << kShift);
}

void ReleaseHandle(HWND hwnd) {
    uint32_t slot, generation;
    if (!Decode(hwnd, &slot, &generation)) return;
    Slot& entry = Table().slots[slot];
    if (entry.generation != generation) return;
    entry.window.reset();
    // A generation wraps only after 2^31 windows in one slot; 0 is skipped so
    // the handle above 16 stays non-zero.
    entry.generation = (entry.generation + 1) & 0x7FFFFFFF;
    if (entry.generation == 0) entry.generation = 1;
    Table().free.push_front(slot);
}

Window* Find(HWND hwnd) {
    uint32_t slot, generation;
    if (!Decode(hwnd, &slot, &generation)) return nullptr;
    Slot& entry = Table().slots[slot];
    if (entry.generation != generation) return nullptr;
    return entry.window.get();
}

std::shared_ptr<Window> FindShared(HWND hwnd) {
    uint32_t slot, generation;
    if (!Decode(hwnd, &slot, &generation)) return nullptr;
    Slot& entry = Table().slots[slot];
    if (entry.generation != generation) return nullptr;
    return entry.window;
}

}  // namespace qvui
