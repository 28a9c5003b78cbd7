#pragma once
// What the session tests share: a test session that plays the client's
// part of the handshake and records its hooks, its connection to a
// SessionServer through the thread's connector, and a loop driver on the
// replaceable clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVNetwork/libSession/RemoteSession.h"
#include "Platform/QVNetwork/libSession/Session.h"
#include "Platform/QVNetwork/libSession/SessionSecurity.h"
#include "Platform/QVNetwork/libSession/UdpSession.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/QVNetwork/libTransport/QVTcpConnector.h"
#include "Testing/SessionServer/SessionServer.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/WaitFor.h"

namespace sessiontest {

// One non-blocking pass of the calling thread's loop.
inline void Pass() { QVThread::Current()->RunOnce(false, false); }

// Passes of the loop, back to back, until `condition` holds (ten seconds
// of real time at most).
inline bool PumpUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kDefaultTimeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Pass();
    }
    return true;
}

// Moves the clock on in steps (so that the timer wheel and the lists see
// every step) with a pass after each one.
inline void AdvanceBy(qvtest::ScopedTimeSource& clock, uint32_t milliseconds, uint32_t step = 1000) {
    while (milliseconds > 0) {
        const uint32_t now = milliseconds < step ? milliseconds : step;
        clock.Advance(now);
        milliseconds -= now;
        Pass();
        Pass();
    }
}

// A committed data message holding `payload`.
inline CountedRef<MsgBuffer> DataMessage(const std::vector<uint8_t>& payload) {
    CountedRef<MsgBuffer> message(new MsgBuffer(static_cast<uint32_t>(payload.size())));
    message->Write(payload.data(), static_cast<uint32_t>(payload.size()));
    message->Commit();
    return message;
}

// What OnSendData was told: the length given and the bytes counted.
struct SendRecord {
    uint32_t length;
    uint32_t counted;
    bool operator==(const SendRecord&) const = default;
};

// A session as the client uses one: it accepts the offer (the no-keys
// path), records every hook and every data message.
class TestSession : public RemoteSession {
public:
    explicit TestSession(QVServiceHandler<QVUdpSocket>* udpHandler = nullptr, uint32_t capacity = 10000)
        : RemoteSession(udpHandler, capacity) {}

    // Connects through the thread's connector; true when the attempt runs.
    bool ConnectTo(const QVInetAddress& address) {
        SetState(kConnecting);
        SocketOptions options;
        return QVTcpConnector::Current()->Connect(
                   [this](ConnectTarget*, int32_t status) {
                       connectStatus = status;
                       if (status == 0) SetState(kConnected);
                   },
                   &GetHandler(), address, options, 10000, true, nullptr, false) == 1;
    }

    void OnReceiveIdle() override { ++receiveIdle; }
    void ConnectComplete() override { ++connectComplete; }
    void OnClosed() override {
        ++closed;
        stateAtClose = GetState();
        queueAtClose = GetHandler().QueueCount();
        timersAtClose = IsPingTimerActive() || IsWatchdogActive();
        if (onClosed) onClosed();
    }
    void OnConnectingTick() override { ++connectingTicks; }
    void OnReadError(int32_t status, const QVInetAddress&) override { readErrors.push_back(status); }
    void OnTransmitQueueHigh() override { ++queueHigh; }
    void OnTransmitQueueLow() override { ++queueLow; }
    void OnUdpUp() override { ++udpUp; }
    void OnUdpLost() override { ++udpLost; }
    void OnUdpRestored() override { ++udpRestored; }
    void OnUdpFailed() override { ++udpFailed; }
    void OnUdpReceiveIdle() override { ++udpReceiveIdle; }
    void OnStatistics(uint32_t ticks, const SessionStatistics& tcp, const SessionStatistics* udp,
                      const QVTcpSocket& tcpSocket, const QVUdpSocket* udpSocket) override {
        reportTicks.push_back(ticks);
        reportTimes.push_back(QV_OS::TimeGetTime());
        lastUdpStatistics = udp;
        RemoteSession::OnStatistics(ticks, tcp, udp, tcpSocket, udpSocket);
    }
    void OnSendData(const void*, uint32_t length, uint32_t counted) override { sendData.push_back({length, counted}); }
    void ProcessMessage(CountedRef<MsgBuffer>& message) override {
        if (closeOnData) Close(true);
        std::vector<uint8_t> payload;
        for (CountedRef<MsgBuffer> part = message; part; part = part->Next()) {
            if (part->Data() != nullptr) payload.insert(payload.end(), part->Data(), part->Data() + part->Length());
        }
        received.push_back(std::move(payload));
    }
    bool ProcessControlMessage(CountedRef<MsgBuffer>& message) override {
        if (RemoteSession::ProcessControlMessage(message)) return true;
        if (message->m_msgType != Session::CT_SessionOffer) return false;
        ++offers;
        uint16_t id = 0;
        if (!Session::ReadId(*message, &id)) return true;
        GetSessionInfo().sessionId = id;
        uint32_t seconds = 0;
        uint32_t milliseconds = 0;
        if (Session::ReadOfferTimes(*message, &seconds, &milliseconds)) {
            GetSessionInfo().serverSeconds = seconds;
            GetSessionInfo().serverMilliseconds = milliseconds;
        }
        CountedRef<MsgBuffer> block;
        uint32_t length = 0;
        if (!Session::ParseEncryption(*message, &block, &length)) block.Reset();
        if (Security().AcceptOffer(block.Get())) {
            SendAccept();
            SetState(kEstablished);
        }
        return true;
    }

    int connectStatus = 99;
    int receiveIdle = 0;
    int connectComplete = 0;
    int closed = 0;
    uint32_t stateAtClose = 0;
    uint32_t queueAtClose = 0;
    bool timersAtClose = true;
    std::function<void()> onClosed;
    bool closeOnData = false;
    int connectingTicks = 0;
    std::vector<int32_t> readErrors;
    int queueHigh = 0;
    int queueLow = 0;
    int udpUp = 0;
    int udpLost = 0;
    int udpRestored = 0;
    int udpFailed = 0;
    int udpReceiveIdle = 0;
    int offers = 0;
    std::vector<uint32_t> reportTicks;
    std::vector<uint32_t> reportTimes;
    const SessionStatistics* lastUdpStatistics = nullptr;
    std::vector<SendRecord> sendData;
    std::vector<std::vector<uint8_t>> received;
};

// 127.0.0.1 with `port`.
inline QVInetAddress Loopback(uint16_t port = 0) {
    QVInetAddress address;
    address.Set(ParseDottedQuad("127.0.0.1"), port);
    return address;
}

// A UDP socket on 127.0.0.1, port 0, attached to `handler`; its address.
inline QVInetAddress OpenUdpSide(QVServiceHandler<QVUdpSocket>& handler) {
    QV_OS::SocketHandle socket =
        QV_OS::Socket(QV_OS::kAddressFamilyInet, QV_OS::kSocketDatagram, QV_OS::kProtocolUdp, true);
    QVInetAddress local = Loopback();
    EXPECT_EQ(QV_OS::Bind(socket, local.Record(), QVInetAddress::kRecordSize), 0);
    SocketOptions options;
    EXPECT_TRUE(handler.AttachSocket(socket, &options));
    QVInetAddress bound;
    uint32_t length = QVInetAddress::kRecordSize;
    QV_OS::GetSockName(socket, bound.MutableRecord(), &length);
    return bound;
}

// A test session and the test server, both served by the test's thread, on
// a clock the test moves; with `udpSide` the session has a UDP side as the
// client will open one (a socket on 127.0.0.1 attached to its handler).
class SessionPairFixture : public ::testing::Test {
protected:
    explicit SessionPairFixture(bool udpSide) : m_udpSide(udpSide) {}

    void SetUp() override {
        QVThread::Current()->GetLoopClock().Reset();
        session.Assign(new TestSession(m_udpSide ? &udpHandler : nullptr));
        if (m_udpSide) {
            udpHandler.Bind(&session->Udp());
            ownAddress = OpenUdpSide(udpHandler);
        }
    }
    void TearDown() override {
        if (session) {
            session->Close(true);
            Pass();
            session.Reset();
        }
    }
    // Connects to the test server and waits until both ends are established.
    void Establish() {
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(session->ConnectTo(server.TcpAddress()));
        ASSERT_TRUE(PumpUntil([&] {
            return session->GetState() == TcpSession::kEstablished && server.Latest() != nullptr &&
                   server.Latest()->IsAccepted();
        }));
        peer = server.Latest();
    }
    // Probes the server until both UDP halves are up.
    void BringUpUdp() {
        session->Udp().SetPeerAddress(server.UdpAddress());
        session->Udp().StartProbing();
        ASSERT_TRUE(PumpUntil([&] {
            return session->Udp().GetState() == UdpSession::kUp && peer->Udp().GetState() == UdpSession::kUp;
        }));
    }

    qvtest::ScopedTimeSource clock{200000};
    SessionServer server;
    UdpSessionHandler udpHandler{0};
    CountedRef<TestSession> session;
    QVInetAddress ownAddress;
    ServerSession* peer = nullptr;

private:
    bool m_udpSide;
};

class UdpSideTest : public SessionPairFixture {
protected:
    UdpSideTest() : SessionPairFixture(true) {}
};

}  // namespace sessiontest
