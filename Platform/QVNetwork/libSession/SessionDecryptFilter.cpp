/*
 * Decrypts a stream of AES-GCM records, each a fixed number of data bytes followed by a trailer
 * with the record's tag and the next record's IV. Both entry points use Decrypt, which keeps its
 * place in the record between calls, so input may be split anywhere but must arrive in order. Data
 * bytes are returned as they come, before their record's tag has been checked.
 */
#include "Platform/QVNetwork/libSession/SessionDecryptFilter.h"

#include <cstring>
#include <stdexcept>

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/misc.h>

#include "Platform/QVNetwork/libSession/FilterOutput.h"
#include "Platform/QVNetwork/libSession/SessionSecurity.h"

struct SessionDecryptFilter::Cipher {
    CryptoPP::GCM<CryptoPP::AES>::Decryption gcm;
    FilterOutput output{kLargestRingResult};
    uint8_t trailer[kTrailerLength] = {};
};

namespace {
constexpr uint32_t kTagLength = 16;
constexpr uint32_t kIvLength = 16;
}  // namespace

SessionDecryptFilter::SessionDecryptFilter(const uint8_t* key, uint32_t keyLength, const uint8_t* iv,
                                           uint32_t ivLength, uint32_t blocksPerRecord)
    : m_cipher(std::make_unique<Cipher>()), m_recordSize(blocksPerRecord * 16) {
    // Testing the product also catches a block count whose multiplication by 16 wraps to 0, such
    // as 0x10000000.
    if (m_recordSize == 0) throw std::invalid_argument("SessionDecryptFilter: a record needs at least one block");
    m_cipher->gcm.SetKeyWithIV(key, keyLength, iv, ivLength);
}

// Defined here, where Cipher is a complete type, as its deletion requires. The wipe covers a
// trailer that was only partly received.
SessionDecryptFilter::~SessionDecryptFilter() { CryptoPP::SecureWipeBuffer(m_cipher->trailer, kTrailerLength); }

uint32_t SessionDecryptFilter::Decrypt(const uint8_t* input, uint32_t length, uint8_t* output) {
    // A failure is final: the next IV was never loaded, so nothing later could be decrypted.
    if (m_failed) throw SEC::kBadRecordTag;
    uint8_t* const start = output;
    while (length > 0) {
        if (m_position < m_recordSize) {
            const uint32_t wanted = m_recordSize - m_position;
            const uint32_t count = length < wanted ? length : wanted;
            // With 64-byte records and 32-byte trailers, the second record is read at offset 96
            // but written at 64. A full 64 bytes would overlap, 4 bytes would not.
            if (output == input || output + count <= input || input + count <= output) {
                m_cipher->gcm.ProcessData(output, input, count);
            } else {
                // In place behind trailer bytes already taken out: decrypt
                // where the bytes are, then close the gap.
                uint8_t* bytes = const_cast<uint8_t*>(input);
                m_cipher->gcm.ProcessData(bytes, bytes, count);
                std::memmove(output, bytes, count);
            }
            m_position += count;
            input += count;
            output += count;
            length -= count;
            continue;
        }
        // The trailer may arrive over several calls, so it is collected at this offset and
        // produces no output.
        const uint32_t at = m_position - m_recordSize;
        const uint32_t count = length < kTrailerLength - at ? length : kTrailerLength - at;
        std::memcpy(m_cipher->trailer + at, input, count);
        m_position += count;
        input += count;
        length -= count;
        if (m_position == m_recordSize + kTrailerLength) {
            m_position = 0;
            // The tag check closes the current record and must come before Resynchronize, which
            // begins the next one with the new IV.
            if (!m_cipher->gcm.TruncatedVerify(m_cipher->trailer, kTagLength)) {
                m_failed = true;
                throw SEC::kBadRecordTag;
            }
            m_cipher->gcm.Resynchronize(m_cipher->trailer + kTagLength, kIvLength);
            CryptoPP::SecureWipeBuffer(m_cipher->trailer, kTrailerLength);
        }
    }
    return static_cast<uint32_t>(output - start);
}

void SessionDecryptFilter::Process(const uint8_t* data, uint32_t length, const uint8_t** output,
                                   uint32_t* outputLength) {
    // Trailers are dropped and nothing is added, so the input length is always enough room.
    uint8_t* out = m_cipher->output.Take(length);
    *output = out;
    *outputLength = Decrypt(data, length, out);
}

// The plaintext is packed at the front of the same buffer. If Decrypt throws, the length keeps its
// old value although bytes may already be overwritten.
void SessionDecryptFilter::ProcessInPlace(uint8_t** data, uint32_t* length) {
    *length = Decrypt(*data, *length, *data);
}
