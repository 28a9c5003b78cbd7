/*
 * Cuts outgoing plaintext into fixed-size records and slips a tag and the next initial vector in
 * after each full one. Process sizes its output first, then encrypts piece by piece;
 * ProcessInPlace encrypts over the input and falls back to Process when a record fills. Both
 * advance the same cipher state and m_produced, so bytes must be passed in stream order, each
 * once.
 */
#include "Platform/QVNetwork/libSession/SessionEncryptFilter.h"

#include <stdexcept>

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/randpool.h>
#include <cryptopp/secblock.h>

#include "Platform/QVNetwork/libSession/FilterOutput.h"
#include "Platform/QVNetwork/libSession/ThreadRandom.h"

struct SessionEncryptFilter::Cipher {
    CryptoPP::GCM<CryptoPP::AES>::Encryption gcm;
    FilterOutput output{kLargestRingResult};
};

namespace {

constexpr uint32_t kTagLength = 16;
constexpr uint32_t kIvLength = 16;

// A record's initial vector: a fresh pool seeded from the operating system.
void NextInitialVector(uint8_t* iv) {
    CryptoPP::SecByteBlock seed(32);
    ReadOSRandomOrThrow(seed.data(), seed.size());
    CryptoPP::RandomPool pool;
    pool.IncorporateEntropy(seed.data(), seed.size());
    pool.GenerateBlock(iv, kIvLength);
}

}  // namespace

SessionEncryptFilter::SessionEncryptFilter(const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                                           uint32_t ivLength, uint32_t blocksPerRecord)
    : m_cipher(std::make_unique<Cipher>()), m_recordSize(blocksPerRecord * 16) {
    if (m_recordSize == 0) throw std::invalid_argument("SessionEncryptFilter: a record needs at least one block");
    m_cipher->gcm.SetKeyWithIV(key, keyLength, iv, ivLength);
}

SessionEncryptFilter::~SessionEncryptFilter() = default;

uint32_t SessionEncryptFilter::RingSize() const { return m_cipher->output.RingSize(); }
uint32_t SessionEncryptFilter::RingFill() const { return m_cipher->output.RingFill(); }

void SessionEncryptFilter::Process(const uint8_t* data, uint32_t length, const uint8_t** output,
                                   uint32_t* outputLength) {
    uint32_t room = m_recordSize - m_produced;
    // Counts the records this call fills. With 64-byte records, 48 bytes already produced and 100
    // arriving, room is 16, completed is (100 - 16) / 64 + 1 = 2 and total is 164.
    const uint64_t completed = length < room ? 0 : (uint64_t{length} - room) / m_recordSize + 1;
    const uint64_t total = length + kTrailerLength * completed;
    if (total > UINT32_MAX) throw std::length_error("SessionEncryptFilter: output too long");
    uint8_t* out = m_cipher->output.Take(static_cast<uint32_t>(total));
    *output = out;
    *outputLength = static_cast<uint32_t>(total);
    while (length > 0) {
        if (length < room) {
            m_cipher->gcm.ProcessData(out, data, length);
            m_produced += length;
            return;
        }
        m_cipher->gcm.ProcessData(out, data, room);
        out += room;
        data += room;
        length -= room;
        // Ends the GCM message; the tag also covers the bytes of this record that earlier calls
        // encrypted.
        m_cipher->gcm.TruncatedFinal(out, kTagLength);
        out += kTagLength;
        NextInitialVector(out);
        // The vector is read back from the output, so the peer receives the very bytes the next
        // record starts from.
        m_cipher->gcm.Resynchronize(out, kIvLength);
        out += kIvLength;
        m_produced = 0;
        room = m_recordSize;
    }
}

void SessionEncryptFilter::ProcessInPlace(uint8_t** data, uint32_t* length) {
    // Filling the record exactly counts as completing it, since the trailer must follow at once.
    if (uint64_t{m_produced} + *length >= m_recordSize) {
        const uint8_t* output = nullptr;
        Process(*data, *length, &output, length);
        // Our own storage, handed out writable.
        *data = const_cast<uint8_t*>(output);
        return;
    }
    m_cipher->gcm.ProcessData(*data, *data, *length);
    m_produced += *length;
}
