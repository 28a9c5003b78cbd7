#include "Platform/QVNetwork/libSession/SessionSecurity.h"

#include <new>

#include "Platform/QVNetwork/libSession/SessionKeyStore.h"

namespace {

CountedRef<MsgBuffer> ZeroBlock() {
    CountedRef<MsgBuffer> block(new (std::nothrow) MsgBuffer(1u));
    if (!block) return block;
    const uint8_t zero = 0;
    if (block->Write(&zero, 1) != 0) return {};
    block->Commit();
    block->m_dataOffset = 0;
    return block;
}

}  // namespace

bool SessionSecurity::SetEncryptionRequired() {
    if (SettingsLocked()) return false;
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
    m_keyIndex = index < ServerKeyStore().EntryCount() ? static_cast<uint8_t>(index) : kNoKeyIndex;
    return true;
}

bool SessionSecurity::MakeOfferBlock(CountedRef<MsgBuffer>* block) {
    if (!ServerKeyStore().HasKeys() || (m_flags & (kRequired | kOptional)) == 0) {
        *block = ZeroBlock();
        if (!*block) return false;
        m_flags |= kOfferMade;
        return true;
    }
    // A signed offer needs the keyed handshake, which this build lacks.
    return false;
}

bool SessionSecurity::ProcessKeyBlock(const MsgBuffer* block) {
    if (block == nullptr || block->Length() == 0 || block->Data()[0] == 0) {
        if ((m_flags & kRequired) != 0) throw SEC::kKeyBlockRequired;
        if ((m_flags & kOptional) != 0) m_flags |= kUnencryptedByAgreement;
        return true;
    }
    if (!ServerKeyStore().HasKeys()) throw SEC::kNoKeys;
    if ((m_flags & (kRequired | kOptional)) == 0) throw SEC::kNoEncryptionSetting;
    uint8_t unscramble = 0;
    if (m_keyIndex == kNoKeyIndex || !ServerKeyStore().GetEntry(m_keyIndex, nullptr, &unscramble)) {
        throw SEC::kNoKeyEntry;
    }
    // A keyed block cannot be opened without the keyed handshake.
    throw SEC::kDecryptFailed;
}

bool SessionSecurity::AcceptOffer(MsgBuffer* block) {
    if (block == nullptr) return true;
    uint8_t mode = 0;
    if (block->Read(&mode, 1) != 0 || mode == 0) return true;
    if (!ClientKeyStore().HasKeys()) {
        if ((mode & kOptional) == 0) return false;
        m_flags |= kEncrypted | kUnencryptedByAgreement;
        return true;
    }
    // A signed offer cannot be checked without the keyed handshake.
    return false;
}

void SessionSecurity::TakeKeyBlock(CountedRef<MsgBuffer>* out) {
    if (m_keyBlock) {
        *out = std::move(m_keyBlock);
        return;
    }
    *out = ZeroBlock();
}

bool SessionSecurity::InstallFilters(ServiceFilterInterface* framer) {
    if (!m_receiveFilter) return false;
    framer->SetReceiveFilter(m_receiveFilter.Get());
    framer->SetTransmitFilter(m_transmitFilter.Get());
    return true;
}

void SessionSecurity::RemoveFilters(ServiceFilterInterface* framer) {
    if (m_receiveFilter || m_transmitFilter) {
        if (framer != nullptr) {
            framer->SetReceiveFilter(nullptr);
            framer->SetTransmitFilter(nullptr);
        }
        m_receiveFilter.Reset();
        m_transmitFilter.Reset();
    }
    m_flags = static_cast<uint8_t>(m_flags & ~(kOfferMade | kEncrypted | kUnencryptedByAgreement));
}
