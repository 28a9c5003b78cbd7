// Gatehouse run in temporary installs (copies, not links: the program finds
// its folder through /proc/self/exe) with the scripted Portico stand-in.

#include "Core/Common/MessageManager/MessageManager.h"
#include "Launcher/FailSafeUpdate.h"
#include "Launcher/LauncherInstance.h"
#include "Launcher/tests/LauncherFixture.h"
#include "Platform/QVCommon/libKal/InstanceLock.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Testing/Support/RefusedPort.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libKal/QVProcess.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Testing/HttpFaultServer/HttpFaultServer.h"
#include "Testing/LoginServer/LoginServer.h"
#include "Testing/PatchServer/PatchServer.h"
#include "Testing/SampleBuild/SampleBuild.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/ForwardedDisplay.h"
#include "Testing/Support/HeldOpening.h"
#include "Testing/Support/StalledDisplay.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/Temporaries.h"
#include "Testing/Support/UnopenedDisplay.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XauthorityFile.h"
#include "Testing/Support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Generous: a loaded machine or a sanitizer build starts programs slowly.
constexpr std::chrono::seconds kStartTimeout{60};

struct Exit {
    bool ended = false;
    int32_t code = -1;
};

void RecordExit(void* user, const QV_OS::ProcessExit* exit) {
    auto* record = static_cast<Exit*>(user);
    record->ended = true;
    record->code = exit->exitCode;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// One install: <game>/PatchClient/BankA with Gatehouse, the window layer
// beside it, the stand-in as libPortico.so and "PatchConfig.xml". The program's copy carries this
// process's id in its name, so that launchers of other test runs on the
// machine never count as another instance.
class GatehouseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QV_OS::MakeDirectories(Bank().c_str(), 0), 0);
        ASSERT_EQ(QV_OS::CopyFile(QV_GATEHOUSE, (Bank() + "/" + m_program).c_str()), 0);
        ASSERT_EQ(QV_OS::CopyFile(QV_PORTICO_STANDIN, (Bank() + "/libPortico.so").c_str()), 0);
        ASSERT_EQ(QV_OS::CopyFile(QV_UI_LIBRARY, (Bank() + "/libqv_ui.so").c_str()), 0);
        m_game.Write("PatchClient/BankA/PatchConfig.xml", launchertest::ConfigXml());
    }

    std::string Bank() const { return m_game.File("PatchClient/BankA"); }

    // Starts Gatehouse with the arguments; its standard error goes to
    // <game>/<run>.err, its record to <game>/<run>.record; its registry is
    // <game>/registry.
    void Start(const std::string& run, const std::string& arguments, const std::string& script, Exit* exit) {
        m_game.Write(run + ".script", script);
        const std::string command = Environment(run, run) + m_launch + " '" + Bank() + "/" + m_program + "' " +
                                    arguments + " " + "2>'" + m_game.File(run + ".err") + "'";
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        m_processes.push_back(QV_OS::SpawnProcess("/bin/sh", argv, false, exit, &RecordExit, QV_OS::kPriorityNormal,
                                                  false));
        ASSERT_TRUE(m_processes.back());
    }
    // The stand-in's variables for a launcher of `run` with its record
    // <game>/<record>.record, and the registry <game>/registry, as a shell
    // line's prefix.
    std::string Environment(const std::string& run, const std::string& record) const {
        return "QV_PORTICO_SCRIPT='" + m_game.File(run + ".script") + "' " + "QV_PORTICO_RECORD='" +
               m_game.File(record + ".record") + "' " + "QV_REGISTRY_DIR='" + m_game.File("registry") + "' ";
    }
    // Starts a launcher with a user id while the test holds the install's
    // lock, and waits until the launcher has found it held (its descriptor
    // of the lock file opened for writing and closed again).
    void StartWhileTheLockIsHeld(const std::string& run, Exit* exit) {
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(inotify_add_watch(watch, m_game.File(launcher_instance::kLockFileName).c_str(), IN_CLOSE_WRITE), 0);
        Start(run, "-u:5 -p:abc -r", "close-when " + m_game.File("close") + "\n", exit);
        EXPECT_TRUE(qvtest::WaitFor(
            [&] {
                char events[4096];
                return read(watch, events, sizeof events) > 0;
            },
            kStartTimeout));
        close(watch);
    }
    // Starts `first` and `second` at the same moment from one shell, after
    // the env(1) assignments `variables`: their script closes the dialog once
    // <game>/<run>.close exists, their records are <run>-1 and <run>-2.
    void StartTogether(const std::string& run, const std::string& first, const std::string& second,
                       const std::string& variables, Exit* exit) {
        m_game.Write(run + ".script", "close-when " + m_game.File(run + ".close") + "\n");
        std::string command;
        int start = 0;
        for (const std::string& program : {first, second}) {
            command += Environment(run, run + "-" + std::to_string(++start)) + variables +
                       " QV_UI_BACKEND=headless '" + program + "' 2>>'" + m_game.File(run + ".err") + "' & ";
        }
        command += "wait";
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        m_processes.push_back(
            QV_OS::SpawnProcess("/bin/sh", argv, false, exit, &RecordExit, QV_OS::kPriorityNormal, false));
        ASSERT_TRUE(m_processes.back());
    }
    // Runs the shell line `command` with the open file of `descriptor` at
    // the descriptor a launcher hands its lock on at.
    void StartHandingOn(const std::string& command, int descriptor, Exit* exit) {
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        const QV_OS::HandedDescriptor handed = {descriptor, launcher_instance::kHandedDescriptor};
        QV_OS::SpawnOptions options;
        options.handedDescriptors = &handed;
        options.handedDescriptorCount = 1;
        m_processes.push_back(
            QV_OS::SpawnProcess("/bin/sh", argv, false, exit, &RecordExit, QV_OS::kPriorityNormal, false, options));
        ASSERT_TRUE(m_processes.back());
    }
    bool WaitForExit(Exit* exit) {
        return qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); }, [&] { return exit->ended; },
                                 kStartTimeout);
    }
    int32_t Run(const std::string& run, const std::string& arguments, const std::string& script) {
        Exit exit;
        Start(run, arguments, script, &exit);
        EXPECT_TRUE(WaitForExit(&exit));
        return exit.code;
    }
    std::vector<std::string> Record(const std::string& run) { return qvtest::Lines(m_game.Read(run + ".record")); }
    // The env(1) assignment that keeps, under LeakSanitizer, the D-Bus
    // connection SDL's start leaves in libdbus for the process's life out
    // of the program's leaks.
    std::string SdlLeakOptions() {
        const std::string suppressions = m_game.Write("lsan.txt", "leak:libdbus-1.so\n");
        return "LSAN_OPTIONS='print_suppressions=0:suppressions=" + suppressions + "'";
    }
    static void PrintTook(const char* what, const char* kind, const std::string& result,
                          std::chrono::steady_clock::time_point start) {
        const auto took = std::chrono::steady_clock::now() - start;
        std::printf("| %s %s | %s | %lld ms |\n", what, kind, result.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        // A test ended at its time-out still shows how far it got.
        std::fflush(stdout);
    }

    const std::string m_program = "Gatehouse" + std::to_string(getpid());
    // How the launcher is started: in the headless window layer.
    std::string m_launch = "QV_UI_BACKEND=headless exec";
    qvtest::TempDir m_game;
    std::vector<CountedRef<QV_OS::ProcessHandle>> m_processes;
};

TEST_F(GatehouseTest, RunsTheDialogAndEndsWithExitCodeOne) {
    m_game.Write("NoLangChange.txt", "");
    m_game.Write("Lang.txt", "de\r\n");
    EXPECT_EQ(Run("run", "-r", "close 2\n"), 1);
    const std::vector<std::string> record = Record("run");
    EXPECT_EQ(record.front(), "IFnInitialize|" + m_program + "|de");
    EXPECT_TRUE(AnyStartsWith(record, "IFnShowUI|tamberlyn.skf|"));
    EXPECT_TRUE(Contains(record, "send|OnClose|0"));
    EXPECT_TRUE(Contains(record, "IFnPostQuitMessage"));
    EXPECT_EQ(record.back(), "IFnShowUI|ended");
    EXPECT_FALSE(QV_OS::Exists(m_game.File("NoLangChange.txt").c_str()));
    const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
    EXPECT_NE(log.find("PatchClient::Stop"), std::string::npos) << log;
}

// Without the window asked for (no display, a display no server answers, one
// that takes the connection and never answers, an unknown back end) the
// launcher says in one line what failed and how to run it without a window,
// logs it, and ends with failure before its dialog.
TEST_F(GatehouseTest, WithoutTheWindowAskedForItSaysWhyInOneLineAndEnds) {
    const qvtest::StalledDisplay stalled;
    ASSERT_FALSE(stalled.Name().empty()) << "no free display number";
    // Displays forwarded as ssh forwards them, to an X server and to one
    // that never answers: ssh closes a connection whose cookie is wrong.
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    const std::string cookie = "forwarded-cookie";
    const qvtest::ForwardedDisplay forwarded(cookie, server.Number(), "");
    const qvtest::ForwardedDisplay forwardedStall(cookie, std::stoi(stalled.Name().substr(1)), "");
    // One that answers the probe's connection and holds SDL's own.
    const qvtest::ForwardedDisplay oneAtATime(cookie, server.Number(), "",
                                              qvtest::ForwardedDisplay::Serving::kOneAtATime);
    ASSERT_GE(forwarded.Number(), 0) << "no free display number";
    ASSERT_GE(forwardedStall.Number(), 0) << "no free display number";
    ASSERT_GE(oneAtATime.Number(), 0) << "no free display number";
    const std::string forwardedName = "localhost:" + std::to_string(forwarded.Number()) + ".0";
    const std::string stallName = "127.0.0.1:" + std::to_string(forwardedStall.Number());
    const std::string oneName = "127.0.0.1:" + std::to_string(oneAtATime.Number());
    const std::string wrongCookie =
        m_game.Write("wrong.xauth", qvtest::LocalCookieEntry(forwarded.Number(), "not-the-cookie!!"));
    const std::string rightCookie = m_game.Write("right.xauth", qvtest::LocalCookieEntry(forwardedStall.Number(), cookie));
    const std::string oneCookie = m_game.Write("one.xauth", qvtest::LocalCookieEntry(oneAtATime.Number(), cookie));
    // An X server that refuses a wrong cookie itself, giving its reason.
    const qvtest::XvfbDisplay cookieServer({"-auth", m_game.Write("server.xauth", qvtest::LocalCookieEntry(0, cookie))});
    ASSERT_GE(cookieServer.Number(), 0) << "Xvfb did not start";
    const std::string cookieServerName = ":" + std::to_string(cookieServer.Number());
    const std::string wrongAtServer =
        m_game.Write("wrong-at-server.xauth", qvtest::LocalCookieEntry(cookieServer.Number(), "not-the-cookie!!"));
    // Taken once the others serve theirs, so it is none of them.
    const std::string display = qvtest::UnopenedDisplay();
    ASSERT_FALSE(display.empty()) << "no free display number";
    const std::string withoutWindow = ", or run it without a window with QV_UI_BACKEND=headless";
    const std::string needsDisplay = "Gatehouse needs a display: set DISPLAY" + withoutWindow;
    auto cannotOpen = [&](const std::string& name) {
        return "Gatehouse cannot open the display '" + name + "': set DISPLAY to a display that runs" + withoutWindow;
    };
    const std::string unknown = "Gatehouse does not know the window back end QV_UI_BACKEND='wayland': unset it or "
                                "set it to sdl for a window" + withoutWindow;
    const struct {
        const char* name;
        std::string environment;  // the env(1) arguments
        std::string line;
    } cases[] = {
        {"no DISPLAY", "-u DISPLAY -u QV_UI_BACKEND", needsDisplay},
        {"sdl without DISPLAY", "-u DISPLAY QV_UI_BACKEND=sdl", needsDisplay},
        {"a display no server answers", "-u QV_UI_BACKEND DISPLAY=" + display, cannotOpen(display)},
        {"sdl on a display no server answers", "QV_UI_BACKEND=sdl DISPLAY=" + display, cannotOpen(display)},
        // After the display's bound (a few seconds), well within the wait.
        {"a display that never answers", "-u QV_UI_BACKEND DISPLAY=" + stalled.Name(), cannotOpen(stalled.Name())},
        {"sdl on a forwarded display with a wrong cookie",
         "QV_UI_BACKEND=sdl DISPLAY=" + forwardedName + " XAUTHORITY='" + wrongCookie + "'", cannotOpen(forwardedName)},
        // The server's own reason for the refusal is not written.
        {"sdl on a display whose X server refuses the cookie",
         "QV_UI_BACKEND=sdl DISPLAY=" + cookieServerName + " XAUTHORITY='" + wrongAtServer + "'",
         cannotOpen(cookieServerName)},
        // After the display's bound, reached through the forwarding.
        {"sdl on a forwarded display that never answers",
         "QV_UI_BACKEND=sdl DISPLAY=" + stallName + " XAUTHORITY='" + rightCookie + "'", cannotOpen(stallName)},
        // After the display's bound, SDL's own opening held behind the probe's.
        {"sdl on a forwarding that answers one connection at a time",
         "QV_UI_BACKEND=sdl DISPLAY=" + oneName + " XAUTHORITY='" + oneCookie + "'", cannotOpen(oneName)},
        {"an unknown back end with DISPLAY", "QV_UI_BACKEND=wayland DISPLAY=" + display, unknown},
        {"an unknown back end without DISPLAY", "-u DISPLAY QV_UI_BACKEND=wayland", unknown},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "run" + std::to_string(run++);
        m_launch = "exec env " + c.environment + " " + SdlLeakOptions();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Run(name, "-r", "close 2\n"), 1);
        PrintTook(c.name, "start", "ended 1", started);
        EXPECT_EQ(m_game.Read(name + ".err"), c.line + "\n");
        const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
        EXPECT_NE(log.find("[ERRO]"), std::string::npos) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_FALSE(AnyStartsWith(Record(name), "IFnShowUI"));
    }
    EXPECT_GE(forwarded.Refused(), 1) << "the wrong cookie never reached the forwarding";
    EXPECT_EQ(forwarded.Relayed(), 0);
    EXPECT_GE(forwardedStall.Relayed(), 1) << "the right cookie was not sent";
    EXPECT_GE(oneAtATime.Relayed(), 1) << "the probe's connection was not answered";
}

// A display forwarded as ssh forwards it: the launcher's opening sends the
// cookie of XAUTHORITY's file for it, and its dialog runs with the SDL2
// back end on the X server behind the forwarding (the Portico stand-in
// draws no window of its own; a refused display would end it before).
TEST_F(GatehouseTest, RunsItsDialogOnAForwardedDisplay) {
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    const std::string cookie = "forwarded-cookie";
    const qvtest::ForwardedDisplay forwarded(cookie, server.Number(), "");
    ASSERT_GE(forwarded.Number(), 0) << "no free display number";
    const std::string xauthority = m_game.Write("xauth", qvtest::LocalCookieEntry(forwarded.Number(), cookie));
    m_launch = "exec env QV_UI_BACKEND=sdl DISPLAY=localhost:" + std::to_string(forwarded.Number()) + " XAUTHORITY='" +
               xauthority + "' " + SdlLeakOptions();
    EXPECT_EQ(Run("run", "-r", "close 2\n"), 1);
    EXPECT_EQ(m_game.Read("run.err"), "");
    const std::vector<std::string> record = Record("run");
    EXPECT_TRUE(AnyStartsWith(record, "IFnShowUI|tamberlyn.skf|")) << testing::PrintToString(record);
    EXPECT_EQ(record.back(), "IFnShowUI|ended");
    EXPECT_GE(forwarded.Relayed(), 1);
    EXPECT_EQ(forwarded.Refused(), 0);
}

// QV_UI_BACKEND=headless runs the launcher without a window whatever DISPLAY
// names: its dialog runs and nothing is said about a display.
TEST_F(GatehouseTest, HeadlessRunsTheDialogBesideADisplayNoServerAnswers) {
    const std::string display = qvtest::UnopenedDisplay();
    ASSERT_FALSE(display.empty()) << "no free display number";
    m_launch = "exec env QV_UI_BACKEND=headless DISPLAY=" + display;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Run("run", "-r", "close 2\n"), 1);
    PrintTook("headless beside an unopened display", "start", "ran its dialog, ended 1", started);
    EXPECT_EQ(Record("run").back(), "IFnShowUI|ended");
    EXPECT_EQ(m_game.Read("run.err"), "");
}

// SIGTERM, SIGINT and SIGHUP close the launcher's dialog as its close box
// does: the dialog is asked to close, the launcher stops and ends with its
// usual code, its log saying why.
TEST_F(GatehouseTest, ASignalClosesTheDialogThroughItsClosePath) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        const std::string run = "signal" + std::to_string(signal);
        Exit exit;
        Start(run, "-r", "limit 100000000\n", &exit);
        uint32_t pid = 0;
        ASSERT_TRUE(qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); },
                                      [&] { return AnyStartsWith(Record(run), "IFnShowUI|") && FindOtherInstance(m_program, &pid); },
                                      kStartTimeout));
        ASSERT_EQ(kill(static_cast<pid_t>(pid), signal), 0);
        ASSERT_TRUE(WaitForExit(&exit));
        EXPECT_EQ(exit.code, 1);
        const std::vector<std::string> record = Record(run);
        EXPECT_TRUE(Contains(record, "send|OnClose|0")) << testing::PrintToString(record);
        EXPECT_TRUE(Contains(record, "IFnPostQuitMessage"));
        const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
        EXPECT_NE(log.find("Signal " + std::to_string(signal) + " asks the launcher to quit"), std::string::npos)
            << log;
    }
}

// Whether `signal` waits to be delivered to the process or to one of its
// threads (false once a thread has taken it, or when /proc tells nothing).
bool SignalPending(pid_t pid, int signal) {
    const uint64_t bit = uint64_t{1} << (signal - 1);
    const auto pendingIn = [&](const std::string& status, const char* field) {
        std::ifstream file(status);
        for (std::string line; std::getline(file, line);) {
            if (line.rfind(field, 0) == 0) return (std::stoull(line.substr(std::strlen(field)), nullptr, 16) & bit) != 0;
        }
        return false;
    };
    const std::string process = "/proc/" + std::to_string(pid);
    if (pendingIn(process + "/status", "ShdPnd:")) return true;
    DIR* tasks = opendir((process + "/task").c_str());
    if (tasks == nullptr) return false;
    bool pending = false;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] != '.' && pendingIn(process + "/task/" + task->d_name + "/status", "SigPnd:")) pending = true;
    }
    closedir(tasks);
    return pending;
}

// A quit request reaches the dialog's close path wherever the launcher's
// loop stands when it comes: before the stand-in's loop, inside a tick before
// the tick's wait, after that wait. The loop takes it; the tick's wait only
// ends early for it (a wait that served it would leave a WM_QUIT no loop
// reads, and the tick spinning). A second signal while the launcher closes
// is taken by its handler as well: the launcher still ends by its close path.
TEST_F(GatehouseTest, ASignalAnywhereInTheLoopReachesTheClosePath) {
    struct Case {
        const char* name;
        const char* holdAt;  // the stand-in's record line at which the signal comes
        int signal;
    };
    const Case cases[] = {
        {"before the loop", "IFnShowUI|", SIGTERM},
        {"inside a tick, before its wait", "IFnTick", SIGINT},
        {"after a tick's wait", "send|Log|hold", SIGTERM},
    };
    int runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = "held" + std::to_string(runs++);
        const std::string go = m_game.File(run + ".go");
        const std::string closing = m_game.File(run + ".closing");
        const std::string hold = std::string("hold|") + c.holdAt;
        Exit exit;
        Start(run, "-r",
              std::string("limit 100000000\nsend 3 Log|hold\nhold ") + c.holdAt + " " + go +
                  "\nhold send|OnClose " + closing + "\n",
              &exit);
        uint32_t pid = 0;
        ASSERT_TRUE(qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); },
                                      [&] { return Contains(Record(run), hold) && FindOtherInstance(m_program, &pid); },
                                      kStartTimeout))
            << testing::PrintToString(Record(run));
        // The launcher stands still at the held line: the signal is taken
        // there, and only then does the launcher go on.
        ASSERT_EQ(kill(static_cast<pid_t>(pid), c.signal), 0);
        ASSERT_TRUE(qvtest::WaitFor([&] { return !SignalPending(static_cast<pid_t>(pid), c.signal); }, kStartTimeout));
        m_game.Write(run + ".go", "");
        const auto released = std::chrono::steady_clock::now();

        const int second = c.signal == SIGTERM ? SIGINT : SIGTERM;
        ASSERT_TRUE(qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); },
                                      [&] { return Contains(Record(run), "hold|send|OnClose") || exit.ended; },
                                      qvtest::kQuitEndsWithin))
            << "the request did not reach the close path: " << testing::PrintToString(Record(run));
        ASSERT_FALSE(exit.ended);
        ASSERT_EQ(kill(static_cast<pid_t>(pid), second), 0);
        ASSERT_TRUE(qvtest::WaitFor([&] { return !SignalPending(static_cast<pid_t>(pid), second); }, kStartTimeout));
        m_game.Write(run + ".closing", "");

        ASSERT_TRUE(WaitForExit(&exit));
        PrintTook(c.name, "signal", "ended " + std::to_string(exit.code), released);
        EXPECT_LT(std::chrono::steady_clock::now() - released, qvtest::kQuitEndsWithin);
        EXPECT_EQ(exit.code, 1);
        const std::vector<std::string> record = Record(run);
        EXPECT_EQ(std::count(record.begin(), record.end(), "send|OnClose|0"), 1) << testing::PrintToString(record);
        EXPECT_TRUE(Contains(record, "IFnPostQuitMessage"));
        EXPECT_TRUE(Contains(record, "IFnShowUI|ended"));
        const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
        EXPECT_NE(log.find("Signal " + std::to_string(c.signal) + " asks the launcher to quit"), std::string::npos)
            << log;
        EXPECT_NE(log.find("PatchClient::Stop"), std::string::npos) << log;
    }
}

// A quit request while the browser engine starts (the interface library's
// initialisation) ends the launcher through its close path before any
// window: the patch client stops, the engine is ended in order, and the
// dialog never runs.
TEST_F(GatehouseTest, ASignalWhileTheEngineStartsEndsThroughTheClosePathWithoutTheWindow) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const std::string run = "engine" + std::to_string(signal);
        const std::string go = m_game.File(run + ".go");
        Exit exit;
        Start(run, "-r", "limit 100000000\nhold IFnInitialize " + go + "\n", &exit);
        uint32_t pid = 0;
        ASSERT_TRUE(qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); },
                                      [&] { return Contains(Record(run), "hold|IFnInitialize") && FindOtherInstance(m_program, &pid); },
                                      kStartTimeout))
            << testing::PrintToString(Record(run));
        ASSERT_EQ(kill(static_cast<pid_t>(pid), signal), 0);
        ASSERT_TRUE(qvtest::WaitFor([&] { return !SignalPending(static_cast<pid_t>(pid), signal); }, kStartTimeout));
        m_game.Write(run + ".go", "");
        const auto released = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitForExit(&exit));
        PrintTook("while the engine starts", "signal", "ended " + std::to_string(exit.code), released);
        EXPECT_LT(std::chrono::steady_clock::now() - released, qvtest::kQuitEndsWithin);
        EXPECT_EQ(exit.code, 1);
        const std::vector<std::string> record = Record(run);
        EXPECT_FALSE(AnyStartsWith(record, "IFnShowUI")) << testing::PrintToString(record);
        EXPECT_TRUE(Contains(record, "IFnPostQuitMessage")) << testing::PrintToString(record);
        const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
        for (const std::string& line : {"Signal " + std::to_string(signal) + " asks the launcher to quit",
                                        std::string("PatchClient::Stop"),
                                        std::string("The launcher ends before its window opened")}) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
    }
}

// SIGTERM, SIGINT and SIGHUP while the display opens end the launcher at once,
// before its dialog: the request is logged, nothing is said on standard
// error. So while its first connection waits on a display that never
// answers, and while SDL's own opening waits behind the connection that a
// forwarding serving one at a time answered.
TEST_F(GatehouseTest, ASignalWhileTheDisplayOpensEndsItBeforeTheDialog) {
    int runs = 0;
    for (const auto& c : qvtest::kSignalsWhileOpening) {
        SCOPED_TRACE(c.name);
        qvtest::HeldOpening held(c.where);
        ASSERT_FALSE(held.Display().empty()) << "no free display number, or Xvfb did not start";
        m_launch = "exec env -u QV_UI_BACKEND " + SdlLeakOptions() + " DISPLAY=" + held.Display() +
                   (held.Xauthority().empty() ? "" : " XAUTHORITY='" + held.Xauthority() + "'");
        const std::string run = "opening" + std::to_string(runs++);
        Exit exit;
        Start(run, "-r", "close 2\n", &exit);
        uint32_t pid = 0;
        ASSERT_TRUE(qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); },
                                      [&] { return held.Waiting() && FindOtherInstance(m_program, &pid); },
                                      kStartTimeout))
            << "the launcher's opening did not wait there";
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(static_cast<pid_t>(pid), c.signal), 0);
        ASSERT_TRUE(WaitForExit(&exit));
        PrintTook(c.name, "to the end", "ended " + std::to_string(exit.code), signalled);
        EXPECT_EQ(exit.code, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, qvtest::kQuitEndsWithin);
        EXPECT_EQ(m_game.Read(run + ".err"), "");
        EXPECT_FALSE(AnyStartsWith(Record(run), "IFnShowUI"));
        const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
        EXPECT_NE(log.find("Signal " + std::to_string(c.signal) + " asks the launcher to quit"), std::string::npos)
            << log;
        EXPECT_NE(log.find("The launcher ends before its window opened"), std::string::npos) << log;
    }
}

TEST_F(GatehouseTest, ConfigurationWithoutLoginHostEndsBeforeTheDialog) {
    std::string xml = launchertest::ConfigXml();
    const std::string line = "  <LoginHostname host=\"login.example.com\" />\n";
    xml.erase(xml.find(line), line.size());
    m_game.Write("PatchClient/BankA/PatchConfig.xml", xml);
    EXPECT_EQ(Run("run", "-r", "close 2\n"), 1);
    const std::vector<std::string> record = Record("run");
    EXPECT_FALSE(AnyStartsWith(record, "IFnShowUI")) << testing::PrintToString(record);
    EXPECT_FALSE(AnyStartsWith(record, "IFnInitialize"));
    const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
    EXPECT_NE(log.find("Unable to read mandatory parameter LoginHostname from the config file."), std::string::npos)
        << log;
    EXPECT_NE(log.find("Configuration file read error."), std::string::npos) << log;
}

// Start-up files that are no small regular file: a folder or a FIFO in
// their place, or 20 MB. Gatehouse never aborts nor waits on them.
TEST_F(GatehouseTest, ConfigurationThatIsNoSmallFileEndsBeforeTheDialog) {
    using launchertest::Entry;
    const std::string config = Bank() + "/PatchConfig.xml";
    const std::string log = "PatchClient/BankA/Gatehouse.Log.txt";
    const std::pair<const char*, Entry> cases[] = {
        {"folder", Entry::kFolder}, {"fifo", Entry::kFifo}, {"20 MB", Entry::kFile}};
    for (const auto& [name, entry] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(QV_OS::DeleteFile(config.c_str()), 0);
        QV_OS::DeleteFile(m_game.File(log).c_str());
        ASSERT_TRUE(launchertest::PlaceEntry(entry, config, std::string(20 << 20, '<')));
        const auto start = std::chrono::steady_clock::now();
        const std::string run = std::string("run-") + name;
        EXPECT_EQ(Run(run, "-r", "close 2\n"), 1);
        PrintTook("PatchConfig.xml as", name, "exit 1, no dialog", start);
        EXPECT_FALSE(AnyStartsWith(Record(run), "IFnInitialize"));
        const std::string text = m_game.Read(log);
        EXPECT_NE(text.find("Error loading config file: PatchConfig.xml."), std::string::npos) << text;
        EXPECT_NE(text.find("Configuration file read error."), std::string::npos) << text;
        ASSERT_TRUE(launchertest::RemoveEntry(entry, config));
        ASSERT_TRUE(launchertest::PlaceEntry(Entry::kFile, config));
    }
}

TEST_F(GatehouseTest, LanguageFileThatIsNoSmallFileLeavesStartUpGoingOn) {
    using launchertest::Entry;
    const std::string lang = m_game.File("Lang.txt");
    struct Case {
        const char* name;
        Entry entry;
        std::string code;
    };
    const Case cases[] = {{"folder", Entry::kFolder, "en-US"}, {"fifo", Entry::kFifo, "en-US"},
                          {"20 MB", Entry::kFile, "sv"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(launchertest::PlaceEntry(c.entry, lang, "sv\r\n" + std::string(20 << 20, 'x')));
        const auto start = std::chrono::steady_clock::now();
        const std::string run = std::string("run-") + c.name;
        EXPECT_EQ(Run(run, "-r", "close 2\n"), 1);
        PrintTook("Lang.txt as", c.name, c.code + ", dialog shown", start);
        const std::vector<std::string> record = Record(run);
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(record.front(), "IFnInitialize|" + m_program + "|" + c.code);
        EXPECT_EQ(record.back(), "IFnShowUI|ended");
        ASSERT_TRUE(launchertest::RemoveEntry(c.entry, lang));
    }
}

// A "Lang.txt" that holds a format or a path is no language code: start-up
// and a language change to it go on with a code of their own, name it in the
// log as given, and write nothing outside the game folder.
TEST_F(GatehouseTest, LanguageCodesThatAreFormatsOrPathsChangeNothingOutside) {
    const std::string outside = m_game.Path() + "/../x";
    for (const std::string code : {"%s%s%n%x", "../x"}) {
        SCOPED_TRACE(code);
        m_game.Write("Lang.txt", code + "\r\n");
        const std::string run = code[0] == '%' ? "run-format" : "run-path";
        EXPECT_EQ(Run(run, "-r", "send 2 ChangeLocale|" + code + "|1\nclose 4\n"), 1);
        const std::vector<std::string> record = Record(run);
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(record.front(), "IFnInitialize|" + m_program + "|en-US");
        EXPECT_TRUE(Contains(record, "send|ChangeLocale|" + code + "|1|1")) << testing::PrintToString(record);
        EXPECT_EQ(record.back(), "IFnShowUI|ended");
        const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
        EXPECT_NE(log.find("Language code \"" + code + "\" in "), std::string::npos) << log;
        EXPECT_NE(log.find("Changing locale to " + code), std::string::npos) << log;
        // The change stores the code it made of the request.
        EXPECT_EQ(m_game.Read("Lang.txt"), "en-GB");
        EXPECT_FALSE(QV_OS::Exists(outside.c_str()));
        EXPECT_FALSE(QV_OS::Exists((m_game.Path() + "/PatchClient/x").c_str()));
    }
}

TEST_F(GatehouseTest, SecondStartEndsWhileTheFirstRunsOn) {
    Exit first;
    Start("first", "", "close-when " + m_game.File("close") + "\n", &first);
    ASSERT_TRUE(qvtest::WaitFor([&] { return AnyStartsWith(Record("first"), "IFnShowUI"); }, kStartTimeout));

    EXPECT_EQ(Run("second", "", ""), 1);
    EXPECT_EQ(Record("second"), std::vector<std::string>{"IFnAlreadyRunning"});
    EXPECT_FALSE(first.ended);

    // A start with a user id, while a launcher that did not hand the lock on
    // runs on: it waits for the lock, then is refused as any other. The pass
    // key does not show in its command line meanwhile. Its validation run
    // would go to a port nobody listens on.
    std::string xml = launchertest::ConfigXml();
    xml.replace(xml.find("login.example.com"), 17, "127.0.0.1");
    xml.replace(xml.find("\"9002\""), 6, "\"" + std::to_string(qvtest::RefusedPort()) + "\"");
    m_game.Write("PatchClient/BankA/PatchConfig.xml", xml);
    Exit third;
    const auto started = std::chrono::steady_clock::now();
    Start("third", "-u:5 -p:abc -r", "close-when " + m_game.File("close") + "\n", &third);
    const std::string cmdlinePath = "/proc/" + std::to_string(m_processes.back()->GetId()) + "/cmdline";
    std::string readable;
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            std::ifstream cmdline(cmdlinePath, std::ios::binary);
            readable.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
            std::replace(readable.begin(), readable.end(), '\0', ' ');
            return readable.find("-p:***") != std::string::npos;
        },
        kStartTimeout))
        << readable;
    EXPECT_EQ(readable.find("abc"), std::string::npos) << readable;
    ASSERT_TRUE(WaitForExit(&third));
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(launcher_instance::kHandOverWaitMs));
    EXPECT_EQ(Record("third"), std::vector<std::string>{"IFnAlreadyRunning"});
    EXPECT_FALSE(first.ended);

    m_game.Write("close", "");
    EXPECT_TRUE(WaitForExit(&first));
    EXPECT_EQ(first.code, 1);

    // The same while the holder is about to let go: once the start has found
    // the lock held (its descriptor of the lock file closed again), the
    // holder goes; the start then takes the lock, runs, and says that the
    // lock was not handed on.
    auto holder = std::make_unique<QV_OS::InstanceLock>();
    ASSERT_EQ(holder->Take(m_game.File(launcher_instance::kLockFileName)), QV_OS::InstanceLock::Result::kHeld);
    Exit fourth;
    QV_OS::DeleteFile(m_game.File("close").c_str());
    ASSERT_NO_FATAL_FAILURE(StartWhileTheLockIsHeld("fourth", &fourth));
    holder.reset();
    ASSERT_TRUE(qvtest::WaitFor([&] { return AnyStartsWith(Record("fourth"), "IFnShowUI"); }, kStartTimeout))
        << testing::PrintToString(Record("fourth"));
    EXPECT_FALSE(Contains(Record("fourth"), "IFnAlreadyRunning"));
    m_game.Write("close", "");
    EXPECT_TRUE(WaitForExit(&fourth));
    EXPECT_EQ(fourth.code, 1);
    const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
    EXPECT_NE(log.find("which the launcher that started it did not hand on"), std::string::npos) << log;
}

// A signal to a start that waits for a lock not handed on ends it within a
// second, before its window, as at any other point of the start.
TEST_F(GatehouseTest, ASignalEndsAStartWaitingForTheLock) {
    QV_OS::InstanceLock holder;
    ASSERT_EQ(holder.Take(m_game.File(launcher_instance::kLockFileName)), QV_OS::InstanceLock::Result::kHeld);
    // The signal has to come within the start's wait for a hand-over
    // (kHandOverWaitMs). A test held past it (a machine whose disk stalled
    // every process for a minute) finds the start already in its "already
    // running" box, which the signal ends at once: that start is run again.
    // A start that let the signal wait for the end of its wait shows the box
    // too, but seconds after the signal, and fails below.
    for (int attempt = 1;; ++attempt) {
        const std::string run = "waiting" + std::to_string(attempt);
        Exit waiting;
        ASSERT_NO_FATAL_FAILURE(StartWhileTheLockIsHeld(run, &waiting));
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(static_cast<pid_t>(m_processes.back()->GetId()), SIGTERM), 0);
        ASSERT_TRUE(WaitForExit(&waiting));
        const auto took = std::chrono::steady_clock::now() - sent;
        if (attempt < 3 && Contains(Record(run), "IFnAlreadyRunning") && took < std::chrono::seconds(1)) {
            std::printf("The signal came after start %d had stopped waiting for the lock; it runs again.\n", attempt);
            continue;
        }
        PrintTook("waiting for the lock", "SIGTERM", "ended " + std::to_string(waiting.code), sent);
        // Within a second; the margin is for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_EQ(waiting.code, 1);
        EXPECT_EQ(Record(run), std::vector<std::string>{});
        break;
    }
    EXPECT_TRUE(holder.Held());
}

// Two starts at the same moment, from one shell: of one program, of two
// names in the two banks (as the launcher's renamed program restarts from
// the other bank while a start of the old name comes), and with a process
// table that can't be read. Each time exactly one runs and the other shows
// the "already running" box: the install's lock decides, and a start that
// is refused never makes the lock's holder refuse too.
TEST_F(GatehouseTest, TwoStartsAtOnceLeaveExactlyOneRunning) {
    const std::string renamed = m_program + "UI";
    ASSERT_EQ(QV_OS::CopyFile(QV_GATEHOUSE, (Bank() + "/" + renamed).c_str()), 0);
    const std::string bankB = m_game.File("PatchClient/BankB");
    ASSERT_EQ(QV_OS::MakeDirectories(bankB.c_str(), 0), 0);
    for (const std::string& file : {m_program, std::string("libPortico.so"), std::string("libqv_ui.so"),
                                    std::string("PatchConfig.xml")}) {
        ASSERT_EQ(QV_OS::CopyFile((Bank() + "/" + file).c_str(), (bankB + "/" + file).c_str()), 0);
    }
    struct Case {
        const char* what;
        std::string first;
        std::string second;
        std::string procRoot;  // the process table the launchers read; empty: /proc
        bool noLock = false;   // a folder stands at the lock's name
    };
    const Case cases[] = {
        {"one program twice", Bank() + "/" + m_program, Bank() + "/" + m_program, ""},
        {"two names in the two banks", Bank() + "/" + renamed, bankB + "/" + m_program, ""},
        {"a process table that can't be read", Bank() + "/" + m_program, Bank() + "/" + m_program,
         m_game.File("no process table")},
        {"one program twice, no lock to be had", Bank() + "/" + m_program, Bank() + "/" + m_program, "", true},
        {"one program in the two banks, no lock to be had", Bank() + "/" + m_program, bankB + "/" + m_program, "",
         true},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string lockPath = m_game.File(launcher_instance::kLockFileName);
        if (c.noLock) {
            QV_OS::DeleteFile(lockPath.c_str());
            QV_OS::MakeDirectory(lockPath.c_str());
            struct stat folder {};
            ASSERT_TRUE(stat(lockPath.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode));
        }
        for (int repeat = 0; repeat < 3; ++repeat) {
            const std::string name = "together" + std::to_string(++run);
            Exit exit;
            ASSERT_NO_FATAL_FAILURE(StartTogether(
                name, c.first, c.second, c.procRoot.empty() ? "" : "QV_PROC_ROOT='" + c.procRoot + "'", &exit));
            const auto decided = [&](const std::string& record) {
                const std::vector<std::string> lines = Record(record);
                return Contains(lines, "IFnAlreadyRunning") || AnyStartsWith(lines, "IFnShowUI");
            };
            ASSERT_TRUE(qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); },
                                          [&] { return decided(name + "-1") && decided(name + "-2"); },
                                          kStartTimeout))
                << m_game.Read(name + ".err");
            const bool firstRuns = AnyStartsWith(Record(name + "-1"), "IFnShowUI");
            const bool secondRuns = AnyStartsWith(Record(name + "-2"), "IFnShowUI");
            EXPECT_NE(firstRuns, secondRuns) << testing::PrintToString(Record(name + "-1"))
                                             << testing::PrintToString(Record(name + "-2"));
            EXPECT_EQ(Record(name + (firstRuns ? "-2" : "-1")), std::vector<std::string>{"IFnAlreadyRunning"});
            m_game.Write(name + ".close", "");
            ASSERT_TRUE(WaitForExit(&exit));
            const std::string log =
                m_game.Read(std::string(firstRuns || c.first == c.second ? "PatchClient/BankA" : "PatchClient/BankB") +
                            "/Gatehouse.Log.txt");
            EXPECT_NE(log.find(c.noLock ? "The install's lock " + lockPath + " can't be taken"
                                        : "This launcher holds the install's lock " + lockPath),
                      std::string::npos)
                << log;
            EXPECT_EQ(log.find('\0'), std::string::npos);
            if (!c.procRoot.empty()) {
                EXPECT_NE(log.find("The process table " + c.procRoot + " can't be read"), std::string::npos) << log;
            }
        }
    }
}

// Two installs, each with a lock of its own: the check of the running
// programs compares file names. Of two starts of one name at the same
// moment (from one shell) exactly one runs: a start counts the other only
// while it stands (not once it has refused), earlier first. Starts of two
// names, one in each install (the launcher's old name and its new one),
// both run.
TEST_F(GatehouseTest, TwoInstallsStartedAtOnce) {
    qvtest::TempDir other;
    const std::string otherBank = other.File("PatchClient/BankA");
    ASSERT_EQ(QV_OS::MakeDirectories(otherBank.c_str(), 0), 0);
    const std::string renamed = m_program + "UI";
    for (const std::string& file : {std::string("libPortico.so"), std::string("libqv_ui.so"),
                                    std::string("PatchConfig.xml")}) {
        ASSERT_EQ(QV_OS::CopyFile((Bank() + "/" + file).c_str(), (otherBank + "/" + file).c_str()), 0);
    }
    for (const std::string& name : {m_program, renamed}) {
        ASSERT_EQ(QV_OS::CopyFile(QV_GATEHOUSE, (otherBank + "/" + name).c_str()), 0);
    }
    struct Case {
        const char* what;
        std::string second;  // the program started in the other install
        int fewest;          // of the two starts, how many run at the fewest
        int most;            // and at the most
    };
    const Case cases[] = {
        {"one name", otherBank + "/" + m_program, 1, 1},
        {"two names", otherBank + "/" + renamed, 2, 2},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int repeat = 0; repeat < 3; ++repeat) {
            const std::string name = "installs" + std::to_string(++run);
            Exit exit;
            ASSERT_NO_FATAL_FAILURE(StartTogether(name, Bank() + "/" + m_program, c.second, "", &exit));
            const auto ran = [&](int which) {
                return AnyStartsWith(Record(name + "-" + std::to_string(which)), "IFnShowUI");
            };
            const auto refused = [&](int which) {
                return Record(name + "-" + std::to_string(which)) == std::vector<std::string>{"IFnAlreadyRunning"};
            };
            ASSERT_TRUE(qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); },
                                          [&] { return (ran(1) || refused(1)) && (ran(2) || refused(2)); },
                                          kStartTimeout))
                << m_game.Read(name + ".err");
            const int running = (ran(1) ? 1 : 0) + (ran(2) ? 1 : 0);
            EXPECT_GE(running, c.fewest);
            EXPECT_LE(running, c.most);
            m_game.Write(name + ".close", "");
            ASSERT_TRUE(WaitForExit(&exit));
        }
    }
}

// Where no lock can be had (here a folder stands at the lock file's name),
// the check of the running programs alone keeps a second launcher out, and
// the log says so.
TEST_F(GatehouseTest, WithoutTheLockTheCheckOfTheRunningProgramsAloneDecides) {
    ASSERT_EQ(QV_OS::MakeDirectory(m_game.File(launcher_instance::kLockFileName).c_str()), 0);
    Exit first;
    Start("first", "", "close-when " + m_game.File("close") + "\n", &first);
    ASSERT_TRUE(qvtest::WaitFor([&] { return AnyStartsWith(Record("first"), "IFnShowUI"); }, kStartTimeout));
    EXPECT_EQ(Run("second", "", ""), 1);
    EXPECT_EQ(Record("second"), std::vector<std::string>{"IFnAlreadyRunning"});
    m_game.Write("close", "");
    EXPECT_TRUE(WaitForExit(&first));
    const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
    EXPECT_NE(log.find("The install's lock " + m_game.File(launcher_instance::kLockFileName) + " can't be taken (" +
                       std::strerror(EISDIR) + ", errno " + std::to_string(EISDIR) +
                       "): only the check of the running programs keeps a second launcher out"),
              std::string::npos)
        << log;
}

// Without the lock, a start counts only the launchers that stand: while a
// refused start's box is open, and right after the launcher was killed, a
// new start runs.
TEST_F(GatehouseTest, WithoutTheLockARefusedOrKilledLauncherLeavesTheNextStartRunning) {
    ASSERT_EQ(QV_OS::MakeDirectory(m_game.File(launcher_instance::kLockFileName).c_str()), 0);
    struct Case {
        const char* what;
        bool killed;  // the first launcher is killed with SIGKILL; else it closes
    };
    const Case cases[] = {{"the launcher closed, a refused start's box open", false},
                          {"the launcher killed, a refused start's box open", true}};
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string prefix = "run" + std::to_string(++run);
        Exit first;
        Start(prefix + "first", "", "close-when " + m_game.File(prefix + ".close") + "\n", &first);
        ASSERT_TRUE(qvtest::WaitFor([&] { return AnyStartsWith(Record(prefix + "first"), "IFnShowUI"); },
                                    kStartTimeout));
        const uint32_t firstId = m_processes.back()->GetId();
        Exit refused;
        Start(prefix + "refused", "", "box-wait " + m_game.File(prefix + ".box") + "\n", &refused);
        ASSERT_TRUE(qvtest::WaitFor([&] { return Contains(Record(prefix + "refused"), "IFnAlreadyRunning"); },
                                    kStartTimeout));
        if (c.killed) {
            ASSERT_EQ(kill(static_cast<pid_t>(firstId), SIGKILL), 0);
        } else {
            m_game.Write(prefix + ".close", "");
            ASSERT_TRUE(WaitForExit(&first));
        }
        Exit next;
        Start(prefix + "next", "", "close-when " + m_game.File(prefix + ".close") + "\n", &next);
        const auto decided = [&] {
            const std::vector<std::string> lines = Record(prefix + "next");
            return Contains(lines, "IFnAlreadyRunning") || AnyStartsWith(lines, "IFnShowUI");
        };
        ASSERT_TRUE(qvtest::WaitFor(decided, kStartTimeout));
        EXPECT_TRUE(AnyStartsWith(Record(prefix + "next"), "IFnShowUI")) << testing::PrintToString(Record(prefix + "next"));
        EXPECT_FALSE(refused.ended);
        m_game.Write(prefix + ".close", "");
        m_game.Write(prefix + ".box", "");
        EXPECT_TRUE(WaitForExit(&next));
        EXPECT_TRUE(WaitForExit(&refused));
        EXPECT_TRUE(WaitForExit(&first));
    }
}

// A restart's side: the lock handed on at its descriptor is the launcher's
// (a start meanwhile is refused though the one that handed it on has let
// go), never inherited by what it starts, and free again when it ends.
TEST_F(GatehouseTest, ALockHandedOnIsHeldByTheNewLauncherAlone) {
    const std::string lockPath = m_game.File(launcher_instance::kLockFileName);
    auto handing = std::make_unique<QV_OS::InstanceLock>();
    ASSERT_EQ(handing->Take(lockPath), QV_OS::InstanceLock::Result::kHeld);
    m_game.Write("handed.script", "close-when " + m_game.File("close") + "\n");
    // The test hands the lock on as a launcher of the install would: its
    // token names a launcher in a process table of the test's own, at an id
    // no real process has.
    const std::string giver = m_game.File("table/5000001");
    ASSERT_EQ(QV_OS::MakeDirectories(giver.c_str(), 0), 0);
    ASSERT_EQ(symlink((Bank() + "/" + m_program).c_str(), (giver + "/exe").c_str()), 0);
    m_game.Write("table/5000001/stat", "5000001 (Gatehouse:l) S 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77 0 0\n");
    const std::string command = Environment("handed", "handed") + "QV_PROC_ROOT='" + m_game.File("table") +
                                "' QV_LAUNCHER_LOCK=3:5000001:77 QV_UI_BACKEND=headless exec '" + Bank() + "/" +
                                m_program + "' -r -u:5 -n:Runner 2>'" + m_game.File("handed.err") + "'";
    Exit handed;
    ASSERT_NO_FATAL_FAILURE(StartHandingOn(command, handing->Descriptor(), &handed));
    ASSERT_TRUE(qvtest::WaitFor([&] { return AnyStartsWith(Record("handed"), "IFnShowUI"); }, kStartTimeout))
        << m_game.Read("handed.err");
    handing.reset();

    // The descriptor is not inherited by what the launcher starts.
    std::ifstream info("/proc/" + std::to_string(m_processes.back()->GetId()) + "/fdinfo/3");
    std::string field;
    unsigned long flags = 0;
    while (info >> field) {
        if (field == "flags:") info >> std::oct >> flags;
    }
    EXPECT_NE(flags & O_CLOEXEC, 0u) << std::oct << flags;
    EXPECT_EQ(Run("second", "", ""), 1);
    EXPECT_EQ(Record("second"), std::vector<std::string>{"IFnAlreadyRunning"});
    const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
    EXPECT_NE(log.find("This launcher holds the install's lock " + lockPath +
                       ", handed on by the launcher that started it"),
              std::string::npos)
        << log;

    m_game.Write("close", "");
    EXPECT_TRUE(WaitForExit(&handed));
    QV_OS::InstanceLock after;
    EXPECT_EQ(after.Take(lockPath), QV_OS::InstanceLock::Result::kHeld);
}

// A shell that holds the install's lock and hands its open file to a start
// at descriptor 3, with a token that names no launcher (no such process, or
// the shell's own id with a wrong start time) or no token at all: the start
// does not adopt it, says so in one line, and is refused while the shell
// holds the lock; once the shell has ended, nothing holds the lock.
TEST_F(GatehouseTest, AForgedTokenIsNotAdopted) {
    const std::string lockPath = m_game.File(launcher_instance::kLockFileName);
    for (const std::string value : {"3:5000001:1", "3:$$:1", "3:", "3:abc:1", "3:-1:0"}) {
        SCOPED_TRACE(value);
        auto shell = std::make_unique<QV_OS::InstanceLock>();
        ASSERT_EQ(shell->Take(lockPath), QV_OS::InstanceLock::Result::kHeld);
        const std::string command = Environment("forged", "forged") + "QV_LAUNCHER_LOCK=" + value +
                                    " QV_UI_BACKEND=headless '" + Bank() + "/" + m_program + "' 2>'" +
                                    m_game.File("forged.err") + "'; echo \"$$\" > '" + m_game.File("shell") + "'";
        m_game.Write("forged.script", "");
        m_game.Write("forged.record", "");
        Exit exit;
        ASSERT_NO_FATAL_FAILURE(StartHandingOn(command, shell->Descriptor(), &exit));
        // From here the shell alone holds the lock.
        shell.reset();
        EXPECT_TRUE(WaitForExit(&exit));
        EXPECT_EQ(Record("forged"), std::vector<std::string>{"IFnAlreadyRunning"});
        const std::vector<std::string> said = qvtest::Lines(m_game.Read("forged.err"));
        const std::string shown = value == "3:$$:1" ? "3:" + qvtest::Lines(m_game.Read("shell")).at(0) + ":1" : value;
        EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                [&](const std::string& line) {
                                    return line.rfind("The descriptor handed on by QV_LAUNCHER_LOCK=\"" + shown +
                                                          "\" is not adopted: ",
                                                      0) == 0;
                                }),
                  1)
            << m_game.Read("forged.err");
        QV_OS::InstanceLock after;
        EXPECT_EQ(after.Take(lockPath), QV_OS::InstanceLock::Result::kHeld);
    }
}

// A shell that holds the install's lock file open, locked or not, hands its
// open file to a start at descriptor 3 with a token that names no launcher:
// no such process, the shell itself, process 1 or a sleeping process, with
// a wrong start time or its own. The start does not adopt it, and leaves
// the open file as it came: one that held no lock holds none afterwards
// (the start takes the lock anew and runs, and so does the shell's next
// start), one that held the lock keeps it (the start is refused, and so is
// the next).
TEST_F(GatehouseTest, AForgedTokenLeavesTheCallersOpenFileAsItCame) {
    const std::string lockPath = m_game.File(launcher_instance::kLockFileName);
    const std::string program = "'" + Bank() + "/" + m_program + "'";
    for (const bool locked : {false, true}) {
        for (const std::string token :
             {"3:5000001:1", "3:$$:1", "3:1:1", "3:1:$(start 1)", "3:$s:1", "3:$s:$(start $s)"}) {
            SCOPED_TRACE(std::string(locked ? "locked, " : "unlocked, ") + token);
            QV_OS::InstanceLock lock;
            int descriptor = -1;
            if (locked) {
                ASSERT_EQ(lock.Take(lockPath), QV_OS::InstanceLock::Result::kHeld);
                descriptor = lock.Descriptor();
            } else {
                descriptor = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_GE(descriptor, 0);
            }
            // The shell starts a sleeping process of its own (without the
            // open file) that a token may name, starts the launcher handing
            // it the open file, reads what its own descriptor holds, starts
            // the next launcher without it, and ends the sleeper.
            const std::string command =
                "start() { sed 's/.*) //' \"/proc/$1/stat\" | cut -d' ' -f20; }; sleep 60 3>&- & s=$!; "
                "t=\"" + token + "\"; printf '%s\\n' \"$t\" > '" + m_game.File("token") + "'; " +
                Environment("forged", "forged") + "QV_LAUNCHER_LOCK=\"$t\" QV_UI_BACKEND=headless " + program +
                " -r 2>'" + m_game.File("forged.err") + "'; cat /proc/$$/fdinfo/3 > '" + m_game.File("fdinfo") +
                "'; " + Environment("next", "next") + "QV_UI_BACKEND=headless " + program + " -r 3>&- 2>'" +
                m_game.File("next.err") + "'; kill $s";
            m_game.Write("forged.script", "close 2\n");
            m_game.Write("next.script", "close 2\n");
            m_game.Write("forged.record", "");
            m_game.Write("next.record", "");
            Exit exit;
            ASSERT_NO_FATAL_FAILURE(StartHandingOn(command, descriptor, &exit));
            // From here the shell alone holds the open file.
            if (locked) {
                lock.Release();
            } else {
                close(descriptor);
            }
            EXPECT_TRUE(WaitForExit(&exit));

            const std::vector<std::string> said = qvtest::Lines(m_game.Read("forged.err"));
            const std::string shown = qvtest::Lines(m_game.Read("token")).at(0);
            EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                    [&](const std::string& line) {
                                        return line.rfind("The descriptor handed on by QV_LAUNCHER_LOCK=\"" + shown +
                                                              "\" is not adopted: ",
                                                          0) == 0;
                                    }),
                      1)
                << m_game.Read("forged.err");
            const std::string info = "\n" + m_game.Read("fdinfo");
            EXPECT_EQ(info.find("\nlock:") != std::string::npos, locked) << info;
            for (const std::string run : {"forged", "next"}) {
                SCOPED_TRACE(run);
                if (locked) {
                    EXPECT_EQ(Record(run), std::vector<std::string>{"IFnAlreadyRunning"});
                } else {
                    EXPECT_TRUE(AnyStartsWith(Record(run), "IFnShowUI|tamberlyn.skf|"))
                        << testing::PrintToString(Record(run)) << m_game.Read(run + ".err");
                }
            }
            // Once the shell has ended, nothing holds the lock.
            QV_OS::InstanceLock after;
            EXPECT_EQ(after.Take(lockPath), QV_OS::InstanceLock::Result::kHeld);
        }
    }
}

// The second launcher's side of the raise channel, with a channel folder of
// the test's own: a first launcher that does not read its channel (its
// backlog full) holds the second up no longer than its bounds; channels of
// killed launchers go at the next start.
TEST_F(GatehouseTest, SecondLauncherTable) {
    const std::string runtime = m_game.File("runtime");
    ASSERT_EQ(QV_OS::MakeDirectories(runtime.c_str(), 0), 0);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // A channel at `path`: listening (with a backlog that holds one) or left
    // behind; the descriptor stays open for a listener.
    const auto channel = [](const std::string& path, bool listening) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
        chmod(path.c_str(), 0600);
        if (!listening) {
            close(fd);
            return -1;
        }
        EXPECT_EQ(listen(fd, 0), 0);
        // Fill the backlog: the next connect would wait for room.
        for (int i = 0; i < 4; ++i) {
            const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
        return fd;
    };

    // The first launcher: a process of the launcher's name that never
    // reads its channel.
    const std::string other = m_game.File("other/" + m_program);
    ASSERT_EQ(QV_OS::MakeDirectories(other.c_str(), 1), 0);
    ASSERT_EQ(QV_OS::CopyFile("/bin/sleep", other.c_str()), 0);
    const char* const sleepArgv[] = {other.c_str(), "60", nullptr};
    CountedRef<QV_OS::ProcessHandle> first = QV_OS::SpawnProcess(other.c_str(), sleepArgv, false, nullptr, nullptr,
                                                                 QV_OS::kPriorityNormal, false);
    ASSERT_TRUE(first);
    // How long a second launcher takes when the first has no channel: its
    // start and end alone, which a sanitized build on a loaded machine makes
    // slow; the wait for a busy channel comes on top of that.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run("alone", "", ""), 1);
    const auto withoutChannel = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(Record("alone"), std::vector<std::string>{"IFnAlreadyRunning"});
    const std::string firstChannel = runtime + "/qv-gatehouse-" + std::to_string(first->GetId());
    const int busy = channel(firstChannel, true);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run("second", "", ""), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start - withoutChannel, std::chrono::seconds(3));
    EXPECT_EQ(Record("second"), std::vector<std::string>{"IFnAlreadyRunning"});
    int32_t code = 0;
    QV_OS::KillProcessAndWait(first.Get(), &code);
    close(busy);

    // Channels of killed launchers, and the first one's now nobody listens.
    const std::string stale = runtime + "/qv-gatehouse-4000021";
    channel(stale, false);
    EXPECT_EQ(Run("next", "-r", "close 3\n"), 1);
    EXPECT_TRUE(AnyStartsWith(Record("next"), "IFnShowUI"));
    EXPECT_FALSE(QV_OS::Exists(stale.c_str()));
    EXPECT_FALSE(QV_OS::Exists(firstChannel.c_str()));
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(GatehouseTest, MissingPorticoShowsTheErrorBoxAndEnds) {
    ASSERT_EQ(QV_OS::DeleteFile((Bank() + "/libPortico.so").c_str()), 0);
    EXPECT_EQ(Run("run", "-r", ""), 1);
    // Without a window layer the box's question goes to standard error.
    EXPECT_NE(m_game.Read("run.err").find("ERROR: Initialize: Dll libPortico.so was not found"), std::string::npos)
        << m_game.Read("run.err");
    const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
    EXPECT_NE(log.find("Initialize: Dll libPortico.so was not found"), std::string::npos) << log;
}

// The fail-safe update's rows: what it downloads, logs, leaves and starts.
// A quit request (SIGTERM) while a download is held ends the launcher
// before its dialog, without the temporary; every row begins with the
// temporaries a killed earlier run left, which go.
TEST_F(GatehouseTest, FailSafeUpdateTable) {
    qvtest::TempDir served;
    qvtest::HttpFaultServer server(served.Path());
    ASSERT_TRUE(server.Start());
    const uint32_t buildCrc = FileCrc32(Bank() + "/" + m_program);
    ASSERT_NE(buildCrc, 0u);
    // The replacement: a script that records how it was started, and the
    // lock handed on to it (the variable and the file at its descriptor).
    const std::string started = m_game.File("replacement.record");
    const std::string script =
        "#!/bin/sh\necho \"$0|$#|$QV_LAUNCHER_LOCK|$(readlink /proc/$$/fd/3)\" > '" + started + "'\n";
    const std::string program = Bank() + "/FailSafePatch.exe";
    const std::string description = Bank() + "/" + std::to_string(buildCrc) + ".patch";

    struct Case {
        const char* name;
        std::string descriptionText;  // empty: none on the server
        std::string served;           // the program on the server ("" for none)
        bool replacementStarts;
        bool programLands;                // "FailSafePatch.exe" is in the bank afterwards
        std::vector<std::string> logged;  // texts the log holds; none: nothing about the fail-safe
        bool configured = true;
        qvtest::HttpFault descriptionFault = {};
        qvtest::HttpFault programFault = {};
        std::string limits = {};  // QV_FAILSAFE_LIMITS, when the row lowers them
        // SIGTERM once this holds (a download held where the row stops it);
        // none: the launcher runs on its own.
        std::function<bool()> quitOnce = {};
    };
    const std::string programUrl = server.Url("/files/program");
    const std::string launch = m_launch;
    auto describe = [&](const std::string& crc, const std::string& url) {
        return "[PatchInfo]\nCRC32=" + crc + "\nDownloadURL=" + url + "\n";
    };
    const auto crcOf = [&](const std::string& bytes) {
        served.Write("crc", bytes);
        return std::to_string(FileCrc32(served.File("crc")));
    };
    const std::string scriptCrc = crcOf(script);
    // A replacement of the right CRC that no system can start.
    const std::string notAProgram = "MZ: no program for this system\n";
    // Descriptions padded with a comment line to a size.
    auto padded = [&](size_t size) {
        std::string text = describe(scriptCrc, programUrl);
        text.resize(size, ';');
        return text;
    };
    using qvtest::HttpFault;
    // Endless answers: far more than any limit, yet bounded so that the
    // server ends by itself; drips of 1000 bytes/s never stall, and would
    // end only after 20 s, well past the rows' deadline of 3 s.
    const HttpFault endless = HttpFault::NoLength(uint64_t{64} << 20);
    const HttpFault endlessChunks = HttpFault::Chunked(uint64_t{64} << 20);
    const HttpFault drip = HttpFault::NoLength(20000).Dripping(1000);
    const std::string shortDeadline = "65536,268435456,3000";
    const std::string smallProgram = "65536,1048576,120000";
    const std::string patchFound =
        "Patch found, downloading fail safe patch: CRC = " + scriptCrc + ", URL = " + programUrl;
    const std::vector<std::string> programFails = {patchFound, "Failed to download fail safe patch from " + programUrl};
    // Where a row's SIGTERM comes: once a download's request is in and its
    // temporary, when it is to have one, holds the bytes sent before the
    // hold (the temporaries a row begins with go before any request).
    const std::string descriptionPath = "/failsafe/" + std::to_string(buildCrc);
    const std::string descriptionName = std::to_string(buildCrc) + ".patch";
    std::map<std::string, size_t> requestsAtStart;
    const auto heldAt = [&](const std::string& path, const std::string& target, size_t bytes) {
        return [&, path, target, bytes] {
            if (server.RequestCount(path) == requestsAtStart[path]) return false;
            if (bytes == 0) return true;
            for (const std::string& name : qvtest::TemporariesIn(Bank())) {
                if (name.rfind(target + ".", 0) == 0 && m_game.Read("PatchClient/BankA/" + name).size() == bytes) {
                    return true;
                }
            }
            return false;
        };
    };
    const Case cases[] = {
        {"no description", "", script, false, false, {}},
        {"right CRC", describe(scriptCrc, programUrl), script, true, true,
         {"Patch found, downloading fail safe patch: CRC = " + scriptCrc + ", URL = " + programUrl,
          "CRC check success, running downloaded patch file.",
          "Downloaded and starting fail safe patching, exiting..."}},
        {"wrong CRC", describe("12345", programUrl), script, false, true,
         {"CRC check failed for file download, expected 12345, found " + scriptCrc}},
        {"CRC above 2^31", describe("4294967295", programUrl), script, false, true,
         {"CRC check failed for file download, expected 4294967295, found " + scriptCrc}},
        {"program missing", describe(scriptCrc, programUrl), "", false, false,
         {"Failed to download fail safe patch from " + programUrl}},
        // A description is refused once it passes 64 KiB, as none.
        {"64 KiB description", padded(65536), script, true, true,
         {"CRC check success, running downloaded patch file."}},
        {"64 KiB and a byte", padded(65537), script, false, false, {}},
        {"10 MiB description", padded(10 * 1024 * 1024), script, false, false, {}},
        {"endless description", describe(scriptCrc, programUrl), script, false, false, {}, true, endless},
        {"dripping description", describe(scriptCrc, programUrl), script, false, false, {}, true, drip, {},
         shortDeadline},
        {"endless replacement", describe(scriptCrc, programUrl), script, false, false, programFails, true, {},
         endlessChunks, smallProgram},
        {"dripping replacement", describe(scriptCrc, programUrl), script, false, false, programFails, true, {}, drip,
         shortDeadline},
        {"file address", describe(scriptCrc, "file:///etc/passwd"), script, false, false,
         {"Failed to download fail safe patch from file:///etc/passwd"}},
        {"no FailSafeURL", describe(scriptCrc, programUrl), script, false, false, {}, false},
        {"replacement that can't be started", describe(crcOf(notAProgram), programUrl), notAProgram, false, true,
         {"CRC check success, running downloaded patch file.",
          "Failed to start the fail safe patch " + program + ": ", "(errno " + std::to_string(ENOEXEC) + ")"}},
        // SIGTERM while a server holds what it sends: nothing at all, or
        // the headers and the first bytes of the body.
        {"SIGTERM, description unanswered", describe(scriptCrc, programUrl), script, false, false, {}, true,
         HttpFault::Silent(), {}, {}, heldAt(descriptionPath, descriptionName, 0)},
        {"SIGTERM, description held", describe(scriptCrc, programUrl), script, false, false, {}, true,
         HttpFault::Stall(20), {}, {}, heldAt(descriptionPath, descriptionName, 20)},
        {"SIGTERM, replacement held", describe(scriptCrc, programUrl), script, false, false,
         {patchFound, "A quit request stopped the fail safe patch download from " + programUrl}, true, {},
         HttpFault::Stall(10), {}, heldAt("/files/program", ProgramNames::kFailSafePatch, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& path : {started, program, description, Bank() + "/Gatehouse.Log.txt"}) {
            QV_OS::DeleteFile(path.c_str());
        }
        // What a kill during both downloads leaves: temporaries nobody locks.
        m_game.Write("PatchClient/BankA/" + descriptionName + ".qvtmp-Ab12Cd", "[PatchInfo]\n");
        m_game.Write("PatchClient/BankA/FailSafePatch.exe.qvtmp-Zz34Yy", "#!/bin/sh\n");
        QV_OS::DeleteFile(served.File("failsafe/" + std::to_string(buildCrc)).c_str());
        QV_OS::DeleteFile(served.File("files/program").c_str());
        ASSERT_EQ(QV_OS::MakeDirectories(served.File("failsafe").c_str(), 0), 0);
        ASSERT_EQ(QV_OS::MakeDirectories(served.File("files").c_str(), 0), 0);
        if (!c.descriptionText.empty()) served.Write("failsafe/" + std::to_string(buildCrc), c.descriptionText);
        if (!c.served.empty()) served.Write("files/program", c.served);
        server.ClearFaults();
        server.SetFault("/failsafe/" + std::to_string(buildCrc), c.descriptionFault);
        server.SetFault("/files/program", c.programFault);
        m_launch = c.limits.empty() ? launch : "QV_FAILSAFE_LIMITS=" + c.limits + " " + launch;
        std::string xml = launchertest::ConfigXml();
        if (c.configured) {
            xml.insert(xml.find("</root>"), "  <FailSafeURL path=\"" + server.Url("/failsafe/") + "\" />\n");
        }
        m_game.Write("PatchClient/BankA/PatchConfig.xml", xml);
        const size_t requestsBefore = server.RequestCount();
        for (const std::string& path : {descriptionPath, std::string("/files/program")}) {
            requestsAtStart[path] = server.RequestCount(path);
        }

        Exit exit;
        Start("run", "-r", "close 2\n", &exit);
        std::chrono::steady_clock::time_point quitAt;
        if (c.quitOnce) {
            uint32_t pid = 0;
            ASSERT_TRUE(qvtest::WaitFor([&] { return c.quitOnce() && FindOtherInstance(m_program, &pid); },
                                        kStartTimeout));
            ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
            quitAt = std::chrono::steady_clock::now();
        }
        ASSERT_TRUE(WaitForExit(&exit));
        if (c.quitOnce) PrintTook(c.name, "from SIGTERM", "ended 1, no dialog", quitAt);
        EXPECT_EQ(exit.code, 1);
        const std::vector<std::string> record = Record("run");
        QV_OS::DeleteFile(m_game.File("run.record").c_str());
        const std::string log = m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
        // The dialog starts unless the replacement runs or a quit came first.
        EXPECT_EQ(AnyStartsWith(record, "IFnInitialize"), !c.replacementStarts && !c.quitOnce);
        if (c.quitOnce) {
            EXPECT_NE(log.find("Signal " + std::to_string(SIGTERM) + " asks the launcher to quit"), std::string::npos)
                << log;
        }
        for (const std::string& text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
        if (c.logged.empty()) {
            EXPECT_EQ(log.find("fail safe"), std::string::npos) << log;
        }
        if (c.replacementStarts) {
            ASSERT_TRUE(qvtest::WaitFor([&] { return !m_game.Read("replacement.record").empty(); }, kStartTimeout));
            // The token names the launcher that handed the lock on.
            const std::string record = m_game.Read("replacement.record");
            const std::string giver = std::to_string(m_processes.back()->GetId());
            EXPECT_EQ(record.rfind(program + "|0|3:" + giver + ":", 0), 0u) << record;
            const std::string lockEnd = "|" + m_game.File(launcher_instance::kLockFileName) + "\n";
            EXPECT_TRUE(record.size() > lockEnd.size() &&
                        record.compare(record.size() - lockEnd.size(), lockEnd.size(), lockEnd) == 0)
                << record;
        } else {
            EXPECT_EQ(m_game.Read("replacement.record"), "");
        }
        // A replacement with the wrong CRC stays where it landed.
        EXPECT_EQ(QV_OS::Exists(program.c_str()), c.programLands);
        // The description stays exactly when it was taken (the update then
        // speaks), and no download leaves a temporary, nor a killed one's.
        EXPECT_EQ(QV_OS::Exists(description.c_str()), !c.logged.empty());
        EXPECT_EQ(qvtest::TemporariesIn(Bank()), std::vector<std::string>{});
        if (c.configured) {
            EXPECT_EQ(server.RequestCount(descriptionPath), requestsAtStart[descriptionPath] + 1);
        } else {
            EXPECT_EQ(server.RequestCount(), requestsBefore);
        }
    }
}

// The fail-safe's bounds: 64 KiB, 256 MiB and 120 s unless the environment
// lowers them; a value above its bound or a malformed text changes nothing.
TEST(FailSafeLimitsTest, TheEnvironmentOnlyLowersThem) {
    struct Case {
        const char* text;  // null: the variable is unset
        uint64_t descriptionBytes;
        uint64_t programBytes;
        uint32_t deadlineMs;
    };
    const Case cases[] = {
        {nullptr, 65536, 268435456, 120000},
        {"1000,2000,300", 1000, 2000, 300},
        {"100000,1,120001", 65536, 1, 120000},
        {"0,1,1", 65536, 268435456, 120000},
        {"1,2", 65536, 268435456, 120000},
        {"1,2,3,", 65536, 268435456, 120000},
        {"1,2,x", 65536, 268435456, 120000},
        {" 1,2,3", 65536, 268435456, 120000},
        {"1,2,-3", 65536, 268435456, 120000},
        {"1,2,4294967296", 65536, 268435456, 120000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "unset");
        if (c.text != nullptr) {
            setenv("QV_FAILSAFE_LIMITS", c.text, 1);
        } else {
            unsetenv("QV_FAILSAFE_LIMITS");
        }
        const FailSafeLimits limits = FailSafeLimitsFromEnvironment();
        EXPECT_EQ(limits.descriptionBytes, c.descriptionBytes);
        EXPECT_EQ(limits.programBytes, c.programBytes);
        EXPECT_EQ(limits.deadlineMs, c.deadlineMs);
    }
    unsetenv("QV_FAILSAFE_LIMITS");
}

// The sample build's latest build (2) served to an install of build 1: its
// files over HTTP, its list from the patch test server, the account
// "Runner" on the login test server. The servers run on the test's thread
// loop, so the test pumps it while a launcher talks to them.
struct ServedBuild {
    // Writes build 1 into `game` and starts the servers.
    void Start(const std::string& game) {
        std::string error;
        ASSERT_TRUE(samplebuild::ReadDescription(QV_SAMPLE_DESCRIPTION, description, &error)) << error;
        ASSERT_TRUE(samplebuild::WriteInstall(description, 1, game, &error)) << error;
        ASSERT_TRUE(samplebuild::LoadListModule(catalogue, QV_MESSAGE_MODULES));
        ASSERT_TRUE(samplebuild::WriteServerTree(description, 2, tree.Path(), &catalogue, &error)) << error;
        ASSERT_TRUE(http.Start());
        ASSERT_TRUE(patchServer.Start());
        ASSERT_TRUE(patchServer.SetListFromTree("en-US", tree.Path(), "LatestFileList.bin", http.Url(""), 2, 2));
        ASSERT_TRUE(login.Start());
        LoginServer::Account account;
        account.name = "Runner";
        account.password = "secret-Runner-1";
        account.userId = 812;
        login.AddAccount(account);
    }
    // The launcher's configuration naming these servers.
    std::string ConfigXml() const {
        std::string xml = launchertest::ConfigXml();
        xml.replace(xml.find("patch.example.com"), 17, "127.0.0.1");
        xml.replace(xml.find("\"9001\""), 6, "\"" + std::to_string(patchServer.Port()) + "\"");
        xml.replace(xml.find("login.example.com"), 17, "127.0.0.1");
        xml.replace(xml.find("\"9002\""), 6, "\"" + std::to_string(login.Port()) + "\"");
        xml.replace(xml.find("</root>"), 7, "  <PatchClientDataDir path=\"" QV_MESSAGE_MODULES "/\" />\n</root>");
        return xml;
    }

    samplebuild::Description description;
    qvtest::TempDir tree;
    MessageManager catalogue{MessageManager::InstanceScope::kPrivate};
    qvtest::HttpFaultServer http{tree.Path()};
    PatchServer patchServer{QV_MESSAGE_MODULES};
    LoginServer login{QV_MESSAGE_MODULES};
};

// A whole run of the program: "Login" from the dialog, the login test
// server, the lead copy into BankB, the lead patch (changed; -1 goes on), the
// game patch from the patch test server, then the dialog closed.
TEST_F(GatehouseTest, ARunPatchesTheLeadAndTheGame) {
    ServedBuild served;
    ASSERT_NO_FATAL_FAILURE(served.Start(m_game.Path()));
    const samplebuild::Description& description = served.description;
    m_game.Write("PatchClient/BankA/PatchConfig.xml", served.ConfigXml());

    Exit exit;
    Start("run", "-r -1",
          "user Runner\npassword secret-Runner-1\nsend 3 Login\nlimit 1000000\nclose-when " + m_game.File("close") +
              "\n",
          &exit);
    const std::string logFile = "PatchClient/BankA/Gatehouse.Log.txt";
    ASSERT_TRUE(qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); },
                                  [&] {
                                      // The six local packages the launcher lists before the
                                      // game patch are not in the sample build: each is skipped
                                      // with an error line that does not end the run.
                                      const std::string log = m_game.Read(logFile);
                                      size_t from = 0;
                                      for (size_t at; (at = log.find("[ERRO]", from)) != std::string::npos;
                                           from = at + 1) {
                                          const std::string line = log.substr(at, log.find('\n', at) - at);
                                          if (line.find("Unknown pacakge name") == std::string::npos) return true;
                                      }
                                      return log.find("Game patched successful") != std::string::npos || exit.ended;
                                  },
                                  kStartTimeout))
        << m_game.Read(logFile);
    m_game.Write("close", "");
    EXPECT_TRUE(WaitForExit(&exit));
    EXPECT_EQ(exit.code, 1);

    const std::string log = m_game.Read(logFile);
    for (const char* line : {"User login successful", "Lead copy the patch client files.", "Lead patched successful",
                             "Patch the game.", "Game patched successful", "Total patch time: "}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("secret-Runner-1"), std::string::npos);
    const std::vector<std::string> record = Record("run");
    EXPECT_TRUE(Contains(record, "IFnGetUserNameAndPassword")) << testing::PrintToString(record);
    EXPECT_TRUE(Contains(record, "send|Login|1"));
    EXPECT_TRUE(Contains(record, "send|OnClose|0"));
    EXPECT_TRUE(Contains(record, "IFnPostQuitMessage"));
    // The lead copy keeps the running program; the lead patch brought the
    // package's file into the other bank; the game is at the latest build.
    EXPECT_EQ(m_game.Read("PatchClient/BankB/" + m_program), m_game.Read("PatchClient/BankA/" + m_program));
    for (const samplebuild::BuiltFile& file : samplebuild::BuildFiles(description, 2)) {
        if (file.fileType != 0) continue;
        const std::string name = file.package == "PatchClient" ? "PatchClient/BankB/" + file.tarFileName
                                                                : (file.tarFileName.empty() ? file.srcFileName
                                                                                            : file.tarFileName);
        EXPECT_EQ(m_game.Read(name), file.bytes) << name;
    }
}

// A quit request while the launcher waits for the game's start after Play
// (its window hidden, no loop running, a game that never signals) ends the
// wait within a second: the launcher logs the request and quits as it does
// once the game signals. SIGTERM comes while the hide still holds, so the
// whole wait lies after it; SIGINT once the hide has returned.
TEST_F(GatehouseTest, AQuitRequestEndsTheWaitAfterPlay) {
    ServedBuild served;
    ASSERT_NO_FATAL_FAILURE(served.Start(m_game.Path()));
    // The game's program, named relative to "Bin/" where it starts.
    std::string xml = served.ConfigXml();
    xml.replace(xml.find("Bin/Tamberlyn.exe"), 17, "Tamberlyn");
    m_game.Write("PatchClient/BankA/PatchConfig.xml", xml);
    ASSERT_EQ(QV_OS::CopyFile(QV_GAMECLIENT_STANDIN, m_game.File("Bin/Tamberlyn").c_str()), 0);
    const std::string event = "QVGatehouseTest." + std::to_string(getpid());
    m_launch = "QV_UI_BACKEND=headless QV_STARTUP_EVENT=" + event + " QV_GAMECLIENT_SIGNAL=0 QV_GAMECLIENT_RECORD='" +
               m_game.File("game.record") + "' exec";
    const struct {
        int signal;
        bool whileTheHideHolds;
    } cases[] = {{SIGTERM, true}, {SIGINT, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        const std::string run = "play" + std::to_string(c.signal);
        const std::string hidden = m_game.File(run + ".hidden");
        const std::string log = "PatchClient/BankA/Gatehouse.Log.txt";
        QV_OS::DeleteFile(m_game.File("game.record").c_str());
        Exit exit;
        Start(run, "-r -1",
              "user Runner\npassword secret-Runner-1\nsend 3 Login\nplay\nlimit 1000000\n" +
                  (c.whileTheHideHolds ? "hide-wait " + hidden + "\n" : std::string()),
              &exit);
        ASSERT_TRUE(qvtest::PumpUntil([] { QVThread::Current()->RunOnce(false, false); },
                                      [&] { return Contains(Record(run), "IFnHideWindow") || exit.ended; },
                                      kStartTimeout))
            << m_game.Read(log);
        ASSERT_FALSE(exit.ended) << testing::PrintToString(Record(run)) << m_game.Read(log);
        ASSERT_EQ(kill(static_cast<pid_t>(m_processes.back()->GetId()), c.signal), 0);
        const auto signalled = std::chrono::steady_clock::now();
        m_game.Write(run + ".hidden", "");
        ASSERT_TRUE(WaitForExit(&exit));
        PrintTook(c.whileTheHideHolds ? "the wait after Play, signalled while the hide holds"
                                      : "the wait after Play, signalled once the window is hidden",
                  c.signal == SIGTERM ? "SIGTERM" : "SIGINT", "ended " + std::to_string(exit.code), signalled);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, qvtest::kQuitEndsWithin);
        EXPECT_EQ(exit.code, 1);
        const std::vector<std::string> record = Record(run);
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(record.back(), "IFnShowUI|ended") << testing::PrintToString(record);
        EXPECT_TRUE(Contains(record, "IFnPostQuitMessage"));
        const std::string text = m_game.Read(log);
        EXPECT_NE(text.find("Signal " + std::to_string(c.signal) + " asks the launcher to quit"), std::string::npos)
            << text;
        EXPECT_NE(text.find("A quit request ends the wait for the game client's start-up"), std::string::npos)
            << text;
        // The game started once, and never signalled.
        std::vector<std::string> game;
        EXPECT_TRUE(qvtest::WaitFor([&] {
            game = Record("game");
            return AnyStartsWith(game, "folder=");
        }));
        EXPECT_EQ(std::count_if(game.begin(), game.end(),
                                [](const std::string& line) { return line.rfind("folder=", 0) == 0; }),
                  1);
    }
}

}  // namespace

namespace {

// Without the lock, a start that looks while the launcher starts its restart
// from the other bank (held there: the launcher marked handing on, its child
// not yet the restart's program) counts the hand-over: it waits for it and
// is refused, and the restart runs, so the install never has two launchers.
TEST_F(GatehouseTest, WithoutTheLockAStartWhileTheLauncherHandsOnIsRefused) {
    ServedBuild served;
    ASSERT_NO_FATAL_FAILURE(served.Start(m_game.Path()));
    m_game.Write("PatchClient/BankA/PatchConfig.xml", served.ConfigXml());
    ASSERT_EQ(QV_OS::MakeDirectory(m_game.File(launcher_instance::kLockFileName).c_str()), 0);
    const auto pump = [] { QVThread::Current()->RunOnce(false, false); };
    m_launch = "QV_UI_BACKEND=headless QV_LAUNCHER_HOLD=hand-over exec";
    Exit leaving;
    Start("run", "-r",
          "user Runner\npassword secret-Runner-1\nsend 3 Login\nlimit 1000000\nclose-when " + m_game.File("close") +
              "\n",
          &leaving);
    const int leavingId = static_cast<int>(m_processes.back()->GetId());
    ASSERT_TRUE(qvtest::PumpUntil(
        pump, [&] { return m_game.Read("run.err").find("Held at hand-over") != std::string::npos || leaving.ended; },
        kStartTimeout))
        << m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
    ASSERT_FALSE(leaving.ended) << m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
    const std::vector<std::string> name = qvtest::Lines(qvtest::ReadAll("/proc/" + std::to_string(leavingId) + "/comm"));
    ASSERT_EQ(name.size(), 1u);
    EXPECT_EQ(launcher_instance::MarkOf(name[0]), launcher_instance::kHandingMark) << name[0];

    m_launch = "QV_UI_BACKEND=headless exec";
    Exit second;
    Start("second", "", "close-when " + m_game.File("close") + "\n", &second);
    EXPECT_TRUE(WaitForExit(&second));
    EXPECT_EQ(Record("second"), std::vector<std::string>{"IFnAlreadyRunning"});

    // The hold ends on a quit request: the restart starts, and runs.
    kill(leavingId, SIGTERM);
    EXPECT_TRUE(qvtest::PumpUntil(
        pump,
        [&] {
            return m_game.Read("PatchClient/BankB/Gatehouse.Log.txt").find("can't be taken") != std::string::npos;
        },
        kStartTimeout))
        << m_game.Read("PatchClient/BankA/Gatehouse.Log.txt");
    m_game.Write("close", "");
    EXPECT_TRUE(WaitForExit(&leaving));
}

}  // namespace
