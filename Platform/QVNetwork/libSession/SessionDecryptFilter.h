#pragma once
// SessionDecryptFilter: the receive side of an encrypted session's TCP
// stream, the inverse of SessionEncryptFilter: record data is decrypted and
// handed on at once, the 32-byte trailer after each record (tag and next
// initial vector) is taken out of the stream. The tag is checked when the
// trailer is complete, so a record's plaintext is handed on before its tag is
// known good: a failing tag throws SEC::kBadRecordTag (11) at the end of its
// record, and every later call throws it again. The stream may be cut at any
// byte.
//
// ProcessInPlace decrypts into the input itself (the output is never longer
// than the input); Process puts it in the filter's storage (results under
// 2560 bytes from a ring, larger ones on the heap; a result never overlaps
// the previous one). Used on the framer's thread only.

#include <cstdint>
#include <memory>

#include "Platform/QVNetwork/libTransport/MessageFilter.h"

class SessionDecryptFilter : public MessageFilter {
public:
    static constexpr uint32_t kTrailerLength = 32;
    static constexpr uint32_t kLargestRingResult = 2559;

    SessionDecryptFilter(const uint8_t* key, uint32_t keyLength, const uint8_t* iv, uint32_t ivLength,
                         uint32_t blocksPerRecord);
    ~SessionDecryptFilter() override;

    void Process(const uint8_t* data, uint32_t length, const uint8_t** output, uint32_t* outputLength) override;
    void ProcessInPlace(uint8_t** data, uint32_t* length) override;

    uint32_t RecordSize() const { return m_recordSize; }

private:
    // Decrypts `length` bytes from `input` to `output` (which may be the
    // input or lie before it); the number of plaintext bytes.
    uint32_t Decrypt(const uint8_t* input, uint32_t length, uint8_t* output);

    struct Cipher;
    std::unique_ptr<Cipher> m_cipher;
    uint32_t m_recordSize;
    // Position within the current record, data and trailer bytes.
    uint32_t m_position = 0;
    bool m_failed = false;
};
