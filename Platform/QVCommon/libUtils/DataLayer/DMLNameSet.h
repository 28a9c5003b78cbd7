#pragma once
// DMLNameSet: a set of texts kept in one block of bytes, for a database's
// tables that hold nothing. A name costs its own bytes and about a dozen
// more (its start in the block and its hash slot), where a table object with
// its map node costs hundreds, so a list that names many empty tables costs
// about what it weighs.
//
// Names are found by hash; the byte-wise order (the database's table order)
// is built the first time it is asked for after an insertion. An erased
// name keeps its slot, so that the names placed past it are still found.
// An insertion that finds the name nowhere on its path takes an erased
// entry of the same name back, else the first erased slot on the path, else
// the empty slot that ends it: a name erased and inserted again, as a load
// that repeats an empty table does, costs neither room nor a rebuild. The
// bytes of erased names leave the block when the set is rebuilt: when live
// and erased entries take three quarters of the slots, or erased entries
// that no slot holds any more outnumber the live names. Such a rebuild keeps the key and
// leaves room for as many names again, so it comes at most once per as many
// changes as the set holds names.
//
// The names come from outside (a downloaded file list names its tables), so
// the hash is SipHash under a key drawn for each set (QV_OS::GetRandomKey:
// the kernel's random source, or a mix of clocks, addresses and a count when
// that fails; it never throws): names cannot be chosen offline to fall on
// each other's slots. A name lies at most kProbePerBit slots per bit of the
// slot count past its own slot (under a random key the furthest of millions
// lies some 300 slots past, a third of the bound). Placing one further means
// live names fill its whole path (an erased slot on it would have taken the
// name), and only then does the set draw a new key and place every name
// again. So a lookup walks O(log n) slots and a load of n names takes
// O(n log n) whatever the names, however often they repeat.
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
    // Keys drawn, and times every name was placed again, over the set's life.
    size_t KeysDrawn() const { return m_keysDrawn; }
    size_t Rebuilds() const { return m_rebuilds; }

private:
    class Hasher;
    enum class Key { kKeep, kFresh };
    // What an insertion's walk found on the name's path.
    struct Probe {
        // The slot of the live entry of the name, or kNone.
        uint32_t held;
        // The slot of an erased entry of the same name, or kNone.
        uint32_t erasedSame;
        // The first erased or empty slot, and how far it lies past the
        // name's own slot.
        uint32_t free;
        size_t freeWalked;
    };

    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr size_t kProbePerBit = 32;
    // Keys drawn in a row before a rebuild accepts a longer walk: a random
    // key that places a name past the bound is itself rare.
    static constexpr int kMostKeys = 4;

    size_t Entries() const { return m_starts.empty() ? 0 : m_starts.size() - 1; }
    size_t ProbeBound() const;
    std::string_view NameAt(uint32_t entry) const;
    uint64_t Hash(std::string_view name) const;
    // The slot that holds the live entry of `name` (whose hash is given), or
    // kNone.
    uint32_t Find(std::string_view name, uint64_t hash) const;
    // Walks the path of `name` far enough to know whether it is held and
    // where it would go.
    Probe Walk(std::string_view name, uint64_t hash) const;
    // Rebuilds the block and `slots` slots from the live names, under the
    // same key or a new one.
    void Rebuild(size_t slots, Key key);
    // Places the entry in the first empty slot from its own (a rebuild's
    // slots hold no erased entry); false when that lies further than the
    // bound.
    bool Place(uint32_t entry, uint64_t hash);

    std::string m_text;
    // Where each entry starts in m_text; one more start marks the end of
    // the last.
    std::vector<uint32_t> m_starts;
    std::vector<bool> m_erased;
    // Entry + 1 per slot, 0 for an empty slot (a power of two of them, at
    // most three quarters holding an entry, live or erased).
    std::vector<uint32_t> m_slots;
    // The keyed hash of the slots; made with the first slots.
    std::unique_ptr<Hasher> m_hasher;
    // The furthest any entry lies past its own slot.
    size_t m_longest = 0;
    size_t m_live = 0;
    // Slots that hold an entry, live or erased.
    size_t m_used = 0;
    // The live entries in byte order of their names, while m_sortedValid.
    mutable std::vector<uint32_t> m_sorted;
    mutable bool m_sortedValid = false;
    size_t m_keysDrawn = 0;
    size_t m_rebuilds = 0;
};
