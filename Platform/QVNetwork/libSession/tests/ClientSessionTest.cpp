/*
 * Runs a client session against an in-process server over loopback and checks the handshake,
 * encryption, reconnecting, the UDP side and time reports. Client and server are driven from the
 * test's own thread: PumpUntil runs the loop until a condition holds, while AdvanceBy moves a test
 * clock, so delays can be checked to the millisecond. TestClient records its hooks for the checks,
 * and small server session subclasses change what the server does once connected. Server options
 * and session factories are set before StartConnect, so that the session made for the connection
 * has them.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/QVNetwork/libSession/ClientSession.h"
#include "Platform/QVNetwork/libSession/SessionDecryptFilter.h"
#include "Platform/QVNetwork/libSession/SessionKeyStore.h"
#include "Platform/QVNetwork/libSession/tests/SessionTestSupport.h"
#include "Platform/QVNetwork/libSession/tests/TapProxy.h"
#include "Testing/SessionServer/keys/KeyStoreWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sessiontest::AdvanceBy;
using sessiontest::Pass;
using sessiontest::PumpUntil;

// A client session that records its hooks and what it receives.
class TestClient : public ClientSession {
public:
    struct Failure {
        uint32_t reason;
        uint32_t time;
    };

    TestClient() : ClientSession(10000, 0) {}

    // A message can be a chain of buffers, so the parts are joined in order and the tests compare
    // one payload whatever the chain looked like.
    void AppProcessMessage(CountedRef<MsgBuffer>& message) override {
        Bytes payload;
        for (CountedRef<MsgBuffer> part = message; part; part = part->Next()) {
            payload.insert(payload.end(), part->Data(), part->Data() + part->Length());
        }
        received.push_back(std::move(payload));
    }
    void AppSessionEstablished() override {
        ++established;
        // Taken inside the hook, because the queue may drain in the next loop pass. It shows
        // whether the accept was still waiting at this moment.
        queuedAtEstablished = GetHandler().QueueCount();
    }
    // The answer decides whether a lost connection is retried. It does not override an explicit
    // Close, after which the client stays closed even when this returns true.
    bool AppCloseConnection() override {
        ++closedConnections;
        return autoReconnect;
    }
    void ConnectComplete() override {
        ++connectComplete;
        if (onConnect) onConnect();
    }
    // The time comes from the test clock, which lets tests compare the distance between failures
    // exactly.
    void ConnectFailed() override { failures.push_back({GetFailureReason(), QV_OS::TimeGetTime()}); }
    void OnSendData(const void*, uint32_t, uint32_t) override { ++onSendData; }

    std::vector<Bytes> received;
    int established = 0;
    uint32_t queuedAtEstablished = 0;
    int closedConnections = 0;
    bool autoReconnect = true;
    int connectComplete = 0;
    int onSendData = 0;
    std::vector<Failure> failures;
    std::function<void()> onConnect;
};

// Repeatable test bytes: the same length and seed give the same content. The seed is added below
// the shift, so it shows only where the sum carries into bit 13. Over 16384 bytes the low 13 bits
// take each value twice, so seeds one apart differ in two bytes, which is why whole payloads are
// compared.
Bytes Pattern(size_t length, uint32_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
    return bytes;
}

// Data sent with SendData arrives with one zero byte behind it, so 300 bytes sent are expected as
// 301.
Bytes WithZero(Bytes bytes) {
    bytes.push_back(0);
    return bytes;
}

// The payload of a session offer carrying `block` (and, with `shortTimes`,
// only the id and four bytes after it).
Bytes OfferPayload(uint16_t id, const Bytes& block, bool shortTimes = false) {
    // Numbers go out with the low byte first: id 9 becomes 09 00.
    Bytes out{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
    if (shortTimes) {
        // Four bytes are too few for the 12 that the times take, so the offer ends inside them, 6
        // bytes in all.
        out.insert(out.end(), 4, 0);
        return out;
    }
    // Filling the times with 0x11 makes the server seconds read as 0x11111111, whichever four of
    // these bytes they come from.
    out.insert(out.end(), 12, 0x11);
    const uint32_t length = static_cast<uint32_t>(block.size());
    // The block follows its 32-bit length and is closed by a zero byte that the length does not
    // count. A block of one byte gives 2 + 12 + 4 + 1 + 1 = 20 bytes.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    out.insert(out.end(), block.begin(), block.end());
    out.push_back(0);
    return out;
}

// A server session that sends a scripted offer instead of its own.
class ScriptedOfferSession : public ServerSession {
public:
    ScriptedOfferSession(SessionServer& server, uint16_t id, Bytes payload)
        : ServerSession(server, id), m_payload(std::move(payload)) {}

protected:
    // The base method is not called, since it would send the server's own offer as well.
    void ConnectComplete() override {
        CountedRef<MsgBuffer> offer(new MsgBuffer(static_cast<uint32_t>(m_payload.size())));
        offer->Write(m_payload.data(), static_cast<uint32_t>(m_payload.size()));
        offer->Commit();
        // Without the control mark and the type the payload would not go out as a session offer.
        offer->m_control = 1;
        offer->m_msgType = Session::CT_SessionOffer;
        TxMessage(offer);
    }

private:
    Bytes m_payload;
};

// A server session that sends a data message ahead of its offer.
class DataFirstSession : public ServerSession {
public:
    using ServerSession::ServerSession;

protected:
    // The order matters: both messages use the same TCP connection, so sending the data before the
    // base method makes the offer puts it first on the wire.
    void ConnectComplete() override {
        const Bytes early = {'e', 'a', 'r', 'l', 'y'};
        SendData(early.data(), static_cast<uint32_t>(early.size()), RemoteSession::kChannelTcp);
        ServerSession::ConnectComplete();
    }
};

// A server session that stops reading once its offer is out.
class DeafSession : public ServerSession {
public:
    using ServerSession::ServerSession;

protected:
    // The offer has to go out first, or the client would have nothing to accept. After that,
    // whatever the client sends piles up until ResumeReading.
    void ConnectComplete() override {
        ServerSession::ConnectComplete();
        StopReading();
    }
};

// Gives each test a started server and a client that is aimed at it but not yet connected.
class ClientSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loop belongs to the thread and outlives a single test, so its clock is reset to
        // start from this fixture's time source.
        QVThread::Current()->GetLoopClock().Reset();
        ASSERT_TRUE(server.Start());
        client.Assign(new TestClient);
        client->SetServer("127.0.0.1", server.TcpPort());
    }
    void TearDown() override {
        // The client is null when the server failed to start, because SetUp then returns before
        // creating it.
        if (client) {
            client->Close(true);
            // The close is finished by the loop, so it gets two passes before the last reference
            // held here is dropped.
            Pass();
            Pass();
            client.Reset();
        }
        // The key stores are shared by the whole process; without the reset, fixture keys would
        // reach later tests that count on a client without keys.
        SessionKeyStore::Reset();
    }
    // True once the client is established and the server has accepted its newest session. The
    // count includes closed sessions, so after one reconnect the caller passes 2. It is tested
    // before Latest() is used, which keeps the session pointer from being followed while there is
    // no session.
    bool Established(size_t sessions = 1) {
        return PumpUntil([&] {
            return client->GetState() == TcpSession::kEstablished && server.SessionCount() == sessions &&
                   server.Latest()->IsAccepted();
        });
    }
    void ScriptOffer(const Bytes& payload) {
        server.SetSessionFactory([payload](SessionServer& s, uint16_t id) {
            return CountedRef<ServerSession>(new ScriptedOfferSession(s, id, payload));
        });
    }
    // Makes the server insist on encryption with the given key. The fixture stores are built first
    // because both ends need their keys for the handshake.
    void RequireEncryption(uint8_t keyIndex = 0) {
        ASSERT_TRUE(keystore::BuildFixtureStores());
        server.SetSecuritySetup([keyIndex](SessionSecurity& security) {
            security.SetEncryptionRequired();
            security.SelectKey(keyIndex);
        });
    }

    // Declared first, so the test time is in place before the server and client are built and goes
    // away after them.
    qvtest::ScopedTimeSource clock{300000};
    SessionServer server;
    CountedRef<TestClient> client;
};

TEST_F(ClientSessionTest, AnOfferOfZeroEstablishesOnceAndDataGoesBothWays) {
    ASSERT_TRUE(client->StartConnect());
    ASSERT_TRUE(Established());
    ServerSession* peer = server.Latest();
    EXPECT_EQ(client->established, 1);
    EXPECT_EQ(client->connectComplete, 1);
    // A single zero byte in place of a key block is the client's answer when the session stays
    // unencrypted.
    EXPECT_EQ(peer->AcceptData().keyBlock, Bytes({0x00}));
    EXPECT_EQ(client->GetSessionInfo().sessionId, peer->Id());
    EXPECT_EQ(client->GetSessionInfo().serverSeconds, peer->GetSessionInfo().creationSeconds);
    EXPECT_FALSE(client->Security().IsEncrypted());

    const Bytes up = Pattern(300, 1);
    ASSERT_TRUE(client->SendData(up.data(), 300, RemoteSession::kChannelTcp));
    const Bytes down = Pattern(500, 2);
    ASSERT_TRUE(peer->SendData(down.data(), 500, RemoteSession::kChannelTcp));
    // Both directions are awaited together, as nothing fixes which message arrives first.
    ASSERT_TRUE(PumpUntil([&] { return peer->Received().size() == 1 && client->received.size() == 1; }));
    EXPECT_EQ(peer->Received()[0], WithZero(up));
    EXPECT_EQ(client->received[0], WithZero(down));
    // Counted like every session's sends, without OnSendData.
    EXPECT_EQ(client->TcpStatistics().Get(SessionStatistics::kBytesSent), 301u);
    EXPECT_EQ(client->onSendData, 0);
    EXPECT_EQ(client->established, 1);
}

TEST_F(ClientSessionTest, DataBeforeTheOfferIsDroppedAndCounted) {
    server.SetSessionFactory([](SessionServer& s, uint16_t id) {
        return CountedRef<ServerSession>(new DataFirstSession(s, id));
    });
    ASSERT_TRUE(client->StartConnect());
    ASSERT_TRUE(Established());
    // The early message shows up in the counter only and is not kept for delivery after the
    // handshake.
    EXPECT_EQ(client->DataBeforeOffer(), 1u);
    EXPECT_TRUE(client->received.empty());
    // Data after the offer goes through as always.
    const Bytes down = Pattern(40, 3);
    ASSERT_TRUE(server.Latest()->SendData(down.data(), 40, RemoteSession::kChannelTcp));
    ASSERT_TRUE(PumpUntil([&] { return client->received.size() == 1; }));
    EXPECT_EQ(client->received[0], WithZero(down));
    EXPECT_EQ(client->DataBeforeOffer(), 1u);
}

// The client has no key stores here. An optional offer is then accepted without encryption, and a
// required one fails the handshake. An offer cut off inside its times still establishes, with
// server seconds of 0 and no encryption.
TEST_F(ClientSessionTest, OffersWithoutKeysOnTheClient) {
    const struct {
        const char* name;
        Bytes payload;
        bool established;
        uint32_t serverSeconds;
    } cases[] = {
        {"optional", OfferPayload(9, {0x02}), true, 0x11111111},
        {"required", OfferPayload(9, {0x01}), false, 0x11111111},
        {"a short times part", OfferPayload(9, {}, true), true, 0},
    };
    for (const auto& c : cases) {
        // A server per case keeps the session count at 1, so a second connection would be noticed.
        SessionServer scripted;
        ASSERT_TRUE(scripted.Start());
        // The factory captures its own copy of the payload.
        const Bytes payload = c.payload;
        scripted.SetSessionFactory([payload](SessionServer& s, uint16_t id) {
            return CountedRef<ServerSession>(new ScriptedOfferSession(s, id, payload));
        });
        CountedRef<TestClient> one(new TestClient);
        one->SetServer("127.0.0.1", scripted.TcpPort());
        one->SetReconnectDelay(1000);
        ASSERT_TRUE(one->StartConnect());
        if (c.established) {
            ASSERT_TRUE(PumpUntil([&] { return scripted.SessionCount() == 1 && scripted.Latest()->IsAccepted(); }))
                << c.name;
            EXPECT_EQ(one->GetState(), TcpSession::kEstablished) << c.name;
            EXPECT_EQ(one->established, 1) << c.name;
            EXPECT_EQ(scripted.Latest()->AcceptData().keyBlock, Bytes({0x00})) << c.name;
            EXPECT_EQ(one->GetSessionInfo().sessionId, 9) << c.name;
            EXPECT_EQ(one->GetSessionInfo().serverSeconds, c.serverSeconds) << c.name;
            EXPECT_FALSE(one->IsHandshakeFailed()) << c.name;
        } else {
            ASSERT_TRUE(PumpUntil([&] { return one->closedConnections == 1; })) << c.name;
            EXPECT_TRUE(one->IsHandshakeFailed()) << c.name;
            EXPECT_EQ(one->established, 0) << c.name;
            EXPECT_EQ(one->GetState(), TcpSession::kClosed) << c.name;
            // Five times the reconnect delay passes, to show that a failed handshake is not
            // retried.
            AdvanceBy(clock, 5000);
            EXPECT_FALSE(one->IsReconnectPending()) << c.name;
            EXPECT_EQ(scripted.SessionCount(), 1u) << c.name;
        }
        // The client is closed and the loop run before the client and its server go out of scope.
        one->Close(true);
        Pass();
        Pass();
    }
}

// The plaintext frames of a decrypted stream: each frame's payload.
std::vector<Bytes> Frames(const Bytes& stream) {
    // Each frame starts with 0D F0 and a 16-bit length, low byte first. If the top bit of that
    // length is set, the real length is in the next four bytes. The length counts four bytes ahead
    // of the payload, which are skipped here. A payload of 16385 bytes has length 16389, and the
    // frame takes 4 + 16389 = 16393 bytes. The walk ends at the first bytes without the marker or
    // at a frame that is cut short.
    std::vector<Bytes> frames;
    size_t at = 0;
    while (at + 4 <= stream.size() && stream[at] == 0x0D && stream[at + 1] == 0xF0) {
        size_t length = stream[at + 2] | stream[at + 3] << 8;
        size_t header = 4;
        if ((length & 0x8000) != 0) {
            length = stream[at + 4] | stream[at + 5] << 8 | stream[at + 6] << 16 | size_t(stream[at + 7]) << 24;
            header = 8;
        }
        if (at + header + length > stream.size()) break;
        frames.emplace_back(stream.begin() + at + header + 4, stream.begin() + at + header + length);
        at += header + length;
    }
    return frames;
}

TEST_F(ClientSessionTest, ASignedOfferEncryptsAMegabyteEachWay) {
    RequireEncryption(1);
    // The proxy sits between client and server and keeps the bytes that pass, so the test can look
    // at the wire itself and not only at what each end reports.
    TapProxy tap(server.TcpPort());
    client->SetServer("127.0.0.1", tap.Port());
    ASSERT_TRUE(client->StartConnect());
    ASSERT_TRUE(Established());
    ServerSession* peer = server.Latest();
    EXPECT_TRUE(client->Security().IsEncrypted());
    EXPECT_NE(client->GetHandler().SendingFramer().TransmitFilter(), nullptr);
    EXPECT_NE(client->GetHandler().ReceivingFramer().ReceiveFilter(), nullptr);
    // One leading byte and 128 bytes of RSA ciphertext.
    ASSERT_EQ(peer->AcceptData().keyBlock.size(), 129u);

    std::vector<Bytes> up, down;
    // 64 messages of 16384 bytes make 1048576 bytes in each direction, queued on both sides before
    // the loop runs.
    for (uint32_t i = 0; i < 64; ++i) {
        up.push_back(Pattern(16384, i));
        down.push_back(Pattern(16384, 1000 + i));
        ASSERT_TRUE(client->SendData(up.back().data(), 16384, RemoteSession::kChannelTcp));
        ASSERT_TRUE(peer->SendData(down.back().data(), 16384, RemoteSession::kChannelTcp));
    }
    ASSERT_TRUE(PumpUntil([&] { return peer->Received().size() == 64 && client->received.size() == 64; }));
    for (size_t i = 0; i < 64; ++i) {
        ASSERT_EQ(peer->Received()[i], WithZero(up[i])) << i;
        ASSERT_EQ(client->received[i], WithZero(down[i])) << i;
    }

    // On the wire: the accept in clear text, then ciphertext that opens with
    // the key and vector of the accept's key block.
    const Bytes wire = tap.ClientToServer(0);
    ASSERT_GT(wire.size(), 8u);
    // The accept's length is 0x009A = 154, so its frame ends at byte 158, and the cipher stream
    // starts exactly there.
    const size_t acceptEnd = 4 + (wire[2] | wire[3] << 8);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), Bytes({0x0D, 0xF0, 0x9A, 0x00, 0x01, 0x05}));
    // The key block is the last thing in the accept before its closing zero byte: bytes 28 to 156
    // of the 158.
    const Bytes keyBlock(wire.begin() + acceptEnd - 130, wire.begin() + acceptEnd - 1);
    EXPECT_EQ(keyBlock, peer->AcceptData().keyBlock);

    // The test opens the key block with the server's private key, number 1 as chosen above, so the
    // check does not lean on the session's own decryption.
    Bytes der;
    ASSERT_TRUE(ServerKeyStore().GetEntry(1, &der, nullptr));
    CryptoPP::RSA::PrivateKey key;
    CryptoPP::ArraySource source(der.data(), der.size(), true);
    key.Load(source);
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(key);
    Bytes plain(decryptor.FixedMaxPlaintextLength());
    ASSERT_TRUE(decryptor.Decrypt(rng, keyBlock.data() + 1, 128, plain.data()).isValidCoding);
    // Bytes 41 to 56 and 57 to 72 of the opened block are the two 16-byte values the filter is
    // built from.
    CountedRef<SessionDecryptFilter> opened(new SessionDecryptFilter(plain.data() + 41, 16, plain.data() + 57, 16, 256));
    Bytes rest(wire.begin() + acceptEnd, wire.end());
    EXPECT_EQ(Frames(rest).size(), 0u) << "the rest is no clear frames";
    uint8_t* data = rest.data();
    uint32_t length = static_cast<uint32_t>(rest.size());
    // The filter may move the data and change its length, so both are read back from the variables
    // and not from the vector.
    opened->ProcessInPlace(&data, &length);
    const std::vector<Bytes> frames = Frames(Bytes(data, data + length));
    // Exactly the 64 data messages follow the accept.
    ASSERT_EQ(frames.size(), 64u);
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(frames[i], WithZero(up[i])) << i;
}

// The client installs its filters while the accept is still queued. The accept must leave
// unencrypted all the same, because the server learns the key from it, and so must the data
// message ahead of it.
TEST_F(ClientSessionTest, TheAcceptLeavesInClearTextWhenQueuedBehindADataMessage) {
    RequireEncryption();
    server.SetSessionFactory(
        [](SessionServer& s, uint16_t id) { return CountedRef<ServerSession>(new DeafSession(s, id)); });
    // With the server not reading, a message this long cannot fit in the socket buffers, so it is
    // still being sent when the accept is queued.
    const Bytes big = Pattern(16777215, 5);
    // ConnectComplete runs before the offer has been read, which puts this data ahead of the
    // accept.
    client->onConnect = [&] { ASSERT_TRUE(client->SendData(big.data(), static_cast<uint32_t>(big.size()), 0)); };
    ASSERT_TRUE(client->StartConnect());
    ASSERT_TRUE(PumpUntil([&] { return client->established == 1; }));
    EXPECT_EQ(client->queuedAtEstablished, 1u) << "the accept waits behind the data message";
    ServerSession* peer = server.Latest();
    peer->ResumeReading();
    // Waiting for a close as well ends the wait at once if the server refuses the accept, and the
    // next checks then show why.
    ASSERT_TRUE(PumpUntil([&] { return peer->IsAccepted() || peer->IsClosed(); }));
    EXPECT_EQ(peer->AcceptFailure(), 0);
    ASSERT_TRUE(peer->IsAccepted());
    ASSERT_EQ(peer->Received().size(), 1u);
    EXPECT_EQ(peer->Received()[0].size(), big.size() + 1);

    // Messages handed over after the filters are encrypted and arrive.
    const Bytes after = Pattern(5000, 6);
    ASSERT_TRUE(client->SendData(after.data(), 5000, 0));
    ASSERT_TRUE(PumpUntil([&] { return peer->Received().size() == 2; }));
    EXPECT_EQ(peer->Received()[1], WithZero(after));
}

// A damaged record has to end the connection without delivering any of its message. Since the
// handshake itself had succeeded, this counts as a lost connection and is retried.
TEST_F(ClientSessionTest, ACorruptTagClosesTheConnectionAndTheNextOneShakesHandsAgain) {
    RequireEncryption();
    TapProxy tap(server.TcpPort());
    // A byte of the tag after the server's first 65536-byte record.
    tap.CorruptAfterFirstServerFrame(65536 + 3, 0x20);
    client->SetServer("127.0.0.1", tap.Port());
    client->SetReconnectDelay(1000);
    ASSERT_TRUE(client->StartConnect());
    ASSERT_TRUE(Established());
    // At 70000 bytes the message is longer than one record, so the damaged tag lies in the middle
    // of it.
    const Bytes down = Pattern(70000, 8);
    ASSERT_TRUE(server.Latest()->SendData(down.data(), 70000, 0));
    ASSERT_TRUE(PumpUntil([&] { return client->closedConnections == 1; }));
    EXPECT_TRUE(client->received.empty());
    EXPECT_FALSE(client->IsHandshakeFailed());
    EXPECT_TRUE(client->IsReconnectPending());

    AdvanceBy(clock, 1000);
    // The second connection runs through the same proxy with a new key block, and the same message
    // now arrives whole.
    ASSERT_TRUE(Established(2));
    EXPECT_EQ(client->established, 2);
    EXPECT_EQ(server.Latest()->AcceptData().keyBlock.size(), 129u);
    ASSERT_TRUE(server.Latest()->SendData(down.data(), 70000, 0));
    ASSERT_TRUE(PumpUntil([&] { return client->received.size() == 1; }));
    EXPECT_EQ(client->received[0], WithZero(down));
}

// A listener whose backlog is full: connects to it stay pending.
class FullListener {
public:
    FullListener() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVInetAddress local = sessiontest::Loopback();
        ::bind(m_listener, static_cast<const sockaddr*>(local.Record()), QVInetAddress::kRecordSize);
        ::listen(m_listener, 0);
        // The port is read back from the bound socket, for the fillers and for the test.
        QVInetAddress bound;
        socklen_t length = QVInetAddress::kRecordSize;
        ::getsockname(m_listener, static_cast<sockaddr*>(bound.MutableRecord()), &length);
        port = bound.GetPort();
        // Nothing accepts these connections, so they use up the smallest backlog. They are
        // non-blocking because a blocking connect would hang here as soon as the queue is full.
        for (int i = 0; i < 4; ++i) {
            int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, static_cast<const sockaddr*>(bound.Record()), QVInetAddress::kRecordSize);
            m_fillers.push_back(filler);
        }
    }
    ~FullListener() {
        for (int filler : m_fillers) ::close(filler);
        ::close(m_listener);
    }
    uint16_t port = 0;

private:
    int m_listener = -1;
    std::vector<int> m_fillers;
};

// A timeout of 0 stands for the default of 10000 ms; other values are used as given.
TEST_F(ClientSessionTest, StartConnectArmsTheConnectTimeOut) {
    FullListener full;
    for (uint32_t timeout : {0u, 3000u}) {
        CountedRef<TestClient> one(new TestClient);
        one->SetServer("127.0.0.1", full.port);
        const uint32_t expected = timeout == 0 ? 10000 : timeout;
        const uint32_t start = QV_OS::TimeGetTime();
        ASSERT_TRUE(one->StartConnect(timeout));
        EXPECT_EQ(one->GetState(), TcpSession::kConnecting);
        // Stops one millisecond short, in steps of 500, so the single step after it must be the
        // one that fires the time-out.
        AdvanceBy(clock, expected - 1, 500);
        EXPECT_TRUE(one->failures.empty()) << timeout;
        AdvanceBy(clock, 1);
        ASSERT_EQ(one->failures.size(), 1u) << timeout;
        EXPECT_EQ(one->failures[0].reason, uint32_t{TcpSession::kConnectFailed});
        EXPECT_EQ(one->failures[0].time - start, expected);
        EXPECT_EQ(one->GetState(), TcpSession::kClosed);
        EXPECT_FALSE(one->IsReconnectPending());
    }
}

// A resolver that knows one name for as long as the test wants.
class OneNameResolver : public QV_OS::HostResolver {
public:
    // Replaces the resolver for the whole process and puts the previous one back on destruction,
    // which in a test body happens before TearDown.
    OneNameResolver() { m_previous = QV_OS::SetHostResolver(this); }
    ~OneNameResolver() override { QV_OS::SetHostResolver(m_previous); }
    int32_t Resolve(const char* name, int32_t, QV_OS::HostAddressList* out) override {
        // A result other than 0 reports a failed lookup and leaves the list untouched.
        if (!known || std::strcmp(name, "gameserver.test") != 0) return 11001;
        QV_OS::HostAddress address;
        address.family = 2;
        const QVInetAddress loopback = sessiontest::Loopback();
        const auto* record = static_cast<const uint8_t*>(loopback.Record());
        // The address is copied byte by byte, as the local it comes from ends with this call.
        address.record.assign(record, record + QVInetAddress::kRecordSize);
        out->push_back(address);
        return 0;
    }
    bool known = true;

private:
    QV_OS::HostResolver* m_previous = nullptr;
};

TEST_F(ClientSessionTest, AnUnresolvableHostIsLoggedAndRefused) {
    OneNameResolver resolver;
    resolver.known = false;
    logtest::LogCapture log;
    // Opens all log levels so that both the failure and the success line reach the capture.
    SetLogLevel(LL_All);
    client->SetServer("gameserver.test", server.TcpPort());
    EXPECT_FALSE(client->StartConnect());
    EXPECT_TRUE(log.Has("Failed to resolve server address (gameserver.test)."));
    // A failed lookup leaves the session as new, so the same client can simply be started again.
    EXPECT_EQ(client->GetState(), TcpSession::kNew);
    resolver.known = true;
    ASSERT_TRUE(client->StartConnect());
    EXPECT_TRUE(log.Has("Server address (gameserver.test) resolved to (127.0.0.1:" + std::to_string(server.TcpPort()) +
                        ") ."));
    ASSERT_TRUE(Established());
}

TEST_F(ClientSessionTest, AClosedPortIsRetriedAfterTheDelayUntilTheNameIsGone) {
    OneNameResolver resolver;
    // A port nobody listens on.
    uint16_t closedPort = 0;
    {
        // Starting a server and letting it go yields a port number that was just released, where a
        // connect is refused.
        SessionServer gone;
        ASSERT_TRUE(gone.Start());
        closedPort = gone.TcpPort();
    }
    client->SetServer("gameserver.test", closedPort);
    client->SetReconnectDelay(1000);
    const uint32_t start = QV_OS::TimeGetTime();
    ASSERT_TRUE(client->StartConnect());
    ASSERT_TRUE(PumpUntil([&] { return client->failures.size() == 1; }));
    EXPECT_EQ(client->failures[0].reason, uint32_t{TcpSession::kConnectFailed});
    EXPECT_TRUE(client->IsReconnectPending());
    // Three steps of 333 ms end one millisecond before the retry is due.
    AdvanceBy(clock, 999, 333);
    EXPECT_EQ(client->failures.size(), 1u);
    AdvanceBy(clock, 1);
    ASSERT_TRUE(PumpUntil([&] { return client->failures.size() == 2; }));
    EXPECT_EQ(client->failures[1].reason, uint32_t{TcpSession::kConnectFailed});
    // The refusals take no test time, so the distance from the start to the second failure is the
    // delay alone.
    EXPECT_EQ(client->failures[1].time - start, 1000u);

    // The next attempt cannot even start.
    resolver.known = false;
    // The retry now fails at the name lookup, before any connect, and reports a reason of its own.
    // It still schedules the next one, so failures keep coming every 1000 ms.
    AdvanceBy(clock, 1000);
    ASSERT_EQ(client->failures.size(), 3u);
    EXPECT_EQ(client->failures[2].reason, uint32_t{TcpSession::kScheduledReconnectFailed});
    EXPECT_TRUE(client->IsReconnectPending());
    AdvanceBy(clock, 1000);
    EXPECT_EQ(client->failures.size(), 4u);
    EXPECT_EQ(client->failures[3].reason, uint32_t{TcpSession::kScheduledReconnectFailed});
}

TEST_F(ClientSessionTest, CloseStaysClosedAndCloseAndReconnectComesBack) {
    client->SetReconnectDelay(1000);
    ASSERT_TRUE(client->StartConnect());
    ASSERT_TRUE(Established());

    ASSERT_TRUE(client->CloseAndReconnect());
    // A new attempt as soon as the closed event runs, with no clock moved.
    ASSERT_TRUE(Established(2));
    EXPECT_EQ(client->closedConnections, 1);
    EXPECT_EQ(client->established, 2);

    // An explicit Close also reaches AppCloseConnection, which returns true here, and yet no
    // reconnect is scheduled.
    ASSERT_TRUE(client->Close(true));
    ASSERT_TRUE(PumpUntil([&] { return client->closedConnections == 2; }));
    EXPECT_FALSE(client->IsReconnectPending());
    AdvanceBy(clock, 5000);
    EXPECT_EQ(server.SessionCount(), 2u);
    EXPECT_EQ(client->GetState(), TcpSession::kClosed);

    // A lost connection is reconnected after the delay.
    ASSERT_TRUE(client->StartConnect());
    ASSERT_TRUE(Established(3));
    server.Latest()->CloseNow();
    ASSERT_TRUE(PumpUntil([&] { return client->closedConnections == 3; }));
    EXPECT_TRUE(client->IsReconnectPending());
    AdvanceBy(clock, 1000);
    ASSERT_TRUE(Established(4));
}

TEST_F(ClientSessionTest, TheUdpSocketIsConnectedOnlyWhereTheOSNeedsIt) {
    for (int osCode : {0, 110}) {
        // The version is set before the client exists, so it holds for the creation and the
        // connecting of its UDP socket.
        qvtest::ScopedOSVersion os(osCode);
        CountedRef<TestClient> one(new TestClient);
        one->SetServer("127.0.0.1", server.TcpPort(), server.UdpPort());
        ASSERT_TRUE(one->StartConnect());
        QVInetAddress peerAddress;
        uint32_t length = QVInetAddress::kRecordSize;
        // The peer name tells the two cases apart: the query fails on a UDP socket that was never
        // connected and gives the server's port on one that was.
        const int32_t result =
            QV_OS::GetPeerName(one->UdpHandler().GetSocket().GetHandle(), peerAddress.MutableRecord(), &length);
        if (osCode == 0) {
            EXPECT_NE(result, 0);
        } else {
            ASSERT_EQ(result, 0);
            EXPECT_EQ(peerAddress.GetPort(), server.UdpPort());
        }
        // Either way the UDP side comes up with the offer's probes.
        ASSERT_TRUE(PumpUntil([&] { return one->Udp().GetState() == UdpSession::kUp; })) << osCode;
        const Bytes datagram = Pattern(100, 9);
        ASSERT_TRUE(one->SendData(datagram.data(), 100, RemoteSession::kChannelUdpWhenUp));
        ServerSession* peer = server.Latest();
        ASSERT_TRUE(PumpUntil([&] { return peer->Received().size() == 1; }));
        EXPECT_EQ(peer->Received()[0], WithZero(datagram));
        // Receiving the data would not show which way it went; the UDP counter does.
        EXPECT_EQ(one->Udp().UdpStatistics().Get(SessionStatistics::kMessagesSent), 1u);
        one->Close(true);
        Pass();
        Pass();
    }
}

struct WatchRecord {
    std::vector<SessionReport> reports;
    std::vector<SessionReport> alarms;
};

// The record is copied, so the checks do not depend on how long the caller keeps it.
void OnReport(void* user, SessionReport* record) { static_cast<WatchRecord*>(user)->reports.push_back(*record); }
void OnAlarm(void* user, const SessionReport* record) { static_cast<WatchRecord*>(user)->alarms.push_back(*record); }

TEST_F(ClientSessionTest, TimeReportsFeedTheWatch) {
    ASSERT_TRUE(client->StartConnect());
    ASSERT_TRUE(Established());
    ServerSession* peer = server.Latest();
    WatchRecord watch;
    // A period of 0 and a negative threshold are each refused with 1; the third call has valid
    // values and returns 0.
    EXPECT_EQ(client->SetTimeReportWatch(0, &watch, &OnReport, 10, &OnAlarm, &watch), 1);
    EXPECT_EQ(client->SetTimeReportWatch(5000, &watch, &OnReport, -1, &OnAlarm, &watch), 1);
    ASSERT_EQ(client->SetTimeReportWatch(5000, &watch, &OnReport, 50, &OnAlarm, &watch), 0);

    // A report for another id is ignored.
    ASSERT_TRUE(peer->SendTimeReport(TimeValue(1000, 250), 1, 2, 50, 4, 7));
    AdvanceBy(clock, 100, 50);
    TimeValue time;
    uint32_t a = 0, b = 0;
    EXPECT_FALSE(client->GetServerTime(&time));
    EXPECT_FALSE(client->GetServerStatus(&a, &b));
    EXPECT_TRUE(watch.alarms.empty());

    // Status C at the threshold posts the alarm.
    ASSERT_TRUE(peer->SendTimeReport(TimeValue(1000, 250), 1, 2, 50, 4, 0));
    ASSERT_TRUE(PumpUntil([&] { return watch.alarms.size() == 1; }));
    EXPECT_EQ(watch.alarms[0].a, 1u);
    EXPECT_EQ(watch.alarms[0].c, 50u);
    EXPECT_EQ(watch.alarms[0].d, 4u);
    EXPECT_FALSE(watch.alarms[0].session);
    ASSERT_TRUE(client->GetServerStatus(&a, &b));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    // The server time runs on with the local clock between reports: 1000.250 s plus 2000 ms gives
    // 1002.250 s.
    AdvanceBy(clock, 2000, 500);
    ASSERT_TRUE(client->GetServerTime(&time));
    EXPECT_EQ(time.Seconds(), 1002);
    EXPECT_EQ(time.Milliseconds(), 250);

    // Below the threshold: no alarm; then a period without a report.
    ASSERT_TRUE(peer->SendTimeReport(TimeValue(2000, 0), 49, 0, 49, 49, 0));
    // No alarm will come to wait for, so the new server time is the sign that the report was
    // handled.
    ASSERT_TRUE(PumpUntil([&] { return client->GetServerTime(&time) && time.Seconds() == 2000; }));
    // An accepted report restarts the period. The watch was set 2100 ms before this one, yet the
    // callback comes a full 5000 ms after it.
    AdvanceBy(clock, 4999, 500);
    EXPECT_TRUE(watch.reports.empty());
    EXPECT_EQ(watch.alarms.size(), 1u);
    AdvanceBy(clock, 1);
    ASSERT_EQ(watch.reports.size(), 1u);
    EXPECT_EQ(watch.reports[0].a, 0u);
    EXPECT_EQ(watch.reports[0].b, 5000u);

    client->StopTimeReportWatch();
    // With the watch stopped, values well above the threshold raise no alarm, and 6000 ms, longer
    // than the period, bring no report callback.
    ASSERT_TRUE(peer->SendTimeReport(TimeValue(3000, 0), 90, 90, 90, 90, 0));
    AdvanceBy(clock, 6000);
    EXPECT_EQ(watch.alarms.size(), 1u);
    EXPECT_EQ(watch.reports.size(), 1u);
}

TEST_F(ClientSessionTest, ALostConnectionReconnectsOnlyWhenTheSubclassLetsIt) {
    client->SetReconnectDelay(1000);
    for (bool autoReconnect : {true, false}) {
        SCOPED_TRACE(autoReconnect);
        client->autoReconnect = autoReconnect;
        // The server is shared by both rounds, so the expected count starts from what it has
        // already seen: 1 in the first round, 3 in the second.
        const size_t sessions = server.SessionCount() + 1;
        ASSERT_TRUE(client->StartConnect());
        ASSERT_TRUE(Established(sessions));
        const int closed = client->closedConnections;
        server.Latest()->CloseNow();
        ASSERT_TRUE(PumpUntil([&] { return client->closedConnections == closed + 1; }));
        EXPECT_EQ(client->IsReconnectPending(), autoReconnect);
        AdvanceBy(clock, 1000);
        if (autoReconnect) {
            ASSERT_TRUE(Established(sessions + 1));
            // Leaves the client closed for the next round's StartConnect; the close is awaited so
            // that it is not counted there.
            client->Close(true);
            ASSERT_TRUE(PumpUntil([&] { return client->closedConnections == closed + 2; }));
        }
        // The first round ends with 2 sessions, the second with 3, as no reconnect followed.
        EXPECT_EQ(server.SessionCount(), autoReconnect ? sessions + 1 : sessions);
    }
}

}  // namespace
