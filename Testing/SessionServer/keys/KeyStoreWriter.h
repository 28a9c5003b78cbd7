#pragma once
// KeyStoreWriter: writes key-store blobs in the format SessionKeyStore::Build
// reads (see SessionKeyStore.h). Used by the program that made the fixture
// store and by tests that need sound or deliberately damaged blobs. Nothing
// the system ships links it.

#include <array>
#include <cstdint>
#include <vector>

namespace keystore {

using Bytes = std::vector<uint8_t>;

struct EntrySpec {
    uint8_t role = 0;
    uint8_t unscramble = 0;
    uint8_t cipher = 0;
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 16> iv{};
    // The plain bytes as the store hands them out (a client key already
    // XORed with its unscramble byte).
    Bytes plain;
};

// CBC encryption of `plain` padded with zeros to whole blocks under the
// entry's cipher; an unknown cipher leaves the padded bytes as they are.
Bytes Wrap(const EntrySpec& entry);
// One entry: fixed fields, ciphertext, checksum.
Bytes EncodeEntry(const EntrySpec& entry);
// The blob around encoded entries: magic, version, `count`, the entries, the
// keyed checksum.
Bytes Seal(uint16_t count, const Bytes& entries, uint16_t version = 1);
// A whole sound blob.
Bytes Write(const std::vector<EntrySpec>& entries);

// Every byte XORed with `value`.
Bytes Xor(Bytes bytes, uint8_t value);

// The fixture store of this folder ("fixture.qvks"): two 1024-bit key pairs
// (unscramble bytes kFixtureUnscramble), two proof materials. Empty when the
// file cannot be read.
inline constexpr uint8_t kFixtureUnscramble[2] = {0x5A, 0xC3};
Bytes FixtureBlob();
// Builds both stores from the fixture; false when that fails.
bool BuildFixtureStores();

}  // namespace keystore
