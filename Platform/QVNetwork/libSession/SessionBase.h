#pragma once
// Session::Base<T>: what the TCP half (T = TcpSession) and the UDP half
// (T = UdpSession) of a session have alike: round-trip statistics, the ping
// every 10 s and the silence watchdog every 25 s on the thread's session
// timer lists, the answer to a ping, the measure of a pong and the largest
// message the channel sends.
//
// Threads: a channel belongs to the thread that built it; every operation
// runs there (debug builds assert it), its timers fire from that thread's
// loop. The shared SessionInfo belongs to the remote session.

#include <atomic>
#include <cstdint>
#include <memory>

#include "Platform/QVCommon/libKal/CountedRef.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVNetwork/libSession/FTList.h"
#include "Platform/QVNetwork/libSession/MsgBuffer.h"
#include "Platform/QVNetwork/libSession/SessionStatistics.h"

struct SessionInfo;

namespace Session {

// Process-wide totals of the channels of one kind (TCP or UDP).
struct ChannelTotals {
    std::atomic<uint32_t> messagesReceived{0};
    std::atomic<uint32_t> bytesReceived{0};
    std::atomic<uint32_t> sentAtOnce{0};
    std::atomic<uint32_t> queued{0};
    std::atomic<uint32_t> dropped{0};
    // Datagrams refused because they came from another address.
    std::atomic<uint32_t> foreign{0};
};

// A data message: the bytes and one 0 byte (type 0, control flag 0); null
// when that exceeds `maxSize` or memory is exhausted.
CountedRef<MsgBuffer> BuildDataMessage(const void* bytes, uint32_t count, uint32_t maxSize);
// Counts a send by its transmit flags (1 at once, 2 queued, 4 or 8
// dropped) in the channel's statistics and the totals; true for a drop.
bool CountTransmit(uint32_t flags, SessionStatistics& stats, ChannelTotals& totals);
// Counts a received data message; its byte count.
uint32_t CountDataReceived(const MsgBuffer& message, SessionStatistics& stats, ChannelTotals& totals);

template <class T>
class Base {
public:
    static constexpr uint32_t kDefaultMaxMessageSize = 0x1000000;
    // Ping state bits.
    enum PingState : uint32_t { kPingOutstanding = 1, kPongArrived = 2, kPingIdle = 3 };

    explicit Base(SessionInfo* info);
    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // Sends on this channel: true when the message went out or was queued.
    virtual bool TxMessage(const CountedRef<MsgBuffer>& message) = 0;
    virtual void AddRoundTrip(uint32_t milliseconds);
    virtual void CountMissedPing();
    // Sends the ping back as a pong (the same buffer, type 4); true.
    virtual bool OnPing(CountedRef<MsgBuffer>& message);
    // Measures the pong: false when it can't be read or is no sample.
    virtual bool OnPong(CountedRef<MsgBuffer>& message);
    virtual bool OnTimeReport(CountedRef<MsgBuffer>& message);
    virtual uint32_t GetMaxMessageSize() const { return m_maxMessageSize; }
    virtual void SetMaxMessageSize(uint32_t bytes) { m_maxMessageSize = bytes; }
    virtual void OnWatchdog() = 0;

    uint32_t RoundTripCount() const { return m_roundTripCount; }
    uint32_t RoundTripTotal() const { return m_roundTripTotal; }
    uint32_t RoundTripMax() const { return m_roundTripMax; }
    uint32_t MissedPings() const { return m_missedPings; }
    uint32_t GetPingState() const { return m_pingState; }
    SessionInfo* Info() const { return m_info; }
    bool IsPingTimerActive() const { return m_pingTimer.IsActive(); }
    bool IsWatchdogActive() const { return m_watchdogTimer.IsActive(); }

protected:
    // The ping timer starts only while the ping list is running.
    void StartPingTimer();
    void StartWatchdog();
    void StopChannelTimers();
    SessionTimers& Timers() { return *m_timers; }
    // Asserts (in debug builds) that the caller is the owning thread.
    void CheckThread() const;

private:
    void OnPingTimer();
    void OnWatchdogTimer() { OnWatchdog(); }

    uint32_t m_roundTripCount = 0;
    uint32_t m_roundTripTotal = 0;
    uint32_t m_missedPings = 0;
    uint32_t m_maxMessageSize = kDefaultMaxMessageSize;
    SessionInfo* m_info;
    // Keeps the thread's lists alive as long as the channel.
    std::shared_ptr<SessionTimers> m_timers;
    FTList::Entry m_pingTimer;
    FTList::Entry m_watchdogTimer;
    uint32_t m_pingState = kPingIdle;
    uint32_t m_roundTripMax = 0;
    QV_OS::ThreadId m_thread;
};

}  // namespace Session

class TcpSession;
class UdpSession;
extern template class Session::Base<TcpSession>;
extern template class Session::Base<UdpSession>;
