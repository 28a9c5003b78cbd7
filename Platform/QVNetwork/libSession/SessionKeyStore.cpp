/*
 * Turns a checksummed blob of wrapped keys into read-only stores and answers the handshake's proof
 * questions from them. Build parses into private objects, hands them to a list that is never
 * freed, and only then publishes them through three atomic pointers. Readers load a pointer
 * without a lock and get an empty object when it is null. The proof functions work on the same
 * published list: one side makes a challenge and keeps the expected answer, the other computes its
 * answer, and CheckProof compares the two.
 */
#include "Platform/QVNetwork/libSession/SessionKeyStore.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include <cryptopp/aria.h>
#include <cryptopp/camellia.h>
#include <cryptopp/hmac.h>
#include <cryptopp/lea.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>
#include <cryptopp/seed.h>
#include <cryptopp/sha.h>
#include <cryptopp/speck.h>

#include "Platform/QVNetwork/libSession/ThreadRandom.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Key bytes that are wiped when they go.
struct SecretBytes {
    Bytes bytes;
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // Moving leaves the source vector empty, so its destructor has nothing to wipe; with copying
    // deleted, a growing list moves its keys instead of duplicating them.
    SecretBytes(SecretBytes&&) = default;
    ~SecretBytes() {
        if (!bytes.empty()) CryptoPP::SecureWipeBuffer(bytes.data(), bytes.size());
    }
};

struct StoreEntry {
    SecretBytes key;
    uint8_t unscramble = 0;
};

class KeyedStore : public SessionKeyStore {
public:
    bool HasKeys() const override { return !m_entries.empty(); }
    uint32_t EntryCount() const override { return static_cast<uint32_t>(m_entries.size()); }
    // Either output pointer may be null when the caller wants only the other value; on a bad index
    // neither is written.
    bool GetEntry(uint8_t index, std::vector<uint8_t>* key, uint8_t* unscramble) const override {
        if (index >= m_entries.size()) return false;
        if (key != nullptr) *key = m_entries[index].key.bytes;
        if (unscramble != nullptr) *unscramble = m_entries[index].unscramble;
        return true;
    }
    void Add(StoreEntry entry) { m_entries.push_back(std::move(entry)); }

private:
    std::vector<StoreEntry> m_entries;
};

class EmptyKeyStore : public SessionKeyStore {
public:
    bool HasKeys() const override { return false; }
    uint32_t EntryCount() const override { return 0; }
    bool GetEntry(uint8_t, std::vector<uint8_t>*, uint8_t*) const override { return false; }
};

using ProofList = std::vector<SecretBytes>;

const EmptyKeyStore g_emptyStore;
const ProofList g_noProofs;
// Null stands for the default empty object. The pointers own nothing; the lists in Published do.
std::atomic<const SessionKeyStore*> g_serverStore{nullptr};
std::atomic<const SessionKeyStore*> g_clientStore{nullptr};
std::atomic<const ProofList*> g_proofs{nullptr};

// Everything ever published, kept so that a reference handed out before a
// Reset stays valid.
struct Published {
    std::mutex lock;
    std::vector<std::unique_ptr<const SessionKeyStore>> stores;
    std::vector<std::unique_ptr<const ProofList>> proofs;
};
Published& Keep() {
    // Allocated once and never deleted, so no destructor at process exit frees a store that
    // another thread is still reading.
    static auto* published = new Published;
    return *published;
}

const SessionKeyStore& OrEmpty(const SessionKeyStore* store) { return store != nullptr ? *store : g_emptyStore; }
const ProofList& Proofs() {
    const ProofList* proofs = g_proofs.load();
    return proofs != nullptr ? *proofs : g_noProofs;
}

// Bounded reading of the blob.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Take(size_t count, const uint8_t** out) {
        // m_pos never passes m_size, so the subtraction cannot wrap, whereas m_pos + count could.
        // A refused read leaves the position alone, and a granted one yields a pointer into the
        // blob, not a copy.
        if (count > m_size - m_pos) return false;
        *out = m_data + m_pos;
        m_pos += count;
        return true;
    }
    bool U8(uint8_t* value) {
        const uint8_t* p = nullptr;
        if (!Take(1, &p)) return false;
        *value = p[0];
        return true;
    }
    bool U16(uint16_t* value) {
        const uint8_t* p = nullptr;
        if (!Take(2, &p)) return false;
        *value = static_cast<uint16_t>(p[0] | p[1] << 8);
        return true;
    }
    bool U32(uint32_t* value) {
        const uint8_t* p = nullptr;
        if (!Take(4, &p)) return false;
        *value = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        return true;
    }
    size_t Position() const { return m_pos; }
    size_t Left() const { return m_size - m_pos; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

template <class BlockCipher>
void DecryptCbc(const uint8_t* key, const uint8_t* iv, const uint8_t* input, size_t length, uint8_t* output) {
    // The mode object carries the chaining state, so a fresh one per call starts each entry from
    // its own initial vector.
    typename CryptoPP::CBC_Mode<BlockCipher>::Decryption cipher(key, SessionKeyStore::kEntryKeyLength, iv);
    cipher.ProcessData(output, input, length);
}

// Decrypts a whole-block ciphertext with the entry's cipher; false for an
// unknown one.
bool Unwrap(uint8_t cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* input, size_t length,
            uint8_t* output) {
    switch (cipher) {
        case SessionKeyStore::kAria: DecryptCbc<CryptoPP::ARIA>(key, iv, input, length, output); return true;
        case SessionKeyStore::kCamellia: DecryptCbc<CryptoPP::Camellia>(key, iv, input, length, output); return true;
        case SessionKeyStore::kSeed: DecryptCbc<CryptoPP::SEED>(key, iv, input, length, output); return true;
        case SessionKeyStore::kLea128: DecryptCbc<CryptoPP::LEA>(key, iv, input, length, output); return true;
        case SessionKeyStore::kSpeck128: DecryptCbc<CryptoPP::SPECK128>(key, iv, input, length, output); return true;
        default: return false;
    }
}

// Collects the results while parsing runs. If any entry fails, the whole set is dropped here and
// its key bytes are wiped, without a reader having seen them.
struct Parsed {
    std::unique_ptr<KeyedStore> server = std::make_unique<KeyedStore>();
    std::unique_ptr<KeyedStore> client = std::make_unique<KeyedStore>();
    std::unique_ptr<ProofList> proofs = std::make_unique<ProofList>();
};

bool ParseEntry(Reader& reader, const uint8_t* blob, Parsed* parsed) {
    // Remembered because the entry's checksum runs from the role byte onward.
    const size_t start = reader.Position();
    uint8_t role = 0, unscramble = 0, cipher = 0;
    const uint8_t* key = nullptr;
    const uint8_t* iv = nullptr;
    const uint8_t* ciphertext = nullptr;
    uint16_t plainLength = 0;
    if (!reader.U8(&role) || !reader.U8(&unscramble) || !reader.U8(&cipher) ||
        !reader.Take(SessionKeyStore::kEntryKeyLength, &key) || !reader.Take(16, &iv) || !reader.U16(&plainLength)) {
        return false;
    }
    // Rounds up to whole cipher blocks: a plain length of 20 gives (20 + 15) / 16 * 16 = 32, and
    // 16 stays 16.
    const size_t cipherLength = (size_t{plainLength} + 15) / 16 * 16;
    if (plainLength == 0 || !reader.Take(cipherLength, &ciphertext)) return false;
    // Taken before the checksum is read, so that the checksum does not cover itself.
    const size_t end = reader.Position();
    uint32_t checksum = 0;
    if (!reader.U32(&checksum) || checksum != SessionKeyStore::Fnv1a(blob + start, end - start)) return false;

    SecretBytes plain;
    plain.bytes.resize(cipherLength);
    if (!Unwrap(cipher, key, iv, ciphertext, cipherLength, plain.bytes.data())) return false;
    // The padding must be wiped before the cut: resize keeps the memory but shrinks size(), and
    // the destructor wipes only size() bytes.
    CryptoPP::SecureWipeBuffer(plain.bytes.data() + plainLength, cipherLength - plainLength);
    plain.bytes.resize(plainLength);

    switch (role) {
        case SessionKeyStore::kServerPrivateKey:
        case SessionKeyStore::kClientPublicKey: {
            KeyedStore& store = role == SessionKeyStore::kServerPrivateKey ? *parsed->server : *parsed->client;
            // The limit of 255 keeps every index within the one byte that GetEntry takes.
            if (store.EntryCount() >= SessionKeyStore::kMaxEntriesPerRole) return false;
            store.Add(StoreEntry{std::move(plain), unscramble});
            return true;
        }
        case SessionKeyStore::kProofMaterial:
            if (parsed->proofs->size() >= SessionKeyStore::kMaxEntriesPerRole) return false;
            parsed->proofs->push_back(std::move(plain));
            return true;
        default: return false;
    }
}

bool Parse(const uint8_t* blob, size_t size, Parsed* parsed) {
    // The smallest entry: fixed fields, one cipher block, its checksum.
    constexpr size_t kSmallestEntry = 3 + 16 + 16 + 2 + 16 + 4;
    // Twelve bytes are the magic, version, count and checksum of a blob without entries; the check
    // also keeps size - 4 from wrapping.
    if (blob == nullptr || size < 12) return false;
    uint32_t checksum = 0;
    Reader tail(blob + size - 4, 4);
    // The result needs no check, since this reader holds exactly the four bytes asked for.
    tail.U32(&checksum);
    if (checksum != SessionKeyStore::KeyedChecksum(blob, size - 4)) return false;

    // Leaves the blob's checksum out of reach, so an entry cannot run into it.
    Reader reader(blob, size - 4);
    const uint8_t* magic = nullptr;
    uint16_t version = 0, count = 0;
    if (!reader.Take(4, &magic) || std::memcmp(magic, SessionKeyStore::kMagic, 4) != 0) return false;
    if (!reader.U16(&version) || version != SessionKeyStore::kVersion || !reader.U16(&count)) return false;
    // Refuses an impossible count before any decryption. The smallest entry takes 57 bytes, so a
    // count of 2 needs 114 and fails with 100 left.
    if (count > 3 * SessionKeyStore::kMaxEntriesPerRole || size_t{count} * kSmallestEntry > reader.Left()) {
        return false;
    }
    for (uint16_t i = 0; i < count; ++i) {
        if (!ParseEntry(reader, blob, parsed)) return false;
    }
    return reader.Left() == 0;
}

template <class T>
const T* Retain(std::unique_ptr<T> object, std::vector<std::unique_ptr<const T>>* kept) {
    // The address stays good after the move, because only the owning pointer changes hands; the
    // object stays where it is when the list grows.
    const T* raw = object.get();
    kept->push_back(std::move(object));
    return raw;
}

void ComputeProof(const SecretBytes& material, const uint8_t* challenge, size_t length, Bytes* proof) {
    CryptoPP::HMAC<CryptoPP::SHA256> mac(material.bytes.data(), material.bytes.size());
    proof->resize(CryptoPP::SHA256::DIGESTSIZE);
    mac.CalculateDigest(proof->data(), challenge, length);
}

}  // namespace

// Passing an earlier result as hash continues it, so hashing two pieces in turn equals hashing
// them joined. Zero bytes return hash unchanged.
uint32_t SessionKeyStore::Fnv1a(const uint8_t* data, size_t size, uint32_t hash) {
    for (size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x01000193u;
    }
    return hash;
}

uint32_t SessionKeyStore::KeyedChecksum(const uint8_t* data, size_t size) {
    // Spelled out low byte first, so the checksum is the same whatever the host's byte order.
    const uint8_t key[4] = {static_cast<uint8_t>(kBlobChecksumKey), static_cast<uint8_t>(kBlobChecksumKey >> 8),
                            static_cast<uint8_t>(kBlobChecksumKey >> 16), static_cast<uint8_t>(kBlobChecksumKey >> 24)};
    return Fnv1a(data, size, Fnv1a(key, sizeof key));
}

bool SessionKeyStore::Build(const uint8_t* blob, size_t size) {
    // Clearing first means that a failed build leaves the stores empty instead of keeping the
    // previous keys.
    Reset();
    Parsed parsed;
    try {
        if (!Parse(blob, size, &parsed)) return false;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    Published& keep = Keep();
    // The lock guards the keep lists against a second Build; readers do not take it.
    std::lock_guard<std::mutex> lock(keep.lock);
    g_proofs.store(Retain<ProofList>(std::move(parsed.proofs), &keep.proofs));
    g_clientStore.store(Retain<SessionKeyStore>(std::move(parsed.client), &keep.stores));
    // Published last, so with no other Build or Reset running, a thread that sees the new server
    // store also finds the new client store and proofs.
    g_serverStore.store(Retain<SessionKeyStore>(std::move(parsed.server), &keep.stores));
    return true;
}

// Only the pointers are cleared; the objects remain in Published for callers that still hold a
// reference. The three stores are separate steps, so a concurrent reader may see some cleared and
// others not.
void SessionKeyStore::Reset() {
    g_serverStore.store(nullptr);
    g_clientStore.store(nullptr);
    g_proofs.store(nullptr);
}

const SessionKeyStore& ServerKeyStore() { return OrEmpty(g_serverStore.load()); }
const SessionKeyStore& ClientKeyStore() { return OrEmpty(g_clientStore.load()); }

bool MakeProofChallenge(std::vector<uint8_t>* challenge, std::vector<uint8_t>* expected) {
    // One load serves the whole call, so a Reset in between cannot change the list under the
    // index.
    const ProofList& proofs = Proofs();
    // Also keeps size() - 1 below from wrapping on an empty list.
    if (proofs.empty()) return false;
    const uint8_t index = static_cast<uint8_t>(RandomWord32(0, static_cast<uint32_t>(proofs.size() - 1)));
    challenge->assign(1 + SessionKeyStore::kProofNonceLength, 0);
    (*challenge)[0] = index;
    GetThreadRandom().GenerateBlock(challenge->data() + 1, SessionKeyStore::kProofNonceLength);
    // The index byte is part of the authenticated data, so the digest covers all 17 bytes.
    ComputeProof(proofs[index], challenge->data(), challenge->size(), expected);
    return true;
}

bool AnswerProofChallenge(const uint8_t* challenge, size_t length, std::vector<uint8_t>* proof) {
    const ProofList& proofs = Proofs();
    // The length is tested before the first byte is read. With no proof material, every index is
    // out of range and the answer is false.
    if (length == 0 || challenge[0] >= proofs.size()) return false;
    ComputeProof(proofs[challenge[0]], challenge, length, proof);
    return true;
}

bool CheckProof(const std::vector<uint8_t>& expected, const uint8_t* proof, size_t length) {
    // An empty expectation matches nothing, not even an empty proof. The sizes must agree first,
    // because the comparison below takes a single length for both buffers.
    if (expected.empty() || expected.size() != length) return false;
    return CryptoPP::VerifyBufsEqual(expected.data(), proof, length);
}
