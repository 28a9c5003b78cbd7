/*
 * Drives a DevToolsConnection over a Unix socketpair, with the test playing the browser at the
 * other end. JSON messages, each ended by a NUL byte, go in as raw bytes and come out as recorded
 * events or as replies to waiting calls. Callbacks can arrive on the connection's own thread, so
 * the fixture keeps events under a mutex and counts closes in an atomic. Tests therefore wait for
 * a condition before they check results, and the reader cases send a final marker event to know
 * that the earlier input was handled.
 */
#include "Platform/BrowserEngine/DevToolsPipe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Testing/Support/WaitFor.h"

namespace qvbrowser {
namespace {

using Json = nlohmann::json;
// Built by count and character, because a plain "\0" literal would convert to an empty string and
// leave messages without their end.
std::string Nul() { return std::string(1, '\0'); }

// A started connection on one end of a socketpair; the test writes the
// peer's bytes on the other end and reads the commands sent.
class PipeFixture {
public:
    // One socket end serves as both the read and the write descriptor, since a socket carries both
    // directions. The fixture keeps only ends[0] to close; ends[1] is left to the connection.
    PipeFixture() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        m_peer = ends[0];
        m_connection = std::make_unique<DevToolsConnection>(
            ends[1], ends[1], -1,
            [this](const std::string& method, const std::string& session, Json&& params) {
                std::lock_guard<std::mutex> hold(m_lock);
                m_events.push_back(method + "|" + session + "|" + params.dump());
            },
            [this] { m_closedCalls++; });
        EXPECT_TRUE(m_connection->Start());
    }
    // The connection must go first: its callbacks use m_lock, m_events and m_closedCalls, which
    // are declared after it and would otherwise be destroyed before it.
    ~PipeFixture() {
        m_connection.reset();
        ::close(m_peer);
    }
    // Writes until everything is out or the connection has closed (and so
    // reads no more).
    void Write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_DONTWAIT turns a full socket buffer into EAGAIN, so the loop can notice a closed
            // connection instead of blocking for good. MSG_NOSIGNAL turns a write to a closed
            // socket into an error instead of a SIGPIPE that would end the test program.
            const ssize_t n = ::send(m_peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                if (m_connection->IsClosed()) return;
                // The 100 ms limit brings the loop back to the IsClosed() check even if the buffer
                // never drains, as when the reader gives up in the middle of the 65 MiB message.
                pollfd writable = {m_peer, POLLOUT, 0};
                ::poll(&writable, 1, 100);
            } else {
                return;
            }
        }
    }
    // Returns a copy made under the lock, so a caller can go through it while further events
    // arrive.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_events;
    }
    // Events are recorded in order, so a marker in last place shows that everything written before
    // it was handled. rfind with position 0 tests only the start of the text, here "Sentinel||{}".
    bool SawSentinel() {
        auto events = Events();
        return !events.empty() && events.back().rfind("Sentinel|", 0) == 0;
    }

    std::unique_ptr<DevToolsConnection> m_connection;
    int m_peer = -1;
    std::atomic<int> m_closedCalls{0};
    std::mutex m_lock;
    std::vector<std::string> m_events;
};

TEST(DevToolsPipeTest, ReaderTable) {
    const std::string event = R"({"method":"Page.loadEventFired","params":{"timestamp":1}})";
    const std::string expectedEvent = R"(Page.loadEventFired||{"timestamp":1})";
    struct Case {
        const char* name;
        // One Write call each. A stream keeps no message boundaries, so the reader may still get
        // two of them in one read.
        std::vector<std::string> writes;
        std::vector<std::string> events;  // before the sentinel
        bool closes;
    };
    // Malformed messages must vanish without an event and leave the connection open. In the first
    // row the first ten bytes hold no NUL, so no event may come before the second write completes
    // the message. Missing params are reported as an empty object, hence "B|S9|{}".
    const std::vector<Case> cases = {
        {"split across reads", {event.substr(0, 10), event.substr(10) + Nul()}, {expectedEvent}, false},
        {"several in one read",
         {event + Nul() + R"({"method":"B","sessionId":"S9"})" + Nul()},
         {expectedEvent, "B|S9|{}"},
         false},
        {"empty message", {Nul() + Nul()}, {}, false},
        {"not JSON", {"{\"method\":" + Nul() + "garbage" + Nul() + "[1,2]" + Nul() + "\"text\"" + Nul()}, {}, false},
        {"reply nobody waits for", {R"({"id":77,"result":{}})" + Nul() + R"({"id":-1,"result":{}})" + Nul()}, {}, false},
        {"fields of the wrong type",
         {R"({"id":"1","result":{}})" + Nul() + R"({"method":5})" + Nul() + R"({"method":"A","params":[1]})" + Nul() +
          R"({"method":"A","sessionId":3})" + Nul() + R"({"id":1.5,"result":{}})" + Nul()},
         {},
         false},
        {"unknown event", {R"({"method":"No.suchEvent","params":{"x":[1]}})" + Nul()}, {R"(No.suchEvent||{"x":[1]})"},
         false},
        {"65 MiB without a NUL", {std::string(size_t{65} << 20, 'x')}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeFixture pipe;
        for (const std::string& bytes : c.writes) pipe.Write(bytes);
        // A closed connection would never deliver the marker, so these rows wait for the close
        // itself.
        if (c.closes) {
            ASSERT_TRUE(qvtest::WaitFor([&] { return pipe.m_connection->IsClosed(); }));
            EXPECT_EQ(pipe.m_closedCalls.load(), 1);
            EXPECT_TRUE(pipe.Events().empty());
            // Nothing is sent on a closed connection, and a waiting call ends at once.
            EXPECT_EQ(pipe.m_connection->Send("Any.thing", Json::object(), {}), 0);
            EXPECT_FALSE(pipe.m_connection->Call("Any.thing", Json::object(), {}, qvtest::kDefaultTimeout).ok);
            continue;
        }
        pipe.Write(R"({"method":"Sentinel"})" + Nul());
        ASSERT_TRUE(qvtest::WaitFor([&] { return pipe.SawSentinel(); }));
        std::vector<std::string> seen = pipe.Events();
        seen.pop_back();
        EXPECT_EQ(seen, c.events);
        EXPECT_FALSE(pipe.m_connection->IsClosed());
    }
}

// Two calls wait at once and are answered in reverse order of arrival, so the test passes only if
// replies are matched by id, not by order.
TEST(DevToolsPipeTest, RepliesReachTheirCommands) {
    PipeFixture pipe;
    std::thread answer([&] {
        // Reads both commands, then answers them in reverse order: the
        // second with an error, the first with its own parameter.
        std::string read;
        char buffer[4096];
        // Two NULs mean that both commands have arrived complete, however recv splits or joins
        // them.
        while (std::count(read.begin(), read.end(), '\0') < 2) {
            const ssize_t n = ::recv(pipe.m_peer, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            read.append(buffer, static_cast<size_t>(n));
        }
        const size_t split = read.find('\0');
        // The 2 taken off the length stands for the two NULs. With 25 bytes read and the first NUL
        // at 10, the second command is bytes 11 to 23.
        std::vector<Json> commands = {Json::parse(read.substr(0, split)),
                                      Json::parse(read.substr(split + 1, read.size() - split - 2))};
        for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
            const Json& command = *it;
            // Either thread's command may arrive first, so the reply is chosen by method and not
            // by position.
            if (command["method"] == "First.call") {
                pipe.Write(Json({{"id", command["id"]}, {"result", {{"echo", command["params"]["v"]}}}}).dump() + Nul());
            } else {
                pipe.Write(Json({{"id", command["id"]}, {"error", {{"code", -32000}, {"message", "No target"}}}}).dump() +
                           Nul());
            }
        }
    });
    DevToolsReply second;
    std::thread secondCaller(
        [&] { second = pipe.m_connection->Call("Second.call", Json::object(), "S1", qvtest::kDefaultTimeout); });
    const DevToolsReply first = pipe.m_connection->Call("First.call", Json{{"v", 42}}, "S1", qvtest::kDefaultTimeout);
    // The other thread writes `second`, so it may be read only after this join.
    secondCaller.join();
    answer.join();
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.result, Json({{"echo", 42}}));
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "No target");
}

TEST(DevToolsPipeTest, PeerExitFailsWaitingCallsAndClosesOnce) {
    PipeFixture pipe;
    std::atomic<bool> done{false};
    DevToolsReply reply;
    std::thread caller([&] {
        // The long timeout leaves the close as the cause of the failed reply, not the call's own
        // expiry.
        reply = pipe.m_connection->Call("Never.answered", Json::object(), {}, qvtest::kDefaultTimeout * 6);
        done = true;
    });
    // Wait until the command is on the wire, then close the peer's end.
    char buffer[256];
    ASSERT_GT(::recv(pipe.m_peer, buffer, sizeof buffer, 0), 0);
    ::shutdown(pipe.m_peer, SHUT_RDWR);
    // The close answers the waiting call first and then tells its owner:
    // wait for both.
    ASSERT_TRUE(qvtest::WaitFor([&] { return done.load() && pipe.m_closedCalls.load() > 0; }));
    caller.join();
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(pipe.m_connection->IsClosed());
    EXPECT_EQ(pipe.m_closedCalls.load(), 1);
}

TEST(DevToolsPipeTest, IoTasksRunOnTheIoThread) {
    PipeFixture pipe;
    EXPECT_FALSE(pipe.m_connection->OnIoThread());
    // -1 means not run yet. A task on the wrong thread stores 0, so the wait still ends and the
    // check after it reports the fault.
    std::atomic<int> onIo{-1};
    ASSERT_TRUE(pipe.m_connection->PostIo([&] { onIo = pipe.m_connection->OnIoThread() ? 1 : 0; }));
    ASSERT_TRUE(qvtest::WaitFor([&] { return onIo.load() != -1; }));
    EXPECT_EQ(onIo.load(), 1);
    // Once stopped, the connection must refuse new tasks and say so, rather than accept one that
    // would never run.
    pipe.m_connection->Stop();
    EXPECT_FALSE(pipe.m_connection->PostIo([] {}));
}

}  // namespace
}  // namespace qvbrowser
