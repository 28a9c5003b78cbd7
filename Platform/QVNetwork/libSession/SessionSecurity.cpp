/*
 * Negotiates encryption for one session and builds the filters that carry it out. On the server,
 * MakeOfferBlock signs an offer and keeps the expected proof and a random challenge;
 * ProcessKeyBlock then checks the client's decrypted reply against both, so the calls must come in
 * that order. On the client, AcceptOffer checks the offer and prepares the key block and the
 * filters together, and TakeKeyBlock hands the block over. InstallFilters attaches the filters
 * once they exist, and RemoveFilters undoes the negotiation for the next connection. Progress is
 * kept in m_flags, whose upper bits also lock the settings.
 */
#include "Platform/QVNetwork/libSession/SessionSecurity.h"

#include <cstdlib>
#include <new>

#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <cryptopp/oaep.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVNetwork/libSession/SessionDecryptFilter.h"
#include "Platform/QVNetwork/libSession/SessionEncryptFilter.h"
#include "Platform/QVNetwork/libSession/SessionKeyStore.h"
#include "Platform/QVNetwork/libSession/ThreadRandom.h"

namespace {

using Signer = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer;
using Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier;

constexpr size_t kKeyLength = 16;
constexpr size_t kIvLength = 16;
// Proof length byte, challenge, client time, key and vector around the proof.
constexpr size_t kKeyPlaintextFixed = 1 + 4 + 4 + kKeyLength + kIvLength;

// Key bytes wiped when they go out of scope.
struct WipedBytes {
    std::vector<uint8_t> bytes;
    WipedBytes() = default;
    // Copying is off because a copy would be a second buffer of key bytes with its own lifetime.
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() {
        if (!bytes.empty()) CryptoPP::SecureWipeBuffer(bytes.data(), bytes.size());
    }
};

// Builds the one-byte block that stands for "no encryption offered" or "no key sent". The result
// is null when memory runs out or the write fails.
CountedRef<MsgBuffer> ZeroBlock() {
    CountedRef<MsgBuffer> block(new (std::nothrow) MsgBuffer(1u));
    if (!block) return block;
    const uint8_t zero = 0;
    if (block->Write(&zero, 1) != 0) return {};
    block->Commit();
    block->m_dataOffset = 0;
    return block;
}

// Writes the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
// GetU32 is the inverse.
void PutU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetU32(const uint8_t* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

uint32_t WallSeconds() { return static_cast<uint32_t>(QV_OS::GetWallTimeMs() / 1000); }

// The server's private key for an index; throws SEC::kNoKeyEntry when there
// is none or it does not decode.
CryptoPP::RSA::PrivateKey LoadPrivateKey(uint8_t index, uint8_t* unscramble) {
    WipedBytes der;
    if (index == SessionSecurity::kNoKeyIndex || !ServerKeyStore().GetEntry(index, &der.bytes, unscramble)) {
        throw SEC::kNoKeyEntry;
    }
    CryptoPP::RSA::PrivateKey key;
    try {
        // The source pumps all its bytes at once. Decoding errors arrive as library exceptions and
        // leave as kNoKeyEntry, so callers see one code for a missing and for an unreadable key.
        CryptoPP::ArraySource source(der.bytes.data(), der.bytes.size(), true);
        key.Load(source);
    } catch (const CryptoPP::Exception&) {
        throw SEC::kNoKeyEntry;
    }
    return key;
}

}  // namespace

SessionSecurity::~SessionSecurity() { ForgetProof(); }

bool SessionSecurity::SetEncryptionRequired() {
    if (SettingsLocked()) return false;
    // Each setter clears the other's bit, so the mode byte of a signed offer is 1 or 2 and not
    // both.
    m_flags = static_cast<uint8_t>((m_flags & ~kOptional) | kRequired);
    return true;
}

bool SessionSecurity::SetEncryptionOptional() {
    if (SettingsLocked()) return false;
    m_flags = static_cast<uint8_t>((m_flags & ~kRequired) | kOptional);
    return true;
}

bool SessionSecurity::SelectKey(uint32_t index) {
    if (SettingsLocked()) return false;
    // An index past the end is not an error: it is stored as kNoKeyIndex, the call still returns
    // true, and MakeOfferBlock later draws an entry at random.
    m_keyIndex = index < ServerKeyStore().EntryCount() ? static_cast<uint8_t>(index) : kNoKeyIndex;
    return true;
}

void SessionSecurity::ForgetProof() {
    if (!m_proof.empty()) CryptoPP::SecureWipeBuffer(m_proof.data(), m_proof.size());
    m_proof.clear();
    m_challenge = 0;
}

void SessionSecurity::MakeFilters(const uint8_t* key, const uint8_t* iv, uint32_t receiveBlocks,
                                  uint32_t transmitBlocks) {
    m_receiveFilter.Assign(new SessionDecryptFilter(key, kKeyLength, iv, kIvLength, receiveBlocks));
    m_transmitFilter.Assign(new SessionEncryptFilter(key, kKeyLength, iv, kIvLength, transmitBlocks));
}

bool SessionSecurity::MakeOfferBlock(CountedRef<MsgBuffer>* block) {
    const SessionKeyStore& store = ServerKeyStore();
    // A server that requires encryption but has no keys also sends the 0 byte. The refusal comes
    // later, when ProcessKeyBlock finds no key block and throws kKeyBlockRequired.
    if (!store.HasKeys() || (m_flags & (kRequired | kOptional)) == 0) {
        *block = ZeroBlock();
        if (!*block) return false;
        m_flags |= kOfferMade;
        return true;
    }
    // The drawn index is stored because ProcessKeyBlock must load the same private key to decrypt
    // the reply. With 3 entries a draw of 200 selects entry 200 % 3 = 2.
    if (m_keyIndex == kNoKeyIndex) m_keyIndex = static_cast<uint8_t>(RandomWord32(0, 255) % store.EntryCount());
    uint8_t unscramble = 0;
    const CryptoPP::RSA::PrivateKey key = LoadPrivateKey(m_keyIndex, &unscramble);

    ForgetProof();
    std::vector<uint8_t> challenge;
    // The challenge goes out behind a one-byte length, so more than 255 bytes could not be
    // described. The matching proof stays in m_proof until the reply arrives.
    if (!MakeProofChallenge(&challenge, &m_proof) || challenge.size() > 255) throw SEC::kBadProof;
    m_challenge = RandomWord32(0, 0xFFFFFFFFu);

    // Offer layout: mode, key index, unscramble byte, challenge length, proof challenge, four-byte
    // random challenge, signature. AcceptSignedOffer reads the fields in this order, so both must
    // change together.
    std::vector<uint8_t> offer{static_cast<uint8_t>(m_flags & (kRequired | kOptional)), m_keyIndex, unscramble,
                               static_cast<uint8_t>(challenge.size())};
    offer.insert(offer.end(), challenge.begin(), challenge.end());
    offer.resize(offer.size() + 4);
    PutU32(offer.data() + offer.size() - 4, m_challenge);

    Signer signer(key);
    CryptoPP::SecByteBlock signature(signer.MaxSignatureLength());
    // The signature covers all the bytes gathered so far, so it has to be appended last. Only the
    // returned length is copied, since the buffer was sized for the maximum.
    const size_t signatureLength = signer.SignMessage(GetThreadRandom(), offer.data(), offer.size(), signature);
    offer.insert(offer.end(), signature.begin(), signature.begin() + signatureLength);

    CountedRef<MsgBuffer> result(new (std::nothrow) MsgBuffer(kOfferCapacity));
    if (!result || offer.size() > kOfferCapacity || result->Write(offer.data(), static_cast<uint32_t>(offer.size())) != 0) {
        return false;
    }
    result->Commit();
    result->m_dataOffset = 0;
    *block = std::move(result);
    m_flags |= kOfferMade;
    return true;
}

bool SessionSecurity::ProcessKeyBlock(const MsgBuffer* block) {
    // No key block means the client wants clear text. That ends the handshake when encryption is
    // required; when it is optional, the agreement is recorded in bit 6.
    if (block == nullptr || block->Length() == 0 || block->Data()[0] == 0) {
        if ((m_flags & kRequired) != 0) throw SEC::kKeyBlockRequired;
        if ((m_flags & kOptional) != 0) m_flags |= kUnencryptedByAgreement;
        return true;
    }
    if (!ServerKeyStore().HasKeys()) throw SEC::kNoKeys;
    if ((m_flags & (kRequired | kOptional)) == 0) throw SEC::kNoEncryptionSetting;
    uint8_t unscramble = 0;
    const CryptoPP::RSA::PrivateKey key = LoadPrivateKey(m_keyIndex, &unscramble);

    CryptoPP::SecByteBlock plain;
    size_t plainLength = 0;
    try {
        CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(key);
        const uint8_t* ciphertext = block->Data() + 1;
        const size_t ciphertextLength = block->Length() - 1;
        // An RSA ciphertext is exactly as long as the modulus, for example 256 bytes for a
        // 2048-bit key, which makes the whole block 257 bytes. The SEC value thrown here is no
        // CryptoPP::Exception, so it passes the catch below unchanged.
        if (ciphertextLength != decryptor.FixedCiphertextLength()) throw SEC::kDecryptFailed;
        plain.New(decryptor.FixedMaxPlaintextLength());
        const CryptoPP::DecodingResult result =
            decryptor.Decrypt(GetThreadRandom(), ciphertext, ciphertextLength, plain.data());
        if (!result.isValidCoding) throw SEC::kDecryptFailed;
        plainLength = result.messageLength;
    } catch (const CryptoPP::Exception&) {
        throw SEC::kDecryptFailed;
    }

    // The exact match keeps the later reads inside the decrypted bytes. A proof of 20 bytes needs
    // 20 + 41 = 61, which leaves 40 after the proof: challenge at 0, time at 4, key at 8 and
    // vector at 24.
    if (plainLength == 0 || plainLength != plain[0] + kKeyPlaintextFixed) throw SEC::kBadPlaintextLength;
    const uint8_t proofLength = plain[0];
    const uint8_t* rest = plain.data() + 1 + proofLength;
    if (!CheckProof(m_proof, plain.data() + 1, proofLength)) throw SEC::kBadProof;
    if (GetU32(rest) != m_challenge) throw SEC::kBadChallenge;
    // Both times are widened to signed 64 bits first, so a client clock behind the server's gives
    // a negative difference instead of wrapping. A difference of exactly 43200 seconds still
    // passes.
    const int64_t skew = int64_t{GetU32(rest + 4)} - int64_t{WallSeconds()};
    if (std::llabs(skew) > kMaxClockSkewSeconds) throw SEC::kClockSkew;

    // The server receives what the client transmits, so the client's constants are passed
    // crosswise: 256-block records (4096 bytes) in, 4096-block records (65536 bytes) out.
    MakeFilters(rest + 8, rest + 8 + kKeyLength, kClientTransmitBlocks, kClientReceiveBlocks);
    ForgetProof();
    m_flags |= kEncrypted;
    return true;
}

bool SessionSecurity::AcceptOffer(MsgBuffer* block) {
    if (block == nullptr) return true;
    uint8_t mode = 0;
    // A missing, empty or 0 offer lets the session go on in clear text and sets no flag.
    if (block->Read(&mode, 1) != 0 || mode == 0) return true;
    if (!ClientKeyStore().HasKeys()) {
        if ((mode & kOptional) == 0) return false;
        // Bit 5 means "negotiated" here, so IsEncrypted() is true although no filter exists. Code
        // that needs to know whether data is really encrypted must look at bit 6 or at the filters
        // too.
        m_flags |= kEncrypted | kUnencryptedByAgreement;
        return true;
    }
    try {
        return AcceptSignedOffer(block);
    } catch (const std::exception&) {
        // A CryptoPP::Exception (a key that does not decode, a failing random
        // source) or no memory: the offer cannot be accepted.
        return false;
    }
}

// Reads the offer, draws the key material, checks the signature and encrypts the reply. The
// members change only at the very end, so a false return or an exception before that leaves no
// half-made negotiation behind.
bool SessionSecurity::AcceptSignedOffer(MsgBuffer* block) {
    uint8_t keyIndex = 0, unscramble = 0, challengeLength = 0;
    if (block->Read(&keyIndex, 1) != 0 || block->Read(&unscramble, 1) != 0 || block->Read(&challengeLength, 1) != 0) {
        return false;
    }
    std::vector<uint8_t> proofChallenge(challengeLength);
    if (block->Read(proofChallenge.data(), challengeLength) != 0) return false;
    WipedBytes proof;
    if (!AnswerProofChallenge(proofChallenge.data(), proofChallenge.size(), &proof.bytes) ||
        proof.bytes.size() > SessionKeyStore::kProofLength) {
        return false;
    }
    uint8_t challenge[4];
    if (block->Read(challenge, 4) != 0) return false;

    CryptoPP::RandomNumberGenerator& random = GetThreadRandom();
    CryptoPP::SecByteBlock key(kKeyLength), iv(kIvLength);
    random.GenerateBlock(key, key.size());
    random.GenerateBlock(iv, iv.size());

    // Lays out the plaintext that ProcessKeyBlock takes apart: proof length, proof, the server's
    // challenge, client time, key, vector. The time is sent for the server's clock check.
    CryptoPP::SecByteBlock plain(kKeyPlaintextFixed + proof.bytes.size());
    uint8_t* out = plain.data();
    *out++ = static_cast<uint8_t>(proof.bytes.size());
    out = std::copy(proof.bytes.begin(), proof.bytes.end(), out);
    out = std::copy(challenge, challenge + 4, out);
    PutU32(out, WallSeconds());
    out = std::copy(key.begin(), key.end(), out + 4);
    std::copy(iv.begin(), iv.end(), out);

    std::vector<uint8_t> der;
    if (!ClientKeyStore().GetEntry(keyIndex, &der, nullptr)) return false;
    // The offer's unscramble byte is XORed over the whole stored key: with 0x5A, a stored 0x6A
    // becomes 0x30. Without this step the key would not decode unless the byte is 0.
    for (uint8_t& byte : der) byte ^= unscramble;
    CryptoPP::RSA::PublicKey publicKey;
    CryptoPP::ArraySource source(der.data(), der.size(), true);
    publicKey.Load(source);
    if (!publicKey.Validate(random, 2)) return false;

    // The filter writes its one-byte result into this flag, which starts false so that a check
    // that delivers no result counts as a failure.
    bool verified = false;
    Verifier verifier(publicKey);
    CryptoPP::ArraySource(block->Data(), block->Length(), true,
                          new CryptoPP::SignatureVerificationFilter(
                              verifier, new CryptoPP::ArraySink(reinterpret_cast<uint8_t*>(&verified), sizeof verified),
                              CryptoPP::SignatureVerificationFilter::SIGNATURE_AT_END |
                                  CryptoPP::SignatureVerificationFilter::PUT_RESULT));
    if (!verified) return false;

    CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(publicKey);
    // OAEP with SHA-1 takes 42 bytes of the modulus: a 2048-bit key leaves 256 - 42 = 214 bytes,
    // enough for the 41 fixed bytes and a proof of up to 173.
    if (plain.size() > encryptor.FixedMaxPlaintextLength()) return false;
    const size_t ciphertextLength = encryptor.CiphertextLength(plain.size());
    CountedRef<MsgBuffer> keyBlock(new MsgBuffer(static_cast<uint32_t>(1 + ciphertextLength)));
    if (keyBlock->Block() == nullptr) return false;
    // The leading 1 marks a real key block; ProcessKeyBlock reads a leading 0 as "no key" and
    // skips it before decrypting.
    keyBlock->Data()[0] = 1;
    encryptor.Encrypt(random, plain.data(), plain.size(), keyBlock->Data() + 1);
    keyBlock->SetLength(static_cast<uint32_t>(1 + ciphertextLength));

    MakeFilters(key, iv, kClientReceiveBlocks, kClientTransmitBlocks);
    m_keyBlock = std::move(keyBlock);
    m_flags |= kEncrypted;
    return true;
}

void SessionSecurity::TakeKeyBlock(CountedRef<MsgBuffer>* out) {
    if (m_keyBlock) {
        *out = std::move(m_keyBlock);
        return;
    }
    *out = ZeroBlock();
}

bool SessionSecurity::InstallFilters(ServiceFilterInterface* framer) {
    // False also covers a session that agreed on clear text. Testing one filter is enough because
    // MakeFilters creates both.
    if (!m_receiveFilter) return false;
    framer->SetReceiveFilter(m_receiveFilter.Get());
    framer->SetTransmitFilter(m_transmitFilter.Get());
    return true;
}

void SessionSecurity::RemoveFilters(ServiceFilterInterface* framer) {
    if (m_receiveFilter || m_transmitFilter) {
        if (framer != nullptr) {
            // The handler lets go of the filters before the session drops its own references to
            // them.
            framer->SetReceiveFilter(nullptr);
            framer->SetTransmitFilter(nullptr);
        }
        m_receiveFilter.Reset();
        m_transmitFilter.Reset();
    }
    m_keyBlock.Reset();
    ForgetProof();
    // The required or optional setting and the key index survive: flags 0x31 become 0x01, and the
    // settings can be changed again.
    m_flags = static_cast<uint8_t>(m_flags & ~(kOfferMade | kEncrypted | kUnencryptedByAgreement));
}
