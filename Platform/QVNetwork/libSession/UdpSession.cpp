/*
 * Drives the UDP path as a small state machine fed by the probe timer, received datagrams and the
 * watchdog. TxMessage and SendData both end in Transmit, which stamps each datagram with the peer
 * address and session id. A probe reply, or after a loss the next datagram from the peer, leads to
 * BecomeUp, which starts the watchdog and ping timers. Handled traffic raises m_sinceCheck, and a
 * watchdog period that leaves it at zero turns an up path into a lost one.
 */
#include "Platform/QVNetwork/libSession/UdpSession.h"

#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVNetwork/libSession/Session.h"
#include "Platform/QVNetwork/libSession/SessionInfo.h"

void UdpSessionHandler::OnDatagram(const QVInetAddress& sender, uint16_t sessionId, CountedRef<MsgBuffer>& message) {
    if (m_session != nullptr) m_session->ReceiveDatagram(sender, sessionId, message);
}

void UdpSessionHandler::OnClosed() {
    if (m_session != nullptr) m_session->OnHandlerClosed();
}

UdpSession::UdpSession(SessionInfo* info, QVServiceHandler<QVUdpSocket>* handler)
    : Session::Base<UdpSession>(info),
      m_handler(handler),
      m_probeTimer(this, QVCallbackEvent::Method<&UdpSession::ProbeStep>) {
    m_peer.SetAnyAddress(0, 2);
}

UdpSession::~UdpSession() {
    // The probe timer's callback is bound to this object, so it must not fire once destruction has
    // begun.
    m_probeTimer.Stop();
    StopChannelTimers();
}

UdpSession::Totals& UdpSession::UdpTotals() {
    static Totals totals;
    return totals;
}

bool UdpSession::HasOpenSocket() const {
    return m_handler != nullptr && m_handler->GetSocket().GetHandle() != QV_OS::kInvalidSocket;
}

bool UdpSession::TxMessage(const CountedRef<MsgBuffer>& message) { return Transmit(message, "UdpSession::TxMessage"); }

bool UdpSession::SendData(const void* bytes, uint32_t count) {
    CheckThread();
    if (m_handler == nullptr) return false;
    CountedRef<MsgBuffer> message = Session::BuildDataMessage(bytes, count, GetMaxMessageSize());
    return message && Transmit(message, "UdpSession::SendData");
}

bool UdpSession::Transmit(const CountedRef<MsgBuffer>& message, const char* function) {
    CheckThread();
    // The size is checked here as well as in SendData, because TxMessage accepts messages built
    // elsewhere.
    if (m_handler == nullptr || !message || message->Length() > GetMaxMessageSize()) return false;
    AddressedBuffer datagram;
    datagram.address = m_peer;
    datagram.message = message;
    datagram.sessionId = Info()->sessionId;
    uint32_t flags = 0;
    const bool result = m_handler->Send(std::move(datagram), &flags);
    if ((flags & QVServiceHandler<QVUdpSocket>::kTxQueued) != 0) {
        QV_LOG(LL_Warning, "PLAT_NET", function, "UDP msg blocked");
    }
    const bool dropped = Session::CountTransmit(flags, m_udpStats, UdpTotals());
    if (dropped) {
        // Cleared at the first drop and not set again, so a session logs the details of one drop
        // only, while blocked sends are logged each time.
        if (m_logOnce != 0) {
            m_logOnce = 0;
            char peer[128] = {};
            if (m_peer.Format(peer, sizeof(peer), true, true) == nullptr) peer[0] = '\0';
            const bool twoBytes = message->Length() >= 2;
            QV_LOG(LL_Warning, "PLAT_NET", function, "UDP msg dropped");
            QV_LOG(LL_Warning, "PLAT_NET", function, "rc=%X state=%d byte0=%03d byte1=%03d ip=%s", flags,
                   static_cast<int>(m_state), twoBytes ? message->Data()[0] : 0, twoBytes ? message->Data()[1] : 0,
                   peer);
        }
    }
    // A handler without a queue reports a datagram it abandoned as handled;
    // the sender learns that it did not go.
    return result && !dropped;
}

void UdpSession::StartProbing() {
    CheckThread();
    // A count above zero means a round is running or used up; a further round needs ResetProbing
    // first.
    if (m_probeCount == 0) ProbeStep();
}

void UdpSession::ResetProbing() {
    m_probeTimer.Stop();
    m_state = kIdle;
    m_probeCount = 0;
}

void UdpSession::ProbeStep() {
    CheckThread();
    // BecomeUp leaves the probe timer alone, so a step can still fall due after the reply; it ends
    // here without sending.
    if (m_state == kUp) return;
    // With a limit of 3, steps one to three send a probe and the fourth gives up, leaving the
    // count at 4 and the timer unstarted.
    if (++m_probeCount > m_probeLimit) {
        if (m_state != kIdle) {
            const uint32_t previous = m_state;
            m_state = kIdle;
            if (previous == kProbing) OnUdpFailed();
        }
        return;
    }
    CountedRef<MsgBuffer> probe;
    // A probe that cannot be built or sent still uses up its step, and the timer brings the next
    // try.
    if (Session::BuildUdpProbe(&probe, Info()->ownId)) TxMessage(probe);
    Timers().probe.Start(m_probeTimer);
    m_state = kProbing;
}

void UdpSession::BecomeUp(uint32_t previous) {
    m_state = kUp;
    if (previous == kLost) {
        OnUdpRestored();
    } else {
        OnUdpUp();
    }
    StartWatchdog();
    StartPingTimer();
}

void UdpSession::SetState(uint32_t state) {
    CheckThread();
    if (state == m_state) return;
    const uint32_t previous = m_state;
    m_state = state;
    switch (state) {
        case kIdle:
            if (previous == kProbing) OnUdpFailed();
            break;
        case kUp:
            BecomeUp(previous);
            break;
        case kLost:
            OnUdpLost();
            break;
        default:
            break;
    }
}

bool UdpSession::ProcessControlMessage(CountedRef<MsgBuffer>& message) {
    uint16_t id = 0;
    switch (message->m_msgType) {
        case Session::CT_UdpProbe: {
            if (!Session::ReadId(*message, &id)) return false;
            // Stored before the reply goes out, because Transmit puts this id on the reply too.
            Info()->sessionId = id;
            CountedRef<MsgBuffer> reply;
            if (Session::BuildUdpProbeReply(&reply, Info()->ownId)) TxMessage(reply);
            if (m_probeCount == 0) ProbeStep();
            return true;
        }
        case Session::CT_UdpProbeReply:
            // A late reply, such as the one to a second probe, is reported as unhandled, so the up
            // hook does not run twice.
            if (m_state == kUp) return false;
            if (!Session::ReadId(*message, &id)) return false;
            BecomeUp(m_state);
            return true;
        case Session::CT_Ping:
            return OnPing(message);
        case Session::CT_Pong:
            return OnPong(message);
        default:
            return false;
    }
}

void UdpSession::ReceiveDatagram(const QVInetAddress& sender, uint16_t, CountedRef<MsgBuffer>& message) {
    CheckThread();
    // Only the peer may speak on this path: the socket is not connected, so
    // anything else reaching it is refused here.
    if (!sender.Equals(m_peer)) {
        m_foreign.fetch_add(1, std::memory_order_relaxed);
        UdpTotals().foreign.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m_udpStats.Add(SessionStatistics::kMessagesReceived);
    // Comes before the message is handled, so a probe reply that ends a loss finds the state
    // already up and does not call BecomeUp again.
    if (m_state == kLost) BecomeUp(kLost);
    if (message->m_control != 0) {
        if (ProcessControlMessage(message)) ++m_sinceCheck;
        return;
    }
    Session::CountDataReceived(*message, m_udpStats, UdpTotals());
    ++m_sinceCheck;
    ++m_dataSinceCheck;
    ProcessMessage(message);
}

void UdpSession::OnWatchdog() {
    CheckThread();
    if (m_sinceCheck == 0) {
        OnReceiveIdle();
        // The hook may have taken in traffic or changed the state, so both are read afresh after
        // it.
        if (m_sinceCheck == 0 && HasOpenSocket() && m_state == kUp) {
            m_state = kLost;
            OnUdpLost();
        }
    }
    m_sinceCheck = 0;
    m_dataSinceCheck = 0;
    StartWatchdog();
}

void UdpSession::OnHandlerClosed() {
    CheckThread();
    // Keeps the lost hook from running a second time when the watchdog has already declared the
    // loss.
    if (m_state == kLost) return;
    m_state = kLost;
    OnUdpLost();
}
