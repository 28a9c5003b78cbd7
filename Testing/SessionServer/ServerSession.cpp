/*
 * Carries one connection from offer to established. ConnectComplete sends the offer, and from then
 * on TxMessage holds back everything else until ProcessControlMessage has parsed the client's
 * accept, processed its key block and installed the filters. Data messages that arrive are
 * counted, then echoed over TCP or stored as flat payloads. An accept that cannot be read or whose
 * keys are refused closes the session and leaves its code in m_acceptFailure.
 */
#include "Testing/SessionServer/ServerSession.h"

#include "Platform/QVNetwork/libSession/Session.h"
#include "Platform/QVNetwork/libSession/SessionSecurity.h"
#include "Testing/SessionServer/SessionServer.h"

// The base takes the server's shared UDP handler, which is null until SessionServer::Start has
// succeeded, so sessions are built after that.
ServerSession::ServerSession(SessionServer& server, uint16_t id)
    : RemoteSession(server.UdpHandler(), 10000), m_id(id) {
    GetSessionInfo().ownId = id;
    GetSessionInfo().sessionId = id;
}

ServerSession::~ServerSession() = default;

void ServerSession::SetSilent(bool silent) {
    m_silent = silent;
    // The UDP half refuses every message above its maximum size.
    Udp().SetMaxMessageSize(silent ? 0 : kDefaultMaxMessageSize);
}

void ServerSession::StopReading() { GetHandler().RemoveMask(QVIOHandler::kRead); }

void ServerSession::ResumeReading() { GetHandler().AddMask(QVIOHandler::kRead); }

bool ServerSession::SendTimeReport(const TimeValue& time, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                                   uint16_t id) {
    CountedRef<MsgBuffer> report;
    if (!Session::BuildTimeReport(&report, time, a, b, c, d, id)) return false;
    return TxMessage(report);
}

// Silence is tested first, so it holds back even the offer. A false return means the message was
// not sent.
bool ServerSession::TxMessage(const CountedRef<MsgBuffer>& message) {
    if (m_silent) return false;
    // Between the offer and the accept the client learns nothing else.
    const bool isOffer = message && message->m_control != 0 && message->m_msgType == Session::CT_SessionOffer;
    if (m_offerSent && !m_accepted && !isOffer) return false;
    return RemoteSession::TxMessage(message);
}

void ServerSession::ConnectComplete() {
    m_offerSent = SendOffer();
}

bool ServerSession::ReadAccept(CountedRef<MsgBuffer>& message) {
    CountedRef<MsgBuffer> block;
    uint32_t length = 0;
    // The fields are read in wire order and the first failure stops the chain, so after a false
    // return m_accept may be partly filled; keyBlock is copied only when every read succeeded.
    if (!Session::ReadId(*message, &m_accept.clientId) ||
        !Session::ReadOfferTimes(*message, &m_accept.seconds, &m_accept.milliseconds) ||
        !Session::ReadId(*message, &m_accept.sessionId) || !Session::ParseEncryption(*message, &block, &length)) {
        return false;
    }
    m_accept.keyBlock.assign(block->Data(), block->Data() + length);
    return true;
}

bool ServerSession::ProcessControlMessage(CountedRef<MsgBuffer>& message) {
    // The base class goes first; only what it leaves unhandled is looked at here, and false hands
    // any type but an accept back to the caller.
    if (RemoteSession::ProcessControlMessage(message)) return true;
    if (message->m_msgType != Session::CT_SessionAccept) return false;
    // A repeated accept is swallowed: running the key block and installing the filters a second
    // time would disturb a session already in use.
    if (m_accepted) return true;
    if (!ReadAccept(message)) {
        m_acceptFailure = -1;
        Close(true);
        return true;
    }
    CountedRef<MsgBuffer> block(new MsgBuffer(static_cast<uint32_t>(m_accept.keyBlock.size())));
    if (!m_accept.keyBlock.empty()) block->Write(m_accept.keyBlock.data(), static_cast<uint32_t>(m_accept.keyBlock.size()));
    block->Commit();
    try {
        Security().ProcessKeyBlock(block.Get());
    } catch (SEC::EncryptionFailureCodes code) {
        m_acceptFailure = code;
        Close(true);
        return true;
    }
    // The filters go in before m_accepted opens the gate in TxMessage, so nothing that waited for
    // the accept can leave ahead of them.
    Security().InstallFilters(&GetHandler());
    m_accepted = true;
    SetState(kEstablished);
    return true;
}

void ServerSession::ProcessMessage(CountedRef<MsgBuffer>& message) {
    ++m_dataMessages;
    if (m_echo) {
        SendMessage(message, kChannelTcp);
        return;
    }
    std::vector<uint8_t> payload;
    // A message may be a chain of buffers: parts of 3 and 5 bytes are recorded as one payload of
    // 8, and a part without data adds nothing.
    for (CountedRef<MsgBuffer> part = message; part; part = part->Next()) {
        if (part->Data() != nullptr) payload.insert(payload.end(), part->Data(), part->Data() + part->Length());
    }
    m_received.push_back(std::move(payload));
}

void ServerSession::OnClosed() { ++m_closedCount; }
