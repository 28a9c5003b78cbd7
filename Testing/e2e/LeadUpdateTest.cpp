// The launcher's own update on the sample realm when the road is killed in
// it: whatever moment the kill hits (the lead copy, the lead patch, the
// restart), the next good run ends on the new launcher, "AppStart.dat" names
// a bank holding it, and no temporary is left in the install. A link planted
// in the other bank leads the lead copy nowhere outside it. And the pass
// key the restart hands over is never on a command line another user reads.

#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVTempFile.h"
#include "Testing/SampleRealm/SampleRealm.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/Tree.h"
#include "Testing/Support/WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using samplerealm::Outcome;
using samplerealm::SampleRealm;
using qvtest::ReadAll;
using Clock = std::chrono::steady_clock;

constexpr char kBankA[] = "/PatchClient/BankA/";
constexpr char kBankB[] = "/PatchClient/BankB/";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// True when the record file holds `line` after its first `from` lines.
bool RecordHas(const std::string& file, const std::string& line, size_t from = 0) {
    const std::vector<std::string> lines = qvtest::Lines(ReadAll(file));
    return std::find(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end(), line) !=
           lines.end();
}

size_t RecordLines(const std::string& file) { return qvtest::Lines(ReadAll(file)).size(); }

// Every temporary in the install: ours and the downloads' ".tmp".
std::vector<std::string> Temporaries(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (QV_OS::IsTemporaryName(name.c_str()) ||
            (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

// The launcher's part of the install as the old build has it: BankA's files
// of the launcher's package and the start file naming BankA. Put back
// before each kill, so that every kill meets the launcher's update.
class OldLauncher {
public:
    explicit OldLauncher(const SampleRealm& realm) : m_game(realm.Game()) {
        for (const SampleRealm::Expected& file : realm.LatestFiles()) {
            if (!Has(file.path, kBankA)) continue;
            m_files.emplace_back(file.path, QV_OS::Exists(file.path.c_str()) ? std::optional<std::string>(ReadAll(file.path))
                                                                            : std::nullopt);
        }
        m_appStart = ReadAll(m_game + "/AppStart.dat");
    }

    void PutBack() const {
        std::filesystem::remove_all(m_game + "/PatchClient/BankB");
        for (const auto& [path, bytes] : m_files) {
            if (bytes) {
                std::ofstream(path, std::ios::binary | std::ios::trunc) << *bytes;
            } else {
                std::filesystem::remove(path);
            }
        }
        std::ofstream(m_game + "/AppStart.dat", std::ios::binary | std::ios::trunc) << m_appStart;
    }

    size_t Files() const { return m_files.size(); }

private:
    std::string m_game;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_files;
    std::string m_appStart;
};

// After a good run: both banks hold the new build's launcher files, the
// start file names one of them, no temporary anywhere.
void ExpectNewLauncher(const SampleRealm& realm, const std::string& program) {
    int bankFiles = 0;
    for (const SampleRealm::Expected& file : realm.LatestFiles()) {
        if (!Has(file.path, "/PatchClient/Bank")) continue;
        ++bankFiles;
        EXPECT_EQ(SampleRealm::Crc(ReadAll(file.path)), SampleRealm::Crc(file.bytes)) << file.path;
    }
    EXPECT_GT(bankFiles, 0);
    const std::string appStart = ReadAll(realm.Game() + "/AppStart.dat");
    EXPECT_TRUE(appStart.rfind("./PatchClient/BankA/" + program + " -r", 0) == 0 ||
                appStart.rfind("./PatchClient/BankB/" + program + " -r", 0) == 0)
        << appStart;
    EXPECT_EQ(Temporaries(realm.Game()), std::vector<std::string>{});
}

class LeadUpdateTest : public ::testing::Test {
protected:
    void StartRealm() { StartRealm(m_folder.Path()); }
    void StartRealm(const std::string& folder) {
        samplerealm::Options options;
        options.folder = folder;
        m_realm = std::make_unique<SampleRealm>(options);
        std::string error;
        ASSERT_TRUE(m_realm->Start(&error)) << error;
        // The launcher carries this process's id in its name, and keeps it
        // through its restarts: launchers of other runs on the machine never
        // count as another instance of it.
        const std::string bank = m_realm->Game() + kBankA;
        ASSERT_EQ(rename((bank + "Gatehouse").c_str(), (bank + m_program).c_str()), 0);
        std::ofstream(m_realm->Game() + "/AppStart.dat", std::ios::binary | std::ios::trunc)
            << "./PatchClient/BankA/" << m_program << " -r";
    }

    // Pumps the realm's servers until `condition` holds. (Whether the road
    // still runs is no early end: a program in the middle of its start does
    // not show as the road's yet.)
    bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        SampleRealm& realm = *m_realm;
        return qvtest::PumpUntil([&] { realm.Pump(); }, condition, limit);
    }

    std::string Logs() const {
        return "BankA log:\n" + ReadAll(m_realm->Game() + kBankA + "Gatehouse.Log.txt") + "BankB log:\n" +
               ReadAll(m_realm->Game() + kBankB + "Gatehouse.Log.txt") + "BankA record:\n" +
               ReadAll(m_realm->RecordOf("BankA")) + "BankB record:\n" + ReadAll(m_realm->RecordOf("BankB"));
    }

    const std::string m_program = "Gatehouse" + std::to_string(getpid());
    qvtest::TempDir m_folder;
    std::unique_ptr<SampleRealm> m_realm;
};

// The launcher killed as it starts the other bank's one: the other bank is
// already current, so the next run's lead patch changes nothing; it must
// still restart into it.
TEST_F(LeadUpdateTest, AKillAsTheNewLauncherStartsEndsTheNextRunOnIt) {
    ASSERT_NO_FATAL_FAILURE(StartRealm());
    SampleRealm& realm = *m_realm;
    realm.SetPauseAt("<restart>");
    const int kickoff = realm.StartKickoff();
    ASSERT_NE(kickoff, 0);
    ASSERT_TRUE(PumpUntil([&] { return RecordHas(realm.RecordOf("BankA"), "pause|<restart>"); },
                          std::chrono::seconds(120)))
        << Logs();
    realm.KillRoad();
    realm.Follow({kickoff});
    realm.SetPauseAt("");
    // What the kill left: BankB at the new build, BankA old and named.
    EXPECT_EQ(ReadAll(realm.Game() + "/AppStart.dat").rfind("./PatchClient/BankA/", 0), 0u);
    for (const SampleRealm::Expected& file : realm.LatestFiles()) {
        if (Has(file.path, kBankB)) {
            EXPECT_EQ(SampleRealm::Crc(ReadAll(file.path)), SampleRealm::Crc(file.bytes)) << file.path;
        }
    }

    const size_t linesB = RecordLines(realm.RecordOf("BankB"));
    const Outcome good = realm.RunKickoff();
    ASSERT_TRUE(good.gameSignalled) << Logs();
    EXPECT_TRUE(RecordHas(realm.RecordOf("BankA"), "IFnLaunchingNewPatchClient"));
    EXPECT_TRUE(RecordHas(realm.RecordOf("BankB"), "IFnReadyToPlay", linesB)) << "the game is played from BankB";
    EXPECT_EQ(ReadAll(realm.Game() + "/AppStart.dat").rfind("./PatchClient/BankB/" + m_program + " -r", 0), 0u);
    ExpectNewLauncher(realm, m_program);

    // Converged: the next run starts BankB and restarts no more.
    const size_t linesA = RecordLines(realm.RecordOf("BankA"));
    const Outcome again = realm.RunKickoff();
    ASSERT_TRUE(again.gameSignalled);
    EXPECT_EQ(RecordLines(realm.RecordOf("BankA")), linesA);
}

// Thirty kills at random moments of the launcher's update, each followed by
// one good run.
TEST_F(LeadUpdateTest, KillsAtRandomMomentsOfTheUpdateEachEndTheNextRunOnTheNewLauncher) {
    ASSERT_NO_FATAL_FAILURE(StartRealm());
    SampleRealm& realm = *m_realm;
    const OldLauncher old(realm);
    ASSERT_GT(old.Files(), 0u);
    const std::string recordA = realm.RecordOf("BankA");
    const std::string recordB = realm.RecordOf("BankB");

    // The update's length on this machine: from BankA's login (the lead copy
    // follows it) until BankB is ready, the game patch included.
    const int first = realm.StartKickoff();
    ASSERT_NE(first, 0);
    ASSERT_TRUE(PumpUntil([&] { return RecordHas(recordA, "IFnConnectToLogin"); }, std::chrono::seconds(120)));
    const Clock::time_point updateStart = Clock::now();
    ASSERT_TRUE(PumpUntil([&] { return RecordHas(recordB, "IFnReadyToPlay"); }, std::chrono::seconds(120))) << Logs();
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - updateStart);
    ASSERT_TRUE(realm.Follow({first}).gameSignalled);

    const unsigned seed = std::random_device{}();
    std::printf("update window %lld ms, seed %u\n", static_cast<long long>(window.count()), seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moment(0, std::max<long>(window.count(), 1));
    int beforeRestart = 0;
    int inRestart = 0;
    int leftTemporaries = 0;
    for (int kill = 0; kill < 30; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(seed));
        old.PutBack();
        const size_t linesA = RecordLines(recordA);
        const size_t linesB = RecordLines(recordB);
        const int kickoff = realm.StartKickoff();
        ASSERT_NE(kickoff, 0);
        ASSERT_TRUE(PumpUntil([&] { return RecordHas(recordA, "IFnConnectToLogin", linesA); },
                              std::chrono::seconds(120)))
            << Logs();
        const auto at = std::chrono::milliseconds(moment(random));
        const Clock::time_point deadline = Clock::now() + at;
        PumpUntil([&] { return Clock::now() >= deadline; }, at + std::chrono::seconds(1));
        realm.KillRoad();
        realm.Follow({kickoff});
        // Where the kill hit, for the summary.
        if (!RecordHas(recordA, "IFnLaunchingNewPatchClient", linesA)) {
            ++beforeRestart;
        } else if (!RecordHas(recordB, "IFnReadyToPlay", linesB)) {
            ++inRestart;
        }
        if (!Temporaries(realm.Game()).empty()) ++leftTemporaries;

        const Outcome good = realm.RunKickoff();
        ASSERT_TRUE(good.gameSignalled) << "killed " << at.count() << " ms into the update\n" << Logs();
        ExpectNewLauncher(realm, m_program);
        if (HasFailure()) break;
    }
    std::printf("kills before the restart %d, in the restart %d, later %d; %d left a temporary\n", beforeRestart,
                inRestart, 30 - beforeRestart - inRestart, leftTemporaries);
}

// A link in the other bank where the launcher's language folder goes: to a
// folder outside the install, to the folder above the bank, or out of the
// install by "..". The lead copy writes nothing through it: what the link
// named is as it was, the bank holds the launcher's files in folders of its
// own, and the road ends in the game on the new launcher.
TEST_F(LeadUpdateTest, AFolderLinkInTheOtherBankLeadsTheLeadCopyNowhere) {
    struct Row {
        const char* name;
        // The link's text, given the row's folder (the realm lies in "realm").
        std::function<std::string(const std::string&)> link;
        // The folder the link names, and what of it the road itself changes.
        std::function<std::string(const std::string&)> named;
        std::vector<std::string> changedByTheRoad;
    };
    const Row rows[] = {
        {"a folder outside the install", [](const std::string& row) { return row + "/outside"; },
         [](const std::string& row) { return row + "/outside"; }, {}},
        {"the folder above the bank", [](const std::string&) { return std::string(".."); },
         [](const std::string& row) { return row + "/realm/game/PatchClient"; }, {"BankA", "BankB"}},
        {"out of the install by \"..\"", [](const std::string&) { return std::string("../../.."); },
         [](const std::string& row) { return row + "/realm"; }, {"game", "nginx", "records", "registry"}},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = m_folder.File("row" + std::to_string(index++));
        ASSERT_NO_FATAL_FAILURE(StartRealm(folder + "/realm"));
        SampleRealm& realm = *m_realm;
        std::filesystem::create_directories(folder + "/outside");
        std::ofstream(folder + "/outside/marker.txt", std::ios::binary) << "outside the install";
        std::filesystem::create_directories(realm.Game() + kBankB);
        std::filesystem::create_directory_symlink(row.link(folder), realm.Game() + kBankB + "en-US");
        const std::string named = row.named(folder);
        const qvtest::Tree before = qvtest::TreeWithout(qvtest::TreeOf(named), row.changedByTheRoad);

        const Outcome outcome = realm.RunKickoff();
        ASSERT_TRUE(outcome.gameSignalled) << Logs();
        EXPECT_EQ(qvtest::TreeWithout(qvtest::TreeOf(named), row.changedByTheRoad), before);
        ExpectNewLauncher(realm, m_program);
        // Both banks hold the same launcher, each in folders of its own.
        const qvtest::Tree bankB = qvtest::TreeWithout(qvtest::TreeOf(realm.Game() + kBankB), {"Gatehouse.Log.txt"});
        EXPECT_EQ(bankB, qvtest::TreeWithout(qvtest::TreeOf(realm.Game() + kBankA), {"Gatehouse.Log.txt"}));
        EXPECT_EQ(bankB.count("en-US") == 1 ? bankB.at("en-US") : "", "folder");
        m_realm.reset();
    }
}

// One sweep of /proc as another user: every command line whose program ends
// in this test's launcher (`program`, a name no other test's has) goes to
// `out`, one per line. Only system calls: this runs in a child forked from a
// process with threads.
void SweepCommandLines(int out, const char* program) {
    char entries[8192];
    char path[64];
    char text[4096];
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    for (;;) {
        const long got = syscall(SYS_getdents64, proc, entries, sizeof(entries));
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const unsigned short length = *reinterpret_cast<unsigned short*>(entries + at + 16);
            const char* name = entries + at + 19;
            at += length;
            if (name[0] < '1' || name[0] > '9') continue;
            size_t used = 0;
            for (const char* p = "/proc/"; *p != '\0'; ++p) path[used++] = *p;
            for (const char* p = name; *p != '\0' && used < 50; ++p) path[used++] = *p;
            for (const char* p = "/cmdline"; *p != '\0'; ++p) path[used++] = *p;
            path[used] = '\0';
            const int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t size = read(fd, text, sizeof(text) - 1);
            close(fd);
            if (size <= 0 || memmem(text, static_cast<size_t>(size), program, strlen(program) + 1) == nullptr) continue;
            for (ssize_t i = 0; i < size; ++i) {
                if (text[i] == '\0') text[i] = ' ';
            }
            text[size] = '\n';
            if (write(out, text, static_cast<size_t>(size) + 1) < 0) _exit(2);
        }
    }
    close(proc);
}

// Another user reads every command line during a whole road, the restart
// included: the pass key the restart hands over never shows.
TEST_F(LeadUpdateTest, AnotherUserNeverSeesThePassKeyOfTheRestart) {
    if (geteuid() != 0) GTEST_SKIP() << "reading /proc as another user needs root to become that user";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" to read /proc as";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    ASSERT_NO_FATAL_FAILURE(StartRealm());
    SampleRealm& realm = *m_realm;

    const std::string seen = m_folder.File("seen.txt");
    const int out = open(seen.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const std::string program = m_program;
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || getuid() == 0) _exit(3);
        const timespec pause{0, 1000000};
        for (;;) {
            SweepCommandLines(out, program.c_str());
            nanosleep(&pause, nullptr);
        }
    }
    close(out);
    const Outcome outcome = realm.RunKickoff();
    kill(reader, SIGKILL);
    int status = 0;
    waitpid(reader, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the reader could not become another user";
    ASSERT_TRUE(outcome.gameSignalled) << Logs();

    // The pass key the login server issued, as the game received it.
    const std::vector<std::string> game = qvtest::Lines(ReadAll(realm.GameRecord()));
    const auto user = std::find(game.begin(), game.end(), "arg=..4242");
    ASSERT_NE(user, game.end());
    ASSERT_LT(user + 1, game.end());
    const std::string passKey = user[1].substr(4);
    ASSERT_EQ(passKey.rfind("PK", 0), 0u) << passKey;

    const std::string lines = ReadAll(seen);
    // The reader saw the restarted launcher, and never the key.
    EXPECT_TRUE(Has(lines, std::string(kBankB) + m_program + " -r -u:4242")) << lines.substr(0, 2000);
    EXPECT_FALSE(Has(lines, passKey));
    EXPECT_FALSE(Has(lines, "-p:"));
}

}  // namespace
