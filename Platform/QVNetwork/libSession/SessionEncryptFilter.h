#pragma once
// SessionEncryptFilter: the transmit side of an encrypted session's TCP
// stream. AES-128 in GCM mode as a stream transform: the plaintext is cut
// into records of R = blocks × 16 bytes; each full record is followed by its
// 16-byte tag and the 16-byte initial vector of the next record, drawn from a
// fresh RandomPool seeded with 32 bytes of the operating system's source. A
// record not yet full goes out as far as it goes; its tag follows with the
// bytes that complete it. The first record uses the initial vector of the key
// block. The filter knows nothing of frames.
//
// Process puts its output in the filter's storage (FilterOutput: results up
// to 5119 bytes from a ring, larger ones on the heap); a result never
// overlaps the previous one and stays valid until the call after the next.
// ProcessInPlace encrypts where the bytes are unless they complete a record,
// which grows them: then it hands out Process's storage.
//
// Throws a CryptoPP::Exception when the operating system's random source
// fails at a record's end (the framer then reports a write error). Used on
// the framer's thread only.

#include <cstdint>
#include <memory>

#include "Platform/QVNetwork/libTransport/MessageFilter.h"

class SessionEncryptFilter : public MessageFilter {
public:
    static constexpr uint32_t kTrailerLength = 32;
    static constexpr uint32_t kLargestRingResult = 5119;

    SessionEncryptFilter(const uint8_t* key, uint32_t keyLength, const uint8_t* iv, uint32_t ivLength,
                         uint32_t blocksPerRecord);
    ~SessionEncryptFilter() override;

    void Process(const uint8_t* data, uint32_t length, const uint8_t** output, uint32_t* outputLength) override;
    void ProcessInPlace(uint8_t** data, uint32_t* length) override;

    uint32_t RecordSize() const { return m_recordSize; }
    // Plaintext bytes of the current record already produced.
    uint32_t Produced() const { return m_produced; }
    // The output ring: its size and where its next slice would start.
    uint32_t RingSize() const;
    uint32_t RingFill() const;

private:
    struct Cipher;
    std::unique_ptr<Cipher> m_cipher;
    uint32_t m_recordSize;
    uint32_t m_produced = 0;
};
