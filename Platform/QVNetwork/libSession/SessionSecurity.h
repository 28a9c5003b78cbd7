#pragma once
// SessionSecurity: one TCP session's side of the handshake that decides
// whether its stream is encrypted. It holds the settings (encryption
// required or optional, server role), the state of the negotiation, the
// client's key block until the accept message takes it, and the record
// filters once keys are agreed.
//
// Flags: bit 0 encryption required, bit 1 optional, bit 4 offer block
// made, bit 5 negotiated (filters exist, or unencrypted by agreement), bit 6
// the session runs without encryption by agreement.
//
// Without keys (the key stores are empty, always in the launcher) an offer
// that does not require encryption is accepted in clear text and one that
// requires it is refused. With keys the server signs its offer (RSASSA
// PKCS #1 v1.5, SHA-1) with a private key of its store; the client checks
// the signature with the matching public key of its own store, answers the
// proof challenge, draws a fresh AES key and initial vector, encrypts them
// to the server (RSAES-OAEP, SHA-1) in the key block, and both ends make the
// record filters (SessionEncryptFilter, SessionDecryptFilter): the client
// transmits records of 256 blocks and receives records of 4096, the server
// the other way round. Keys and vectors are wiped once the filters hold them.
//
// Used on the session's thread only. Client-role failures make AcceptOffer
// return false (nothing is logged). Server-role failures throw an
// SEC::EncryptionFailureCodes value; a failing random source throws its
// CryptoPP::Exception out of MakeOfferBlock.

#include <cstdint>
#include <vector>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVNetwork/libSession/MsgBuffer.h"
#include "Platform/QVNetwork/libTransport/MessageFilter.h"
#include "Platform/QVNetwork/libTransport/QVServiceHandlerImpl.h"

namespace SEC {
enum EncryptionFailureCodes : int32_t {
    kNoKeyEntry = 2,
    kKeyBlockRequired = 3,
    kNoKeys = 4,
    kNoEncryptionSetting = 5,
    kDecryptFailed = 6,
    kBadPlaintextLength = 7,
    kBadProof = 8,
    kBadChallenge = 9,
    kClockSkew = 10,
    kBadRecordTag = 11,
};
}  // namespace SEC

class SessionSecurity {
public:
    enum Flag : uint8_t {
        kRequired = 1,
        kOptional = 2,
        kOfferMade = 0x10,
        kEncrypted = 0x20,
        kUnencryptedByAgreement = 0x40,
    };
    static constexpr uint8_t kNoKeyIndex = 255;

    SessionSecurity() = default;
    ~SessionSecurity();
    SessionSecurity(const SessionSecurity&) = delete;
    SessionSecurity& operator=(const SessionSecurity&) = delete;

    // Both refused (false) once the handshake began (bits 4 to 6).
    bool SetEncryptionRequired();
    bool SetEncryptionOptional();
    bool SelectKey(uint32_t index);

    bool IsOfferMade() const { return (m_flags & kOfferMade) != 0; }
    bool IsEncrypted() const { return (m_flags & kEncrypted) != 0; }
    bool IsUnencryptedByAgreement() const { return (m_flags & kUnencryptedByAgreement) != 0; }
    uint8_t Flags() const { return m_flags; }
    uint8_t KeyIndex() const { return m_keyIndex; }

    // Server role: the offer block. Without keys (or without an encryption
    // setting) the one byte 0; otherwise the signed offer. Throws
    // SEC::kNoKeyEntry (no usable key for the index) or SEC::kBadProof (no
    // proof material); false only when memory runs out.
    bool MakeOfferBlock(CountedRef<MsgBuffer>* block);
    // Server role: the client's key block (null or a first byte 0: none).
    // True when the session goes on; with a key the filters are made (bit 5).
    // Throws SEC::EncryptionFailureCodes.
    bool ProcessKeyBlock(const MsgBuffer* block);

    // Client role: whether the session may go on after this offer block
    // (null: none). A signed offer that checks out leaves the key block and
    // the filters ready (bit 5).
    bool AcceptOffer(MsgBuffer* block);
    // The key block for the accept message (one byte 0 when there is none);
    // forgets it.
    void TakeKeyBlock(CountedRef<MsgBuffer>* out);
    // Installs the record filters into a handler: false when there are none.
    bool InstallFilters(ServiceFilterInterface* framer);
    // Removes the filters from the handler and clears bits 4 to 6, so the
    // next connection negotiates again.
    void RemoveFilters(ServiceFilterInterface* framer);

    // The filters made by the handshake (null before).
    MessageFilter* ReceiveFilter() const { return m_receiveFilter.Get(); }
    MessageFilter* TransmitFilter() const { return m_transmitFilter.Get(); }

    // The record sizes in 16-byte blocks: the client transmits short records
    // and receives long ones.
    static constexpr uint32_t kClientTransmitBlocks = 256;
    static constexpr uint32_t kClientReceiveBlocks = 4096;
    // The largest allowed distance between the client's clock and the
    // server's, in seconds.
    static constexpr uint32_t kMaxClockSkewSeconds = 43200;
    static constexpr uint32_t kOfferCapacity = 1024;

private:
    bool SettingsLocked() const { return (m_flags & (kOfferMade | kEncrypted | kUnencryptedByAgreement)) != 0; }
    bool AcceptSignedOffer(MsgBuffer* block);
    void MakeFilters(const uint8_t* key, const uint8_t* iv, uint32_t receiveBlocks, uint32_t transmitBlocks);
    void ForgetProof();

    uint8_t m_flags = 0;
    CountedRef<MsgBuffer> m_keyBlock;
    CountedRef<MessageFilter> m_receiveFilter;
    CountedRef<MessageFilter> m_transmitFilter;
    uint8_t m_keyIndex = kNoKeyIndex;
    // Server role: the proof the current offer expects, and its challenge.
    std::vector<uint8_t> m_proof;
    uint32_t m_challenge = 0;
};
