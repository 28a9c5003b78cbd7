// Writes the test key store: two 1024-bit RSA key pairs (server private
// keys and the matching client public keys) and two proof materials, the
// five entry ciphers each used at least once. Usage: MakeFixtureKeys <file>.
// The store in this folder was written by it; the tests read that file.

#include <cstdio>
#include <fstream>
#include <iostream>

#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include "Platform/QVNetwork/libSession/SessionKeyStore.h"
#include "Testing/SessionServer/keys/KeyStoreWriter.h"

namespace {

// The key's X.509 (public) or PKCS #8 (private) encoding.
template <class Key>
keystore::Bytes Der(const Key& key) {
    CryptoPP::ByteQueue queue;
    key.Save(queue);
    keystore::Bytes bytes(queue.CurrentSize());
    queue.Get(bytes.data(), bytes.size());
    return bytes;
}

keystore::EntrySpec Entry(CryptoPP::RandomNumberGenerator& rng, uint8_t role, uint8_t unscramble, uint8_t cipher,
                          keystore::Bytes plain) {
    keystore::EntrySpec entry;
    entry.role = role;
    entry.unscramble = unscramble;
    entry.cipher = cipher;
    rng.GenerateBlock(entry.key.data(), entry.key.size());
    rng.GenerateBlock(entry.iv.data(), entry.iv.size());
    entry.plain = std::move(plain);
    return entry;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: MakeFixtureKeys <file>\n";
        return 2;
    }
    CryptoPP::AutoSeededRandomPool rng;
    std::vector<keystore::EntrySpec> entries;
    const uint8_t* unscramble = keystore::kFixtureUnscramble;
    const uint8_t serverCipher[2] = {SessionKeyStore::kAria, SessionKeyStore::kCamellia};
    const uint8_t clientCipher[2] = {SessionKeyStore::kSeed, SessionKeyStore::kLea128};
    std::vector<keystore::EntrySpec> clients;
    for (int i = 0; i < 2; ++i) {
        CryptoPP::RSA::PrivateKey privateKey;
        privateKey.GenerateRandomWithKeySize(rng, 1024);
        CryptoPP::RSA::PublicKey publicKey(privateKey);
        entries.push_back(Entry(rng, SessionKeyStore::kServerPrivateKey, unscramble[i], serverCipher[i], Der(privateKey)));
        clients.push_back(Entry(rng, SessionKeyStore::kClientPublicKey, 0, clientCipher[i],
                                keystore::Xor(Der(publicKey), unscramble[i])));
    }
    entries.insert(entries.end(), clients.begin(), clients.end());
    for (uint8_t cipher : {SessionKeyStore::kSpeck128, SessionKeyStore::kAria}) {
        keystore::Bytes material(32);
        rng.GenerateBlock(material.data(), material.size());
        entries.push_back(Entry(rng, SessionKeyStore::kProofMaterial, 0, cipher, material));
    }
    keystore::Bytes blob = keystore::Write(entries);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    if (!out) {
        std::cerr << "cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
