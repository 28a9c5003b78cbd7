/*
 * Routes each outgoing message to the TCP or UDP half and, once that half has accepted it, counts
 * it in the half's statistics and the process-wide totals. Two timers on the thread's remote lists
 * do the recurring work: each callback runs a virtual hook, then starts its own entry again while
 * the list runs. The report timer starts with the session and hands both halves' figures to
 * OnStatistics, whose default clears the flag that keeps the reports going.
 */
#include "Platform/QVNetwork/libSession/RemoteSession.h"

#include "Platform/QVCommon/libKal/QVOS.h"

// TcpSession is built before m_info, so it gets the address of an object not yet constructed: a
// base constructor may store the pointer but not read through it.
RemoteSession::RemoteSession(QVServiceHandler<QVUdpSocket>* udpHandler, uint32_t tcpCapacity)
    : TcpSession(&m_info, tcpCapacity),
      m_udp(*this, &m_info, udpHandler),
      m_remoteTimers(RemoteSessionTimers::Current()),
      m_periodicTimer(this, QVCallbackEvent::Method<&RemoteSession::OnPeriodicTimer>),
      m_reportTimer(this, QVCallbackEvent::Method<&RemoteSession::OnReportTimer>),
      m_lastReport(QV_OS::TimeGetTime()) {
    // With no lists from the thread, the session makes its own and shuts them down, so
    // m_remoteTimers is never null.
    if (!m_remoteTimers) {
        m_remoteTimers = std::make_shared<RemoteSessionTimers>();
        m_remoteTimers->Shutdown();
    }
    m_remoteTimers->report.Start(m_reportTimer);
}

RemoteSession::~RemoteSession() {
    m_reportTimer.Stop();
    m_periodicTimer.Stop();
}

RemoteSession::Totals& RemoteSession::RemoteTotals() {
    static Totals totals;
    return totals;
}

void RemoteSession::SetPeerAddress(const QVInetAddress& address) {
    GetHandler().GetSocket().Init(nullptr, &address, nullptr);
}

// Channel 0 gives false; 1, or an unlisted value such as 7, gives true without a look at the UDP
// half; 2 alone depends on its state.
bool RemoteSession::ChoosesUdp(uint32_t channel) const {
    if (channel == kChannelTcp) return false;
    if (channel != kChannelUdpWhenUp) return true;
    return m_udp.Handler() != nullptr && m_udp.HasOpenSocket() && m_udp.GetState() == UdpSession::kUp;
}

void RemoteSession::CountSent(bool udp, uint32_t bytes) {
    Totals& totals = RemoteTotals();
    if (udp) {
        m_udp.UdpStatistics().Add(SessionStatistics::kMessagesSent);
        m_udp.UdpStatistics().Add(SessionStatistics::kBytesSent, bytes);
        totals.udpMessagesSent.fetch_add(1, std::memory_order_relaxed);
        totals.udpBytesSent.fetch_add(bytes, std::memory_order_relaxed);
    } else {
        TcpStatistics().Add(SessionStatistics::kMessagesSent);
        TcpStatistics().Add(SessionStatistics::kBytesSent, bytes);
        totals.tcpMessagesSent.fetch_add(1, std::memory_order_relaxed);
        totals.tcpBytesSent.fetch_add(bytes, std::memory_order_relaxed);
    }
}

bool RemoteSession::SendMessage(const CountedRef<MsgBuffer>& message, uint32_t channel) {
    CheckThread();
    if (!message) return false;
    // Chosen once, so the channel counted is the one used even if sending changes the UDP half's
    // state.
    const bool udp = ChoosesUdp(channel);
    if (!(udp ? m_udp.TxMessage(message) : TxMessage(message))) return false;
    const uint32_t bytes = message->TotalLength();
    CountSent(udp, bytes);
    OnSendData(message->Data(), message->Length(), bytes);
    return true;
}

bool RemoteSession::SendData(const void* bytes, uint32_t count, uint32_t channel) {
    CheckThread();
    const bool udp = ChoosesUdp(channel);
    if (!(udp ? m_udp.SendData(bytes, count) : TcpSession::SendData(bytes, count))) return false;
    // The added 0 byte counts too: 10 bytes of data are counted as 11, while OnSendData also gets
    // the bare 10 as the length.
    CountSent(udp, count + 1);
    OnSendData(bytes, count, count + 1);
    return true;
}

void RemoteSession::OnStatistics(uint32_t, const SessionStatistics&, const SessionStatistics*, const QVTcpSocket&,
                                 const QVUdpSocket*) {
    m_reportEnabled = 0;
}

uint32_t RemoteSession::TicksSinceReport() const {
    const uint32_t now = QV_OS::TimeGetTime();
    uint32_t ticks = now - m_lastReport;
    if (now < m_lastReport) ticks += 0xFFFF;
    return ticks;
}

namespace {

// Fills the report's figures of one channel from its queue and pings.
template <class Channel>
void Snapshot(SessionStatistics& stats, const Channel& channel, uint32_t depth) {
    stats.Set(SessionStatistics::kQueueDepth, depth);
    if (depth > stats.Get(SessionStatistics::kLargestQueueDepth)) {
        stats.Set(SessionStatistics::kLargestQueueDepth, depth);
    }
    const uint32_t count = channel.RoundTripCount();
    const uint32_t total = channel.RoundTripTotal();
    stats.Set(SessionStatistics::kRoundTripCount, count);
    stats.Set(SessionStatistics::kRoundTripTotal, total);
    // A whole-number average: 3 round trips totalling 250 ms give 83, and none give 0 instead of a
    // division by zero.
    stats.Set(SessionStatistics::kRoundTripAverage, count != 0 ? total / count : 0);
    stats.Set(SessionStatistics::kRoundTripMax, channel.RoundTripMax());
    stats.Set(SessionStatistics::kMissedPings, channel.MissedPings());
}

}  // namespace

void RemoteSession::OnReportTimer() {
    CheckThread();
    // Leaves without starting the timer again: once the flag is cleared the timer fires one last
    // time, and setting the flag after that does not restart it.
    if (m_reportEnabled == 0) return;
    const uint32_t ticks = TicksSinceReport();
    m_lastReport = QV_OS::TimeGetTime();
    Snapshot(TcpStatistics(), static_cast<const TcpSession&>(*this), GetHandler().QueueCount());
    const SessionStatistics* udpStats = nullptr;
    const QVUdpSocket* udpSocket = nullptr;
    if (m_udp.Handler() != nullptr) {
        Snapshot(m_udp.UdpStatistics(), m_udp, m_udp.Handler()->QueueCount());
        udpStats = &m_udp.UdpStatistics();
        udpSocket = &m_udp.Handler()->GetSocket();
    }
    OnStatistics(ticks, TcpStatistics(), udpStats, GetHandler().GetSocket(), udpSocket);
    if (m_remoteTimers->report.IsRunning()) m_remoteTimers->report.Start(m_reportTimer);
}

void RemoteSession::OnPeriodicTimer() {
    CheckThread();
    OnPeriodicTick();
    // Started after the hook, so stopping the entry inside OnPeriodicTick does not end the tick.
    if (m_remoteTimers->periodic.IsRunning()) m_remoteTimers->periodic.Start(m_periodicTimer);
}
