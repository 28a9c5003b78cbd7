/*
 * Builds data messages, counts traffic, and implements what both channel kinds share. The ping
 * timer sends a stamped ping and marks it outstanding; the peer's OnPing returns the same payload,
 * and OnPong records the round trip and marks the ping answered. The next timer run reads that
 * mark to decide whether a ping was missed. Channel state belongs to one thread, while the totals
 * are atomic because channels on several threads may add to them.
 */
#include "Platform/QVNetwork/libSession/SessionBase.h"

#include <cassert>
#include <new>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVNetwork/libSession/Session.h"
#include "Platform/QVNetwork/libSession/SessionInfo.h"
#include "Platform/QVNetwork/libSession/TcpSession.h"
#include "Platform/QVNetwork/libSession/UdpSession.h"

namespace Session {

CountedRef<MsgBuffer> BuildDataMessage(const void* bytes, uint32_t count, uint32_t maxSize) {
    // Compared in 64 bits, since count + 1 would wrap to 0 for 0xFFFFFFFF. With a limit of 16, 15
    // bytes fit and 16 are refused.
    if (static_cast<uint64_t>(maxSize) < static_cast<uint64_t>(count) + 1) return {};
    CountedRef<MsgBuffer> message(new (std::nothrow) MsgBuffer(count + 1));
    if (!message || message->Block() == nullptr) return {};
    const uint8_t zero = 0;
    if ((count != 0 && message->Write(bytes, count) != 0) || message->Write(&zero, 1) != 0) return {};
    message->Commit();
    message->m_msgType = 0;
    message->m_control = 0;
    return message;
}

// The bits are counted independently: flags 3 count as both written at once and queued, while 4
// and 8 together make a single drop.
bool CountTransmit(uint32_t flags, SessionStatistics& stats, ChannelTotals& totals) {
    if ((flags & 1) != 0) {
        stats.Add(SessionStatistics::kWrittenAtOnce);
        totals.sentAtOnce.fetch_add(1, std::memory_order_relaxed);
    }
    if ((flags & 2) != 0) {
        stats.Add(SessionStatistics::kQueued);
        totals.queued.fetch_add(1, std::memory_order_relaxed);
    }
    if ((flags & (4 | 8)) == 0) return false;
    stats.Add(SessionStatistics::kDropped);
    totals.dropped.fetch_add(1, std::memory_order_relaxed);
    return true;
}

uint32_t CountDataReceived(const MsgBuffer& message, SessionStatistics& stats, ChannelTotals& totals) {
    const uint32_t bytes = message.TotalLength();
    stats.Add(SessionStatistics::kDataMessagesReceived);
    stats.Add(SessionStatistics::kDataBytesReceived, bytes);
    totals.messagesReceived.fetch_add(1, std::memory_order_relaxed);
    totals.bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
    return bytes;
}

template <class T>
Base<T>::Base(SessionInfo* info)
    : m_info(info),
      m_timers(SessionTimers::Current()),
      m_pingTimer(this, QVCallbackEvent::Method<&Base::OnPingTimer>),
      m_watchdogTimer(this, QVCallbackEvent::Method<&Base::OnWatchdogTimer>),
      m_thread(QVThread::CurrentId()) {
    // A thread that is already ending gets lists of its own that never run.
    if (!m_timers) {
        m_timers = std::make_shared<SessionTimers>();
        m_timers->Shutdown();
    }
}

template <class T>
Base<T>::~Base() {
    // The entries hold a pointer to this channel, so they must leave the lists before it is gone.
    StopChannelTimers();
}

template <class T>
void Base<T>::CheckThread() const {
    assert(QVThread::IsCallingThread(m_thread) && "a session is used only on the thread that built it");
}

// Samples of 20, 50 and 30 ms give count 3, total 100 and maximum 50; the average is left to the
// report.
template <class T>
void Base<T>::AddRoundTrip(uint32_t milliseconds) {
    if (milliseconds > m_roundTripMax) m_roundTripMax = milliseconds;
    ++m_roundTripCount;
    m_roundTripTotal += milliseconds;
}

template <class T>
void Base<T>::CountMissedPing() {
    ++m_missedPings;
}

template <class T>
bool Base<T>::OnPing(CountedRef<MsgBuffer>& message) {
    // Only the type changes, so the sender gets its own clock value back. A failed send is ignored
    // here.
    message->m_msgType = CT_Pong;
    TxMessage(message);
    return true;
}

template <class T>
bool Base<T>::OnPong(CountedRef<MsgBuffer>& message) {
    uint16_t id = 0;
    uint32_t roundTrip = 0;
    if (!ReadPong(*message, &id, &roundTrip)) return false;
    // Outstanding (1) plus arrived (2) gives 3, which is kPingIdle. A pong that ReadPong refuses
    // never gets here, so its ping counts as missed.
    m_pingState |= kPongArrived;
    AddRoundTrip(roundTrip);
    return true;
}

template <class T>
bool Base<T>::OnTimeReport(CountedRef<MsgBuffer>&) {
    return false;
}

template <class T>
void Base<T>::StartPingTimer() {
    if (m_timers->ping.IsRunning()) m_timers->ping.Start(m_pingTimer);
}

template <class T>
void Base<T>::StartWatchdog() {
    m_timers->watchdog.Start(m_watchdogTimer);
}

template <class T>
void Base<T>::StopChannelTimers() {
    m_pingTimer.Stop();
    m_watchdogTimer.Stop();
}

template <class T>
void Base<T>::OnPingTimer() {
    CheckThread();
    CountedRef<MsgBuffer> ping;
    if (BuildPing(&ping, m_info->sessionId)) {
        // The state starts as idle, so the first ping counts no miss. Without a usable pong it is
        // still 1 at the next run, which adds one. If no ping could be built, the state stays as
        // it was and the timer is started all the same.
        if (m_pingState != kPingIdle) CountMissedPing();
        TxMessage(ping);
        m_pingState = kPingOutstanding;
    }
    StartPingTimer();
}

// The member bodies are visible only in this file, so a further T needs its own line here to link.
template class Base<TcpSession>;
template class Base<UdpSession>;

}  // namespace Session
