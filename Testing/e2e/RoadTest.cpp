// The launcher's road as players meet it, on the sample realm: Kickoff starts
// BankA's launcher, which logs in, updates BankB and restarts from it; BankB
// validates, patches the game, is ready, and starts the game on Play.

#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Testing/SampleRealm/PageServer.h"
#include "Testing/SampleRealm/SampleRealm.h"
#include "Testing/SampleRealm/SecondStart.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

extern char** environ;

namespace {

using samplerealm::Outcome;
using samplerealm::SampleRealm;

// The lines of `lines` from `from` on.
std::vector<std::string> From(const std::vector<std::string>& lines, size_t from) {
    return {lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end()};
}

// True when `expected` appears in `lines` in this order (other lines between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    auto at = lines.begin();
    for (const std::string& line : expected) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) return false;
        ++at;
    }
    return true;
}

using qvtest::ReadAll;

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<int> GatehouseExits(const Outcome& outcome) {
    std::vector<int> codes;
    for (const samplerealm::Ended& ended : outcome.ended) {
        if (ended.name == "Gatehouse") codes.push_back(ended.code);
    }
    return codes;
}

// What a browser shows of the realm's error page of `code`: the sample pages
// served on loopback, rendered by Chromium, its document after the page's
// scripts ran. Chromium keeps its profile in a temporary folder and fetches
// nothing of its own.
std::string ShownErrorPage(const std::string& code) {
    samplerealm::PageServer pages(QV_SAMPLE_PAGES);
    if (!pages.Start()) return "(the page server did not start)";
    qvtest::TempDir scratch;
    const std::string output = scratch.File("page.html");
    const std::string profile = "--user-data-dir=" + scratch.File("profile");
    const std::string url = pages.Url("/error/" + code + "?CurrentState,Error" + code + ",");
    const char* configured = std::getenv("QV_CHROMIUM");
    const std::string chromium = configured && *configured ? configured : "/usr/bin/chromium";
    std::vector<std::string> args = {chromium, "--headless=new", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--timeout=20000", profile};
    // Chromium's sandbox needs a user other than root.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("--dump-dom");
    args.push_back(url);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, chromium.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return "(Chromium did not start)";
    int status = 0;
    waitpid(pid, &status, 0);
    return ReadAll(output);
}

// The error page of `code` says what it means in English and German.
void ExpectThePageExplains(const std::string& code) {
    const std::string english = samplerealm::ErrorMeaning(code);
    const std::string german = samplerealm::ErrorMeaning(code, true);
    ASSERT_FALSE(english.empty()) << code;
    ASSERT_FALSE(german.empty()) << code;
    const std::string shown = ShownErrorPage(code);
    EXPECT_NE(shown.find("Error " + code), std::string::npos) << shown;
    EXPECT_NE(shown.find(english), std::string::npos) << shown;
    EXPECT_NE(shown.find(german), std::string::npos) << shown;
}

// Runs a program with its standard output in the file `output`; its exit
// code (-1 when it did not start or was killed).
int RunProgram(const std::string& program, const std::vector<std::string>& arguments, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (failed != 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RoadTest : public ::testing::Test {
protected:
    std::vector<std::string> Record(const std::string& file) { return qvtest::Lines(m_folder.Read(file)); }

    // The demo's program on a realm in "realm", with its display and these
    // arguments, its output in "output.txt"; its exit status (-1: killed).
    int RunDemo(const std::vector<std::string>& arguments) {
        std::vector<std::string> args = {m_folder.File("realm"), "--display"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return RunProgram(QV_SAMPLEREALM, args, m_folder.File("output.txt"));
    }

    qvtest::TempDir m_folder;
};

TEST_F(RoadTest, KickoffLeadsToTheGameAndASecondRunDownloadsNothing) {
    samplerealm::Options options;
    options.folder = m_folder.Path();
    SampleRealm realm(options);
    std::string error;
    ASSERT_TRUE(realm.Start(&error)) << error;
    const size_t served = realm.AccessLogLines();
    const Outcome outcome = realm.RunKickoff();
    // A launcher running elsewhere on the machine ends this one at once: its
    // record then holds IFnAlreadyRunning.
    ASSERT_TRUE(outcome.gameSignalled) << outcome.alreadyRunning << m_folder.Read("records/BankA.record")
                                       << m_folder.Read("game/PatchClient/BankA/Gatehouse.Log.txt")
                                       << m_folder.Read("game/PatchClient/BankB/Gatehouse.Log.txt");
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(GatehouseExits(outcome), (std::vector<int>{1, 1}));

    const std::vector<std::string> bankA = Record("records/BankA.record");
    EXPECT_TRUE(InOrder(bankA, {"send|PreInitDialog|1", "send|InitDialog|1", "send|Login|1", "IFnConnectToLogin",
                                "IFnPatchingPatchClient", "IFnLaunchingNewPatchClient", "IFnPostQuitMessage"}))
        << testing::PrintToString(bankA);
    const std::vector<std::string> bankB = Record("records/BankB.record");
    // "Play" is recorded once its command returned: the game started inside it.
    EXPECT_TRUE(InOrder(bankB, {"IFnShowProgressControls", "IFnReadyToPlay", "IFnHideWindow", "IFnPostQuitMessage",
                                "send|Play|1"}))
        << testing::PrintToString(bankB);
    EXPECT_EQ(std::count(bankB.begin(), bankB.end(), "send|Login|1"), 0);

    // The game: started in "Bin/" with its command line, the pass key issued
    // by the login server among its words.
    const std::vector<std::string> game = Record("records/game.record");
    ASSERT_GE(game.size(), 9u) << testing::PrintToString(game);
    EXPECT_EQ(game[0], "folder=" + realm.Game() + "/Bin");
    const std::vector<std::string> start(game.begin() + 1, game.begin() + 5);
    EXPECT_EQ(start, (std::vector<std::string>{"arg=" + realm.Game() + "/Bin/Tamberlyn", "arg=-A", "arg=en-US",
                                               "arg=-PT"}));
    const auto user = std::find(game.begin(), game.end(), "arg=..4242");
    ASSERT_NE(user, game.end());
    ASSERT_EQ(game.end() - user, 3);
    const std::string passKey = user[1].substr(4);
    EXPECT_EQ(passKey.rfind("PK", 0), 0u) << passKey;
    EXPECT_EQ(user[2], "arg=demo");

    // Every file at the new build, in both banks for the launcher's package.
    for (const SampleRealm::Expected& file : realm.LatestFiles()) {
        ASSERT_TRUE(QV_OS::Exists(file.path.c_str())) << file.path;
        const std::string onDisk = ReadAll(file.path);
        EXPECT_EQ(onDisk.size(), file.bytes.size()) << file.path;
        // A dynamic package's elements stay zeros until the game asks for them.
        if (file.fileType == 5) continue;
        EXPECT_EQ(SampleRealm::Crc(onDisk), SampleRealm::Crc(file.bytes)) << file.path;
    }
    EXPECT_EQ(m_folder.Read("game/AppStart.dat").substr(0, 32), "./PatchClient/BankB/Gatehouse -r");
    EXPECT_EQ(qvtest::Lines(m_folder.Read("game/AppStart.dat")).front(), "./PatchClient/BankB/Gatehouse -r");

    // No pass key in any log or record but the game's own.
    for (const char* log : {"game/PatchClient/BankA/Gatehouse.Log.txt", "game/PatchClient/BankB/Gatehouse.Log.txt",
                            "records/BankA.record", "records/BankB.record", "nginx/logs/access.log"}) {
        const std::string text = m_folder.Read(log);
        EXPECT_FALSE(text.empty()) << log;
        EXPECT_EQ(text.find(passKey), std::string::npos) << log;
        EXPECT_EQ(text.find(options.password), std::string::npos) << log;
    }
    // A healthy road logs no error: every package the launcher asks for is
    // in the realm's list.
    for (const char* bank : {"BankA", "BankB"}) {
        for (const std::string& line : qvtest::Lines(m_folder.Read(std::string("game/PatchClient/") + bank + "/Gatehouse.Log.txt"))) {
            EXPECT_EQ(line.find("[ERRO]"), std::string::npos) << bank << ": " << line;
        }
    }
    // Nothing written beside the install but the realm's own folders.
    EXPECT_EQ(Names(m_folder.Path()), (std::vector<std::string>{"game", "nginx", "records", "registry", "server"}));
    const samplerealm::Served first = realm.ServedSince(served);
    EXPECT_GT(first.requests, 0);

    // Again on the same install: straight to ready from BankB, nothing
    // downloaded, no restart.
    const size_t linesB = bankB.size();
    const size_t servedAgain = realm.AccessLogLines();
    const Outcome again = realm.RunKickoff();
    ASSERT_TRUE(again.gameSignalled);
    EXPECT_EQ(GatehouseExits(again), std::vector<int>{1});
    // Only the dynamic package's header is asked again (97 bytes): its
    // file never equals the list's CRC, its elements being zeros.
    const samplerealm::Served second = realm.ServedSince(servedAgain);
    EXPECT_LE(second.requests, 1);
    EXPECT_LT(second.bytes, 200u);
    const std::vector<std::string> secondB = From(Record("records/BankB.record"), linesB);
    EXPECT_TRUE(InOrder(secondB, {"send|Login|1", "IFnReadyToPlay", "IFnPostQuitMessage", "send|Play|1"}))
        << testing::PrintToString(secondB);
    EXPECT_EQ(std::count(secondB.begin(), secondB.end(), "IFnLaunchingNewPatchClient"), 0);
    EXPECT_EQ(Record("records/BankA.record").size(), bankA.size());
}

// Kickoff started again while the launcher waits at ready: the second
// launcher sees the first, records only that and ends; the first goes on.
TEST_F(RoadTest, AnotherKickoffWhileReadyEndsAtOnceAndTheFirstCompletes) {
    samplerealm::Options options;
    options.folder = m_folder.Path();
    options.playWhen = m_folder.File("records/play");
    SampleRealm realm(options);
    std::string error;
    ASSERT_TRUE(realm.Start(&error)) << error;
    const int first = realm.StartKickoff();
    ASSERT_NE(first, 0);
    const auto ready = [&] {
        const std::vector<std::string> lines = Record("records/BankB.record");
        return std::find(lines.begin(), lines.end(), "IFnReadyToPlay") != lines.end();
    };
    // Ready, and the first bank's launcher, which restarted from the other
    // bank, has ended and been collected: the next launcher to end is the
    // second one.
    const auto launchersEndedSince = [&](size_t from) {
        const std::vector<samplerealm::Ended>& ended = realm.EndedSoFar();
        return std::count_if(ended.begin() + static_cast<long>(from), ended.end(),
                             [](const samplerealm::Ended& e) { return e.name == "Gatehouse"; });
    };
    ASSERT_TRUE(qvtest::PumpUntil([&] { realm.Pump(); }, [&] { return ready() && launchersEndedSince(0) == 1; },
                                  std::chrono::seconds(120)));
    const size_t linesB = Record("records/BankB.record").size();
    const size_t endedBefore = realm.EndedSoFar().size();

    const int second = realm.StartKickoff();
    ASSERT_NE(second, 0);
    // Kickoff and the second launcher end.
    const auto secondEnded = [&] { return launchersEndedSince(endedBefore) == 1; };
    ASSERT_TRUE(qvtest::PumpUntil([&] { realm.Pump(); }, secondEnded, std::chrono::seconds(120)));
    EXPECT_EQ(realm.EndedSoFar().back().code, 1);
    // The running launcher is BankB's; the second one, of the same bank,
    // shares its record and added only this line (the first one's passes
    // add their "IFnTick").
    std::vector<std::string> added = From(Record("records/BankB.record"), linesB);
    added.erase(std::remove(added.begin(), added.end(), "IFnTick"), added.end());
    EXPECT_EQ(added, std::vector<std::string>{"IFnAlreadyRunning"});

    m_folder.Write("records/play", "");
    const Outcome outcome = realm.Follow({first, second});
    EXPECT_TRUE(outcome.gameSignalled);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(GatehouseExits(outcome), (std::vector<int>{1, 1, 1}));
}

// A moment of the road at which a second start comes.
struct Moment {
    const char* what;
    std::function<void(SampleRealm&)> wait;
    bool oldCommand = false;  // the second start runs the first start file's command, not Kickoff
    bool atOnce = false;      // the second start comes with the first
};

// The moments of the road where a second launcher could slip past: at once,
// once the first launcher shows its dialog, as it starts its restart from
// the other bank (the start file still naming it), once the restarted
// launcher shows its dialog, and the first start file's command once the
// first launcher has ended.
std::vector<Moment> SecondStartMoments() {
    const auto recorded = [](const std::string& bank, const std::string& line) {
        return [bank, line](SampleRealm& realm) {
            EXPECT_TRUE(qvtest::PumpUntil(
                [&] { realm.Pump(); },
                [&] {
                    const std::vector<std::string> lines = qvtest::Lines(ReadAll(realm.RecordOf(bank)));
                    return std::any_of(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return l.rfind(line, 0) == 0; });
                },
                std::chrono::seconds(120)))
                << bank << " never recorded " << line;
        };
    };
    return {
        {"at once", [](SampleRealm&) {}, false, true},
        {"once the first launcher shows its dialog", recorded("BankA", "IFnShowUI")},
        {"as the first launcher starts its restart", recorded("BankA", "IFnLaunchingNewPatchClient")},
        {"once the restarted launcher shows its dialog", recorded("BankB", "IFnShowUI")},
        // A Kickoff that read the start file before the restart rewrote it
        // starts the first bank's launcher after that one has ended.
        {"the first start file's command once the first launcher has ended", recorded("BankA", "IFnShowUI|ended"),
         true},
    };
}

// Runs a second start at `moment` in a road of its own below `folder`
// and expects one launcher per install to hold.
void ExpectOneLauncher(const qvtest::TempDir& folder, int run, bool renaming, const Moment& moment,
                       samplerealm::InstallLock lock) {
    const std::string command = std::string("PatchClient/BankA/") + (renaming ? "PatchClientUI" : "Gatehouse") + " -r";
    const std::string road = folder.File("road" + std::to_string(run));
    const samplerealm::SecondStartRoad result = samplerealm::RunSecondStart(
        road, renaming, moment.wait, moment.oldCommand ? command : std::string(), lock);
    EXPECT_TRUE(result.Held()) << "dialogs " << result.dialogs << ", refused " << result.refused << ", game starts "
                               << result.gameStarts << ", zero bytes " << result.zeroBytes << ", handed on "
                               << result.handedOn << ", lock refused " << result.lockRefused << ", inherited "
                               << testing::PrintToString(result.inherited) << "\n"
                               << result.details;
    std::filesystem::remove_all(road);
}

// A second Kickoff at each moment of SecondStartMoments, on the road whose
// restart renames the launcher (a start of the old name beside the new)
// and on the plain one. Each time the road's two launchers run, the second
// start is refused, the game starts once and inherits nothing of the
// launcher's, and no log holds a zero byte. qv_second_start_sweep runs the
// same at delays.
TEST_F(RoadTest, ASecondKickoffAtAnyMomentLeavesOneLauncherAndOneGame) {
    int run = 0;
    for (const bool renaming : {true, false}) {
        for (const Moment& moment : SecondStartMoments()) {
            SCOPED_TRACE(std::string(renaming ? "renaming road, " : "plain road, ") + moment.what);
            ExpectOneLauncher(m_folder, ++run, renaming, moment, samplerealm::InstallLock::kObtainable);
        }
    }
}

// The same on the renaming road where the install's lock can't be had (a
// folder at its name): the check of the running programs alone decides,
// and it counts every launcher of the install under any name, so a start of
// the old name beside the renamed launcher is refused. Not at once: two
// starts of one name at the same moment without the lock may both refuse,
// each seeing the other, as the start-up rule has it.
TEST_F(RoadTest, WithoutTheLockASecondStartOfTheOldNameBesideTheRenamedLauncherIsRefused) {
    int run = 0;
    for (const Moment& moment : SecondStartMoments()) {
        if (moment.atOnce) continue;
        SCOPED_TRACE(moment.what);
        ExpectOneLauncher(m_folder, ++run, true, moment, samplerealm::InstallLock::kUnobtainable);
    }
}

// Faults on the whole road. Each row runs in a realm of its own; after the
// fault a good run ends in the game with the install at the new build.
TEST_F(RoadTest, FaultsOnTheRoadLeaveAnInstallTheNextGoodRunCompletes) {
    struct Row {
        const char* name;
        // Runs the faulty road; returns the expected error page's code ("" when
        // none is shown).
        std::function<std::string(SampleRealm&)> fault;
        std::string page;
    };
    const auto pausedIn = [&](SampleRealm& realm, const std::string& bank, const std::string& file) {
        const auto paused = [&] {
            const std::vector<std::string> lines = qvtest::Lines(ReadAll(realm.RecordOf(bank)));
            return std::find(lines.begin(), lines.end(), "pause|" + file) != lines.end();
        };
        // A road that ended without pausing fails at once.
        const bool ok = qvtest::PumpUntil([&] { realm.Pump(); }, [&] { return paused() || !realm.Running(); },
                                          std::chrono::seconds(120)) &&
                        paused();
        if (!ok) {
            ADD_FAILURE() << "not paused in " << bank << " at " << file << "\nBankA record:\n"
                          << ReadAll(realm.RecordOf("BankA")) << "BankB record:\n"
                          << ReadAll(realm.RecordOf("BankB")) << "BankA log:\n"
                          << ReadAll(realm.Game() + "/PatchClient/BankA/Gatehouse.Log.txt");
        }
        return ok;
    };
    const Row rows[] = {
        {"kill -9 in the game patch",
         [&](SampleRealm& realm) {
             realm.SetPauseAt("Bin/Game.dat");
             const int kickoff = realm.StartKickoff();
             EXPECT_TRUE(pausedIn(realm, "BankB", "Bin/Game.dat"));
             // BankA's launcher ends after starting BankB's (later on a slow
             // machine): only the one in the game patch is killed.
             const auto firstEnded = [&] {
                 const std::vector<samplerealm::Ended>& ended = realm.EndedSoFar();
                 return std::any_of(ended.begin(), ended.end(),
                                    [](const samplerealm::Ended& e) { return e.name == "Gatehouse"; });
             };
             EXPECT_TRUE(qvtest::PumpUntil([&] { realm.Pump(); }, firstEnded, std::chrono::seconds(120)));
             realm.KillRoad();
             const Outcome outcome = realm.Follow({kickoff});
             EXPECT_FALSE(outcome.gameSignalled);
             EXPECT_EQ(GatehouseExits(outcome), (std::vector<int>{1, -1}));
             // The killed one is said to be the realm's doing; the launchers
             // ran from BankA, then from BankB.
             for (const samplerealm::Ended& ended : outcome.ended) {
                 EXPECT_EQ(ended.killedByRealm, ended.code == -1) << ended.name;
                 EXPECT_EQ(ended.signal, ended.code == -1 ? SIGKILL : 0) << ended.name;
             }
             EXPECT_EQ(outcome.launcherBanks, (std::vector<std::string>{"BankA", "BankB"}));
             realm.SetPauseAt("");
             return std::string();
         },
         ""},
        {"login server down",
         [&](SampleRealm& realm) {
             realm.SetDown(true, false);
             const Outcome outcome = realm.RunKickoff();
             EXPECT_FALSE(outcome.gameSignalled);
             const std::vector<std::string> record = qvtest::Lines(ReadAll(realm.RecordOf("BankA")));
             EXPECT_TRUE(InOrder(record, {"send|Login|1", "IFnShowLoginControls"}));
             realm.SetDown(false, false);
             return std::string("BankA");
         },
         "146"},
        {"patch server down",
         [&](SampleRealm& realm) {
             realm.SetDown(false, true);
             const Outcome outcome = realm.RunKickoff();
             EXPECT_FALSE(outcome.gameSignalled);
             realm.SetDown(false, false);
             return std::string("BankA");
         },
         "119"},
        {"nginx stopped in the game patch",
         [&](SampleRealm& realm) {
             realm.SetPauseAt("Bin/Game.dat");
             const int kickoff = realm.StartKickoff();
             EXPECT_TRUE(pausedIn(realm, "BankB", "Bin/Game.dat"));
             realm.StopFiles();
             realm.Resume();
             const Outcome outcome = realm.Follow({kickoff});
             EXPECT_FALSE(outcome.gameSignalled);
             EXPECT_TRUE(realm.StartFiles());
             realm.SetPauseAt("");
             return std::string("BankB");
         },
         "123"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::TempDir folder;
        samplerealm::Options options;
        options.folder = folder.Path();
        SampleRealm realm(options);
        std::string error;
        ASSERT_TRUE(realm.Start(&error)) << error;
        const std::string bank = row.fault(realm);
        if (!row.page.empty()) {
            // The error page of the expected code, the dialog closed on it.
            std::vector<std::string> record = qvtest::Lines(folder.Read("records/" + bank + ".record"));
            record.erase(std::remove_if(record.begin(), record.end(),
                                        [](const std::string& line) {
                                            return line == "IFnTick" || line.rfind("IFnReport", 0) == 0;
                                        }),
                         record.end());
            const std::string page = "IFnGotoPage|http://127.0.0.1:1/error/" + row.page + "?";
            EXPECT_TRUE(std::any_of(record.begin(), record.end(),
                                    [&](const std::string& line) { return line.rfind(page, 0) == 0; }))
                << testing::PrintToString(record);
            ExpectThePageExplains(row.page);
        }
        const Outcome good = realm.RunKickoff();
        EXPECT_TRUE(good.gameSignalled) << folder.Read("game/PatchClient/BankB/Gatehouse.Log.txt");
        for (const SampleRealm::Expected& file : realm.LatestFiles()) {
            const std::string onDisk = ReadAll(file.path);
            EXPECT_EQ(onDisk.size(), file.bytes.size()) << file.path;
            if (file.fileType != 5) {
                EXPECT_EQ(SampleRealm::Crc(onDisk), SampleRealm::Crc(file.bytes)) << file.path;
            }
        }
    }
}

// The demo's program, its output not a terminal: a line per step, a line per
// downloaded file, each downloading step closed by its count, the summary.
TEST_F(RoadTest, TheDemoNamesEachStepAndCountsEachStepsDownloads) {
    EXPECT_EQ(RunDemo({}), 0) << m_folder.Read("output.txt");

    // The times vary: "  5 files in 0.06 s" is compared as "  5 files".
    std::vector<std::string> lines = Record("output.txt");
    for (std::string& line : lines) {
        const size_t in = line.find(" in ");
        if (line.rfind("  ", 0) == 0 && in != std::string::npos && line.compare(line.size() - 2, 2, " s") == 0) {
            line.erase(in);
        }
    }
    EXPECT_TRUE(InOrder(lines, {"Launcher started from PatchClient/BankA", "Logging in as demo",
                                "Checking the launcher", "Updating the launcher", "  ReleaseNotes.txt done (total 0%)",
                                "  1 file", "Restarting from PatchClient/BankB",
                                "Launcher started from PatchClient/BankB", "Checking the game", "Patching the game",
                                "  Bin/Game.dat done (total 87%)", "  Data/Base.wad done (total 87%)", "  5 files",
                                "Ready to play", "Pressing Play", "Summary",
                                "  downloaded           9 files, 88593 bytes (2 range requests)"}))
        << m_folder.Read("output.txt");
    // The pass key is shown as "***" only.
    const auto game = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("The game started: ", 0) == 0; });
    ASSERT_NE(game, lines.end());
    EXPECT_NE(game->find("-U ..4242 *** demo"), std::string::npos) << *game;
}

// A wrong password ends the demo at the error page of code 110, which says
// what it means; the demo prints the meaning and the login failure's lines.
TEST_F(RoadTest, AWrongPasswordEndsTheDemoAtTheErrorPageThatExplainsIt) {
    EXPECT_EQ(RunDemo({"--password", "wrong"}), 1) << m_folder.Read("output.txt");
    const std::string output = m_folder.Read("output.txt");
    EXPECT_NE(output.find("with error 110\n"), std::string::npos) << output;
    EXPECT_NE(output.find("which means: " + samplerealm::ErrorMeaning("110")), std::string::npos) << output;
    EXPECT_NE(output.find("User login failed"), std::string::npos) << output;
    EXPECT_NE(output.find("Gatehouse            exit code 1 (as designed)"), std::string::npos) << output;
    ExpectThePageExplains("110");
}

// The commands of the operator's guide: the lines of its indented blocks
// that start with a command of the repository, or with the file of its
// checksum line ("f="), in the guide's order.
std::vector<std::string> GuideCommands() {
    std::vector<std::string> commands;
    for (const std::string& line : qvtest::Lines(ReadAll(QV_OPERATING_GUIDE))) {
        const size_t text = line.find_first_not_of(' ');
        if (text < 4 || text == std::string::npos) continue;
        for (const char* start : {"./scripts/", "cmake ", "build/", "sed ", "f="}) {
            if (line.compare(text, std::strlen(start), start) == 0) {
                commands.push_back(line.substr(text));
                break;
            }
        }
    }
    return commands;
}

// The guide's checksum line ("f=<file>; ...") with `file` in place of its
// own.
std::string WithFile(const std::string& checksumLine, const std::string& file) {
    return "f=" + qvtest::ShellQuoted(file) + ";" + checksumLine.substr(checksumLine.find(';') + 1);
}

// The launcher's checksum of a file, as it checks its downloads and asks
// the fail-safe server.
uint32_t LauncherChecksum(const std::string& path) {
    const QV_OS::FileHandle file = QV_OS::OpenFile(path.c_str(), QV_OS::kFileRead, 1);
    EXPECT_NE(file, QV_OS::kInvalidFileHandle) << path;
    uint32_t crc = 0;
    EXPECT_EQ(QV_OS::ChecksumFile(file, &crc), 0) << path;
    QV_OS::CloseFile(file);
    return crc;
}

// The word after `option` in a command of blank-separated words; empty
// when it has none.
std::string OptionOf(const std::string& command, const std::string& option) {
    const size_t at = command.find(" " + option + " ");
    if (at == std::string::npos) return "";
    const size_t from = at + option.size() + 2;
    return command.substr(from, command.find(' ', from) - from);
}

// A checkout as the guide's reader has it, in a folder whose path has a
// blank, a letter outside ASCII and a '$' (kCheckout), with the built programs
// standing in for a build: `cmake` on the PATH configures nothing, but
// succeeds for `--preset <name>` only when the real cmake finds a configure
// preset of that name in the source tree and, for `--build <folder> ...
// --target <names>`, links each named program into <folder>/bin, where the
// build puts it (a name it has no program for fails). `scripts/setup` finds
// nothing to install: the packages are there.
class GuideCheckout {
public:
    static constexpr char kCheckout[] = "my games/tamberlyn \xC3\xA4 $5";

    explicit GuideCheckout(const qvtest::TempDir& folder)
        : m_root(folder.File(kCheckout)), m_tools(folder.File("tools")), m_built(folder.File("built")) {
        folder.Write(std::string(kCheckout) + "/scripts/setup", "#!/bin/sh\nexit 0\n");
        chmod(File("scripts/setup").c_str(), 0755);
        Link(QV_SOURCE_DIR "/scripts/demo", m_root + "/scripts/demo");
        Link(QV_SOURCE_DIR "/Testing", m_root + "/Testing");
        Link(QV_SAMPLEREALM, m_built + "/SampleRealm");
        Link(QV_SAMPLEBUILD, m_built + "/SampleBuild");
        folder.Write("tools/cmake",
                     "#!/bin/bash\n"
                     "if [ \"$1\" = --preset ]; then\n"
                     "  cd " + qvtest::ShellQuoted(QV_SOURCE_DIR) + " && " + qvtest::ShellQuoted(QV_CMAKE) +
                         " --list-presets=configure | grep -q \"^ *\\\"$2\\\" \"\n"
                     "  exit\n"
                     "fi\n"
                     "[ \"$1\" = --build ] && [ $# -ge 2 ] || exit 1\n"
                     "folder=\"$2\"; shift 2; targets=()\n"
                     "while [ $# -gt 0 ]; do\n"
                     "  if [ \"$1\" = --target ]; then\n"
                     "    shift; while [ $# -gt 0 ] && [ \"${1#-}\" = \"$1\" ]; do targets+=(\"$1\"); shift; done\n"
                     "  else shift; fi\n"
                     "done\n"
                     "[ ${#targets[@]} -gt 0 ] || exit 1\n"
                     "mkdir -p \"$folder/bin\"\n"
                     "for t in \"${targets[@]}\"; do\n"
                     "  [ -e " + qvtest::ShellQuoted(m_built) + "/\"$t\" ] || { echo \"no target $t\"; exit 1; }\n"
                     "  ln -sfn " + qvtest::ShellQuoted(m_built) + "/\"$t\" \"$folder/bin/$t\"\n"
                     "done\n");
        chmod(folder.File("tools/cmake").c_str(), 0755);
    }

    // Runs `command` as written, by bash in the checkout; its exit status,
    // its output in `output`.
    int Run(const std::string& command, const std::string& output) const {
        return RunProgram("/bin/bash",
                          {"-c", "exec 2>&1; cd " + qvtest::ShellQuoted(m_root) + " && PATH=" +
                                     qvtest::ShellQuoted(m_tools) + ":\"$PATH\" && " + command},
                          output);
    }

    std::string File(const std::string& name) const { return m_root + "/" + name; }

private:
    static void Link(const std::string& target, const std::string& link) {
        std::string folder = link.substr(0, link.rfind('/'));
        ASSERT_EQ(QV_OS::MakeDirectories(folder.c_str(), 0), 0) << folder;
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    }

    std::string m_root;
    std::string m_tools;
    std::string m_built;
};

// The operator's guide as its reader runs it: each of its commands, as
// written, in a checkout whose path has a blank, a letter outside ASCII and
// a '$' (so the realm's servers, nginx among them, run in such a folder). Its
// worked example: an install at build 2, one file of the game changed in
// build 3, build 3 served; the launcher patches to it and downloads that
// file alone (and the dynamic package's header, asked again on every run).
// Its build of a server tree and an install by hand lands where the command
// says. Its checksum line, run as written in the worked example's install
// and over an empty file and "abc", prints the launcher's own checksum of
// each.
TEST_F(RoadTest, ABuildWithOneChangedFileIsPatchedToOverAnInstall) {
    const GuideCheckout checkout(m_folder);
    const std::vector<std::string> commands = GuideCommands();

    samplerealm::Options options;
    options.folder = checkout.File("build/demo-realm");
    options.description = checkout.File("build/build3.build");
    options.build = 3;
    const SampleRealm realm(options);  // reads the kept realm's files; starts nothing
    size_t logFrom = 0;
    bool servedBuild3 = false;
    std::string sampleBuild;
    std::string checksumLine;
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        // Its file is the worked example's launcher, there only at the end.
        if (command.rfind("f=", 0) == 0) {
            checksumLine = command;
            continue;
        }
        if (command.rfind("./scripts/demo ", 0) == 0 && command.find(" --build 3") != std::string::npos) {
            logFrom = realm.AccessLogLines();
            servedBuild3 = true;
        }
        if (command.rfind("build/default/bin/SampleBuild ", 0) == 0) sampleBuild = command;
        const int status = checkout.Run(command, m_folder.File("output.txt"));
        ASSERT_EQ(status, 0) << m_folder.Read("output.txt")
                             << qvtest::ReadAll(checkout.File("build/demo-realm/game/PatchClient/BankB/Gatehouse.Log.txt"));
    }

    ASSERT_TRUE(servedBuild3) << "the guide no longer serves build 3 through the demo";

    // The checksum line: as written in the install, then over two files of
    // the test's own.
    ASSERT_FALSE(checksumLine.empty()) << "the guide no longer gives its checksum line";
    m_folder.Write("empty", "");
    m_folder.Write("abc", "abc");
    const std::string program =
        checksumLine.substr(2, checksumLine.find(';') - 2);  // relative to the game folder
    const struct {
        std::string command;
        std::string file;
    } sums[] = {
        {"cd build/demo-realm/game && " + checksumLine, checkout.File("build/demo-realm/game/" + program)},
        {WithFile(checksumLine, m_folder.File("empty")), m_folder.File("empty")},
        {WithFile(checksumLine, m_folder.File("abc")), m_folder.File("abc")},
    };
    for (const auto& sum : sums) {
        SCOPED_TRACE(sum.command);
        ASSERT_EQ(checkout.Run(sum.command, m_folder.File("output.txt")), 0) << m_folder.Read("output.txt");
        const std::string printed = m_folder.Read("output.txt");
        const uint32_t launcher = LauncherChecksum(sum.file);
        EXPECT_EQ(printed, std::to_string(launcher) + "\n");
        std::printf("Checksum of %s: the guide's line gives %.*s, the launcher %u\n", sum.file.c_str(),
                    static_cast<int>(printed.find_last_not_of('\n') + 1), printed.c_str(), launcher);
    }
    EXPECT_EQ(LauncherChecksum(m_folder.File("empty")), 0u);
    EXPECT_EQ(LauncherChecksum(m_folder.File("abc")), 0xCA6598D0u);
    // The build by hand: a server tree with its list, an install with its start file.
    ASSERT_FALSE(sampleBuild.empty()) << "the guide no longer runs SampleBuild";
    EXPECT_TRUE(QV_OS::Exists(checkout.File(OptionOf(sampleBuild, "--server") + "/LatestFileList.bin").c_str()));
    EXPECT_TRUE(QV_OS::Exists(checkout.File(OptionOf(sampleBuild, "--install") + "/AppStart.dat").c_str()));

    // The edited description differs in the one line.
    std::string description = ReadAll(std::string(QV_REALM_DESCRIPTION));
    const std::string line = "file 0 Bin/Game.cfg 400 3\n";
    const size_t at = description.find(line);
    ASSERT_NE(at, std::string::npos);
    description.replace(at, line.size(), "file 0 Bin/Game.cfg 400 3 changes=3\n");
    EXPECT_EQ(ReadAll(options.description), description);

    std::vector<std::string> paths = realm.PathsSince(logFrom);
    paths.erase(std::remove_if(paths.begin(), paths.end(),
                               [](const std::string& p) { return p.find("LatestFileList") != std::string::npos ||
                                                                 p.find("Dyn") != std::string::npos; }),
                paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/Bin/Game.cfg"}));
    for (const SampleRealm::Expected& file : realm.LatestFiles()) {
        if (file.fileType == 5) continue;
        EXPECT_EQ(SampleRealm::Crc(ReadAll(file.path)), SampleRealm::Crc(file.bytes)) << file.path;
    }
}

// The realm's launchers among the machine's processes (its switch
// "--shared-processes") beside a program named like the launcher: the first
// launcher stops at its other-instance check, and the realm's output names
// IFnAlreadyRunning with the other process's id and command line.
TEST_F(RoadTest, ALauncherOutsideTheRealmIsNamedWhenItStopsTheRoad) {
    const std::string fake = m_folder.File("Gatehouse");
    ASSERT_EQ(QV_OS::CopyFile("/bin/sleep", fake.c_str()), 0);
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    char* argv[] = {const_cast<char*>(fake.c_str()), const_cast<char*>("600"), nullptr};
    pid_t other = 0;
    ASSERT_EQ(posix_spawn(&other, fake.c_str(), nullptr, nullptr, argv, environ), 0);
    // The copy counts once its program is "Gatehouse" (past its exec).
    ASSERT_TRUE(qvtest::WaitFor([&] {
        char target[4096];
        const std::string link = "/proc/" + std::to_string(other) + "/exe";
        const ssize_t length = readlink(link.c_str(), target, sizeof(target));
        return length > 0 && std::string(target, static_cast<size_t>(length)) == fake;
    }));

    const int code = RunProgram(QV_SAMPLEREALM, {m_folder.File("realm"), "--shared-processes"},
                                m_folder.File("output.txt"));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(code, 1);
    const std::string output = m_folder.Read("output.txt");
    EXPECT_NE(output.find("IFnAlreadyRunning"), std::string::npos) << output;
    EXPECT_NE(output.find("process " + std::to_string(other) + ": " + fake + " 600\n"), std::string::npos) << output;
    const std::vector<std::string> record = Record("realm/records/BankA.record");
    EXPECT_NE(std::find(record.begin(), record.end(), "IFnAlreadyRunning"), record.end()) << output;
}

}  // namespace
