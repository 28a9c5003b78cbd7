#include "Platform/QVCommon/libUtils/DataLayer/DMLNameSet.h"

#include <cryptopp/siphash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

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
        std::random_device source;
        CryptoPP::byte key[16];
        for (size_t at = 0; at < sizeof key; at += sizeof(uint32_t)) {
            const uint32_t word = source();
            std::memcpy(key + at, &word, sizeof word);
        }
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
    return walked <= kProbePerBit * std::bit_width(m_slots.size());
}

void DMLNameSet::Rebuild(size_t names, Key key) {
    const size_t entries = m_starts.empty() ? 0 : m_starts.size() - 1;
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
    const size_t slots = SlotsFor(std::max(names, m_live));
    m_slots = std::vector<uint32_t>();
    for (int keys = 1;; ++keys) {
        if (m_hasher == nullptr || key == Key::kFresh) {
            m_hasher = std::make_unique<Hasher>();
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
    const size_t entries = m_starts.empty() ? 0 : m_starts.size() - 1;
    if (m_slots.size() / 4 * 3 < entries + names) {
        Rebuild(m_live + names, Key::kKeep);
    }
    m_text.reserve(m_text.size() + bytes);
    m_starts.reserve(m_starts.size() + names + 1);
    m_erased.reserve(m_erased.size() + names);
}

bool DMLNameSet::Contains(std::string_view name) const {
    return !m_slots.empty() && Find(name, Hash(name)) != kNone;
}

bool DMLNameSet::Insert(std::string_view name) {
    uint64_t hash = m_slots.empty() ? 0 : Hash(name);
    if ((!m_slots.empty() && Find(name, hash) != kNone) || m_text.size() + name.size() > UINT32_MAX) {
        return false;
    }
    const size_t entries = m_starts.empty() ? 0 : m_starts.size() - 1;
    if (m_slots.size() / 4 * 3 < entries + 1) {
        // Twice the slots when no name was erased; fewer when many were.
        Rebuild(m_live + 1, Key::kKeep);
        hash = Hash(name);
    }
    if (m_starts.empty()) {
        m_starts.push_back(0);
    }
    m_text += name;
    m_starts.push_back(static_cast<uint32_t>(m_text.size()));
    m_erased.push_back(false);
    ++m_live;
    m_sortedValid = false;
    if (!Place(static_cast<uint32_t>(m_starts.size() - 2), hash)) {
        Rebuild(m_live, Key::kFresh);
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
