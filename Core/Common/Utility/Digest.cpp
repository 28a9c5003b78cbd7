/*
 * Wraps Crypto++'s SHA-512 and MD5 engines so that each object yields one fixed digest. Updates
 * flow into the engine until the first digest request, which moves the result into m_digest and
 * sets m_finished; after that the stored bytes serve the binary, hexadecimal and Base64 forms
 * alike. The two classes differ in one rule: Sha512 wants at least one Update first, Md5 does not.
 */
#include "Core/Common/Utility/Digest.h"

#include "Core/Common/Utility/Hash.h"

// Has to stand before md5.h, which offers the CryptoPP::Weak namespace only when this is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/md5.h>
#include <crypto++/sha.h>

#include <cstring>
#include <ctime>

namespace {

std::string Hex(const unsigned char* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // High half first: byte 0x3F gives '3', then 'f'.
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace

// ---- Sha512 ----------------------------------------------------------------

struct Sha512::Engine {
    CryptoPP::SHA512 hash;
};

Sha512::Sha512() : m_engine(std::make_unique<Engine>()) {}

Sha512::Sha512(const void* buffer, size_t length) : Sha512() { Update(buffer, length); }

Sha512::Sha512(const char* text) : Sha512() { UpdateString(text); }

Sha512::~Sha512() = default;

void Sha512::Update(const void* buffer, size_t length) {
    if (m_finished) return;
    // Set before the null and length test, so that an empty Update counts as data.
    m_hasData = true;
    if (buffer && length) m_engine->hash.Update(static_cast<const CryptoPP::byte*>(buffer), length);
}

void Sha512::UpdateString(const char* text) { Update(text, text ? strlen(text) : 0); }

bool Sha512::Finish() {
    if (!m_hasData) return false;
    // Final resets the engine, so a second call would overwrite m_digest with the digest of an
    // empty message.
    if (!m_finished) {
        m_engine->hash.Final(m_digest);
        m_finished = true;
    }
    return true;
}

bool Sha512::GetDigest(void* out, size_t size) {
    // The buffer is judged before Finish runs, so a call refused for its buffer leaves the object
    // open to more Updates.
    if (!out || size < kDigestSize || !Finish()) return false;
    memcpy(out, m_digest, kDigestSize);
    return true;
}

std::string Sha512::GetHexDigest() {
    if (!Finish()) return std::string();
    return Hex(m_digest, kDigestSize);
}

std::string Sha512::GetDigestBase64() {
    if (!Finish()) return std::string();
    return Base64Encode(m_digest, kDigestSize);
}

// ---- Md5 -------------------------------------------------------------------

struct Md5::Engine {
    CryptoPP::Weak::MD5 hash;
};

Md5::Md5() : m_engine(std::make_unique<Engine>()) {}

Md5::Md5(const void* buffer, size_t length) : Md5() { Update(buffer, length); }

Md5::Md5(const char* text) : Md5() { Update(text, text ? strlen(text) : 0); }

Md5::~Md5() = default;

void Md5::Update(const void* buffer, size_t length) {
    if (m_finished || !buffer || !length) return;
    m_engine->hash.Update(static_cast<const CryptoPP::byte*>(buffer), length);
}

void Md5::Finish() {
    if (m_finished) return;
    // With no Update before it, this yields the digest of the empty message.
    m_engine->hash.Final(m_digest);
    m_finished = true;
}

bool Md5::GetDigest(void* out, size_t size) {
    if (!out || size < kDigestSize) return false;
    Finish();
    memcpy(out, m_digest, kDigestSize);
    return true;
}

std::string Md5::GetHexDigest() {
    Finish();
    return Hex(m_digest, kDigestSize);
}

std::string Md5::GetDigestBase64() {
    Finish();
    return Base64Encode(m_digest, kDigestSize);
}

std::string Md5::RandomHexDigest() {
    RandomGenerator generator(static_cast<uint32_t>(clock()));
    char byte = static_cast<char>(generator.Next() & 0xFF);
    return Md5(&byte, 1).GetHexDigest();
}
