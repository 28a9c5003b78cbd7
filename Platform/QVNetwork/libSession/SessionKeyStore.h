#pragma once
// SessionKeyStore: the keys a session's handshake may use. There are two
// process-wide stores, one for the server role (private keys) and one for
// the client role (public keys and proof material). Each is null until
// something builds it, and a null store is the default store: no keys, no
// entries. The launcher never builds them, so its sessions always take the
// handshake's no-keys path. Stores are read-only once built; any thread may
// ask them.

#include <cstdint>
#include <vector>

class SessionKeyStore {
public:
    virtual ~SessionKeyStore() = default;
    virtual bool HasKeys() const = 0;
    virtual uint32_t EntryCount() const = 0;
    // The entry's key bytes (BER/DER) and its unscramble byte; false for an
    // index at or above the entry count.
    virtual bool GetEntry(uint8_t index, std::vector<uint8_t>* key, uint8_t* unscramble) const = 0;

    // Clears both stores.
    static void Reset();
};

// The stores: the default empty store while none is built.
const SessionKeyStore& ServerKeyStore();
const SessionKeyStore& ClientKeyStore();
