/*
 * Encrypts single blocks with Crypto++'s Twofish and turns a block cipher into a byte stream. A
 * TwofishKey pads its raw bytes and prepares both directions; a Twofish object holds one block and
 * transforms it in place with such a key. BlockCipherStream encrypts a register that starts as the
 * IV and XORs the result over the data, refilling whenever a segment is used up. Its register and
 * position carry over between calls, so both ends must process the same bytes in the same order
 * from the same starting point.
 */
#include "Core/Common/Utility/Cipher.h"

#include <crypto++/twofish.h>

#include <cassert>
#include <cstring>

// ---- Keys ------------------------------------------------------------------

CipherKey::~CipherKey() = default;

// Both directions are keyed in advance, so Encrypt and Decrypt can work with a const key.
struct TwofishKey::Schedule {
    CryptoPP::Twofish::Encryption encryption;
    CryptoPP::Twofish::Decryption decryption;
};

TwofishKey::TwofishKey() { BuildSchedule(); }

TwofishKey::TwofishKey(const void* key, size_t length) {
    if (length > kMaxKeyBytes) length = kMaxKeyBytes;
    if (key && length) memcpy(m_raw, key, length);
    m_length = static_cast<int>(length);
    // Counts 8-byte words, rounding up to a key size Twofish accepts: 5 bytes use 2 words (16
    // bytes), 20 use 3 (24) and 25 use 4 (32).
    m_words = length <= 16 ? 2 : length <= 24 ? 3 : 4;
    BuildSchedule();
}

TwofishKey::TwofishKey(const TwofishKey& other)
    : CipherKey(other), m_length(other.m_length), m_words(other.m_words) {
    memcpy(m_raw, other.m_raw, sizeof m_raw);
    // The copy gets a schedule of its own, built from the raw bytes, which must therefore be
    // copied first.
    BuildSchedule();
}

TwofishKey& TwofishKey::operator=(const TwofishKey& other) {
    if (this != &other) {
        memcpy(m_raw, other.m_raw, sizeof m_raw);
        m_length = other.m_length;
        m_words = other.m_words;
        BuildSchedule();
    }
    return *this;
}

TwofishKey::~TwofishKey() = default;

int TwofishKey::KeyLength() const { return 8 * m_words; }

void TwofishKey::BuildSchedule() {
    // The raw key is zero-filled past the given length, so the schedule is
    // that of the padded 128, 192 or 256-bit key.
    if (!m_schedule) m_schedule = std::make_unique<Schedule>();
    size_t bytes = static_cast<size_t>(KeyLength());
    m_schedule->encryption.SetKey(m_raw, bytes);
    m_schedule->decryption.SetKey(m_raw, bytes);
}

// ---- Twofish ---------------------------------------------------------------

BlockCipher::~BlockCipher() = default;

Twofish::Twofish(const void* buffer, size_t length) { SetData(buffer, length); }

Twofish::Twofish(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    const uint32_t words[4] = {w0, w1, w2, w3};
    for (int w = 0; w < 4; ++w) {
        // Lowest byte first on any host: 0x04030201 is stored as 01 02 03 04.
        for (int b = 0; b < 4; ++b) m_block[4 * w + b] = static_cast<unsigned char>(words[w] >> (8 * b));
    }
}

Twofish::~Twofish() = default;

// Short data is padded with zeros, long data is cut to one block, and a null buffer gives a zero
// block.
void Twofish::SetData(const void* buffer, size_t length) {
    size_t n = length < sizeof m_block ? length : sizeof m_block;
    memset(m_block, 0, sizeof m_block);
    if (buffer && n) memcpy(m_block, buffer, n);
}

void Twofish::Encrypt(const CipherKey& key, int /*selector*/) {
    const TwofishKey* twofishKey = dynamic_cast<const TwofishKey*>(&key);
    assert(twofishKey && "Twofish needs a TwofishKey");
    if (!twofishKey) return;
    twofishKey->m_schedule->encryption.ProcessBlock(m_block);
}

// The stream class has no use for this: XOR with the same keystream undoes itself, so it only
// encrypts.
void Twofish::Decrypt(const CipherKey& key, int /*selector*/) {
    const TwofishKey* twofishKey = dynamic_cast<const TwofishKey*>(&key);
    assert(twofishKey && "Twofish needs a TwofishKey");
    if (!twofishKey) return;
    twofishKey->m_schedule->decryption.ProcessBlock(m_block);
}

// ---- BlockCipherStream -----------------------------------------------------

BlockCipherBase::~BlockCipherBase() = default;

BlockCipherStream::BlockCipherStream(BlockCipher& cipher, const CipherKey& key, const void* iv, int segmentSize)
    : m_cipher(cipher), m_key(key) {
    // Reads the full size of m_iv, whatever the cipher's block size, so the caller must supply
    // that many bytes.
    if (iv) memcpy(m_iv, iv, sizeof m_iv);
    int blockSize = cipher.BlockSize();
    assert(blockSize > 0 && blockSize <= kMaxBlock);
    if (blockSize <= 0 || blockSize > kMaxBlock) blockSize = kMaxBlock;
    m_blockSize = blockSize;
    m_segmentSize = (segmentSize <= 0 || segmentSize > blockSize) ? blockSize : segmentSize;
    Reset();
}

BlockCipherStream::~BlockCipherStream() = default;

void BlockCipherStream::Reset() {
    memcpy(m_register, m_iv, sizeof m_register);
    // Marks the keystream as used up, so the next byte processed forces a refill from the IV.
    m_position = m_segmentSize;
    m_firstRefill = true;
}

void BlockCipherStream::Refill(int selector) {
    // The first refill encrypts the IV itself, as there is no earlier keystream to feed back.
    if (!m_firstRefill) {
        // The keystream just used feeds the cipher next: with a whole-block
        // segment the register becomes the last cipher output (OFB).
        memcpy(m_register + (m_blockSize - m_segmentSize), m_keystream, static_cast<size_t>(m_segmentSize));
    }
    m_firstRefill = false;
    // The cipher object serves as scratch space here; whatever block it held is overwritten.
    m_cipher.SetData(m_register, static_cast<size_t>(m_blockSize));
    m_cipher.Encrypt(m_key, selector);
    memcpy(m_keystream, m_cipher.Data(), static_cast<size_t>(m_blockSize));
    m_position = 0;
}

// Splitting the data does not change the result: with one selector, 10 bytes and then 6 give the
// same output as 16 at once. Each byte is read before its place is written, so input and output
// may be the same buffer.
size_t BlockCipherStream::Process(const void* in, size_t length, void* out, int selector) {
    const unsigned char* src = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < length; ++i) {
        if (m_position == m_segmentSize) Refill(selector);
        dst[i] = static_cast<unsigned char>(src[i] ^ m_keystream[m_position++]);
    }
    return length;
}

size_t BlockCipherStream::ProcessVirtual(const void* in, size_t length, void* out, int selector) {
    return Process(in, length, out, selector);
}
