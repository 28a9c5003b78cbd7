#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BugReport/Courier/tests/CourierTestSupport.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Platform/WinCompat/ui/tests/XWindowImage.h"
#include "Testing/Support/ForwardedDisplay.h"
#include "Testing/Support/HeldOpening.h"
#include "Testing/Support/StalledDisplay.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/UnopenedDisplay.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XauthorityFile.h"
#include "Testing/Support/XvfbDisplay.h"

extern char** environ;

namespace {

using couriertest::CourierFixture;

// Whether the folder holds a snapshot of Courier's dialog.
bool HasSnapshot(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("Courier-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
            found = true;
    }
    closedir(dir);
    return found;
}

// This process's environment without the variables the program's runs set
// (QV_UI_..., DISPLAY, XAUTHORITY, QV_REGISTRY_DIR, LSAN_OPTIONS), then
// `variables`.
std::vector<std::string> Environment(const std::vector<std::string>& variables) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string line = *entry;
        if (line.rfind("QV_UI_", 0) != 0 && line.rfind("DISPLAY=", 0) != 0 && line.rfind("XAUTHORITY=", 0) != 0 &&
            line.rfind("QV_REGISTRY_DIR=", 0) != 0 && line.rfind("LSAN_OPTIONS=", 0) != 0)
            environment.push_back(line);
    }
    environment.insert(environment.end(), variables.begin(), variables.end());
    return environment;
}

// Starts the program in the headless window layer (or the back end
// `variables` name), which writes each painted window to a snapshot folder;
// waits (at most 60 seconds) until its dialog has been painted, or the
// program ended, then ends it. True when the dialog was painted while the
// program ran. The display it inherits is `display`'s (none when empty);
// `variables` come last.
bool ShowsItsDialog(const qvtest::TempDir& dir, const std::vector<std::string>& arguments, int endWith = SIGKILL,
                    int* endStatus = nullptr, const std::string& display = "",
                    const std::vector<std::string>& variables = {}) {
    const std::string snapshots = dir.File("snapshots");
    ::mkdir(snapshots.c_str(), 0700);
    // Under LeakSanitizer the caches fontconfig and Cairo keep for the
    // process's life are not the program's leaks.
    const std::string suppressions = dir.Write("lsan.txt", "leak:libfontconfig.so\nleak:libcairo.so\n");
    std::vector<std::string> environment =
        Environment({"QV_UI_BACKEND=headless", "QV_UI_SNAPSHOT_DIR=" + snapshots, "QV_REGISTRY_DIR=" + dir.File("registry"),
                     "LSAN_OPTIONS=suppressions=" + suppressions});
    if (!display.empty()) environment.push_back("DISPLAY=" + display);
    // A later entry of a name would be shadowed by the earlier one.
    for (const std::string& variable : variables) {
        const std::string name = variable.substr(0, variable.find('=') + 1);
        std::erase_if(environment, [&](const std::string& line) { return line.rfind(name, 0) == 0; });
        environment.push_back(variable);
    }
    std::vector<char*> envp;
    for (std::string& line : environment) envp.push_back(line.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText = {QV_COURIER_PROGRAM};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argvText) argv.push_back(text.data());
    argv.push_back(nullptr);

    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, snapshots.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) return false;
    pid_t pid = 0;
    if (posix_spawn(&pid, QV_COURIER_PROGRAM, nullptr, nullptr, argv.data(), envp.data()) != 0) {
        close(watch);
        return false;
    }
    // Waits on the snapshot folder and on the program's end, whichever
    // comes first.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool shown = HasSnapshot(snapshots);
    bool ended = false;
    int status = 0;
    while (!shown && !ended && process >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waits[2] = {{watch, POLLIN, 0}, {process, POLLIN, 0}};
        poll(waits, 2, static_cast<int>(left.count()));
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
        shown = HasSnapshot(snapshots);
        ended = (waits[1].revents & POLLIN) != 0 && waitpid(pid, &status, 0) == pid;
    }
    close(watch);
    if (!ended) {
        // The signal asked for, then, when the program has not ended within
        // 30 seconds, SIGKILL.
        kill(pid, endWith);
        pollfd wait{process, POLLIN, 0};
        if (process < 0 || poll(&wait, 1, 30000) != 1) kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (process >= 0) close(process);
    if (endStatus != nullptr) *endStatus = status;
    return shown && !ended;
}

// SIGTERM, SIGINT and SIGHUP close the report dialog as its close box does:
// the program ends with the result of a closed dialog (-1).
TEST(CourierProgramTest, ASignalClosesItsDialog) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        qvtest::TempDir dir;
        int status = 0;
        EXPECT_TRUE(ShowsItsDialog(dir, {}, signal, &status));
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 255);
    }
}

// A run of the program with `variables` beside this process's environment,
// its standard error in the folder's "errors.txt".
class CourierRun {
public:
    CourierRun(const qvtest::TempDir& dir, std::vector<std::string> variables) {
        variables.push_back("QV_REGISTRY_DIR=" + dir.File("registry"));
        // Under LeakSanitizer the D-Bus connection SDL's start leaves in
        // libdbus for the process's life is not the program's leak (unless
        // the caller says what is).
        if (std::none_of(variables.begin(), variables.end(),
                         [](const std::string& line) { return line.rfind("LSAN_OPTIONS=", 0) == 0; })) {
            variables.push_back("LSAN_OPTIONS=print_suppressions=0:suppressions=" +
                                dir.Write("lsan.txt", "leak:libdbus-1.so\n"));
        }
        std::vector<std::string> environment = Environment(variables);
        std::vector<char*> envp;
        for (std::string& line : environment) envp.push_back(line.data());
        envp.push_back(nullptr);
        const std::string errors = dir.File("errors.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // SIGTERM, SIGINT and SIGHUP at their default, whatever this process
        // inherited.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGHUP);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        char* argv[] = {const_cast<char*>(QV_COURIER_PROGRAM), nullptr};
        if (posix_spawn(&m_pid, QV_COURIER_PROGRAM, &actions, &attributes, argv, envp.data()) != 0) m_pid = 0;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (m_pid > 0) m_process = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    }
    ~CourierRun() {
        if (m_pid > 0 && !m_ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_process >= 0) close(m_process);
    }
    CourierRun(const CourierRun&) = delete;
    CourierRun& operator=(const CourierRun&) = delete;

    pid_t Pid() const { return m_pid; }
    // Whether the program ended within the wait; its wait status then.
    bool Ended(std::chrono::milliseconds wait, int* status) {
        pollfd process{m_process, POLLIN, 0};
        if (m_process < 0 || poll(&process, 1, static_cast<int>(wait.count())) != 1) return false;
        m_ended = waitpid(m_pid, status, 0) == m_pid;
        return m_ended;
    }

private:
    pid_t m_pid = 0;
    int m_process = -1;
    bool m_ended = false;
};

// Generous: a loaded machine or a sanitizer build starts programs slowly.
constexpr std::chrono::seconds kEndWait{60};

// Without the window asked for (no display, a display no server answers, one
// that takes the connection and never answers, an unknown back end) the
// program says in one line what failed and how to run it without a window,
// and ends with failure before any window.
TEST(CourierProgramTest, WithoutTheWindowAskedForItSaysWhyInOneLineAndEnds) {
    qvtest::StalledDisplay stalled;
    ASSERT_FALSE(stalled.Name().empty()) << "no free display number";
    // Displays forwarded as ssh forwards them, to an X server and to one
    // that never answers: ssh closes a connection whose cookie is wrong.
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    const std::string cookie = "forwarded-cookie";
    qvtest::ForwardedDisplay forwarded(cookie, server.Number(), "");
    qvtest::ForwardedDisplay forwardedStall(cookie, std::stoi(stalled.Name().substr(1)), "");
    // One that answers the probe's connection and holds SDL's own.
    qvtest::ForwardedDisplay oneAtATime(cookie, server.Number(), "", qvtest::ForwardedDisplay::Serving::kOneAtATime);
    ASSERT_GE(forwarded.Number(), 0) << "no free display number";
    ASSERT_GE(forwardedStall.Number(), 0) << "no free display number";
    ASSERT_GE(oneAtATime.Number(), 0) << "no free display number";
    const std::string forwardedName = "localhost:" + std::to_string(forwarded.Number()) + ".0";
    const std::string stallName = "127.0.0.1:" + std::to_string(forwardedStall.Number());
    const std::string oneName = "127.0.0.1:" + std::to_string(oneAtATime.Number());
    qvtest::TempDir auth;
    const std::string wrongCookie = auth.Write("wrong", qvtest::LocalCookieEntry(forwarded.Number(), "not-the-cookie!!"));
    const std::string rightCookie = auth.Write("right", qvtest::LocalCookieEntry(forwardedStall.Number(), cookie));
    const std::string oneCookie = auth.Write("one", qvtest::LocalCookieEntry(oneAtATime.Number(), cookie));
    // An X server that refuses a wrong cookie itself, giving its reason.
    const qvtest::XvfbDisplay cookieServer({"-auth", auth.Write("server", qvtest::LocalCookieEntry(0, cookie))});
    ASSERT_GE(cookieServer.Number(), 0) << "Xvfb did not start";
    const std::string cookieServerName = ":" + std::to_string(cookieServer.Number());
    const std::string wrongAtServer =
        auth.Write("wrong-at-server", qvtest::LocalCookieEntry(cookieServer.Number(), "not-the-cookie!!"));
    // Taken once the others serve theirs, so it is none of them.
    const std::string display = qvtest::UnopenedDisplay();
    ASSERT_FALSE(display.empty()) << "no free display number";
    const std::string withoutWindow = ", or run it without a window with QV_UI_BACKEND=headless\n";
    const std::string needsDisplay = "Courier needs a display: set DISPLAY" + withoutWindow;
    auto cannotOpen = [&](const std::string& name) {
        return "Courier cannot open the display '" + name + "': set DISPLAY to a display that runs" + withoutWindow;
    };
    auto unknown = [&](const std::string& shown) {
        return "Courier does not know the window back end QV_UI_BACKEND='" + shown +
               "': unset it or set it to sdl for a window" + withoutWindow;
    };
    const struct {
        const char* name;
        std::vector<std::string> variables;
        std::string line;
    } cases[] = {
        {"no DISPLAY", {}, needsDisplay},
        {"an empty DISPLAY", {"DISPLAY="}, needsDisplay},
        {"sdl without DISPLAY", {"QV_UI_BACKEND=sdl"}, needsDisplay},
        {"a display no server answers", {"DISPLAY=" + display}, cannotOpen(display)},
        {"sdl on a display no server answers", {"QV_UI_BACKEND=sdl", "DISPLAY=" + display}, cannotOpen(display)},
        // After the display's bound (a few seconds), well within the wait.
        {"sdl on a display that never answers", {"QV_UI_BACKEND=sdl", "DISPLAY=" + stalled.Name()},
         cannotOpen(stalled.Name())},
        {"sdl on a forwarded display with a wrong cookie",
         {"QV_UI_BACKEND=sdl", "DISPLAY=" + forwardedName, "XAUTHORITY=" + wrongCookie}, cannotOpen(forwardedName)},
        // The server's own reason for the refusal is not written.
        {"sdl on a display whose X server refuses the cookie",
         {"QV_UI_BACKEND=sdl", "DISPLAY=" + cookieServerName, "XAUTHORITY=" + wrongAtServer},
         cannotOpen(cookieServerName)},
        // After the display's bound, reached through the forwarding.
        {"sdl on a forwarded display that never answers",
         {"QV_UI_BACKEND=sdl", "DISPLAY=" + stallName, "XAUTHORITY=" + rightCookie}, cannotOpen(stallName)},
        // After the display's bound, SDL's own opening held behind the probe's.
        {"sdl on a forwarding that answers one connection at a time",
         {"QV_UI_BACKEND=sdl", "DISPLAY=" + oneName, "XAUTHORITY=" + oneCookie}, cannotOpen(oneName)},
        {"an unknown back end with DISPLAY", {"QV_UI_BACKEND=wayland", "DISPLAY=" + display}, unknown("wayland")},
        {"an unknown back end without DISPLAY", {"QV_UI_BACKEND=wayland"}, unknown("wayland")},
        // The line stays one line, whatever the value holds.
        {"an unknown back end of two lines", {"QV_UI_BACKEND=sdl\nheadless"}, unknown("sdl?headless")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        const auto started = std::chrono::steady_clock::now();
        CourierRun run(dir, c.variables);
        ASSERT_GT(run.Pid(), 0);
        int status = 0;
        ASSERT_TRUE(run.Ended(kEndWait, &status)) << "Courier did not end";
        const auto took = std::chrono::steady_clock::now() - started;
        std::printf("| %s | status %d | %lld ms |\n", c.name, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(dir.Read("errors.txt"), c.line);
    }
    EXPECT_GE(forwarded.Refused(), 1) << "the wrong cookie never reached the forwarding";
    EXPECT_EQ(forwarded.Relayed(), 0);
    EXPECT_GE(forwardedStall.Relayed(), 1) << "the right cookie was not sent";
    EXPECT_GE(oneAtATime.Relayed(), 1) << "the probe's connection was not answered";
}

// The newest snapshot of Courier's dialog in the folder; empty when none
// is there yet.
std::string NewestSnapshot(const std::string& folder) {
    std::string newest;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return newest;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // <program>-<pid>-<title>-NNNN.png: one run's names sort by counter.
        if (name.rfind("Courier-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 &&
            name > newest)
            newest = name;
    }
    closedir(dir);
    return newest.empty() ? newest : folder + "/" + newest;
}

// How a run of the program with its window on an X server went.
struct DrawnRun {
    ::testing::AssertionResult drawn = ::testing::AssertionFailure() << "no snapshot of the dialog";
    int depth = 0;         // the window's depth on the X server
    bool ended = false;
    int status = 0;        // its wait status, once ended
    double endSeconds = 0; // from `end` to the program's end
    std::string errors;    // what it wrote to standard error
};

// Runs the program with the SDL2 back end on `display` (the X server
// `server` behind it, ":n"), `variables` last, and waits (at most a minute)
// until the X server shows its dialog as the program drew it: the server's
// pixels of the window against the program's newest snapshot of it. Then
// `end` (SIGTERM unless given, which closes the dialog: a closed dialog's
// result, -1; given the folder of the program's snapshots) and the wait
// for the program's end.
DrawnRun RunUntilDrawn(const std::string& server, const std::string& display,
                       const std::vector<std::string>& variables,
                       const std::function<void(pid_t, const std::string& snapshots)>& end = {}) {
    DrawnRun result;
    qvtest::TempDir dir;
    const std::string snapshots = dir.File("snapshots");
    ::mkdir(snapshots.c_str(), 0700);
    // Under LeakSanitizer the caches fontconfig and Cairo keep, and SDL's
    // D-Bus connection, live as long as the process: not its leaks.
    const std::string suppressions =
        dir.Write("lsan.txt", "leak:libfontconfig.so\nleak:libcairo.so\nleak:libdbus-1.so\n");
    std::vector<std::string> environment = {"QV_UI_BACKEND=sdl", "DISPLAY=" + display,
                                            "QV_UI_SNAPSHOT_DIR=" + snapshots,
                                            "LSAN_OPTIONS=print_suppressions=0:suppressions=" + suppressions};
    environment.insert(environment.end(), variables.begin(), variables.end());
    CourierRun run(dir, environment);
    if (run.Pid() <= 0) {
        result.drawn = ::testing::AssertionFailure() << "Courier did not start";
        return result;
    }
    uitest::XPicture picture;
    qvtest::WaitFor(
        [&] {
            result.ended = run.Ended(std::chrono::milliseconds(0), &result.status);
            const std::string snapshot = NewestSnapshot(snapshots);
            if (result.ended || snapshot.empty()) return result.ended;
            if (!uitest::ReadXWindow(server, "Courier", &picture)) {
                result.drawn = ::testing::AssertionFailure() << "the X server shows no window titled Courier";
                return false;
            }
            result.depth = picture.depth;
            result.drawn = uitest::PixelsMatchPng(picture.pixels, picture.width, picture.height, snapshot);
            return static_cast<bool>(result.drawn);
        },
        kEndWait);
    if (!result.ended) {
        const auto sent = std::chrono::steady_clock::now();
        if (end) {
            end(run.Pid(), snapshots);
        } else {
            kill(run.Pid(), SIGTERM);
        }
        result.ended = run.Ended(kEndWait, &result.status);
        result.endSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    }
    result.errors = dir.Read("errors.txt");
    if (!result.drawn) result.drawn << " (depth " << result.depth << "); standard error: " << result.errors;
    return result;
}

// Whether a run ended with the result of its closed dialog (-1).
bool EndedClosed(const DrawnRun& run) {
    return run.ended && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 255;
}

// A display forwarded as ssh forwards it: the program's opening sends the
// cookie of XAUTHORITY's file for it, and its window is drawn on the X
// server behind the forwarding. That server takes the forwarding for a
// remote client and refuses it shared memory: the refusal is logged once
// and the frames go as plain images.
TEST(CourierProgramTest, ShowsItsWindowOnAForwardedDisplay) {
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    const std::string cookie = "forwarded-cookie";
    qvtest::ForwardedDisplay forwarded(cookie, server.Number(), "");
    ASSERT_GE(forwarded.Number(), 0) << "no free display number";
    qvtest::TempDir dir;
    const std::string xauthority = dir.Write("xauthority", qvtest::LocalCookieEntry(forwarded.Number(), cookie));
    const DrawnRun run = RunUntilDrawn(server.Name(), "localhost:" + std::to_string(forwarded.Number()) + ".0",
                                       {"XAUTHORITY=" + xauthority});
    EXPECT_TRUE(run.drawn);
    EXPECT_TRUE(EndedClosed(run)) << run.status;
    EXPECT_EQ(run.errors,
              "Window layer: the X server gives this program no shared memory (it refused X_ShmAttach of MIT-SHM "
              "(130.1): BadRequest (invalid request code or no such operation)); frames go as plain images\n");
    EXPECT_GE(forwarded.Relayed(), 1);
    EXPECT_EQ(forwarded.Refused(), 0);
}

// The dialog is drawn whatever the X server's depth, and whatever
// SDL_VIDEODRIVER names: the window layer's X11 wins over the variable.
TEST(CourierProgramTest, DrawsItsWindowAtEachDepthAndWhateverSdlVideodriverSays) {
    const struct {
        int depth;
        const char* driver;  // SDL_VIDEODRIVER, or null
    } cases[] = {{16, nullptr}, {24, nullptr}, {30, nullptr}, {24, "wayland"}, {24, "dummy"}, {24, "offscreen"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + (c.driver ? std::string(", SDL_VIDEODRIVER=") + c.driver : ""));
        const qvtest::XvfbDisplay server({"-screen", "0", "800x600x" + std::to_string(c.depth)});
        ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
        const DrawnRun run = RunUntilDrawn(
            server.Name(), server.Name(),
            c.driver ? std::vector<std::string>{std::string("SDL_VIDEODRIVER=") + c.driver} : std::vector<std::string>{});
        EXPECT_TRUE(run.drawn);
        EXPECT_EQ(run.depth, c.depth);
        EXPECT_TRUE(EndedClosed(run)) << run.status;
        EXPECT_EQ(run.errors, "");
    }
}

// The X server ends under the dialog: the program ends within a second,
// with status 1 and one line.
TEST(CourierProgramTest, ALostXServerEndsItAtOnceWithOneLine) {
    auto server = std::make_unique<qvtest::XvfbDisplay>();
    ASSERT_GE(server->Number(), 0) << "Xvfb did not start";
    const std::string name = server->Name();
    const DrawnRun run = RunUntilDrawn(name, name, {}, [&](pid_t, const std::string&) { server->Kill(); });
    EXPECT_TRUE(run.drawn);
    std::printf("| the X server killed under Courier's dialog | status %d | %.3f s |\n",
                WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, run.endSeconds);
    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_EQ(run.errors, "Window layer: the connection to the display '" + name + "' was lost; the program ends\n");
    // Within a second, with room for a loaded machine.
    EXPECT_LT(run.endSeconds, 5.0);
}

// Another X client destroys the dialog's window (`xdotool windowclose`):
// the dialog is closed for good, as by its close box, and the program ends
// with a closed dialog's result (-1) within the bound, its one line on
// standard error saying why.
TEST(CourierProgramTest, ItsWindowDestroyedByAnotherClientEndsItAsItsCloseDoes) {
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    const std::string name = server.Name();
    bool destroyed = false;
    const DrawnRun run =
        RunUntilDrawn(name, name, {}, [&](pid_t, const std::string&) { destroyed = uitest::DestroyXWindow(name, "Courier"); });
    EXPECT_TRUE(run.drawn);
    ASSERT_TRUE(destroyed) << "no window titled Courier was destroyed";
    std::printf("| Courier's dialog destroyed by another X client | status %d | %.3f s |\n",
                WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, run.endSeconds);
    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(EndedClosed(run)) << run.status;
    EXPECT_EQ(run.errors,
              "Window layer: the window 'Courier' was destroyed by another X client; the program closes it\n");
    EXPECT_LT(run.endSeconds, std::chrono::duration<double>(qvtest::kQuitEndsWithin).count());
}

// Whatever the X server loses of the dialog (another window covers it and
// goes, it is unmapped and mapped, it shrinks and grows), the server shows
// the dialog as the program drew it again, on each way its frames go.
TEST(CourierProgramTest, ItsWindowShowsItsFrameAgainAfterTheServerLosesIt) {
    for (const uitest::FrameWay& way : uitest::FrameWays()) {
        SCOPED_TRACE(way.name);
        const qvtest::XvfbDisplay server(way.serverOptions);
        ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
        const std::string name = server.Name();
        const DrawnRun run = RunUntilDrawn(name, name, way.variables, [&](pid_t pid, const std::string& snapshots) {
            for (const uitest::Loss loss : uitest::kLosses) {
                SCOPED_TRACE(uitest::LossName(loss));
                ASSERT_TRUE(uitest::LoseXWindowPixels(name, "Courier", loss));
                ::testing::AssertionResult shown = ::testing::AssertionFailure();
                qvtest::WaitFor(
                    [&] { return static_cast<bool>(shown = uitest::ShowsItsSnapshot(name, "Courier", snapshots)); },
                    qvtest::kShownAgainWithin);
                EXPECT_TRUE(shown);
            }
            kill(pid, SIGTERM);
        });
        EXPECT_TRUE(run.drawn);
        EXPECT_TRUE(EndedClosed(run)) << run.status;
        EXPECT_EQ(run.errors, "");
    }
}

// Another X client destroys each window Courier makes as soon as it is made,
// mostly before the program has chosen the window's events: the dialog is
// closed as by its close box, and the program ends with a closed dialog's
// result within the bound of the destruction, its one line saying why (no
// refusal of the requests made on the dead window is logged). A SIGTERM
// right after the destruction is served too.
TEST(CourierProgramTest, ItsWindowDestroyedAsItIsMadeEndsItAsItsCloseDoes) {
    const std::string destroyedLine =
        "Window layer: the window 'Courier' was destroyed by another X client; the program closes it\n";
    const struct {
        const char* name;
        bool signal;
    } cases[] = {{"destroyed as made", false}, {"destroyed as made, then SIGTERM", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qvtest::XvfbDisplay server;
        ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
        const uitest::WindowsDestroyedAsMade destroyer(server.Name());
        ASSERT_TRUE(destroyer.Watching());
        qvtest::TempDir dir;
        const std::string suppressions =
            dir.Write("lsan.txt", "leak:libfontconfig.so\nleak:libcairo.so\nleak:libdbus-1.so\n");
        CourierRun run(dir, {"QV_UI_BACKEND=sdl", "DISPLAY=" + server.Name(),
                             "LSAN_OPTIONS=print_suppressions=0:suppressions=" + suppressions});
        ASSERT_GT(run.Pid(), 0);
        ASSERT_TRUE(qvtest::WaitFor([&] { return destroyer.Destroyed() > 0; }, kEndWait)) << "no window was made";
        if (c.signal) {
            ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
        }
        int status = 0;
        const bool ended = run.Ended(kEndWait, &status);
        const auto took = std::chrono::steady_clock::now() - destroyer.First();
        std::printf("| %s | status %d | %.3f s from the destruction |\n", c.name,
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::chrono::duration<double>(took).count());
        ASSERT_TRUE(ended) << "Courier did not end; standard error: " << dir.Read("errors.txt");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
        const std::string errors = dir.Read("errors.txt");
        if (c.signal) {
            // The signal may close the dialog before the layer has looked.
            EXPECT_TRUE(errors.empty() || errors == destroyedLine) << errors;
        } else {
            EXPECT_EQ(errors, destroyedLine);
        }
        EXPECT_LT(took, qvtest::kQuitEndsWithin);
    }
}

// SIGTERM, SIGINT and SIGHUP while the display opens end the program at once, as a
// request that closes its dialog does (-1): while its first connection waits
// on a display that never answers, and while SDL's own opening waits behind
// the connection that a forwarding serving one at a time answered.
TEST(CourierProgramTest, ASignalWhileTheDisplayOpensEndsIt) {
    for (const auto& c : qvtest::kSignalsWhileOpening) {
        SCOPED_TRACE(c.name);
        qvtest::HeldOpening held(c.where);
        ASSERT_FALSE(held.Display().empty()) << "no free display number, or Xvfb did not start";
        qvtest::TempDir dir;
        std::vector<std::string> variables = {"DISPLAY=" + held.Display()};
        if (!held.Xauthority().empty()) variables.push_back("XAUTHORITY=" + held.Xauthority());
        CourierRun run(dir, variables);
        ASSERT_GT(run.Pid(), 0);
        ASSERT_TRUE(qvtest::WaitFor([&] { return held.Waiting(); }, kEndWait)) << "Courier's opening did not wait there";
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(run.Pid(), c.signal), 0);
        int status = 0;
        ASSERT_TRUE(run.Ended(kEndWait, &status)) << "Courier did not end";
        const auto took = std::chrono::steady_clock::now() - signalled;
        std::printf("| %s | status %d | %lld ms from the signal |\n", c.name,
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
        EXPECT_EQ(dir.Read("errors.txt"), "");
        EXPECT_LT(took, qvtest::kQuitEndsWithin);
    }
}

// SIGTERM, SIGHUP and SIGINT as soon as SDL's own opening has connected
// (the forwarding relayed its connection after the probe's), so that the
// program ends while its opening thread still goes through SDL's round
// trips inside Xlib: it ends with -1 (255), never by a fault, whether the
// request came in the opening or, later, closed the dialog.
TEST(CourierProgramTest, ASignalWhileSdlOpensTheDisplayNeverEndsItByAFault) {
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    const std::string cookie = "opening-cookie";
    const qvtest::ForwardedDisplay forwarded(cookie, server.Number(), "");
    ASSERT_GE(forwarded.Number(), 0) << "no free display number";
    qvtest::TempDir authority;
    const std::string xauthority = authority.Write("xauthority", qvtest::LocalCookieEntry(forwarded.Number(), cookie));
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        qvtest::TempDir dir;
        const int relayed = forwarded.Relayed();
        CourierRun run(dir, {"DISPLAY=127.0.0.1:" + std::to_string(forwarded.Number()), "XAUTHORITY=" + xauthority});
        ASSERT_GT(run.Pid(), 0);
        ASSERT_TRUE(qvtest::WaitFor([&] { return forwarded.Relayed() >= relayed + 2; }, kEndWait))
            << "SDL's opening did not connect";
        ASSERT_EQ(kill(run.Pid(), signal), 0);
        int status = 0;
        ASSERT_TRUE(run.Ended(kEndWait, &status)) << "Courier did not end";
        std::printf("| signal %d | status %d, ended by signal %d |\n", signal, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                    WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
        EXPECT_EQ(dir.Read("errors.txt"), "");
    }
}

// QV_UI_BACKEND=headless runs the program without a window whatever DISPLAY
// names: its dialog is painted while it runs.
TEST(CourierProgramTest, HeadlessShowsItsDialogBesideADisplayNoServerAnswers) {
    const std::string display = qvtest::UnopenedDisplay();
    ASSERT_FALSE(display.empty()) << "no free display number";
    qvtest::TempDir dir;
    int status = 0;
    EXPECT_TRUE(ShowsItsDialog(dir, {}, SIGTERM, &status, display));
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

TEST(CourierProgramTest, StartsBesideItsLibrariesAndShowsItsDialog) {
    qvtest::TempDir dir;
    EXPECT_TRUE(ShowsItsDialog(dir, {}));
    qvtest::TempDir second;
    EXPECT_TRUE(ShowsItsDialog(second, {second.Path() + "/", ""}));
}

class CourierRunTest : public CourierFixture {};

TEST_F(CourierRunTest, RunEndsWithMinusOneOnceTheDialogCloses) {
    Write("bin/revision.dat", "2.0\n");
    std::wstring title;
    const int result = RunApplication({}, [&](HWND dialog) {
        wchar_t text[64] = {};
        GetWindowTextW(dialog, text, 64);
        title = text;
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(title, L"Courier");
    EXPECT_EQ(theApp.StartupResult().revision, L"2.0");
    EXPECT_EQ(theApp.m_pMainWnd, nullptr);
}

}  // namespace
