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
// This is the no-keys side: with the key stores empty (always, in the
// launcher) an offer that does not require encryption is accepted in clear
// text and one that requires it is refused. The signed offer, the RSA key
// exchange and the record ciphers of a keyed store are not part of this
// class yet: a keyed offer is refused and no keyed offer is made.
//
// Used on the session's thread only. Server-role failures throw an
// SEC::EncryptionFailureCodes value.

#include <cstdint>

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
    // setting) the one byte 0. False when a keyed offer would be needed.
    bool MakeOfferBlock(CountedRef<MsgBuffer>* block);
    // Server role: the client's key block (null or a first byte 0: none).
    // Throws SEC::EncryptionFailureCodes.
    bool ProcessKeyBlock(const MsgBuffer* block);

    // Client role: whether the session may go on after this offer block
    // (null: none).
    bool AcceptOffer(MsgBuffer* block);
    // The key block for the accept message (one byte 0 when there is none);
    // forgets it.
    void TakeKeyBlock(CountedRef<MsgBuffer>* out);
    // Installs the record filters into a handler: false when there are none.
    bool InstallFilters(ServiceFilterInterface* framer);
    // Removes the filters from the handler and clears bits 4 to 6, so the
    // next connection negotiates again.
    void RemoveFilters(ServiceFilterInterface* framer);

private:
    bool SettingsLocked() const { return (m_flags & (kOfferMade | kEncrypted | kUnencryptedByAgreement)) != 0; }

    uint8_t m_flags = 0;
    CountedRef<MsgBuffer> m_keyBlock;
    CountedRef<MessageFilter> m_receiveFilter;
    CountedRef<MessageFilter> m_transmitFilter;
    uint8_t m_keyIndex = kNoKeyIndex;
};
