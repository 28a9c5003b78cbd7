/*
 * Builds a binary key store from the inside out, with a checksum closing each entry and another
 * closing the whole. Write passes each entry through EncodeEntry, which calls Wrap for the
 * ciphertext, then hands the joined entries to Seal for the outer frame. Numbers are written low
 * byte first. BuildFixtureStores goes the other way and feeds a stored blob to
 * SessionKeyStore::Build.
 */
#include "Testing/SessionServer/keys/KeyStoreWriter.h"

#include <fstream>
#include <iterator>

#include <cryptopp/aria.h>
#include <cryptopp/camellia.h>
#include <cryptopp/lea.h>
#include <cryptopp/modes.h>
#include <cryptopp/seed.h>
#include <cryptopp/speck.h>

#include "Platform/QVNetwork/libSession/SessionKeyStore.h"

namespace keystore {

namespace {

template <class BlockCipher>
void EncryptCbc(const EntrySpec& entry, Bytes* bytes) {
    // The 16-byte key picks the 128-bit form of the ciphers that take several key lengths.
    typename CryptoPP::CBC_Mode<BlockCipher>::Encryption cipher(entry.key.data(), entry.key.size(), entry.iv.data());
    cipher.ProcessData(bytes->data(), bytes->data(), bytes->size());
}

void PutU16(Bytes* out, uint16_t value) {
    out->push_back(static_cast<uint8_t>(value));
    out->push_back(static_cast<uint8_t>(value >> 8));
}

void PutU32(Bytes* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes Wrap(const EntrySpec& entry) {
    Bytes bytes = entry.plain;
    // CBC takes whole 16-byte blocks: 17 bytes grow to 32, while 16 stay 16 and none stay none.
    bytes.resize((bytes.size() + 15) / 16 * 16, 0);
    switch (entry.cipher) {
        case SessionKeyStore::kAria: EncryptCbc<CryptoPP::ARIA>(entry, &bytes); break;
        case SessionKeyStore::kCamellia: EncryptCbc<CryptoPP::Camellia>(entry, &bytes); break;
        case SessionKeyStore::kSeed: EncryptCbc<CryptoPP::SEED>(entry, &bytes); break;
        case SessionKeyStore::kLea128: EncryptCbc<CryptoPP::LEA>(entry, &bytes); break;
        case SessionKeyStore::kSpeck128: EncryptCbc<CryptoPP::SPECK128>(entry, &bytes); break;
        default: break;
    }
    return bytes;
}

Bytes EncodeEntry(const EntrySpec& entry) {
    Bytes out{entry.role, entry.unscramble, entry.cipher};
    out.insert(out.end(), entry.key.begin(), entry.key.end());
    out.insert(out.end(), entry.iv.begin(), entry.iv.end());
    // The length before padding goes in, so a 17-byte plain writes 17 ahead of 32 bytes of
    // ciphertext. It must fit 16 bits.
    PutU16(&out, static_cast<uint16_t>(entry.plain.size()));
    Bytes wrapped = Wrap(entry);
    out.insert(out.end(), wrapped.begin(), wrapped.end());
    // The hash is computed before PutU32 appends, so it covers the fields, length and ciphertext
    // but not itself.
    PutU32(&out, SessionKeyStore::Fnv1a(out.data(), out.size()));
    return out;
}

// `count` is written as given and not checked against `entries`, so a caller can make a header
// that disagrees with its body.
Bytes Seal(uint16_t count, const Bytes& entries, uint16_t version) {
    Bytes out(SessionKeyStore::kMagic, SessionKeyStore::kMagic + 4);
    PutU16(&out, version);
    PutU16(&out, count);
    out.insert(out.end(), entries.begin(), entries.end());
    PutU32(&out, SessionKeyStore::KeyedChecksum(out.data(), out.size()));
    return out;
}

Bytes Write(const std::vector<EntrySpec>& entries) {
    Bytes body;
    for (const EntrySpec& entry : entries) {
        Bytes encoded = EncodeEntry(entry);
        body.insert(body.end(), encoded.begin(), encoded.end());
    }
    return Seal(static_cast<uint16_t>(entries.size()), body);
}

Bytes Xor(Bytes bytes, uint8_t value) {
    for (uint8_t& byte : bytes) byte ^= value;
    return bytes;
}

Bytes FixtureBlob() {
    std::ifstream in(QV_FIXTURE_KEY_STORE, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool BuildFixtureStores() {
    const Bytes blob = FixtureBlob();
    return SessionKeyStore::Build(blob.data(), blob.size());
}

}  // namespace keystore
