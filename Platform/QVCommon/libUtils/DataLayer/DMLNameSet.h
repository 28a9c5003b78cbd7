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
// The names come from outside (a downloaded file list names its tables), so
// the hash is SipHash under a key drawn at random for each set: names cannot
// be chosen offline to fall on each other's slots. A name lies at most
// kProbePerBit slots per bit of the slot count past its own slot (under a
// random key the furthest of millions lies some 300 slots past, a third of
// the bound); placing one further makes the set draw a new key and place
// every name again. So a lookup walks O(log n) slots and a load of n names
// takes O(n log n) whatever the names.
// Should kMostKeys keys in a row fail, the set keeps the longer walk: a
// lookup walks as far as the furthest name (LongestProbe), never further.
//
// Threads: one thread at a time, with its database.
//
// Failure: Insert answers false for a name already held, and for one that
// would take the block past 4 GiB.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class DMLNameSet {
public:
    DMLNameSet();
    ~DMLNameSet();
    DMLNameSet(const DMLNameSet&) = delete;
    DMLNameSet& operator=(const DMLNameSet&) = delete;

    // Room for `names` names of `bytes` bytes in all, so that a set filled
    // to that size never grows on the way.
    void Reserve(size_t names, size_t bytes);
    bool Insert(std::string_view name);
    bool Contains(std::string_view name) const;
    bool Erase(std::string_view name);
    void Clear();
    size_t Size() const { return m_live; }

    // The least name above `after` in byte order (the least of all when
    // `after` is null) into `name`; false when there is none.
    bool Next(const std::string* after, std::string& name) const;

    // The most slots past its own that a lookup walks.
    size_t LongestProbe() const { return m_longest; }

private:
    class Hasher;
    enum class Key { kKeep, kFresh };

    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr size_t kProbePerBit = 32;
    // Keys drawn in a row before a rebuild accepts a longer walk: a random
    // key that places a name past the bound is itself rare.
    static constexpr int kMostKeys = 4;

    std::string_view NameAt(uint32_t entry) const;
    uint64_t Hash(std::string_view name) const;
    // The slot that holds the live entry of `name` (whose hash is given), or
    // kNone.
    uint32_t Find(std::string_view name, uint64_t hash) const;
    // Rebuilds the block and the slots from the live names, with slots for
    // at least `names` names, under the same key or a new one.
    void Rebuild(size_t names, Key key);
    // Places the entry in the first free slot from its own; false when that
    // lies further than the bound.
    bool Place(uint32_t entry, uint64_t hash);

    std::string m_text;
    // Where each entry starts in m_text; one more start marks the end of
    // the last.
    std::vector<uint32_t> m_starts;
    std::vector<bool> m_erased;
    // Entry + 1 per slot, 0 for an empty slot (a power of two of them, at
    // most three quarters used).
    std::vector<uint32_t> m_slots;
    // The keyed hash of the slots; made with the first slots.
    std::unique_ptr<Hasher> m_hasher;
    // The furthest any entry lies past its own slot.
    size_t m_longest = 0;
    size_t m_live = 0;
    // The live entries in byte order of their names, while m_sortedValid.
    mutable std::vector<uint32_t> m_sorted;
    mutable bool m_sortedValid = false;
};
