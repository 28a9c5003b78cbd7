#pragma once
// Message digests: SHA-512 (FIPS 180) and MD5 (RFC 1321), with hexadecimal
// and Base64 text forms. The launcher hashes login credentials with SHA-512
// when no password-hash library is present, and uses MD5 for the machine
// identity. The algorithms are Crypto++'s; these classes add the system's
// interface and rules.
//
// Model: feed bytes with Update, then ask for the digest. The first request
// finishes the object: later requests return the same digest and later
// Updates are ignored, so each object yields exactly one digest.
//
// Sha512 refuses to give a digest (GetDigest returns false, the text forms
// return the empty string) when no Update came first, when the output
// buffer is null or smaller than 64 bytes. An Update of zero bytes counts,
// so hashing the empty message takes one Update(nullptr, 0).
//
// Threads: an object is used by one thread at a time; objects share nothing.

#include <cstddef>
#include <memory>
#include <string>

class Sha512 {
public:
    static constexpr size_t kDigestSize = 64;

    Sha512();
    // These two hash their bytes at once (an Update, so a digest is ready).
    Sha512(const void* buffer, size_t length);
    explicit Sha512(const char* text);
    ~Sha512();
    Sha512(const Sha512&) = delete;
    Sha512& operator=(const Sha512&) = delete;

    void Update(const void* buffer, size_t length);
    // Update of the bytes before the NUL; null counts as the empty text.
    void UpdateString(const char* text);

    // Writes the 64-byte digest; false (nothing written) when size < 64, the
    // buffer is null or nothing was hashed.
    bool GetDigest(void* out, size_t size);
    // 128 lower-case hexadecimal characters, or empty on refusal.
    std::string GetHexDigest();
    // Base64 of the 64 digest bytes, or empty on refusal.
    std::string GetDigestBase64();

private:
    bool Finish();

    struct Engine;
    std::unique_ptr<Engine> m_engine;
    bool m_hasData = false;
    bool m_finished = false;
    unsigned char m_digest[kDigestSize] = {};
};

class Md5 {
public:
    static constexpr size_t kDigestSize = 16;

    Md5();
    Md5(const void* buffer, size_t length);
    // The bytes before the NUL; null counts as the empty text.
    explicit Md5(const char* text);
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void Update(const void* buffer, size_t length);

    // The 16-byte digest; false (nothing written) when the buffer is null or
    // smaller than 16 bytes.
    bool GetDigest(void* out, size_t size);
    // 32 lower-case hexadecimal characters.
    std::string GetHexDigest();
    std::string GetDigestBase64();

    // The hex digest of one pseudo-random byte (a generator seeded from the
    // processor clock): at most 256 different results, good as a marker and
    // never as a secret.
    static std::string RandomHexDigest();

private:
    void Finish();

    struct Engine;
    std::unique_ptr<Engine> m_engine;
    bool m_finished = false;
    unsigned char m_digest[kDigestSize] = {};
};
