#pragma once
// SessionKeyStore: the keys a session's handshake may use. There are two
// process-wide stores, one for the server role (RSA private keys, PKCS #8)
// and one for the client role (RSA public keys, X.509), beside one list of
// proof material that both roles read. Each store is null until Build has
// run, and a null store is the default store: no keys, no entries. The
// launcher never builds them, so its sessions always take the handshake's
// no-keys path; nothing the system ships carries keys. Stores are read-only
// once built and any thread may ask them. Stores replaced by Build or Reset
// are kept until the process ends, so a reference to one never dangles.
//
// The blob Build reads (all integers little-endian):
//
//   magic "QVKS" | u16 version 1 | u16 entry count | entries | u32 checksum
//
//   entry: role (1) | unscramble byte (1) | cipher (1) | key (16) |
//          initial vector (16) | u16 plain length | ciphertext | u32 checksum
//
// Roles: 1 server private key, 2 client public key, 3 proof material. The
// entries of one role are numbered in blob order from 0; server key i and
// client key i are the two halves of one key pair. The unscramble byte of a
// server key is the one its offers carry; a client public key is stored with
// every byte XORed with that byte (its own field is 0), so a client can only
// read the key it is offered with the byte that comes with the offer.
//
// The ciphertext is the plain bytes, padded with zero bytes to a whole
// number of 16-byte blocks, encrypted in CBC mode with one of the block
// ciphers 1 ARIA, 2 Camellia, 3 SEED, 4 LEA-128, 5 SPECK-128 under the
// entry's key and initial vector; unwrapping decrypts it and cuts it to the
// plain length. An entry's checksum is 32-bit FNV-1a over its bytes from
// the role to the end of the ciphertext; the blob's is FNV-1a over every
// byte before it, started by hashing the four key bytes of kBlobChecksumKey.
//
// Build bounds every length by the blob and fails whole: a bad magic,
// version or checksum, a length past the end, an unknown role or cipher, a
// count the blob cannot hold, more than 255 entries of one role or bytes
// left over leave both stores empty.
//
// The client proof: the server picks one proof material at random; its
// challenge is the material's index (1 byte) and 16 random bytes, and the
// proof is HMAC-SHA-256 of the whole challenge under that material (32
// bytes).

#include <cstddef>
#include <cstdint>
#include <vector>

class SessionKeyStore {
public:
    enum Role : uint8_t { kServerPrivateKey = 1, kClientPublicKey = 2, kProofMaterial = 3 };
    enum Cipher : uint8_t { kAria = 1, kCamellia = 2, kSeed = 3, kLea128 = 4, kSpeck128 = 5 };
    static constexpr uint8_t kMagic[4] = {'Q', 'V', 'K', 'S'};
    static constexpr uint16_t kVersion = 1;
    static constexpr uint32_t kBlobChecksumKey = 0x5EC0A11Du;
    static constexpr size_t kEntryKeyLength = 16;
    static constexpr size_t kMaxEntriesPerRole = 255;
    static constexpr size_t kProofLength = 32;
    static constexpr size_t kProofNonceLength = 16;

    virtual ~SessionKeyStore() = default;
    virtual bool HasKeys() const = 0;
    virtual uint32_t EntryCount() const = 0;
    // The entry's key bytes (BER/DER; a client key still scrambled) and its
    // unscramble byte; false for an index at or above the entry count.
    virtual bool GetEntry(uint8_t index, std::vector<uint8_t>* key, uint8_t* unscramble) const = 0;

    // Builds both stores and the proof list from a blob; false (and both
    // stores empty) when the blob is not sound.
    static bool Build(const uint8_t* blob, size_t size);
    // Clears both stores and the proof list.
    static void Reset();

    // 32-bit FNV-1a over `size` bytes, continuing from `hash`.
    static constexpr uint32_t kFnvBasis = 0x811C9DC5u;
    static uint32_t Fnv1a(const uint8_t* data, size_t size, uint32_t hash = kFnvBasis);
    // The blob's checksum: FNV-1a over the key's four bytes, then the data.
    static uint32_t KeyedChecksum(const uint8_t* data, size_t size);
};

// The stores: the default empty store while none is built.
const SessionKeyStore& ServerKeyStore();
const SessionKeyStore& ClientKeyStore();

// Server: picks a proof material at random and writes its challenge and the
// proof it expects. False when the store holds no proof material. Throws
// when the thread's random source cannot be made.
bool MakeProofChallenge(std::vector<uint8_t>* challenge, std::vector<uint8_t>* expected);
// Client: the proof for a challenge (at most 32 bytes); false when the
// challenge names no material of the store.
bool AnswerProofChallenge(const uint8_t* challenge, size_t length, std::vector<uint8_t>* proof);
// Server: whether a proof matches the expected one (compared in constant
// time).
bool CheckProof(const std::vector<uint8_t>& expected, const uint8_t* proof, size_t length);
