/*
 * Runs the TCP channel of a session between its socket handler and the derived session's hooks.
 * Handler callbacks are forwarded to the Handle methods, which count messages, answer control
 * messages themselves and pass data on to ProcessMessage. Outgoing messages, whichever Send method
 * builds them, go through TxMessage, where size limit, counting and drop logging sit. Connecting
 * starts the watchdog and ping timers; closing stops them, clears the queue and resets the
 * security state before the OnClosed hook runs.
 */
#include "Platform/QVNetwork/libSession/TcpSession.h"

#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVNetwork/libSession/Session.h"
#include "Platform/QVNetwork/libSession/SessionInfo.h"

namespace {

constexpr uint32_t kPeerTextSize = 128;

}  // namespace

void TcpSession::Handler::OnMessage(CountedRef<MsgBuffer>& message) { m_session.HandleMessage(message); }
void TcpSession::Handler::OnConnected() { m_session.HandleConnected(); }
void TcpSession::Handler::OnClosed() { m_session.HandleClosed(); }
void TcpSession::Handler::OnReceiveError(int32_t status, const QVInetAddress& peer) {
    // After Close(true) the socket is gone on purpose: the read that finds
    // it closed is no error of the stream.
    if (!m_session.IsStopping()) m_session.OnReadError(status, peer);
}
void TcpSession::Handler::OnTransmitQueueHigh() { m_session.OnTransmitQueueHigh(); }
void TcpSession::Handler::OnTransmitQueueLow() { m_session.OnTransmitQueueLow(); }
uint64_t TcpSession::Handler::ItemBytes(const CountedRef<MsgBuffer>& message) const {
    // The blocks' whole capacity: that is what a queued message keeps alive.
    return message ? message->TotalSize() : 0;
}

TcpSession::TcpSession(SessionInfo* info, uint32_t capacity)
    : Session::Base<TcpSession>(info),
      m_handler(*this, capacity),
      m_connectingTimer(this, QVCallbackEvent::Method<&TcpSession::OnConnectingTimer>) {
    m_handler.SetQueueByteCapacity(kDefaultTransmitQueueBytes);
}

TcpSession::~TcpSession() {
    // The timer entry calls back into this object, so it must be stopped before the members go
    // away.
    m_connectingTimer.Stop();
    StopChannelTimers();
}

TcpSession::Totals& TcpSession::TcpTotals() {
    static Totals totals;
    return totals;
}

bool TcpSession::TxMessage(const CountedRef<MsgBuffer>& message) {
    CheckThread();
    // A null or overlong message is refused before it reaches the handler, so it appears in no
    // counter.
    if (!message || message->Length() > GetMaxMessageSize()) return false;
    uint32_t flags = 0;
    const bool result = m_handler.Send(message, &flags);
    if (Session::CountTransmit(flags, m_tcpStats, TcpTotals())) {
        // Only the first reported drop of a session object is logged, since m_logOnce is not set
        // again. A failure other than a queue drop is left out once the state is kClosed, where it
        // is expected.
        if (m_logOnce != 0 && ((flags & Handler::kTxDropped) != 0 || m_state != kClosed)) {
            m_logOnce = 0;
            QV_LOG(LL_Warning, "PLAT_NET", "TcpSession::TxMessage", "TCP msg dropped. rc=0x%X state=%u", flags,
                   m_state);
            // The debug line prints the first two bytes, so shorter messages skip it.
            if (message->Length() >= 2) {
                char peer[kPeerTextSize] = {};
                if (m_handler.GetSocket().RemoteAddress().Format(peer, sizeof(peer), true, true) == nullptr) {
                    peer[0] = '\0';
                }
                QV_LOG(LL_DebugMed, "PLAT_NET", "TcpSession::TxMessage", "byte0=%03d byte1=%03d ip=%s",
                       message->Data()[0], message->Data()[1], peer);
            }
        }
    }
    return result;
}

bool TcpSession::SendData(const void* bytes, uint32_t count) {
    CheckThread();
    CountedRef<MsgBuffer> message = Session::BuildDataMessage(bytes, count, GetMaxMessageSize());
    return message && TxMessage(message);
}

bool TcpSession::SendOffer() {
    SessionInfo& info = *Info();
    CountedRef<MsgBuffer> offer;
    if (!Session::BuildOffer(&offer, info.sessionId, info.creationSeconds, info.creationMilliseconds, m_security)) {
        return false;
    }
    return TxMessage(offer);
}

bool TcpSession::SendAccept() {
    SessionInfo& info = *Info();
    CountedRef<MsgBuffer> accept;
    if (!Session::BuildAccept(&accept, info.ownId, info.sessionId, info.creationSeconds, info.creationMilliseconds,
                              m_security)) {
        return false;
    }
    return TxMessage(accept);
}

bool TcpSession::SendTextPair(const std::string& text1, uint32_t value, const std::string& text2, uint16_t value16) {
    CountedRef<MsgBuffer> pair;
    if (!Session::BuildTextPair(&pair, text1, value, text2, value16)) return false;
    return TxMessage(pair);
}

bool TcpSession::SendUdpProbeReply() {
    CountedRef<MsgBuffer> reply;
    if (!Session::BuildUdpProbeReply(&reply, Info()->ownId)) return false;
    return TxMessage(reply);
}

void TcpSession::StartConnectingTick() {
    CheckThread();
    Timers().connecting.Start(m_connectingTimer);
}

void TcpSession::OnConnectingTimer() {
    CheckThread();
    // The timer keeps running in other states too; only the hook is tied to state 1. The hook runs
    // before the entry is armed again.
    if (m_state == kStateOne) OnConnectingTick();
    if (Timers().connecting.IsRunning()) Timers().connecting.Start(m_connectingTimer);
}

bool TcpSession::Close(bool now) {
    CheckThread();
    if (IsStopping()) return false;
    if (!now) return true;
    // Stopping is set first: it makes a second Close return false and keeps the handler from
    // reporting the closed socket as a read error. The flush must come before the socket closes,
    // or queued messages would have no way out.
    m_handler.SetStopping(true);
    uint32_t sent = 0;
    uint32_t dropped = 0;
    m_handler.FlushTransmit(&sent, &dropped);
    m_handler.ResetReceive();
    m_handler.GetSocket().Close();
    // The demultiplexer sees the closed socket on its next pass and the
    // handler closes itself.
    m_handler.SignalEvent();
    return true;
}

bool TcpSession::ProcessControlMessage(CountedRef<MsgBuffer>& message) {
    switch (message->m_msgType) {
        case Session::CT_Ping:
            return OnPing(message);
        case Session::CT_Pong:
            return OnPong(message);
        case Session::CT_TimeReport:
            return OnTimeReport(message);
        default:
            return false;
    }
}

void TcpSession::OnWatchdog() {
    CheckThread();
    // Silence is judged per period, not from the last message. A message just after one check
    // satisfies the next, so OnReceiveIdle can come almost two periods after the last traffic.
    if (m_sinceCheck == 0) OnReceiveIdle();
    m_sinceCheck = 0;
    m_dataSinceCheck = 0;
    StartWatchdog();
}

void TcpSession::HandleMessage(CountedRef<MsgBuffer>& message) {
    CheckThread();
    m_tcpStats.Add(SessionStatistics::kMessagesReceived);
    // Control messages count as life for the watchdog too, so a peer that only answers pings is
    // not idle. The data counters below leave them out.
    ++m_sinceCheck;
    if (message->m_control != 0) {
        ProcessControlMessage(message);
        return;
    }
    Session::CountDataReceived(*message, m_tcpStats, TcpTotals());
    ++m_dataSinceCheck;
    ProcessMessage(message);
}

void TcpSession::HandleConnected() {
    CheckThread();
    SessionInfo& info = *Info();
    // A name that is already set is kept; otherwise the remote address serves as the name, and if
    // it cannot be formatted the name stays empty.
    if (info.peerName.empty()) {
        char text[kPeerTextSize] = {};
        if (m_handler.GetSocket().RemoteAddress().Format(text, sizeof(text), true, true) != nullptr) {
            info.peerName = text;
        }
    }
    // The hook runs only for a session that was itself connecting; a socket handed over in another
    // state just gets its timers.
    if (m_state == kConnecting) ConnectComplete();
    StartWatchdog();
    StartPingTimer();
}

void TcpSession::HandleClosed() {
    CheckThread();
    // The state changes before the hook, so OnClosed already sees kClosed. Removing the filters
    // here lets a later connection on this object negotiate from the start.
    m_state = kClosed;
    m_handler.ClearTransmit();
    m_security.RemoveFilters(&m_handler);
    // The timers stop before the hook, which may end the session.
    StopChannelTimers();
    m_connectingTimer.Stop();
    OnClosed();
}
