/*
 * Checks the query text the launcher builds for its reports, the figures that go into it, and the
 * bounded wait of the login probe. Query swaps the figures that vary by machine for "*" after
 * checking their form, so that the rest can be compared as whole text. Download statistics have a
 * memory: a report carries only what was added since the last report with statistics, so the order
 * of calls in a test counts.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "Launcher/PatchClientConfig.h"
#include "Launcher/tests/GameLauncher.h"
#include "Launcher/tests/LauncherFixture.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Testing/Support/ScopedTimeSource.h"

namespace {

using launchertest::GameLauncher;
using launchertest::LauncherFixture;

class MetricsTest : public LauncherFixture {
protected:
    void SetUp() override {
        LauncherFixture::SetUp();
        setenv("QV_REGISTRY_DIR", m_game.File("registry").c_str(), 1);
        m_player = std::make_unique<GameLauncher>(BankFolder() + "/Gatehouse", LaunchOptions());
        m_player->SetGameFolder(m_game.Path());
        m_player->SetMachineFacts("0A1B2C3D4E5F", "2021-03-04");
    }
    void TearDown() override {
        // The launcher goes first, while the registry setting and the fixture it was built on are
        // still in place.
        m_player.reset();
        unsetenv("QV_REGISTRY_DIR");
        LauncherFixture::TearDown();
    }

    // The query with the machine's own figures (free space, memory, processor)
    // checked for their form and replaced by "*".
    std::string Query(const std::string& event, uint64_t fallbackId, bool statistics) {
        std::string query = m_player->BuildMetricsQuery(event, fallbackId, statistics);
        static const std::regex machine(
            ",DiskSpace,[0-9]+,PT,[0-9]+,PA,[0-9]+,VT,[0-9]+,VA,[0-9]+,CPUFMS,[0-9]+-[0-9]+-[0-9]+,");
        std::smatch match;
        EXPECT_TRUE(std::regex_search(query, match, machine)) << query;
        // The commas at both ends belong to the match and so are put back. On no match the query
        // stays as it was, and a comparison with a golden text fails too.
        if (!match.empty()) query.replace(match.position(0), match.length(0), ",DiskSpace,*,CPUFMS,*,");
        return query;
    }
    // The id differs between runs, so the goldens take it from the launcher.
    std::string InstallId() { return m_player->GetLoginClient().GetMachineId().GetInstallId(); }

    std::unique_ptr<GameLauncher> m_player;
};

TEST_F(MetricsTest, QueryGoldens) {
    qvtest::ScopedOSVersion os(113);
    const std::string tail = ",MAC,0A1B2C3D4E5F,OST,10,Inst,2021-03-04,DiskSpace,*,CPUFMS,*,KBDown,0,SecDown,0,"
                             "PatchClientID," + InstallId() + ",CurrentState,Unauthenticated,FileProgress,0,"
                             "TotalProgress,0,Locale,de,pwc,0,";
    struct Case {
        const char* name;
        std::string user;
        uint64_t userId;
        uint64_t fallbackId;
        bool neverRunGame;
        std::string expected;
    };
    // A name wins over both ids, and the user's own id wins over the fallback: 12 is sent and not
    // 7, unless the user's id is 0.
    const Case cases[] = {
        {"named user", "Rowan", 12, 7, true, "?message=New,19,AcctStatus,NEW,IdType,N,Id,Rowan" + tail},
        {"name with query characters", "a&b c", 0, 0, false,
         "?message=New,19,AcctStatus,RET,IdType,N,Id,a%26b%20c" + tail},
        {"user by id", "", 12, 7, false, "?message=New,19,AcctStatus,RET,IdType,I,Id,12" + tail},
        {"fallback id", "", 0, 7, true, "?message=New,19,AcctStatus,NEW,IdType,I,Id,7" + tail},
    };
    for (const Case& c : cases) {
        m_player->SetUser(c.user, c.userId);
        m_player->SetNeverRunGame(c.neverRunGame);
        EXPECT_EQ(Query("New", c.fallbackId, false), c.expected) << c.name;
    }
}

TEST_F(MetricsTest, StateProgressAndDownloadStatistics) {
    qvtest::ScopedOSVersion os(0);
    m_player->OnReportFileProgressToUI("Data/a b#c.wad", 37);
    m_player->OnReportTotalProgressToUI(64);
    m_player->SetDownloadTotals(9, 5 * 1024 + 100);
    const std::string first = Query("patchComplete", 0, true);
    EXPECT_NE(first.find(",OST,LI,"), std::string::npos) << first;
    EXPECT_NE(first.find(",KBDown,5,SecDown,9,"), std::string::npos) << first;
    EXPECT_NE(first.find(",CurrentState,File%2FData%2Fa%20b%23c%2Ewad,FileProgress,37,TotalProgress,64,"),
              std::string::npos)
        << first;
    // A second report right after has nothing new.
    EXPECT_NE(Query("patchComplete", 0, true).find(",KBDown,0,SecDown,0,"), std::string::npos);
    // A report without statistics leaves the marks alone.
    m_player->SetDownloadTotals(12, 9 * 1024 + 100);
    EXPECT_NE(Query("UserPlay", 0, false).find(",KBDown,0,SecDown,0,"), std::string::npos);
    // The first totals were 9 seconds and 5220 bytes, reported as 5 whole kilobytes. The new ones
    // are 12 seconds and 9316 bytes, so 3 seconds and 4096 bytes are left to report. Had the
    // report without statistics moved the marks, zeros would appear here.
    EXPECT_NE(Query("105", 0, true).find(",KBDown,4,SecDown,3,"), std::string::npos);
}

TEST_F(MetricsTest, OSShortCodes) {
    // Codes 2, 99 and 115 lie just outside the known runs, and -1 below the first.
    const std::pair<int, const char*> table[] = {
        {0, "LI"},   {1, "OSX"},  {100, "LW"}, {101, "95"}, {102, "98"}, {103, "ME"}, {104, "NT"},
        {105, "2K"}, {106, "XP"}, {107, "03"}, {108, "VI"}, {109, "08"}, {110, "7"},  {111, "8"},
        {112, "81"}, {113, "10"}, {114, "FW"}, {2, "UN"},   {99, "UN"},  {115, "UN"}, {-1, "UN"},
    };
    for (const auto& [code, text] : table) EXPECT_STREQ(CPatchInterface::GetOSShortCode(code), text) << code;
}

TEST_F(MetricsTest, ProcessorTextAndUrlEncoding) {
    // Reading stops at the first part that fails and the rest count as 0: without a family "Model
    // 1" is ignored, and with model "x" the stepping 3 is too.
    const std::pair<const char*, const char*> processors[] = {
        {"Intel64 Family 6 Model 158 Stepping 10, GenuineIntel", "6-158-10"},
        {"AMD64 Family 25 Model 33 Stepping 2", "25-33-2"},
        {"ARMv8 (64-bit) Model 1", "0-0-0"},
        {"Family 6 Model x Stepping 3", "6-0-0"},
        {"", "0-0-0"},
    };
    for (const auto& [identifier, text] : processors) {
        EXPECT_EQ(CPatchInterface::ProcessorTextFromIdentifier(identifier), text) << identifier;
    }
    EXPECT_EQ(CPatchInterface::UrlEncode("a&b c"), "a%26b%20c");
    // Bytes are encoded one by one, so the two bytes of a UTF-8 letter give %C3%A9. The comma must
    // be encoded because commas separate the query's fields.
    EXPECT_EQ(CPatchInterface::UrlEncode("Az09?#=,%\xC3\xA9"), "Az09%3F%23%3D%2C%25%C3%A9");
    EXPECT_EQ(CPatchInterface::UrlEncode(""), "");
}

TEST_F(MetricsTest, DiagnosticsReadTheStateFileThePatchInfoFolderAndTheFolderDate) {
    struct Case {
        const char* name;
        std::string stateFile;  // empty: none
        bool neverRunGame;
    };
    // The explicit count of 10 keeps the text behind the zero byte, which a plain literal would
    // lose. Only what stands before the zero counts, and it must be exactly "lobby".
    const Case cases[] = {
        {"lobby and a zero byte", std::string("lobby\0junk", 10), false},
        {"lobby alone", "lobby", false},
        {"lobbyx", "lobbyx", true},
        {"lobb", "lobb", true},
        {"no file", "", true},
    };
    ASSERT_EQ(QV_OS::MakeDirectories(m_game.File("Bin").c_str(), 0), 0);
    for (const Case& c : cases) {
        unlink(m_game.File("Bin/state.dat").c_str());
        if (!c.stateFile.empty()) m_game.Write("Bin/state.dat", c.stateFile);
        m_player->RunDiagnosticsNow();
        EXPECT_EQ(m_player->NeverRunGame(), c.neverRunGame) << c.name;
    }

    EXPECT_TRUE(m_player->NeverLoggedIn());
    ASSERT_EQ(QV_OS::MakeDirectories(m_game.File("PatchInfo").c_str(), 0), 0);
    m_player->RunDiagnosticsNow();
    EXPECT_TRUE(m_player->NeverLoggedIn());
    m_game.Write("PatchInfo/Game.crc", "x");
    m_player->RunDiagnosticsNow();
    EXPECT_FALSE(m_player->NeverLoggedIn());
    // Adding or removing an entry changes the folder's own time, so this cleaning up must come
    // before the time is set below.
    unlink(m_game.File("PatchInfo/Game.crc").c_str());
    rmdir(m_game.File("PatchInfo").c_str());

    // The date is the game folder's own, in UTC.
    const timespec times[2] = {{1233619200 + 3600, 0}, {1233619200 + 3600, 0}};  // 2009-02-03 01:00 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, m_game.Path().c_str(), times, 0), 0);
    m_player->RunDiagnosticsNow();
    // The date fixed in SetUp is replaced by the folder's. One hour past midnight UTC is still 2
    // February in a zone two or more hours west, so a local date would show there.
    EXPECT_EQ(m_player->GetInstallDate(), "2009-02-03");
    EXPECT_TRUE(std::regex_match(m_player->GetMacText(), std::regex("([0-9A-F]{12})?")));
}

TEST_F(MetricsTest, LoginProbeReturnsWithinItsBoundWhenTheListenerIsFull) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Port 0 lets the system choose a free one, which getsockname then reads back.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Nobody accepts: after a few connections the queue is full and further
    // handshakes go unanswered.
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        // The socket is non-blocking, so the call returns at once even when the handshake gets no
        // answer, and its result is not needed. The sockets stay open until the probe is done, to
        // keep the queue full.
        connect(client, reinterpret_cast<sockaddr*>(&address), length);
        clients.push_back(client);
    }
    m_app.GetConfig().LoginHostname = "127.0.0.1";
    m_app.GetConfig().LoginPort = ntohs(address.sin_port);
    m_player->SetProbeWaitMs(200);
    const auto start = std::chrono::steady_clock::now();
    m_player->PreInitDialog();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The handshake never completes, so the probe waits its bound, where a
    // blocking connect would wait for the system's handshake time-out.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(5));
    for (int client : clients) close(client);
    close(listener);
}

}  // namespace
