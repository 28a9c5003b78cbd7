// The browser side of the render side's channel: the hello and its bound,
// navigation answers and their bound, messages passed on, a render side
// that goes away.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/BrowserEngine/RenderChannel.h"
#include "Platform/BrowserEngine/RenderSide.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

namespace qvbrowser {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The test plays the render side on the other end of a socket pair.
class RenderChannelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds), 0); }
    void TearDown() override {
        m_channel.Stop();
        if (m_fds[1] >= 0) ::close(m_fds[1]);
    }
    void Write(const std::string& message) {
        const std::string bytes = message + '\0';
        ASSERT_EQ(::write(m_fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The next message the channel sent.
    Json Next() {
        std::string message;
        char c = 0;
        while (::read(m_fds[1], &c, 1) == 1 && c != '\0') message += c;
        return Json::parse(message, nullptr, false);
    }
    bool Start(std::chrono::milliseconds bound) {
        return m_channel.StartOn(m_fds[0], bound, [this](Json&& m) {
            std::lock_guard<std::mutex> hold(m_lock);
            m_messages.push_back(std::move(m));
        }, [this] { m_closed = true; });
    }

    int m_fds[2] = {-1, -1};
    RenderChannel m_channel;
    std::mutex m_lock;
    std::vector<Json> m_messages;
    std::atomic<bool> m_closed{false};
};

TEST_F(RenderChannelTest, TheHelloCarriesSwitchesAndOtherMessagesArePassedOn) {
    Write(R"({"t":"hello","switches":["--disable-gpu-shader-disk-cache","no-dashes",5]})");
    ASSERT_TRUE(Start(5s));
    EXPECT_EQ(m_channel.Switches(), std::vector<std::string>{"--disable-gpu-shader-disk-cache"});

    // The extensions come before "ready".
    std::thread renderSide([&] {
        EXPECT_EQ(Next(), Json::parse(R"({"t":"webkit"})"));
        Write(R"({"t":"ext","id":0,"name":"n","code":"c","checks":{}})");
        Write("not json");
        Write(R"({"t":"ready"})");
    });
    EXPECT_TRUE(m_channel.InitializeWebKit(5s));
    renderSide.join();
    std::lock_guard<std::mutex> hold(m_lock);
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0]["t"], "ext");
}

TEST_F(RenderChannelTest, NavigationsWaitForTheirAnswerWithinTheBound) {
    Write(R"({"t":"hello","switches":[]})");
    ASSERT_TRUE(Start(5s));
    std::thread renderSide([&] {
        const Json first = Next();
        EXPECT_EQ(first["url"], "patcher:x");
        EXPECT_EQ(first["main"], false);
        EXPECT_EQ(first["redirect"], true);
        Write(Json{{"t", "nav"}, {"id", first["id"]}, {"cancel", true}}.dump());
        Next();  // the second is never answered
    });
    EXPECT_TRUE(m_channel.AskNavigation(1, false, "patcher:x", true, 5s));
    EXPECT_FALSE(m_channel.AskNavigation(1, true, "http://127.0.0.1/", false, 50ms));
    renderSide.join();

    // Once the render side is gone nothing waits.
    ::close(m_fds[1]);
    m_fds[1] = -1;
    ASSERT_TRUE(qvtest::WaitFor([&] { return m_closed.load(); }, 10s));
    EXPECT_TRUE(m_channel.IsClosed());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_channel.AskNavigation(1, true, "patcher:y", false, 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_FALSE(m_channel.Send(Json{{"t", "webkit"}}));
}

TEST(RenderChannelProgramTest, ASubProcessWithoutAHelloFailsTheStart) {
    qvtest::TempDir folder;
    const std::string silent = folder.File("silent");
    std::ofstream(silent) << "#!/bin/sh\nexec cat <&3 >/dev/null\n";
    ASSERT_EQ(::chmod(silent.c_str(), 0700), 0);
    RenderChannel channel;
    EXPECT_FALSE(channel.Start(silent, 200ms, {}, {}));
    EXPECT_EQ(channel.ProcessId(), -1);  // ended and reaped
    RenderChannel missing;
    EXPECT_FALSE(missing.Start(folder.File("absent"), 5s, {}, {}));
}

// The sub-process gets its channel at 3 and the standard three, nothing
// else: a descriptor this process holds without close-on-exec (as one its
// own starter left it) stays behind. The sub-process names in its hello
// what it found.
TEST(RenderChannelProgramTest, TheSubProcessGetsItsChannelAndNoOtherDescriptor) {
    qvtest::TempDir folder;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const int inherited = ::fcntl(null, F_DUPFD, 20);
    ::close(null);
    ASSERT_GE(inherited, 20);
    const std::string lister = folder.File("lister");
    std::ofstream(lister) << "#!/bin/sh\n"
                          << "[ -S /proc/$$/fd/3 ] && channel=--channel || channel=--no-channel\n"
                          << "[ -e /proc/$$/fd/" << inherited << " ] && other=--inherited || other=--alone\n"
                          << "printf '{\"t\":\"hello\",\"switches\":[\"%s\",\"%s\"]}\\0' $channel $other >&3\n"
                          << "exec cat <&3 >/dev/null\n";
    ASSERT_EQ(::chmod(lister.c_str(), 0700), 0);
    RenderChannel channel;
    const bool started = channel.Start(lister, 30s, {}, {});
    ::close(inherited);
    ASSERT_TRUE(started);
    EXPECT_EQ(channel.Switches(), (std::vector<std::string>{"--channel", "--alone"}));
    channel.Stop();
}

// A sub-process still starting (working) on a loaded machine is waited for
// past the hello's bound; one that does nothing is given up at the bound.
TEST_F(RenderChannelTest, TheHelloIsWaitedForPastItsBoundWhileTheProgramWorks) {
    qvtest::TempDir folder;
    const std::string go = folder.File("go");
    // Works (a loop of the shell's own) until the test says go, then says
    // hello and stays until the channel closes.
    const std::string working = folder.Write(
        "working", "#!/bin/sh\nwhile [ ! -e '" + go + "' ]; do :; done\n"
                   "printf '{\"t\":\"hello\",\"switches\":[]}\\000' >&3\nexec cat <&3 >/dev/null\n");
    const std::string idle = folder.Write("idle", "#!/bin/sh\nexec cat <&3 >/dev/null\n");
    for (const std::string& program : {working, idle}) ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    constexpr auto kBound = 200ms;
    {
        SCOPED_TRACE("working");
        RenderChannel channel;
        const auto started = std::chrono::steady_clock::now();
        std::thread say([&] {
            qvtest::WaitFor([&] { return std::chrono::steady_clock::now() - started > 3 * kBound; });
            std::ofstream(go) << "go";
        });
        const bool hello = channel.Start(working, kBound, [](Json&&) {}, {}, 60s);
        say.join();
        EXPECT_TRUE(hello);
        EXPECT_GT(std::chrono::steady_clock::now() - started, 3 * kBound);
        channel.Stop();
    }
    {
        SCOPED_TRACE("idle");
        RenderChannel channel;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(channel.Start(idle, kBound, [](Json&&) {}, {}, 60s));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "an idle program was waited for as a working one";
    }
}

}  // namespace
}  // namespace qvbrowser
