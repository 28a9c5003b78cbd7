#include "Platform/QVCommon/libUtils/DataLayer/DMLNameSet.h"

#include <algorithm>
#include <functional>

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

std::string_view DMLNameSet::NameAt(uint32_t entry) const {
    return std::string_view(m_text).substr(m_starts[entry], m_starts[entry + 1] - m_starts[entry]);
}

uint32_t DMLNameSet::Find(std::string_view name) const {
    if (m_slots.empty()) {
        return kNone;
    }
    const size_t mask = m_slots.size() - 1;
    for (size_t slot = std::hash<std::string_view>{}(name) & mask;; slot = (slot + 1) & mask) {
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
}

void DMLNameSet::Place(uint32_t entry) {
    const size_t mask = m_slots.size() - 1;
    size_t slot = std::hash<std::string_view>{}(NameAt(entry)) & mask;
    while (m_slots[slot] != 0) {
        slot = (slot + 1) & mask;
    }
    m_slots[slot] = entry + 1;
}

void DMLNameSet::Rebuild(size_t names) {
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
    m_slots = std::vector<uint32_t>();
    m_slots.assign(SlotsFor(std::max(names, m_live)), 0);
    for (uint32_t entry = 0; entry < m_live; ++entry) {
        Place(entry);
    }
}

void DMLNameSet::Reserve(size_t names, size_t bytes) {
    const size_t entries = m_starts.empty() ? 0 : m_starts.size() - 1;
    if (m_slots.size() / 4 * 3 < entries + names) {
        Rebuild(m_live + names);
    }
    m_text.reserve(m_text.size() + bytes);
    m_starts.reserve(m_starts.size() + names + 1);
    m_erased.reserve(m_erased.size() + names);
}

bool DMLNameSet::Insert(std::string_view name) {
    if (Contains(name) || m_text.size() + name.size() > UINT32_MAX) {
        return false;
    }
    const size_t entries = m_starts.empty() ? 0 : m_starts.size() - 1;
    if (m_slots.size() / 4 * 3 < entries + 1) {
        // Twice the slots when no name was erased; fewer when many were.
        Rebuild(m_live + 1);
    }
    if (m_starts.empty()) {
        m_starts.push_back(0);
    }
    m_text += name;
    m_starts.push_back(static_cast<uint32_t>(m_text.size()));
    m_erased.push_back(false);
    Place(static_cast<uint32_t>(m_starts.size() - 2));
    ++m_live;
    m_sortedValid = false;
    return true;
}

bool DMLNameSet::Erase(std::string_view name) {
    const uint32_t slot = Find(name);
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
