#pragma once
// AddressMaskList: pairs of an IPv4 address and a mask, both in network
// order, that an address matches when (address & mask) equals the pair's
// address. The network layer keeps two, read once per process from
// NET_IGNORE_ADDRMASKS and NET_PRIVATE_ADDRMASKS, and uses them to choose
// which of the machine's addresses stands for it.
//
// The text form is "address/mask:address/mask..." with dotted quads.
// Parsing keeps the pairs read before the first pair whose address or mask
// reads as 0 or that lacks its "/". A list is a plain value; the process
// lists are built on first use and only read afterwards.

#include <cstdint>
#include <vector>

#include "Platform/QVNetwork/libSocket/QVOSSocket.h"

class AddressMaskList {
public:
    struct Entry {
        uint32_t address;
        uint32_t mask;
    };

    // Replaces the list with the pairs of `text` (null: empty).
    void Parse(const char* text);
    // Parse of the environment variable's value (unset: empty).
    void Load(const char* variable);
    // `address` in network order.
    bool Matches(uint32_t address) const;
    bool Empty() const { return m_entries.empty(); }
    const std::vector<Entry>& Entries() const { return m_entries; }

private:
    std::vector<Entry> m_entries;
};

// The lists an address choice consults. The default is the process's.
struct AddressMaskPolicy {
    const AddressMaskList* ignored = nullptr;
    const AddressMaskList* privateMasks = nullptr;
};
AddressMaskPolicy ProcessAddressMaskPolicy();

// `record` is a 16-byte IPv4 record. Ignored: 127.0.0.1 or in the ignore
// list. Private: in the private list when it has a pair, else in 10/8,
// 172.16/12 or 192.168/16.
bool IsIgnoredAddress(const void* record, const AddressMaskPolicy& policy = ProcessAddressMaskPolicy());
bool IsPrivateAddress(const void* record, const AddressMaskPolicy& policy = ProcessAddressMaskPolicy());

// Chooses one of a host's addresses: candidates are the entries of
// `family` with a record that are not ignored and whose privacy is the
// opposite of `wantPublic`; the first whose dotted text begins with
// "192.168.145.", else "192.168.60.", else "192.168.192.", else the first
// candidate. Copies its 16 bytes to `record`: 0, or 1 when none qualified.
int32_t ChooseHostAddress(void* record, const QV_OS::HostAddressList& list, bool wantPublic,
                          int32_t family, const AddressMaskPolicy& policy = ProcessAddressMaskPolicy());

// One of this machine's addresses (by its host name): 0, or 1 with *error
// set.
int32_t GetHostAddr(void* record, int32_t* error, bool wantPublic, int32_t family);
