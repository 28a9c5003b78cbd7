// One launcher per install, decided in this process: the install's lock
// (free, held by the test, or unobtainable with a folder at its name) and a
// process table of the test's own (QV_PROC_ROOT), whose processes are "exe"
// links to the program paths a case names, at ids no real process has.

#include "Launcher/LauncherInstance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/InstanceLock.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVProcess.h"
#include "Testing/Support/TempDir.h"

namespace {

using launcher_instance::Admission;
using launcher_instance::Admit;
using launcher_instance::Lock;
using Result = QV_OS::InstanceLock::Result;

// Above the kernel's largest process id (2^22): never a real process.
constexpr uint32_t kFirstId = 5000001;

enum class LockState { kFree, kHeldByTest, kUnobtainable };

// Two installs, "a" (with its NA copy) and "b", in a folder of the test's
// own, each launcher program a path below it; the process table beside them.
class Installs {
public:
    Installs() {
        for (const char* folder : {"a/PatchClient/BankA", "a/PatchClient/BankB", "a/NA/PatchClient/BankB",
                                   "b/PatchClient/BankA", "table"}) {
            EXPECT_EQ(QV_OS::MakeDirectories(m_root.File(folder).c_str(), 0), 0) << folder;
        }
    }
    std::string Program(const std::string& path) const { return m_root.File(path); }
    std::string LockOf(const std::string& install) const {
        return m_root.File(install + "/" + launcher_instance::kLockFileName);
    }
    // The process table: one process per program, ids from kFirstId on.
    void Run(const std::vector<std::string>& programs) {
        uint32_t id = kFirstId;
        for (const std::string& program : programs) {
            const std::string folder = m_root.File("table/" + std::to_string(id++));
            ASSERT_EQ(QV_OS::MakeDirectory(folder.c_str()), 0);
            ASSERT_EQ(symlink(Program(program).c_str(), (folder + "/exe").c_str()), 0);
        }
        setenv("QV_PROC_ROOT", m_root.File("table").c_str(), 1);
    }
    // The stat line (and status, when given) of process `id` in the table:
    // its name, state, parent, flags and start time.
    void Describe(uint32_t id, const std::string& name, char state, uint32_t parent, unsigned flags, uint64_t start,
                  const std::string& status = "") {
        const std::string folder = m_root.File("table/" + std::to_string(id));
        QV_OS::MakeDirectories(folder.c_str(), 0);
        std::string line = std::to_string(id) + " (" + name + ") " + state + " " + std::to_string(parent) +
                           " 0 0 0 -1 " + std::to_string(flags) + " 0 0 0 0 0 0 0 0 20 -5 1 0 " +
                           std::to_string(start) + " 0 0\n";
        m_root.Write("table/" + std::to_string(id) + "/stat", line);
        if (!status.empty()) m_root.Write("table/" + std::to_string(id) + "/status", status);
    }
    ~Installs() { unsetenv("QV_PROC_ROOT"); }

private:
    qvtest::TempDir m_root;
};

// Who runs: the start's lock, then the check of the running programs. A
// refused start holds no lock once it is decided (before its box), so a new
// start of its install is not refused for it. Without the lock, every
// launcher of the install counts under any name, and only a start with a
// user id goes unchecked.
TEST(LauncherInstanceTest, AdmissionTable) {
    const std::string bankAOld = "a/PatchClient/BankA/PatchClientUI";
    const std::string bankA = "a/PatchClient/BankA/Gatehouse";
    const std::string bankB = "a/PatchClient/BankB/Gatehouse";
    const std::string naCopy = "a/NA/PatchClient/BankB/Gatehouse";
    const std::string otherInstall = "b/PatchClient/BankA/Gatehouse";
    const std::string otherInstallOld = "b/PatchClient/BankA/PatchClientUI";
    struct Case {
        const char* what;
        std::string start;
        bool withUserId;
        LockState lock;
        std::vector<std::string> running;
        bool runs;
        // The table's index of the process a refused start raises; -1: none.
        int other;
    };
    const Case cases[] = {
        {"alone", bankAOld, false, LockState::kFree, {}, true, -1},
        {"the same name in another install", bankA, false, LockState::kFree, {otherInstall}, false, 0},
        {"another name in another install", bankAOld, false, LockState::kFree, {otherInstall}, true, -1},
        {"a start of the same name in this install, refused at the lock", bankA, false, LockState::kFree, {bankB},
         true, -1},
        {"the lock held, the renamed launcher running", bankAOld, false, LockState::kHeldByTest,
         {otherInstall, bankB}, false, 1},
        {"no lock, the renamed launcher in the other bank", bankAOld, false, LockState::kUnobtainable, {bankB}, false,
         0},
        {"no lock, the launcher's old name in the other bank", bankB, false, LockState::kUnobtainable, {bankAOld},
         false, 0},
        {"no lock, the launcher in the NA copy", bankAOld, false, LockState::kUnobtainable, {naCopy}, false, 0},
        {"no lock, the same name in another install", bankAOld, false, LockState::kUnobtainable, {otherInstallOld},
         false, 0},
        {"no lock, another name in another install", bankAOld, false, LockState::kUnobtainable, {otherInstall}, true,
         -1},
        {"no lock, another program of this install", bankAOld, false, LockState::kUnobtainable,
         {"a/PatchClient/BankB/Courier"}, true, -1},
        {"no lock, a restart with a user id beside the old name", bankB, true, LockState::kUnobtainable, {bankAOld},
         true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installs installs;
        const std::string lockPath = installs.LockOf("a");
        QV_OS::InstanceLock test;
        if (c.lock == LockState::kHeldByTest) {
            ASSERT_EQ(test.Take(lockPath), Result::kHeld);
        } else if (c.lock == LockState::kUnobtainable) {
            ASSERT_EQ(QV_OS::MakeDirectory(lockPath.c_str()), 0);
        }
        ASSERT_NO_FATAL_FAILURE(installs.Run(c.running));

        const Admission admission = Admit(installs.Program(c.start), c.withUserId, nullptr, 0);
        EXPECT_EQ(admission.runs, c.runs);
        EXPECT_EQ(admission.other, c.other < 0 ? 0 : kFirstId + static_cast<uint32_t>(c.other));
        EXPECT_EQ(admission.lockPath, lockPath);
        if (c.lock == LockState::kUnobtainable) {
            EXPECT_EQ(admission.lock, Lock::kUnavailable);
            continue;
        }
        // The lock is the test's to take exactly when the start does not run.
        if (c.lock == LockState::kFree) {
            EXPECT_EQ(test.Take(lockPath), c.runs ? Result::kBusy : Result::kHeld);
        }
    }
}

// Without the lock, what each process of the install says of itself
// decides whether it counts: an earlier start counts (deciding or running),
// a later one once it has decided to run; a start that refused, a launcher
// leaving for its successor and a process that is ending never count. This
// start's own start time is 100.
struct Line {
    std::string name;
    char state;
    unsigned flags;
    uint64_t start;
    std::string status;
};
// What a later start says once this start has looked once and waits.
Line g_decided;
std::string g_decidedStat;
bool DecideOnFirstLook() {
    if (!g_decidedStat.empty()) {
        std::string line = std::to_string(kFirstId) + " (" + g_decided.name + ") S 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " +
                           std::to_string(g_decided.start) + " 0 0\n";
        FILE* file = std::fopen(g_decidedStat.c_str(), "w");
        if (file != nullptr) {
            std::fputs(line.c_str(), file);
            std::fclose(file);
        }
        g_decidedStat.clear();
    }
    return false;
}

TEST(LauncherInstanceTest, WithoutTheLockOnlyStartsThatStandCount) {
    const std::string start = "a/PatchClient/BankA/Gatehouse";
    const std::string renamed = "a/PatchClient/BankB/Gatehouse";
    const std::string otherInstall = "b/PatchClient/BankA/Gatehouse";
    const std::string sigkill = "Name:\tGatehouse\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000100\n";
    struct Case {
        const char* what;
        std::string program;
        Line standing;
        Line decided;  // state after this start's first look; empty name: none
        bool runs;
    };
    const Case cases[] = {
        {"an earlier launcher", renamed, {"Gatehouse", 'S', 0, 50, ""}, {}, false},
        {"an earlier start still deciding", renamed, {"Gatehouse:d", 'S', 0, 50, ""}, {}, false},
        {"an earlier start that refused", renamed, {"Gatehouse:x", 'S', 0, 50, ""}, {}, true},
        {"an earlier launcher leaving for its successor", renamed, {"Gatehouse:l", 'S', 0, 50, ""}, {}, true},
        // Its successor not yet shown (its child still runs its program), a
        // launcher handing on is waited for until it leaves, counted if it
        // never does, earlier or later.
        {"an earlier launcher handing on, then leaving", renamed, {"Gatehouse:h", 'S', 0, 50, ""},
         {"Gatehouse:l", 'S', 0, 50, ""}, true},
        {"an earlier launcher handing on that never leaves", renamed, {"Gatehouse:h", 'S', 0, 50, ""}, {}, false},
        {"a later launcher handing on that never leaves", renamed, {"Gatehouse:h", 'S', 0, 150, ""}, {}, false},
        {"an earlier launcher, a zombie", renamed, {"Gatehouse", 'Z', 0, 50, ""}, {}, true},
        {"an earlier launcher, ending", renamed, {"Gatehouse", 'D', 0x4, 50, ""}, {}, true},
        {"an earlier launcher, a SIGKILL pending", renamed, {"Gatehouse", 'S', 0, 50, sigkill}, {}, true},
        {"a later start that refuses", renamed, {"Gatehouse:d", 'S', 0, 150, ""}, {"Gatehouse:x", 'S', 0, 150, ""},
         true},
        {"a later start that runs", renamed, {"Gatehouse:d", 'S', 0, 150, ""}, {"Gatehouse", 'S', 0, 150, ""},
         false},
        {"a later start that does not decide in time", renamed, {"Gatehouse:d", 'S', 0, 150, ""}, {}, false},
        {"an earlier start of the name in another install that refused", otherInstall,
         {"Gatehouse:x", 'S', 0, 50, ""}, {}, true},
        {"an earlier launcher of the name in another install", otherInstall, {"Gatehouse", 'S', 0, 50, ""}, {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installs installs;
        ASSERT_EQ(QV_OS::MakeDirectory(installs.LockOf("a").c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(installs.Run({c.program}));
        installs.Describe(getpid(), "test", 'R', 1, 0, 100);
        installs.Describe(kFirstId, c.standing.name, c.standing.state, 1, c.standing.flags, c.standing.start,
                          c.standing.status);
        g_decided = c.decided;
        g_decidedStat = c.decided.name.empty() ? "" : std::string(std::getenv("QV_PROC_ROOT")) + "/" +
                                                          std::to_string(kFirstId) + "/stat";
        // A later start is waited for, as long as it takes to decide here
        // (once this start has looked); one that never decides counts at
        // the end of a short wait.
        const Admission admission =
            Admit(installs.Program(start), false, &DecideOnFirstLook, 0, c.decided.name.empty() ? 0 : 60000);
        EXPECT_EQ(admission.runs, c.runs);
        EXPECT_FALSE(admission.quit);
        EXPECT_EQ(admission.lock, Lock::kUnavailable);
    }
    launcher_instance::MarkSelf(0);
}

// Run in a child of the test (a death test's), where descriptors may be put
// anywhere: the problems found go to standard error, and the child ends 0
// when there were none.
void ExpectInChild(const std::function<std::string()>& check) {
    EXPECT_EXIT(
        {
            const std::string problems = check();
            std::fputs(problems.c_str(), stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

std::string ReadFdInfo(int descriptor) {
    std::string text;
    FILE* info = std::fopen(("/proc/self/fdinfo/" + std::to_string(descriptor)).c_str(), "r");
    if (info == nullptr) return text;
    char chunk[512];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, info)) > 0) text.append(chunk, got);
    std::fclose(info);
    return text;
}

// Whether the open file of `descriptor` holds a lock, as the kernel lists
// it for that descriptor.
bool OpenFileLocked(int descriptor) { return ("\n" + ReadFdInfo(descriptor)).find("\nlock:") != std::string::npos; }

// What a descriptor looks like: "closed", or "open" with " close-on-exec".
std::string Described(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFD);
    if (flags < 0) return "closed";
    return (flags & FD_CLOEXEC) != 0 ? "open close-on-exec" : "open";
}

// A handed descriptor that is not adopted (the program lies in no bank
// folder, or it is no lock of the install) stays open but is inherited by
// nothing the launcher starts; the variable counts only when it names the
// handed number, so a standard descriptor it names is never touched, even
// one of the lock file while another holds the lock.
TEST(LauncherInstanceTest, AHandedDescriptorNotAdoptedIsNeverPassedOnNorAStandardOneClosed) {
    qvtest::TempDir folder;
    ASSERT_EQ(QV_OS::MakeDirectories(folder.File("game/PatchClient/BankA").c_str(), 0), 0);
    const std::string program = folder.File("game/PatchClient/BankA/Gatehouse");
    const std::string lockPath = folder.File(std::string("game/") + launcher_instance::kLockFileName);
    const std::string unrelated = folder.Write("unrelated", "");
    struct Case {
        const char* what;
        std::string program;
        std::string variable;
        int descriptor;      // put at that number, inheritable, before the start
        std::string target;  // what it is a descriptor of
        bool holderElsewhere;
        Lock lock;
        std::string afterwards;  // Described(descriptor) after the start
    };
    const Case cases[] = {
        {"in no bank folder", "/Gatehouse", "3", 3, unrelated, false, Lock::kUnavailable, "open close-on-exec"},
        {"no lock of this install", program, "3", 3, unrelated, false, Lock::kTaken, "open close-on-exec"},
        {"standard output, the lock file's, the lock held elsewhere", program, "1", 1, lockPath, true,
         Lock::kHeldElsewhere, "open"},
        {"a number written otherwise", program, "03", 3, unrelated, false, Lock::kTaken, "open"},
        {"a token cut short", program, "3:", 3, unrelated, false, Lock::kTaken, "open close-on-exec"},
        {"a token whose process is no number", program, "3:abc:1", 3, unrelated, false, Lock::kTaken,
         "open close-on-exec"},
        {"a token of a negative process", program, "3:-1:0", 3, unrelated, false, Lock::kTaken,
         "open close-on-exec"},
        {"a token with more after its start time", program, "3:5000001:1:2", 3, unrelated, false, Lock::kTaken,
         "open close-on-exec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectInChild([&] {
            // An empty process table: no other launcher anywhere.
            setenv("QV_PROC_ROOT", folder.Path().c_str(), 1);
            QV_OS::InstanceLock holder;
            if (c.holderElsewhere && holder.Take(lockPath) != Result::kHeld) return std::string("no lock to hold\n");
            const int opened = open(c.target.c_str(), O_RDWR | O_CREAT, 0644);
            if (opened < 0 || dup2(opened, c.descriptor) != c.descriptor) return std::string("no descriptor\n");
            if (opened != c.descriptor) close(opened);
            setenv(launcher_instance::kHandedVariable, c.variable.c_str(), 1);
            const Admission admission = Admit(c.program, false, nullptr, 0);
            std::string problems;
            if (admission.lock != c.lock) problems += "the lock's state differs\n";
            if (std::getenv(launcher_instance::kHandedVariable) != nullptr) problems += "the variable stayed\n";
            // One line says why, naming the value.
            const std::string line = launcher_instance::HandedLine(admission);
            if (line.find("=\"" + c.variable + "\" is not adopted: ") == std::string::npos) {
                problems += "the line is \"" + line + "\"\n";
            }
            if (Described(c.descriptor) != c.afterwards) {
                problems += "descriptor " + std::to_string(c.descriptor) + ": " + Described(c.descriptor) + "\n";
            }
            return problems;
        });
    }
}

// A launcher that hands on is marked handing on until its caller has
// started the successor (whose child carries that mark, not the leaving
// one, until the successor's program replaces it), then leaving.
TEST(LauncherInstanceTest, AHandOverMarksTheLauncherHandingOnUntilTheSuccessorRuns) {
    ExpectInChild([] {
        const auto name = [] {
            char text[17] = {};
            prctl(PR_GET_NAME, text, 0, 0, 0);
            return std::string(text);
        };
        QV_OS::SpawnOptions options;
        QV_OS::HandedDescriptor descriptor;
        std::vector<const char*> environment;
        std::string variable;
        launcher_instance::AddHandOver(&options, &descriptor, &environment, &variable);
        std::string problems;
        if (launcher_instance::MarkOf(name()) != launcher_instance::kHandingMark) problems += name() + "\n";
        launcher_instance::MarkSelf(launcher_instance::kLeavingMark);
        if (launcher_instance::MarkOf(name()) != launcher_instance::kLeavingMark) problems += name() + "\n";
        return problems;
    });
}

// A lock handed on at descriptor 3 is adopted only from a launcher or the
// fail-safe program of the install: the live process the token names, with
// the start time it gives (or a giver that ended since, having started
// before this start), else the start's parent (the number alone, as a
// launcher wrote it before, or the fail-safe program passing on a token).
// A descriptor an outside holder gave (a shell) is not adopted: the start
// lets its copy go and takes the lock anew, which the holder still has.
// An open file handed on without a lock is left without one by a start
// that does not keep it (not adopted, or adopted and then refused); one
// handed on with its lock keeps it.
TEST(LauncherInstanceTest, AHandedLockIsAdoptedOnlyFromALauncherOfTheInstall) {
    qvtest::TempDir folder;
    for (const char* bank : {"game/PatchClient/BankA", "other/PatchClient/BankA", "table"}) {
        ASSERT_EQ(QV_OS::MakeDirectories(folder.File(bank).c_str(), 0), 0);
    }
    const std::string program = folder.File("game/PatchClient/BankA/Gatehouse");
    const std::string lockPath = folder.File(std::string("game/") + launcher_instance::kLockFileName);
    const std::string launcher = folder.File("game/PatchClient/BankA/PatchClientUI");
    const std::string failSafe = folder.File("game/PatchClient/BankA/FailSafePatch.exe");
    const std::string otherLauncher = folder.File("other/PatchClient/BankA/Gatehouse");
    const uint32_t giver = kFirstId;
    const uint32_t parent = kFirstId + 1;
    const std::string token = "3:" + std::to_string(giver) + ":77";
    struct Case {
        const char* what;
        std::string variable;
        std::string giverProgram;  // empty: no such process
        std::string parentProgram;  // empty: the parent is 1
        Lock lock;
        bool giverEnding = false;  // the giver is a zombie, its program no longer readable
        // A shell, or the giver's own process, holds the open file still
        // (the lock shows through its descriptor 5); '\0': none, else its
        // state.
        char holder = '\0';
        bool holderIsGiver = false;
        // The open file handed on holds no lock: whatever this start
        // placed on it must come off unless the start keeps it.
        bool unlocked = false;
        // A launcher of the start's file name runs in another install,
        // started before: the start is refused after its lock is decided.
        bool otherInstallRuns = false;
    };
    const Case cases[] = {
        {"a token of a launcher of the install", token, launcher, "/bin/sh", Lock::kHandedOn},
        {"a token of a shell", token, "/bin/sh", "/bin/sh", Lock::kHeldElsewhere},
        {"a token of a launcher of another install", token, otherLauncher, "/bin/sh", Lock::kHeldElsewhere},
        {"the number alone from a shell", "3", "", "/bin/sh", Lock::kHeldElsewhere},
        {"the number alone from a launcher of the install", "3", "", launcher, Lock::kHandedOn},
        {"a token of a shell, from the fail-safe program", token, "/bin/sh", failSafe, Lock::kHandedOn},
        {"a token of a launcher that ended", token, "", "", Lock::kHandedOn},
        {"a token of a launcher that is ending", token, "", "", Lock::kHandedOn, true},
        {"a token of a giver that started after this start", "3:" + std::to_string(giver) + ":300", "", "",
         Lock::kHeldElsewhere},
        {"a token naming no process, a shell holding the open file", token, "", "", Lock::kHeldElsewhere, false,
         'S'},
        {"a token of a shell's id with a wrong start time, the shell holding the open file",
         "3:" + std::to_string(giver) + ":1", "/bin/sh", "", Lock::kHeldElsewhere, false, 'S', true},
        {"a token of a launcher that ended, its holder ending too", token, "", "", Lock::kHandedOn, false, 'Z'},
        {"a token cut short, a shell holding the open file", "3:", "", "", Lock::kHeldElsewhere, false, 'S'},
        {"a token with no number for its process", "3:abc:1", "", "", Lock::kHeldElsewhere},
        {"a token of a negative process", "3:-1:0", "", "", Lock::kHeldElsewhere},
        {"a token naming no process, a shell holding the open file unlocked", token, "", "", Lock::kTaken, false,
         'S', false, true},
        {"a token of a shell's id with a wrong start time, the shell holding the open file unlocked",
         "3:" + std::to_string(giver) + ":1", "/bin/sh", "", Lock::kTaken, false, 'S', true, true},
        {"a token of a launcher of the install, the launcher of the name in another install running", token,
         launcher, "/bin/sh", Lock::kHandedOn, false, '\0', false, false, true},
        {"a token of a launcher of the install, the open file unlocked, the launcher of the name in another "
         "install running",
         token, launcher, "/bin/sh", Lock::kHandedOn, false, '\0', false, true, true},
        {"the number alone from a shell, the open file unlocked", "3", "", "/bin/sh", Lock::kTaken, false, '\0',
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectInChild([&] {
            // A process table of the case's own.
            const std::string table = folder.File("table/" + std::to_string(&c - cases));
            setenv("QV_PROC_ROOT", table.c_str(), 1);
            const auto describe = [&](uint32_t id, const std::string& exe, uint32_t parentId, uint64_t start,
                                      char state = 'S') {
                const std::string entry = table + "/" + std::to_string(id);
                QV_OS::MakeDirectories(entry.c_str(), 0);
                if (!exe.empty()) symlink(exe.c_str(), (entry + "/exe").c_str());
                FILE* stat = std::fopen((entry + "/stat").c_str(), "w");
                if (stat == nullptr) return false;
                std::fprintf(stat, "%u (p) %c %u 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 %llu 0 0\n", id, state,
                             parentId, static_cast<unsigned long long>(start));
                std::fclose(stat);
                return true;
            };
            const uint32_t own = static_cast<uint32_t>(getpid());
            if (!describe(own, "", c.parentProgram.empty() ? 1 : parent, 200) ||
                (!c.parentProgram.empty() && !describe(parent, c.parentProgram, 1, 60))) {
                return std::string("no process table\n");
            }
            if (!c.giverProgram.empty() && !describe(giver, c.giverProgram, 1, 77)) {
                return std::string("no process table\n");
            }
            if (c.giverEnding && !describe(giver, "", 1, 77, 'Z')) {
                return std::string("no process table\n");
            }
            if (c.otherInstallRuns && !describe(kFirstId + 3, otherLauncher, 1, 50)) {
                return std::string("no process table\n");
            }
            if (c.holder != '\0') {
                const uint32_t holder = c.holderIsGiver ? giver : kFirstId + 2;
                if ((!c.holderIsGiver && !describe(holder, "/bin/sh", 1, 50, c.holder))) {
                    return std::string("no process table\n");
                }
                const std::string entry = table + "/" + std::to_string(holder);
                QV_OS::MakeDirectories((entry + "/fd").c_str(), 0);
                QV_OS::MakeDirectories((entry + "/fdinfo").c_str(), 0);
                symlink(lockPath.c_str(), (entry + "/fd/5").c_str());
                FILE* info = std::fopen((entry + "/fdinfo/5").c_str(), "w");
                if (info == nullptr) return std::string("no process table\n");
                std::fputs("pos:\t0\nflags:\t0100002\nmnt_id:\t30\nlock:\t1: OFDLCK  ADVISORY  WRITE -1 "
                           "00:00:0 0 EOF\n",
                           info);
                std::fclose(info);
            }
            // The holder hands its open file on at 3, as a starter would,
            // keeping its own descriptor of it elsewhere.
            open("/dev/null", O_RDONLY);
            QV_OS::InstanceLock holder;
            int kept = -1;
            if (c.unlocked) {
                kept = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            } else if (holder.Take(lockPath) == Result::kHeld) {
                kept = holder.Descriptor();
            }
            if (kept < 0 || dup2(kept, 3) != 3) return std::string("no lock to hand on\n");
            setenv(launcher_instance::kHandedVariable, c.variable.c_str(), 1);
            const Admission admission = Admit(program, false, nullptr, 0, 0);
            std::string problems;
            if (admission.lock != c.lock) {
                problems += "the lock's state is " + std::to_string(static_cast<int>(admission.lock)) + "\n";
            }
            const bool runs = c.lock != Lock::kHeldElsewhere && !c.otherInstallRuns;
            if (admission.runs != runs) problems += admission.runs ? "the start runs\n" : "the start is refused\n";
            // The holder's open file keeps a lock it held, and holds one
            // this start placed only while the start keeps it.
            const bool lockedAfter = !c.unlocked || (c.lock == Lock::kHandedOn && runs);
            if (OpenFileLocked(kept) != lockedAfter) {
                problems += lockedAfter ? "the holder's open file lost its lock\n"
                                        : "the holder's open file holds a lock: " + ReadFdInfo(kept) + "\n";
            }
            // A descriptor not adopted is said in one line.
            if (launcher_instance::HandedLine(admission).empty() != (c.lock == Lock::kHandedOn)) {
                problems += "the line is \"" + launcher_instance::HandedLine(admission) + "\"\n";
            }
            return problems;
        });
    }
}

}  // namespace
