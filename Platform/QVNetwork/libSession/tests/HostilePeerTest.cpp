// A hostile peer in a process of its own (qv_ping_flood_server) sends 15 MiB
// pings and never reads: the memory the test session holds stays within its
// transmit bound plus the one message being read, the pongs that find no
// room are dropped and counted, and small pings get their pongs once the
// peer reads again.

#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "Platform/QVNetwork/libSession/tests/SessionTestSupport.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator statistics (GCC ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr uint32_t kPingBytes = 15u << 20;
// The one message being read beside what the transmit side holds: a ping
// and its header.
constexpr uint64_t kMargin = 16u << 20;
constexpr std::chrono::seconds kFloodTimeout{180};
// 240 MiB of pings, nearly four times what the transmit side may hold: ten
// pongs find no room. The allocator's count has no noise of its own, so a
// single pong kept beyond the bound (15 MiB, against less than 5 MiB to
// spare) fails the check; more pings would only lengthen the flood, which
// a processor shared with other work (or with the sanitizers' checks)
// stretches several times over.
constexpr uint32_t kPings = 16;
// The pongs that may find room: those the transmit bound holds, one the
// kernel's socket buffers hold in part, one being written.
constexpr uint32_t kPongsKept = TcpSession::kDefaultTransmitQueueBytes / kPingBytes + 2;

// The bytes the process's allocator has handed out and not had back: what
// the session holds, whatever the allocator keeps of what was freed. The
// resident size would also count freed blocks glibc keeps (how many depends
// on how the frees and the allocations interleave, so on the machine's
// pace). The sanitizers replace the allocator (glibc's figures then stay
// near zero) and count the same bytes themselves, freed blocks in their
// quarantine not included.
uint64_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

class HostilePeerTest : public sessiontest::SessionPairFixture {
protected:
    HostilePeerTest() : SessionPairFixture(false) {}

    void TearDown() override {
        SessionPairFixture::TearDown();
        if (m_child > 0 && !m_reaped) {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
    }

    bool StartPeer() {
        const std::string program = QV_PING_FLOOD_SERVER;
        std::string portFile = m_dir.File("port");
        std::string resumeFile = m_dir.File("resume");
        std::string bytes = std::to_string(kPingBytes);
        std::string count = std::to_string(kPings);
        std::string name = program;
        char* argv[] = {name.data(), portFile.data(), resumeFile.data(), bytes.data(), count.data(), nullptr};
        if (posix_spawn(&m_child, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
        if (!qvtest::WaitFor([&] { return m_dir.Read("port").find('\n') != std::string::npos; })) return false;
        m_port = static_cast<uint16_t>(std::stoul(m_dir.Read("port")));
        return m_port != 0;
    }

    // True once the peer ended; its exit status in `status`.
    bool PeerEnded(int* status) {
        if (waitpid(m_child, status, WNOHANG) != m_child) return false;
        m_reaped = true;
        return true;
    }

    qvtest::TempDir m_dir;
    pid_t m_child = -1;
    bool m_reaped = false;
    uint16_t m_port = 0;
};

TEST_F(HostilePeerTest, HugePingsThatAreNeverReadCostNoMoreThanTheTransmitBound) {
    ASSERT_TRUE(StartPeer());
    const uint64_t baseline = AllocatedBytes();
    ASSERT_TRUE(session->ConnectTo(sessiontest::Loopback(m_port)));
    // A pass as soon as the loop has work: the session reads as fast as the
    // peer sends, and the wait between passes leaves the processor to the peer.
    auto until = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + kFloodTimeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QVThread::Current()->WaitForWork(1);
            sessiontest::Pass();
        }
        return true;
    };
    // The peer sends kPings pings and stops; every pong beyond those kept is
    // dropped. A pong is queued or dropped in the same step that counts its
    // ping, so the wait ends once the last ping has arrived, or as soon as
    // the session holds more than its bound allows.
    const auto count = [&](SessionStatistics::Field field) { return session->TcpStatistics().Get(field); };
    const uint64_t bound = TcpSession::kDefaultTransmitQueueBytes + kMargin;
    uint64_t peak = baseline;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(until([&] {
        peak = std::max(peak, AllocatedBytes());
        return count(SessionStatistics::kDropped) >= kPings - kPongsKept || peak - baseline > bound;
    })) << count(SessionStatistics::kDropped) << " pongs dropped of " << count(SessionStatistics::kMessagesReceived)
        << " messages received";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint32_t dropped = count(SessionStatistics::kDropped);
    std::printf("| %u pings of %u bytes in %.1f s | allocated growth %.1f MiB (bound %.0f MiB + %.0f MiB) | %u pongs "
                "dropped |\n",
                kPings, kPingBytes, seconds, static_cast<double>(peak - baseline) / 1048576.0,
                static_cast<double>(TcpSession::kDefaultTransmitQueueBytes) / 1048576.0,
                static_cast<double>(kMargin) / 1048576.0, dropped);
    EXPECT_LE(peak - baseline, bound);
    EXPECT_GE(dropped, kPings - kPongsKept);
    EXPECT_LE(session->GetHandler().HeldTransmitBytes(), TcpSession::kDefaultTransmitQueueBytes);

    // The peer reads again and sends ordinary pings: it ends with 0 once one
    // of them has its pong.
    m_dir.Write("resume", "");
    int status = -1;
    ASSERT_TRUE(until([&] { return PeerEnded(&status); }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
