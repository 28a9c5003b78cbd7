// qv_ping_flood_server: a hostile peer for session tests, run as a process of
// its own so that a test can measure its own memory alone.
//
//   qv_ping_flood_server <port file> <resume file> <ping bytes> <ping count>
//
// It starts a SessionServer on 127.0.0.1 and writes its TCP port into the
// port file (whole, through a rename). The first session it accepts stops
// reading its socket and gets a ping of <ping bytes> each time its transmit
// side is empty, <ping count> of them, so the peer answers pongs that nobody
// reads. Once the
// resume file exists the session reads again and sends ordinary pings, one
// at a time; the first small pong that comes back ends the program with
// exit code 0. A closed session ends it with 2, a minute without that pong
// with 3.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVNetwork/libSession/Session.h"
#include "Testing/SessionServer/ServerSession.h"
#include "Testing/SessionServer/SessionServer.h"

namespace {

// A pong no larger than this answers one of the ordinary pings.
constexpr uint32_t kSmallPong = 64;

class FloodingSession : public ServerSession {
public:
    using ServerSession::ServerSession;
    bool smallPongArrived = false;
    bool smallPingOutstanding = false;

protected:
    bool ProcessControlMessage(CountedRef<MsgBuffer>& message) override {
        if (message->m_msgType == Session::CT_Pong && message->TotalLength() <= kSmallPong && smallPingOutstanding) {
            smallPongArrived = true;
        }
        return ServerSession::ProcessControlMessage(message);
    }
};

// A ping padded to `bytes`: the peer echoes it whole as its pong.
CountedRef<MsgBuffer> BigPing(uint16_t sessionId, uint32_t bytes) {
    CountedRef<MsgBuffer> ping;
    if (!Session::BuildPing(&ping, sessionId)) return ping;
    CountedRef<MsgBuffer> big(new MsgBuffer(bytes));
    const std::vector<uint8_t> padding(bytes > ping->Length() ? bytes - ping->Length() : 0, 0);
    if (big->Write(ping->Data(), ping->Length()) != 0 ||
        big->Write(padding.data(), static_cast<uint32_t>(padding.size())) != 0) {
        return CountedRef<MsgBuffer>();
    }
    big->Commit();
    big->m_control = ping->m_control;
    big->m_msgType = ping->m_msgType;
    return big;
}

bool Exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <port file> <resume file> <ping bytes> <ping count>\n", argv[0]);
        return 1;
    }
    const std::string portFile = argv[1];
    const std::string resumeFile = argv[2];
    const auto pingBytes = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    unsigned long pingsLeft = std::strtoul(argv[4], nullptr, 10);

    SessionServer server;
    server.SetSessionFactory([](SessionServer& owner, uint16_t id) {
        return CountedRef<ServerSession>(new FloodingSession(owner, id));
    });
    if (!server.Start()) return 1;
    const std::string temporary = portFile + ".tmp";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) return 1;
    std::fprintf(out, "%u\n", static_cast<unsigned>(server.TcpPort()));
    if (std::fclose(out) != 0 || std::rename(temporary.c_str(), portFile.c_str()) != 0) return 1;

    QVThread* thread = QVThread::Current();
    bool flooding = true;
    std::chrono::steady_clock::time_point resumed;
    std::chrono::steady_clock::time_point lastSmallPing;
    for (;;) {
        // While it floods, the next ping goes out the moment the last one
        // left: no pass waits. Once every ping is out it looks for the
        // resume file every few milliseconds.
        thread->RunOnce(!flooding, false);
        if (flooding && pingsLeft == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto* session = static_cast<FloodingSession*>(server.Latest());
        if (session == nullptr || !session->IsAccepted()) continue;
        if (session->IsClosed()) return 2;
        if (flooding) {
            session->StopReading();
            if (Exists(resumeFile)) {
                flooding = false;
                resumed = std::chrono::steady_clock::now();
                session->ResumeReading();
            } else if (pingsLeft > 0 && !session->GetHandler().HasPendingTransmit()) {
                if (session->TxMessage(BigPing(session->Id(), pingBytes))) --pingsLeft;
            }
            continue;
        }
        if (session->smallPongArrived) return 0;
        const auto now = std::chrono::steady_clock::now();
        if (now - resumed > std::chrono::minutes(1)) return 3;
        // A small ping that met a still full queue lost its pong: ask again.
        if (!session->GetHandler().HasPendingTransmit() &&
            (!session->smallPingOutstanding || now - lastSmallPing > std::chrono::milliseconds(500))) {
            CountedRef<MsgBuffer> ping;
            if (Session::BuildPing(&ping, session->Id()) && session->TxMessage(ping)) {
                session->smallPingOutstanding = true;
                lastSmallPing = now;
            }
        }
    }
}
