#include "Platform/QVCommon/libUtils/DataLayer/DMLNameSet.h"

#include "Platform/QVCommon/libKal/QVOS.h"

#include <cryptopp/siphash.h>

#include <algorithm>
#include <bit>

namespace {

// The fewest slots, a power of two, that keep `names` names at most three
// quarters of them.
size_t SlotsFor(size_t names) {
    size_t slots = 16;
    while (slots / 4 * 3 < names) {
        slots *= 2;
    }
    return slots;
}

}  // namespace

// SipHash-2-4 under a key of 16 random bytes drawn when the hasher is made.
class DMLNameSet::Hasher {
public:
    Hasher() {
        CryptoPP::byte key[16];
        QV_OS::GetRandomKey(key, sizeof key);
        m_sip.SetKey(key, sizeof key);
    }

    uint64_t operator()(std::string_view name) {
        m_sip.Update(reinterpret_cast<const CryptoPP::byte*>(name.data()), name.size());
        uint64_t hash = 0;
        m_sip.TruncatedFinal(reinterpret_cast<CryptoPP::byte*>(&hash), sizeof hash);
        return hash;
    }

private:
    CryptoPP::SipHash<2, 4, false> m_sip;
};

DMLNameSet::DMLNameSet() = default;
DMLNameSet::~DMLNameSet() = default;

size_t DMLNameSet::ProbeBound() const { return kProbePerBit * std::bit_width(m_slots.size()); }

std::string_view DMLNameSet::NameAt(uint32_t entry) const {
    return std::string_view(m_text).substr(m_starts[entry], m_starts[entry + 1] - m_starts[entry]);
}

uint64_t DMLNameSet::Hash(std::string_view name) const {
    // The hasher keeps the running state of one hash between its calls; a
    // set is used by one thread at a time.
    return (*m_hasher)(name);
}

uint32_t DMLNameSet::Find(std::string_view name, uint64_t hash) const {
    if (m_slots.empty()) {
        return kNone;
    }
    const size_t mask = m_slots.size() - 1;
    size_t slot = hash & mask;
    // No entry lies further than m_longest past its own slot.
    for (size_t walked = 0; walked <= m_longest; ++walked, slot = (slot + 1) & mask) {
        const uint32_t held = m_slots[slot];
        if (held == 0) {
            return kNone;
        }
        // An erased entry keeps its slot, so that the names placed past it
        // are still found.
        if (!m_erased[held - 1] && NameAt(held - 1) == name) {
            return static_cast<uint32_t>(slot);
        }
    }
    return kNone;
}

DMLNameSet::Probe DMLNameSet::Walk(std::string_view name, uint64_t hash) const {
    Probe probe{kNone, kNone, kNone, 0};
    const size_t mask = m_slots.size() - 1;
    size_t slot = hash & mask;
    // The walk ends at an empty slot (there always is one), or once it has
    // passed every slot an entry of the name could lie in and has found a
    // free one.
    for (size_t walked = 0;; ++walked, slot = (slot + 1) & mask) {
        const uint32_t held = m_slots[slot];
        const bool erased = held != 0 && m_erased[held - 1];
        if ((held == 0 || erased) && probe.free == kNone) {
            probe.free = static_cast<uint32_t>(slot);
            probe.freeWalked = walked;
        }
        if (held == 0) {
            return probe;
        }
        if (walked <= m_longest && NameAt(held - 1) == name) {
            if (!erased) {
                probe.held = static_cast<uint32_t>(slot);
                return probe;
            }
            if (probe.erasedSame == kNone) {
                probe.erasedSame = static_cast<uint32_t>(slot);
            }
        }
        if (walked >= m_longest && probe.free != kNone) {
            return probe;
        }
    }
}

bool DMLNameSet::Place(uint32_t entry, uint64_t hash) {
    const size_t mask = m_slots.size() - 1;
    size_t slot = hash & mask;
    size_t walked = 0;
    while (m_slots[slot] != 0) {
        slot = (slot + 1) & mask;
        ++walked;
    }
    m_slots[slot] = entry + 1;
    m_longest = std::max(m_longest, walked);
    return walked <= ProbeBound();
}

void DMLNameSet::Rebuild(size_t slots, Key key) {
    ++m_rebuilds;
    const size_t entries = Entries();
    if (entries != m_live) {
        // Erased names leave the block: the live ones are copied once.
        std::string text;
        std::vector<uint32_t> starts;
        std::vector<bool> erased;
        starts.reserve(m_live + 1);
        erased.reserve(m_live);
        starts.push_back(0);
        for (uint32_t entry = 0; entry < entries; ++entry) {
            if (!m_erased[entry]) {
                text += NameAt(entry);
                starts.push_back(static_cast<uint32_t>(text.size()));
                erased.push_back(false);
            }
        }
        m_text = std::move(text);
        m_starts = std::move(starts);
        m_erased = std::move(erased);
        m_sortedValid = false;
    }
    // The old slots go before the new ones are made: every entry is placed
    // again from the block.
    m_slots = std::vector<uint32_t>();
    m_used = m_live;
    for (int keys = 1;; ++keys) {
        if (m_hasher == nullptr || key == Key::kFresh) {
            m_hasher = std::make_unique<Hasher>();
            ++m_keysDrawn;
        }
        m_slots.assign(slots, 0);
        m_longest = 0;
        uint32_t entry = 0;
        while (entry < m_live && Place(entry, Hash(NameAt(entry)))) {
            ++entry;
        }
        if (entry == m_live) {
            return;
        }
        if (keys == kMostKeys) {
            // Lookups walk as far as the furthest entry, whatever it is.
            for (++entry; entry < m_live; ++entry) {
                Place(entry, Hash(NameAt(entry)));
            }
            return;
        }
        key = Key::kFresh;
    }
}

void DMLNameSet::Reserve(size_t names, size_t bytes) {
    if (m_slots.size() / 4 * 3 < m_used + names) {
        Rebuild(SlotsFor(m_live + names), Key::kKeep);
    }
    m_text.reserve(m_text.size() + bytes);
    m_starts.reserve(m_starts.size() + names + 1);
    m_erased.reserve(m_erased.size() + names);
}

bool DMLNameSet::Contains(std::string_view name) const {
    return !m_slots.empty() && Find(name, Hash(name)) != kNone;
}

bool DMLNameSet::Insert(std::string_view name) {
    if (m_slots.empty()) {
        Rebuild(SlotsFor(1), Key::kKeep);
    }
    uint64_t hash = Hash(name);
    Probe probe = Walk(name, hash);
    if (probe.held != kNone) {
        return false;
    }
    if (probe.erasedSame != kNone) {
        // The name's own erased entry is live again, in its slot and its
        // bytes.
        m_erased[m_slots[probe.erasedSame] - 1] = false;
        ++m_live;
        m_sortedValid = false;
        return true;
    }
    if (m_text.size() + name.size() > UINT32_MAX) {
        return false;
    }
    // Erased entries that no slot holds any more, only bytes in the block.
    const size_t unheld = Entries() - m_used;
    const bool takesEmpty = m_slots[probe.free] == 0;
    if ((takesEmpty && m_used + 1 > m_slots.size() / 4 * 3) || unheld > m_live + 16) {
        // Room for as many names again as are live: twice the slots when no
        // name was erased, the same or fewer when many were. The key stays.
        Rebuild(SlotsFor(std::max(m_live + 1, 2 * m_live)), Key::kKeep);
        hash = Hash(name);
        probe = Walk(name, hash);
    }
    if (m_starts.empty()) {
        m_starts.push_back(0);
    }
    m_text += name;
    m_starts.push_back(static_cast<uint32_t>(m_text.size()));
    m_erased.push_back(false);
    ++m_live;
    m_sortedValid = false;
    if (m_slots[probe.free] == 0) {
        ++m_used;
    }
    m_slots[probe.free] = static_cast<uint32_t>(Entries());
    m_longest = std::max(m_longest, probe.freeWalked);
    if (probe.freeWalked > ProbeBound()) {
        // Live names fill the path up to here: a new key spreads them.
        Rebuild(m_slots.size(), Key::kFresh);
    }
    return true;
}

bool DMLNameSet::Erase(std::string_view name) {
    const uint32_t slot = m_slots.empty() ? kNone : Find(name, Hash(name));
    if (slot == kNone) {
        return false;
    }
    // The byte order stays valid: Next passes over erased entries.
    m_erased[m_slots[slot] - 1] = true;
    --m_live;
    return true;
}

void DMLNameSet::Clear() {
    m_text = std::string();
    m_starts = std::vector<uint32_t>();
    m_erased = std::vector<bool>();
    m_slots = std::vector<uint32_t>();
    m_sorted = std::vector<uint32_t>();
    // The next names are placed under a new key.
    m_hasher.reset();
    m_longest = 0;
    m_live = 0;
    m_used = 0;
    m_sortedValid = false;
}

bool DMLNameSet::Next(const std::string* after, std::string& name) const {
    if (m_live == 0) {
        return false;
    }
    if (!m_sortedValid) {
        m_sorted.clear();
        m_sorted.reserve(m_live);
        for (uint32_t entry = 0; entry + 1 < m_starts.size(); ++entry) {
            if (!m_erased[entry]) {
                m_sorted.push_back(entry);
            }
        }
        std::sort(m_sorted.begin(), m_sorted.end(),
                  [this](uint32_t a, uint32_t b) { return NameAt(a) < NameAt(b); });
        m_sortedValid = true;
    }
    auto it = m_sorted.begin();
    if (after != nullptr) {
        it = std::upper_bound(m_sorted.begin(), m_sorted.end(), std::string_view(*after),
                              [this](std::string_view value, uint32_t entry) { return value < NameAt(entry); });
    }
    while (it != m_sorted.end() && m_erased[*it]) {
        ++it;
    }
    if (it == m_sorted.end()) {
        return false;
    }
    name.assign(NameAt(*it));
    return true;
}
