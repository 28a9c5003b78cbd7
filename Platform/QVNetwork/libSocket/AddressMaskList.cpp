/*
 * Decides which of the machine's IPv4 addresses represents it. Address and mask pairs are parsed
 * from text or environment variables into lists, which classify an address as ignored or private.
 * GetHostAddr resolves the host name and hands the results to ChooseHostAddress, which filters
 * them through those lists and then applies a fixed order of preferred prefixes.
 */
#include "Platform/QVNetwork/libSocket/AddressMaskList.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// In an IPv4 socket record the address follows two bytes of family and two of port. Copying avoids
// an unaligned read.
uint32_t RecordAddress(const void* record) {
    uint32_t address;
    std::memcpy(&address, static_cast<const uint8_t*>(record) + 4, 4);
    return address;
}

// Network-order values of dotted quads, as stored in memory.
uint32_t Quad(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

const AddressMaskList& BuiltInPrivateRanges() {
    static const AddressMaskList list = [] {
        AddressMaskList ranges;
        ranges.Parse("10.0.0.0/255.0.0.0:172.16.0.0/255.240.0.0:192.168.0.0/255.255.0.0");
        return ranges;
    }();
    return list;
}

}  // namespace

void AddressMaskList::Parse(const char* text) {
    m_entries.clear();
    if (text == nullptr) return;
    const char* pair = text;
    while (true) {
        const char* slash = std::strchr(pair, '/');
        if (slash == nullptr) return;
        const char* colon = std::strchr(pair, ':');
        if (colon != nullptr && colon < slash) return;
        Entry entry{ParseDottedQuad(pair), ParseDottedQuad(slash + 1)};
        if (entry.address == 0 || entry.mask == 0) return;
        m_entries.push_back(entry);
        colon = std::strchr(slash, ':');
        if (colon == nullptr) return;
        pair = colon + 1;
    }
}

void AddressMaskList::Load(const char* variable) { Parse(std::getenv(variable)); }

bool AddressMaskList::Matches(uint32_t address) const {
    for (const Entry& entry : m_entries) {
        if ((address & entry.mask) == entry.address) return true;
    }
    return false;
}

AddressMaskPolicy ProcessAddressMaskPolicy() {
    // Each list is built once, so later changes to the environment have no effect. Being static,
    // the lists outlive the pointers returned below.
    static const AddressMaskList ignored = [] {
        AddressMaskList list;
        list.Load("NET_IGNORE_ADDRMASKS");
        return list;
    }();
    static const AddressMaskList privateMasks = [] {
        AddressMaskList list;
        list.Load("NET_PRIVATE_ADDRMASKS");
        return list;
    }();
    return AddressMaskPolicy{&ignored, &privateMasks};
}

bool IsIgnoredAddress(const void* record, const AddressMaskPolicy& policy) {
    uint32_t address = RecordAddress(record);
    if (address == Quad(127, 0, 0, 1)) return true;
    return policy.ignored != nullptr && policy.ignored->Matches(address);
}

bool IsPrivateAddress(const void* record, const AddressMaskPolicy& policy) {
    uint32_t address = RecordAddress(record);
    // A configured list replaces the built-in ranges and does not add to them.
    if (policy.privateMasks != nullptr && !policy.privateMasks->Empty()) {
        return policy.privateMasks->Matches(address);
    }
    return BuiltInPrivateRanges().Matches(address);
}

int32_t ChooseHostAddress(void* record, const QV_OS::HostAddressList& list, bool wantPublic,
                          int32_t family, const AddressMaskPolicy& policy) {
    struct Candidate {
        const QV_OS::HostAddress* entry;
        char text[16];
    };
    std::vector<Candidate> candidates;
    for (const QV_OS::HostAddress& entry : list) {
        // The address occupies bytes 4 to 7, so a shorter record cannot be read.
        if (entry.record.size() < 8 || entry.family != family) continue;
        const void* bytes = entry.record.data();
        // Equality means the wrong kind: a private address when a public one is wanted, or the
        // reverse.
        if (IsIgnoredAddress(bytes, policy) || IsPrivateAddress(bytes, policy) == wantPublic) continue;
        Candidate candidate{&entry, {}};
        FormatDottedQuad(candidate.text, sizeof(candidate.text), RecordAddress(bytes), true);
        candidates.push_back(candidate);
    }
    // The empty prefix matches every text, so the last round takes the first candidate left.
    static const char* const kPreferredPrefixes[] = {"192.168.145.", "192.168.60.", "192.168.192.", ""};
    // Prefixes form the outer loop so that a preferred network wins over an address listed
    // earlier.
    for (const char* prefix : kPreferredPrefixes) {
        for (const Candidate& candidate : candidates) {
            if (std::strncmp(candidate.text, prefix, std::strlen(prefix)) != 0) continue;
            const std::vector<uint8_t>& chosen = candidate.entry->record;
            // A record shorter than 16 bytes leaves zeros at the end instead of the caller's old
            // bytes.
            std::memset(record, 0, 16);
            std::memcpy(record, chosen.data(), chosen.size() < 16 ? chosen.size() : 16);
            return 0;
        }
    }
    return 1;
}

int32_t GetHostAddr(void* record, int32_t* error, bool wantPublic, int32_t family) {
    char hostName[64];
    if (QV_OS::GetHostName(hostName, sizeof(hostName)) != 0) {
        *error = errno;
        return 1;
    }
    std::unique_ptr<QV_OS::HostAddressList> list = QV_OS::GetHostByName(hostName, error, family);
    if (list == nullptr) return 1;
    return ChooseHostAddress(record, *list, wantPublic, family);
}
