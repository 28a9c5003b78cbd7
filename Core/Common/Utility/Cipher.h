#pragma once
// Block ciphers and the byte stream over them: the Twofish block cipher with
// its key schedule, and BlockCipherStream, an output-feedback keystream that
// encrypts and decrypts byte by byte. The launcher protects login
// credentials with them when no password-hash library is present; keys and
// initialisation vectors always come from the caller.
//
// TwofishKey takes any key length: it is cut to 32 bytes and zero-filled to
// the next of 16, 24 or 32, and then is standard Twofish with that key. The
// algorithm is Crypto++'s; the block bytes map to words little-endian, as
// the cipher's published definition does.
//
// BlockCipherStream keeps a register that starts as the initialisation
// vector; each refill encrypts the register with the cipher and uses the
// output as keystream, which in turn becomes the next register. With the
// segment size equal to the block size (the default, and what every caller
// uses) this is OFB mode: encrypting and decrypting are one operation, and
// the output does not depend on how the input is split between calls.
//
// Ownership and threads: the stream does not own its cipher or key; both
// must outlive it. Every object is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

// A key for a block cipher.
class CipherKey {
public:
    virtual ~CipherKey();
    // The key length in bytes that the cipher works with.
    virtual int KeyLength() const = 0;
};

// One 16-byte block that a cipher transforms in place.
class BlockCipher {
public:
    virtual ~BlockCipher();
    // Encrypts or decrypts the block with `key`. The selector is kept for
    // the callers' sake; every value runs the standard cipher.
    virtual void Encrypt(const CipherKey& key, int selector) = 0;
    virtual void Decrypt(const CipherKey& key, int selector) = 0;
    virtual int BlockSize() const = 0;
    virtual unsigned char* Data() = 0;
    // Copies min(length, block size) bytes into the block, zero-filling the
    // rest.
    virtual void SetData(const void* buffer, size_t length) = 0;
};

class TwofishKey : public CipherKey {
public:
    static constexpr size_t kMaxKeyBytes = 32;

    // The all-zero 128-bit key.
    TwofishKey();
    TwofishKey(const void* key, size_t length);
    TwofishKey(const TwofishKey& other);
    TwofishKey& operator=(const TwofishKey& other);
    ~TwofishKey() override;

    // 16, 24 or 32.
    int KeyLength() const override;
    // The length given to the constructor, cut to 32.
    int Length() const { return m_length; }

private:
    friend class Twofish;
    struct Schedule;

    void BuildSchedule();

    unsigned char m_raw[kMaxKeyBytes] = {};
    int m_length = 0;
    int m_words = 2;  // 64-bit key words: 2, 3 or 4
    std::unique_ptr<Schedule> m_schedule;
};

class Twofish : public BlockCipher {
public:
    static constexpr int kBlockSize = 16;

    Twofish() = default;
    Twofish(const void* buffer, size_t length);
    // Four 32-bit words, stored little-endian: word 0 is bytes 0 to 3.
    Twofish(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);
    Twofish(const Twofish& other) = default;
    Twofish& operator=(const Twofish& other) = default;
    ~Twofish() override;

    // `key` must be a TwofishKey; any other key leaves the block unchanged.
    void Encrypt(const CipherKey& key, int selector) override;
    void Decrypt(const CipherKey& key, int selector) override;
    int BlockSize() const override { return kBlockSize; }
    unsigned char* Data() override { return m_block; }
    void SetData(const void* buffer, size_t length) override;

private:
    unsigned char m_block[kBlockSize] = {};
};

// A stream cipher: Process turns input into output of the same length.
class BlockCipherBase {
public:
    virtual ~BlockCipherBase();
    // Back to the start of the keystream.
    virtual void Reset() = 0;
    // Encrypts `length` bytes; `out` may equal `in`. Returns the length.
    virtual size_t Process(const void* in, size_t length, void* out, int selector) = 0;
    // Decrypts `length` bytes; `out` may equal `in`. Returns the length.
    virtual size_t ProcessVirtual(const void* in, size_t length, void* out, int selector) = 0;
};

class BlockCipherStream : public BlockCipherBase {
public:
    static constexpr int kMaxBlock = 32;

    // `iv` points at 32 bytes (null means zeros); the cipher uses the first
    // block-size bytes of it. A segment size of 0, or one outside 1..block
    // size, means the block size.
    BlockCipherStream(BlockCipher& cipher, const CipherKey& key, const void* iv, int segmentSize = 0);
    BlockCipherStream(const BlockCipherStream&) = delete;
    BlockCipherStream& operator=(const BlockCipherStream&) = delete;
    ~BlockCipherStream() override;

    void Reset() override;
    // output = input XOR keystream.
    size_t Process(const void* in, size_t length, void* out, int selector) override;
    // The same as Process: the keystream does not depend on the data.
    size_t ProcessVirtual(const void* in, size_t length, void* out, int selector) override;

private:
    void Refill(int selector);

    BlockCipher& m_cipher;
    const CipherKey& m_key;
    unsigned char m_iv[kMaxBlock] = {};
    unsigned char m_register[kMaxBlock] = {};
    unsigned char m_keystream[kMaxBlock] = {};
    int m_blockSize = 0;
    int m_segmentSize = 0;
    int m_position = 0;
    bool m_firstRefill = true;
};
