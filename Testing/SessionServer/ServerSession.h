#pragma once
// ServerSession: the server end of one test connection, a RemoteSession.
// When its connection comes up it sends the session offer (no keys: the
// block 00), then sends nothing until the client's accept has arrived and
// its key block was processed. It answers pings and probes as every session
// does, records each data message it receives (or echoes it back, as
// asked), and on a test's request sends a time report, stays silent, stops
// reading or closes.
//
// Threads: the server's thread (the one that started the SessionServer)
// only; tests that drive the loop on their own thread read it directly.
// Owned by the SessionServer (reference counted: a test may keep a
// CountedRef while it needs it).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/TimeValue.h"
#include "Platform/QVNetwork/libSession/RemoteSession.h"

class SessionServer;

class ServerSession : public RemoteSession {
public:
    // What the accept carried.
    struct Accept {
        uint16_t clientId = 0;
        uint16_t sessionId = 0;
        uint32_t seconds = 0;
        uint32_t milliseconds = 0;
        std::vector<uint8_t> keyBlock;
    };

    // `id` is the session's own id and the session id its offer assigns.
    ServerSession(SessionServer& server, uint16_t id);
    ~ServerSession() override;

    // Test hooks.
    // Nothing leaves the session while silent (no pong, echo, ping, probe
    // reply); what it would have sent is dropped without being counted.
    void SetSilent(bool silent);
    // Echo: every data message goes back on TCP as it came; otherwise it is
    // recorded.
    void SetEcho(bool echo) { m_echo = echo; }
    // Stops and resumes reading the socket (the peer's data waits in the
    // kernel and then in the peer's queue).
    void StopReading();
    void ResumeReading();
    bool SendTimeReport(const TimeValue& time, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint16_t id);
    bool CloseNow() { return Close(true); }

    // What it saw.
    bool IsOfferSent() const { return m_offerSent; }
    bool IsAccepted() const { return m_accepted; }
    // The failure code of the accept: 0 none, -1 unreadable, else the
    // SEC::EncryptionFailureCodes value ProcessKeyBlock threw.
    int32_t AcceptFailure() const { return m_acceptFailure; }
    const Accept& AcceptData() const { return m_accept; }
    // Payloads of the recorded data messages (their trailing 0 included).
    const std::vector<std::vector<uint8_t>>& Received() const { return m_received; }
    uint32_t DataMessages() const { return m_dataMessages; }
    uint32_t ClosedCount() const { return m_closedCount; }
    bool IsClosed() const { return m_closedCount != 0; }
    uint16_t Id() const { return m_id; }

    bool TxMessage(const CountedRef<MsgBuffer>& message) override;

protected:
    void ConnectComplete() override;
    bool ProcessControlMessage(CountedRef<MsgBuffer>& message) override;
    void ProcessMessage(CountedRef<MsgBuffer>& message) override;
    void OnClosed() override;

private:
    bool ReadAccept(CountedRef<MsgBuffer>& message);

    uint16_t m_id;
    bool m_silent = false;
    bool m_echo = false;
    bool m_offerSent = false;
    bool m_accepted = false;
    int32_t m_acceptFailure = 0;
    Accept m_accept;
    std::vector<std::vector<uint8_t>> m_received;
    uint32_t m_dataMessages = 0;
    uint32_t m_closedCount = 0;
};
