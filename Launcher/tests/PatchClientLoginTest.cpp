/*
 * Runs the launcher's login client against a scripted login server and checks how each run ends. A
 * test adds an account with a list of server actions, starts a run by password or by pass key, and
 * pumps the message loop until TestLogin has noted a callback. Loop clock and wall clock are both
 * replaced, so time-outs happen only when a test advances the clock and ban dates come out the
 * same each time. The server's counts of requests and connections tell a resend from a
 * reconnection. The last tests cover set-up without message modules, sealed fields with zero bytes
 * and the reading of ban times.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/MessageManager/tests/MessageTestSupport.h"
#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Launcher/Credentials.h"
#include "Launcher/MachineId.h"
#include "Launcher/PatchClientLogin.h"
#include "Testing/Support/RefusedPort.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libLog/LogFileSink.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Platform/QVNetwork/libSession/tests/SessionTestSupport.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Testing/LoginServer/LoginServer.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/ScopedTimeSource.h"
#include "Testing/Support/TempDir.h"

namespace {

using qvtest::RefusedPort;
using sessiontest::AdvanceBy;
using sessiontest::Pass;
using sessiontest::PumpUntil;
using Action = LoginServer::Action;

constexpr uint32_t kReplyTimeout = 5000;
// 2024-01-01 00:00:00 UTC.
constexpr uint64_t kNowMs = 1704067200000ULL;

// One callback of a run.
struct Outcome {
    // TestLogin fills these fields by position in brace lists, so a change of their order must be
    // made there too.
    bool success = false;
    uint64_t userId = 0;
    std::string passKey;
    uint32_t reason = 0;
    uint32_t detailNumber = 0;
    std::string detailText;
    bool paying = false;
};

class TestLogin : public PatchClientLogin {
public:
    void OnLoginSuccessful(uint64_t userId, const std::string& passKey, bool paying) override {
        // Reason and detail are zero and empty on success, so a test can compare them in the same
        // way for both kinds of callback.
        outcomes.push_back({true, userId, passKey, 0, 0, "", paying});
    }
    void OnLoginFailed(uint64_t userId, const std::string& passKey, uint32_t reason, uint32_t detailNumber,
                       const std::string& detailText) override {
        // The failure callback has no paying flag; false is filled in here and says nothing about
        // the account.
        outcomes.push_back({false, userId, passKey, reason, detailNumber, detailText, false});
    }
    void ConnectFailed() override {
        ++connectFailures;
        // The count is taken on the way through. The base class still handles the failure, which
        // ends the run with reason 4 in the refused-connection test.
        PatchClientLogin::ConnectFailed();
    }
    std::vector<Outcome> outcomes;
    int connectFailures = 0;
};

class PatchClientLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Ban ends are written as dates, so the time zone must be fixed for the expected texts to
        // hold on any machine.
        logtest::UseUtc();
        QVThread::Current()->GetLoopClock().Reset();
        for (const std::string& module : msgtest::LoginClientModules()) {
            // The module files must be in place before a client is set up, because Initialize
            // fails without them.
            data.Write(module + ".xml", msgtest::ReadModule(module));
        }
        // A failed assertion here skips the test body, but TearDown still runs and has to cope
        // with a half-finished set-up.
        ASSERT_TRUE(resources.Initialize(data.Path() + "/", data.Path() + "/"));
        ASSERT_TRUE(server.Start());
        ::setenv("QV_REGISTRY_DIR", registry.Path().c_str(), 1);
        ASSERT_TRUE(machine.Build(game.Path()));
    }
    void TearDown() override {
        for (auto& client : clients) {
            // Closing needs the loop: the passes after it let the close be processed while the
            // client still exists.
            client->Close(true);
            Pass();
            Pass();
        }
        // The clients are released before the resources are shut down.
        clients.clear();
        resources.Shutdown();
        // These message types are process-wide, so they are set back to zero for the next test.
        SetService2MessageTypes(0, 0, 0);
        ::unsetenv("QV_REGISTRY_DIR");
    }

    // The vector keeps a counted reference until TearDown. The returned reference is to the client
    // itself and not to the vector's slot, so it stays valid when more clients are added.
    TestLogin& NewClient() {
        clients.emplace_back(new TestLogin);
        TestLogin& client = *clients.back();
        // EXPECT is used because an ASSERT can only stand in a function that returns void.
        EXPECT_TRUE(client.Initialize(nullptr, machine, 76561198000000001ULL));
        // Requests carry "en-US" for this locale, as the test of the request fields checks.
        client.SetLocale("en-GB");
        return client;
    }
    // A new account "user<n>" with `script`.
    LoginServer::Account Account(std::vector<LoginServer::Step> script, const std::string& passKey = "") {
        LoginServer::Account account;
        // The counter rises first, so the first account is "user1" with id 1001 and the second
        // "user2" with id 1002. Every later use in this function sees the raised number.
        account.name = "user" + std::to_string(++accounts);
        account.password = "pw-" + account.name;
        account.userId = 1000 + accounts;
        // Even numbers pay and odd ones do not, so a table of several accounts covers both values
        // of the flag.
        account.paying = accounts % 2 == 0;
        account.passKey = passKey;
        account.script = std::move(script);
        // The server gets its own entry before the run starts; the returned account tells the test
        // which name, password and id to use.
        server.AddAccount(account);
        return account;
    }
    bool Authenticate(TestLogin& client, const LoginServer::Account& account) {
        return client.AuthenticateUser("127.0.0.1", server.Port(), account.name, account.password, kReplyTimeout);
    }
    // Runs the loop until the client reported, then a while longer so that
    // a second report would show.
    bool Finish(TestLogin& client, size_t outcomes = 1) {
        // The number is a total since the client was made, as outcomes are not cleared between
        // runs. A second run on the same client must therefore wait for 2.
        bool done = PumpUntil([&] { return client.outcomes.size() >= outcomes; });
        // These passes go on even after success, because a surplus callback could arrive just
        // after the first.
        for (int i = 0; i < 100; ++i) Pass();
        return done;
    }
    // The reply timer runs out once.
    void ReplyTimesOut() { AdvanceBy(clock, kReplyTimeout + 1000); }

    msgtest::IgnoreAssertions ignore;
    qvtest::ScopedTimeSource clock{300000};
    // Fixes the present for ban dates: a ban of 90 minutes ends at 01:30 AM on January 1, 2024.
    qvtest::ScopedWallClock wall{kNowMs};
    qvtest::TempDir data;
    qvtest::TempDir registry;
    qvtest::TempDir game;
    ResourceManager resources;
    MessageManager catalogue;
    LoginServer server{QV_MESSAGE_MODULES};
    MachineId machine;
    std::vector<CountedRef<TestLogin>> clients;
    int accounts = 0;
};

// Each row uses a new account and a new client and ends in one callback. The same server answer
// leads to different results on the two paths: after a password login a ban's text is passed on as
// it came, "2d3h", while after a validation it is turned into the date on which the ban ends.
TEST_F(PatchClientLoginTest, EachRunEndsInExactlyOneCallbackWithItsReason) {
    struct Case {
        const char* name;
        std::vector<LoginServer::Step> script;
        bool validate;
        uint32_t reason;
        std::string detail;
        // Makes the run send a password or pass key that does not fit the account, although the
        // server's script would grant success.
        bool wrongSecret = false;
    } cases[] = {
        {"success by password", {{Action::kSuccess, ""}}, false, 0, ""},
        {"success by pass key", {{Action::kSuccess, ""}}, true, 0, ""},
        {"authentication server down", {{Action::kAuthenFailed, "AuthDown"}}, false, 7, ""},
        {"refused with another reason", {{Action::kAuthenFailed, "Whatever"}}, false, 8, ""},
        {"wrong password", {{Action::kSuccess, ""}}, false, 8, "", true},
        {"no pass key in the reply", {{Action::kNoPassKey, ""}}, false, 8, ""},
        {"wrong pass key", {{Action::kSuccess, ""}}, true, 9, "", true},
        {"account banned", {{Action::kAccountBanned, ""}}, false, 10, ""},
        {"account banned until", {{Action::kAccountBanned, "2d3h"}}, false, 11, "2d3h"},
        {"machine banned", {{Action::kMachineBanned, ""}}, false, 12, ""},
        {"machine banned until", {{Action::kMachineBanned, "1h"}}, false, 13, "1h"},
        {"free-player cap", {{Action::kFtpCapped, ""}}, false, 14, ""},
        {"banned by the authentication server", {{Action::kAuthenFailed, "AuthBanned"}}, false, 15, ""},
        {"quarantined", {{Action::kAuthenFailed, "AuthQuarantined"}}, false, 16, ""},
        {"logins switched off", {{Action::kNoLogin, ""}}, false, 18, ""},
        {"account and client mismatch", {{Action::kAuthenFailed, "AccountClientMismatch"}}, false, 19, ""},
        {"validation: account banned forever", {{Action::kAccountBanned, "forever"}}, true, 10, ""},
        {"validation: account banned until", {{Action::kAccountBanned, "2d3h"}}, true, 11,
         "January 03, 2024 03:00 AM"},
        {"validation: machine banned for ten years and a second", {{Action::kMachineBanned, "3650d1"}}, true, 12, ""},
        {"validation: machine banned until", {{Action::kMachineBanned, "90m"}}, true, 13,
         "January 01, 2024 01:30 AM"},
        {"validation: free-player cap", {{Action::kFtpCapped, ""}}, true, 14, ""},
        {"validation: logins switched off", {{Action::kNoLogin, ""}}, true, 18, ""},
    };
    // The reference matters: the last check of the loop gets the row number from the address of c,
    // which a copy would not have.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The argument is worked out before Account raises the counter, so accounts + 1 is the
        // number the new account will get: "PK-issued-1" belongs to "user1".
        const LoginServer::Account account = Account(c.script, "PK-issued-" + std::to_string(accounts + 1));
        TestLogin& client = NewClient();
        // The server collects pass keys over all rows, so only the growth during this row counts.
        const size_t issuedBefore = server.IssuedPassKeys().size();
        if (c.validate) {
            ASSERT_TRUE(client.ValidateUser("127.0.0.1", server.Port(), account.userId,
                                            c.wrongSecret ? "PK-wrong" : account.passKey, kReplyTimeout));
        } else {
            ASSERT_TRUE(client.AuthenticateUser("127.0.0.1", server.Port(), account.name,
                                                c.wrongSecret ? "wrong" : account.password, kReplyTimeout));
        }
        ASSERT_TRUE(Finish(client));
        ASSERT_EQ(client.outcomes.size(), 1u);
        const Outcome& outcome = client.outcomes[0];
        EXPECT_EQ(outcome.success, c.reason == 0);
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_EQ(outcome.detailText, c.detail);
        EXPECT_EQ(outcome.detailNumber, 0u);
        EXPECT_EQ(client.GetLoginState(), PatchClientLogin::kLoginIdle);
        // A finished run must not leave a reconnection waiting, or the client would connect again
        // by itself later.
        EXPECT_FALSE(client.IsReconnectPending());
        // Ties the last request at the server to this client's session, so the checks below do not
        // look at an earlier row's request.
        EXPECT_EQ(server.Requests().back().sessionId, client.GetSessionInfo().sessionId);
        // Reason 14, the free-player cap, is a failure that still hands over the user id and an
        // opened pass key, so it is checked together with success.
        if (!c.validate && (c.reason == 0 || c.reason == 14)) {
            // The pass key the server sealed for this session, opened.
            ASSERT_EQ(server.IssuedPassKeys().size(), issuedBefore + 1);
            EXPECT_EQ(outcome.passKey, server.IssuedPassKeys().back());
            EXPECT_EQ(outcome.userId, account.userId);
            EXPECT_TRUE(server.Requests().back().credentialsValid);
            EXPECT_EQ(server.Requests().back().userName, account.name);
        }
        if (c.reason == 0) {
            // Compared only on success, because failures record false whatever the account is.
            EXPECT_EQ(outcome.paying, account.paying);
        }
        if (c.validate) {
            // The server judges the pass key separately from its scripted answer, so this also
            // holds in the rows where a ban follows a valid key.
            EXPECT_EQ(server.Requests().back().passKeyValid, !c.wrongSecret);
        }
        // The row number starting at 1. One connection for each row so far means that no run
        // connected twice.
        EXPECT_EQ(server.AcceptCount(), static_cast<size_t>(&c - cases + 1));
    }
}

// One client makes both kinds of request in turn, and the fields they share must have the same
// contents in both.
TEST_F(PatchClientLoginTest, RequestsCarryTheMachineAndLocaleFields) {
    const LoginServer::Account account = Account({{Action::kSuccess, ""}}, "PK-one");
    TestLogin& client = NewClient();
    ASSERT_TRUE(Authenticate(client, account));
    ASSERT_TRUE(Finish(client));
    ASSERT_TRUE(client.ValidateUser("127.0.0.1", server.Port(), account.userId, "PK-one", kReplyTimeout));
    // Waits for a total of two outcomes, since the first run's outcome is still in the list.
    ASSERT_TRUE(Finish(client, 2));
    ASSERT_EQ(server.Requests().size(), 2u);

    uint8_t mac[6] = {};
    int32_t error = 0;
    uint64_t expectedMac = 0;
    if (QV_OS::GetMacAddress(mac, &error) == 0) {
        // Joins the six bytes into a 48-bit number with the first byte highest: 02 00 00 00 00 01
        // becomes 0x020000000001. If the address cannot be read, the expected value stays 0.
        for (uint8_t byte : mac) expectedMac = expectedMac << 8 | byte;
    }
    DMLRecord authen = server.Requests()[0].fields;
    EXPECT_EQ(server.Requests()[0].message, "MSG_USER_AUTHEN_V3");
    EXPECT_EQ(authen["MachineID"].GetGID(), expectedMac);
    DMLRecord validate = server.Requests()[1].fields;
    EXPECT_EQ(server.Requests()[1].message, "MSG_USER_VALIDATE");
    EXPECT_EQ(validate["UserID"].GetGID(), account.userId);
    // Pointers are used so that the loop works on the two records themselves and makes no copies.
    for (DMLRecord* request : {&authen, &validate}) {
        EXPECT_EQ((*request)["Locale"].ToStr(), "en-US");
        EXPECT_EQ((*request)["PatchClientID"].ToStr(), machine.GetId());
        EXPECT_EQ((*request)["IsSteamPatcher"].GetInt(), 0);
        // The number given to Initialize is sent as decimal text.
        EXPECT_EQ((*request)["SteamID"].ToStr(), "76561198000000001");
        EXPECT_EQ((*request)["SteamAuthTicket"].ToStr(), "");
    }
}

// Searches everything logged during a password login and a validation for the secrets used in
// them, both in the captured entries and in a real log file. The masked lines must be there as
// well, which shows that the places where secrets could appear were reached.
TEST_F(PatchClientLoginTest, SecretsNeverReachTheLog) {
    logtest::LogCapture log;
    qvtest::TempDir logFolder;
    CountedRef<LogFileSink> file(
        new LogFileSink(logFolder.File("Gatehouse.Log.txt").c_str(), true, 50000, 5000, "DISK_FILE", 0));
    ASSERT_EQ(AddLogSink(file.Get()), 0);
    ASSERT_EQ(SetLogSinkLayout("DISK_FILE", 2), 0);
    // Turned up before the runs, so that the most detailed lines are searched too.
    SetLogLevel(LL_All);
    const LoginServer::Account account = Account({{Action::kSuccess, ""}}, "PK-handed-over");
    TestLogin& client = NewClient();
    ASSERT_TRUE(Authenticate(client, account));
    ASSERT_TRUE(Finish(client));
    ASSERT_TRUE(client.ValidateUser("127.0.0.1", server.Port(), account.userId, "PK-handed-over", kReplyTimeout));
    ASSERT_TRUE(Finish(client, 2));
    ASSERT_EQ(client.outcomes.size(), 2u);
    ASSERT_TRUE(client.outcomes[1].success);

    // The third pass key is made during the run, so it can only be taken from the request the
    // server received. Index 1 is the validation, the second request.
    const std::string passKey3 = server.Requests()[1].fields.GetField("PassKey3")->ToStr();
    const std::vector<std::string> secrets = {account.password, "PK-handed-over", client.outcomes[0].passKey,
                                              passKey3};
    // An error line returns once the file holds it, and every line before.
    QV_LOG(LL_Error, "TEST", "SecretsNeverReachTheLog", "end of the runs");
    std::vector<std::string> lines = log.Entries();
    const std::vector<std::string> fileLines = qvtest::Lines(logFolder.Read("Gatehouse.Log.txt"));
    // Guards against an empty search: with no lines in the file, the loop below would pass without
    // checking anything.
    ASSERT_GT(fileLines.size(), 20u);
    // The marker was written last, so finding it at the end shows that the file is complete.
    EXPECT_NE(fileLines.back().find("end of the runs"), std::string::npos);
    lines.insert(lines.end(), fileLines.begin(), fileLines.end());
    for (const std::string& line : lines) {
        for (const std::string& secret : secrets) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        // No client key either: every Base64 digest is 88 characters ending in "==".
        EXPECT_EQ(line.find("=="), std::string::npos) << line;
    }
    EXPECT_TRUE(log.Has("PassKey 2 is  ***"));
    EXPECT_TRUE(log.Has("PassKey 3 is  ***"));
    EXPECT_TRUE(log.Has("   ClientKey:  ***"));
}

// The script is used up one step for each request, over both runs. In the first run the time-out
// repeats the request on the same connection; in the second it leads straight to a new connection,
// because the client does not get its single resend back when a run starts.
TEST_F(PatchClientLoginTest, FirstReplyTimeOutResendsAndTheSecondReconnectsEvenInALaterRun) {
    const LoginServer::Account account = Account(
        {{Action::kSilence, ""}, {Action::kSuccess, ""}, {Action::kSilence, ""}, {Action::kSuccess, ""}});
    TestLogin& client = NewClient();
    ASSERT_TRUE(Authenticate(client, account));
    // The clock may move only after the request has arrived; otherwise the time-out would hit an
    // earlier stage of the run.
    ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() == 1; }));
    ReplyTimesOut();
    ASSERT_TRUE(Finish(client));
    EXPECT_TRUE(client.outcomes[0].success);
    EXPECT_EQ(server.Requests().size(), 2u);  // the same request again
    EXPECT_EQ(server.AcceptCount(), 1u);

    ASSERT_TRUE(Authenticate(client, account));
    ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() == 3; }));
    ReplyTimesOut();
    ASSERT_TRUE(Finish(client, 2));
    ASSERT_EQ(client.outcomes.size(), 2u);
    EXPECT_TRUE(client.outcomes[1].success);
    EXPECT_EQ(server.Requests().size(), 4u);
    EXPECT_EQ(server.AcceptCount(), 3u);  // one per run and one reconnection
    EXPECT_TRUE(server.Sessions().GetSession(1)->IsClosed());
}

// A script with one step goes on giving that step, so every request meets silence. The first
// time-out resends, the next two reconnect, and the fourth ends the run.
TEST_F(PatchClientLoginTest, SilenceEndsWithReason5AfterTwoReconnections) {
    const LoginServer::Account account = Account({{Action::kSilence, ""}});
    TestLogin& client = NewClient();
    ASSERT_TRUE(Authenticate(client, account));
    const std::pair<size_t, size_t> steps[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}};  // requests, connections
    for (auto [requests, connections] : steps) {
        // Both counts must fit at the same moment. After the first time-out there are 2 requests
        // on 1 connection, which shows a resend; after the second there are 3 on 2, which shows a
        // reconnection.
        ASSERT_TRUE(PumpUntil([&] { return server.Requests().size() == requests && server.AcceptCount() == connections; }))
            << requests;
        // No callback may come while the client still has another attempt left.
        EXPECT_TRUE(client.outcomes.empty());
        ReplyTimesOut();
    }
    ASSERT_TRUE(Finish(client));
    EXPECT_EQ(client.outcomes[0].reason, 5u);
    // Moves far beyond the reply time-out, to show that no timer is left that would connect or
    // report again.
    AdvanceBy(clock, 10000);
    EXPECT_EQ(server.AcceptCount(), 3u);
    EXPECT_EQ(client.outcomes.size(), 1u);
}

// The server closes both connections before a request gets through. Here the client reconnects
// once and then gives up, whereas silence after a request allows two reconnections.
TEST_F(PatchClientLoginTest, ClosesBeforeTheRequestEndWithReason6AfterOneReconnection) {
    const LoginServer::Account account = Account({{Action::kSuccess, ""}});
    server.CloseNextConnections(2);
    TestLogin& client = NewClient();
    ASSERT_TRUE(Authenticate(client, account));
    ASSERT_TRUE(Finish(client));
    EXPECT_EQ(client.outcomes[0].reason, 6u);
    EXPECT_EQ(server.AcceptCount(), 2u);
    AdvanceBy(clock, 10000);
    EXPECT_EQ(server.AcceptCount(), 2u);
    EXPECT_EQ(client.outcomes.size(), 1u);
    // Shows that the closes really came before the request, which is what sets this case apart
    // from the next test.
    EXPECT_TRUE(server.Requests().empty());
}

// A close after the request leads to one reconnection, on which the request is sent again and
// succeeds.
TEST_F(PatchClientLoginTest, CloseAfterTheRequestMakesExactlyOneNewConnection) {
    const LoginServer::Account account = Account({{Action::kClose, ""}, {Action::kSuccess, ""}});
    TestLogin& client = NewClient();
    ASSERT_TRUE(Authenticate(client, account));
    ASSERT_TRUE(Finish(client));
    EXPECT_TRUE(client.outcomes[0].success);
    EXPECT_EQ(server.AcceptCount(), 2u);
    EXPECT_EQ(server.Requests().size(), 2u);
    // A second reconnection started by the same close would show up in this time.
    AdvanceBy(clock, 10000);
    EXPECT_EQ(server.AcceptCount(), 2u);
    EXPECT_EQ(client.outcomes.size(), 1u);
}

// A refused connection, unlike one that is closed later, is final at once: it gives one
// ConnectFailed call and reason 4.
TEST_F(PatchClientLoginTest, RefusedConnectionEndsWithReason4AndNoRetry) {
    const LoginServer::Account account = Account({{Action::kSuccess, ""}});
    TestLogin& client = NewClient();
    ASSERT_TRUE(client.AuthenticateUser("127.0.0.1", RefusedPort(), account.name, account.password, kReplyTimeout));
    ASSERT_TRUE(Finish(client));
    EXPECT_EQ(client.outcomes[0].reason, 4u);
    EXPECT_EQ(client.connectFailures, 1);
    AdvanceBy(clock, 10000);
    EXPECT_EQ(client.connectFailures, 1);
    EXPECT_FALSE(client.IsReconnectPending());
    EXPECT_EQ(client.outcomes.size(), 1u);
}

TEST_F(PatchClientLoginTest, UserNameOf320CharactersIsSentAs319) {
    std::string name;
    for (int i = 0; i < 320; ++i) name += "\xC3\xA9";  // U+00E9, two bytes each
    LoginServer::Account account = Account({{Action::kSuccess, ""}});
    LoginServer::Account longName = account;
    // 319 characters of two bytes each are 638 bytes. The limit counts characters, so a cut by
    // bytes would give another name and the login would fail.
    longName.name = name.substr(0, 2 * 319);
    // Only the shortened name is known to the server, next to the short "user1", so success proves
    // exactly what was sent. The copy shares the password and the script.
    server.AddAccount(longName);
    TestLogin& client = NewClient();
    ASSERT_TRUE(client.AuthenticateUser("127.0.0.1", server.Port(), name, account.password, kReplyTimeout));
    ASSERT_TRUE(Finish(client));
    EXPECT_TRUE(client.outcomes[0].success);
    EXPECT_EQ(server.Requests()[0].userName, longName.name);

    // A name that is not UTF-8 starts nothing.
    EXPECT_FALSE(client.AuthenticateUser("127.0.0.1", server.Port(), "bad\xFF", "x", kReplyTimeout));
    EXPECT_FALSE(client.AuthenticateUser("127.0.0.1", server.Port(), "", "x", kReplyTimeout));
    // Gives a wrongly started run time to connect; the count must still be 1, from the first
    // login.
    for (int i = 0; i < 100; ++i) Pass();
    EXPECT_EQ(server.AcceptCount(), 1u);
    EXPECT_EQ(client.GetLoginState(), PatchClientLogin::kLoginIdle);
}

// Stop returns true in both cases, but only a run in progress has something to report.
TEST_F(PatchClientLoginTest, StopWhileIdleIsSilentAndWhileConnectingGivesReason17) {
    const LoginServer::Account account = Account({{Action::kSuccess, ""}});
    TestLogin& client = NewClient();
    EXPECT_TRUE(client.Stop());
    for (int i = 0; i < 100; ++i) Pass();
    EXPECT_TRUE(client.outcomes.empty());

    ASSERT_TRUE(Authenticate(client, account));
    // Makes sure that Stop meets the connecting state. The loop has not run since the start, so
    // the connection cannot have been handled yet.
    EXPECT_EQ(client.GetLoginState(), PatchClientLogin::kLoginConnecting);
    EXPECT_TRUE(client.Stop());
    ASSERT_TRUE(Finish(client));
    EXPECT_EQ(client.outcomes[0].reason, 17u);
    // The connection that still came up is not used.
    AdvanceBy(clock, 10000);
    EXPECT_EQ(client.outcomes.size(), 1u);
    EXPECT_TRUE(server.Requests().empty());
    // The connection may or may not have reached the server before the stop, so both 0 and 1 are
    // right.
    EXPECT_LE(server.AcceptCount(), 1u);
    EXPECT_FALSE(client.IsReconnectPending());
}

// With an empty resource folder Initialize returns false, and a login started on such a client is
// refused with false.
TEST(PatchClientLoginSetupTest, InitializeFailsWithoutTheModules) {
    msgtest::IgnoreAssertions ignore;
    qvtest::TempDir empty;
    ResourceManager resources;
    ASSERT_TRUE(resources.Initialize(empty.Path() + "/", empty.Path() + "/"));
    MessageManager catalogue;
    CountedRef<TestLogin> client(new TestLogin);
    MachineId none;
    EXPECT_FALSE(client->Initialize(nullptr, none, 0));
    EXPECT_FALSE(client->AuthenticateUser("127.0.0.1", 1, "user", "pw", 1000));
    resources.Shutdown();
}

// Sealed records are raw bytes and may hold a zero. Code that treated them as C strings would cut
// them there, so the test sends one through the binary form of both a request and a reply.
TEST(PatchClientLoginSetupTest, SealedFieldsWithZeroBytesSurviveTheMessages) {
    msgtest::IgnoreAssertions ignore;
    // A private catalogue, loaded directly from the modules, so this test needs no client or
    // resource folder.
    MessageManager catalogue(MessageManager::InstanceScope::kPrivate);
    for (const std::string& module : msgtest::LoginClientModules()) {
        ASSERT_TRUE(msgtest::LoadModule(catalogue, module));
    }
    // A session whose sealed record holds a zero byte.
    std::string sealed;
    uint32_t sid = 0;
    // Tries session numbers until a record contains a zero byte. On leaving the loop, sid is
    // already one past the number that was used.
    for (sid = 1; sid < 5000 && sealed.find('\0') == std::string::npos; ++sid) {
        sealed = credentials::MakeCredentialRecord("name", "key", sid, 2, 3);
    }
    // If no such record was found, the comparison below would prove nothing, so the test stops
    // here.
    ASSERT_NE(sealed.find('\0'), std::string::npos);
    for (const char* name : {"MSG_USER_AUTHEN_V3", "MSG_USER_AUTHEN_RSP"}) {
        DMLRecord out;
        out["Rec1"].SetString(sealed);
        std::string bytes = catalogue.MessageToBinary(out, name);
        ASSERT_FALSE(bytes.empty()) << name;
        DMLRecord in;
        ASSERT_GT(catalogue.MessageFromBinary(in, msgtest::U8(bytes), static_cast<uint32_t>(bytes.size()), 255), 0);
        // Compares the full length, including what follows the zero byte.
        EXPECT_EQ(in["Rec1"].ToStr(), sealed) << name;
    }
    SetService2MessageTypes(0, 0, 0);
}

// Numbers are multiplied by the unit after them and added up: "2d3h" is 2 * 86400 + 3 * 3600 =
// 183600. Other characters only end a number, which then counts as seconds, so "12:30" is 12 + 30
// = 42. A unit without a number adds nothing, "forever" is matched in lower case only, and huge
// values stop at 2 to the power of 60.
TEST(BanTimeTest, TimeStampTextsReadAsSeconds) {
    struct Case {
        std::string text;
        uint64_t seconds;
    } cases[] = {
        {"2d3h", 183600},
        {"forever", 630720000},
        {"", 0},
        {"12:30", 42},
        {"1d1h1m1", 86400 + 3600 + 60 + 1},
        {"5x", 5},
        {"h3", 3},
        {"Forever", 0},
        {std::string(10240, '9'), uint64_t{1} << 60},
        {std::string(5000, '9') + "d" + std::string(5000, '9') + "d", uint64_t{1} << 60},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(login_reply::ReadBanSeconds(c.text), c.seconds) << c.text.substr(0, 20);
    }
}

// The end is the present plus the ban. The limit of 315360000 seconds is 3650 days and still gives
// a date, December 29, 2033, as three leap days fall into that time. One second more gives an
// empty text, which stands for a ban without an end.
TEST(BanTimeTest, BanEndIsADateUnlessMoreThanTenYearsAway) {
    logtest::UseUtc();
    EXPECT_EQ(login_reply::BanEndText(183600, kNowMs), "January 03, 2024 03:00 AM");
    // Covers the afternoon on the 12-hour clock: 13 hours after midnight is written as 01:00 PM.
    EXPECT_EQ(login_reply::BanEndText(0, kNowMs + 13 * 3600 * 1000), "January 01, 2024 01:00 PM");
    EXPECT_EQ(login_reply::BanEndText(315360000, kNowMs), "December 29, 2033 12:00 AM");
    EXPECT_EQ(login_reply::BanEndText(315360001, kNowMs), "");
    EXPECT_EQ(login_reply::BanEndText(630720000, kNowMs), "");
}

}  // namespace
