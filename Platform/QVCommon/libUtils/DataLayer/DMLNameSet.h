#pragma once
// DMLNameSet: a set of texts kept in one block of bytes, for a database's
// tables that hold nothing. A name costs its own bytes and about a dozen
// more (its start in the block and its hash slot), where a table object with
// its map node costs hundreds, so a list that names many empty tables costs
// about what it weighs.
//
// Names are found by hash; the byte-wise order (the database's table order)
// is built the first time it is asked for after an insertion. An erased name
// stays in the block until the next growth drops it.
//
// Threads: one thread at a time, with its database.
//
// Failure: Insert answers false for a name already held, and for one that
// would take the block past 4 GiB.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class DMLNameSet {
public:
    // Room for `names` names of `bytes` bytes in all, so that a set filled
    // to that size never grows on the way.
    void Reserve(size_t names, size_t bytes);
    bool Insert(std::string_view name);
    bool Contains(std::string_view name) const { return Find(name) != kNone; }
    bool Erase(std::string_view name);
    void Clear();
    size_t Size() const { return m_live; }

    // The least name above `after` in byte order (the least of all when
    // `after` is null) into `name`; false when there is none.
    bool Next(const std::string* after, std::string& name) const;

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    std::string_view NameAt(uint32_t entry) const;
    // The slot that holds the live entry of `name`, or kNone.
    uint32_t Find(std::string_view name) const;
    // Rebuilds the block and the slots from the live names, with slots for
    // at least `names` names.
    void Rebuild(size_t names);
    void Place(uint32_t entry);

    std::string m_text;
    // Where each entry starts in m_text; one more start marks the end of
    // the last.
    std::vector<uint32_t> m_starts;
    std::vector<bool> m_erased;
    // Entry + 1 per slot, 0 for an empty slot (a power of two of them, at
    // most three quarters used).
    std::vector<uint32_t> m_slots;
    size_t m_live = 0;
    // The live entries in byte order of their names, while m_sortedValid.
    mutable std::vector<uint32_t> m_sorted;
    mutable bool m_sortedValid = false;
};
