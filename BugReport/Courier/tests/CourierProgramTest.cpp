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

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BugReport/Courier/tests/CourierTestSupport.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/UnopenedDisplay.h"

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
// (QV_UI_..., DISPLAY, QV_REGISTRY_DIR, LSAN_OPTIONS), then `variables`.
std::vector<std::string> Environment(const std::vector<std::string>& variables) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string line = *entry;
        if (line.rfind("QV_UI_", 0) != 0 && line.rfind("DISPLAY=", 0) != 0 && line.rfind("QV_REGISTRY_DIR=", 0) != 0 &&
            line.rfind("LSAN_OPTIONS=", 0) != 0)
            environment.push_back(line);
    }
    environment.insert(environment.end(), variables.begin(), variables.end());
    return environment;
}

// Starts the program in the headless window layer, which writes each
// painted window to a snapshot folder; waits (at most 60 seconds) until its
// dialog has been painted, or the program ended, then ends it. True when the
// dialog was painted while the program ran.
// The display it inherits is `display`'s (none when empty).
bool ShowsItsDialog(const qvtest::TempDir& dir, const std::vector<std::string>& arguments, int endWith = SIGKILL,
                    int* endStatus = nullptr, const std::string& display = "") {
    const std::string snapshots = dir.File("snapshots");
    ::mkdir(snapshots.c_str(), 0700);
    // Under LeakSanitizer the caches fontconfig and Cairo keep for the
    // process's life are not the program's leaks.
    const std::string suppressions = dir.Write("lsan.txt", "leak:libfontconfig.so\nleak:libcairo.so\n");
    std::vector<std::string> environment =
        Environment({"QV_UI_BACKEND=headless", "QV_UI_SNAPSHOT_DIR=" + snapshots, "QV_REGISTRY_DIR=" + dir.File("registry"),
                     "LSAN_OPTIONS=suppressions=" + suppressions});
    if (!display.empty()) environment.push_back("DISPLAY=" + display);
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

// SIGTERM and SIGINT close the report dialog as its close box does: the
// program ends with the result of a closed dialog (-1).
TEST(CourierProgramTest, ASignalClosesItsDialog) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        qvtest::TempDir dir;
        int status = 0;
        EXPECT_TRUE(ShowsItsDialog(dir, {}, signal, &status));
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 255);
    }
}

// Without the window asked for (no display, a display no server answers, an
// unknown back end) the program says in one line what failed and how to run
// it without a window, and ends with failure at once.
TEST(CourierProgramTest, WithoutTheWindowAskedForItSaysWhyInOneLineAndEnds) {
    const std::string display = qvtest::UnopenedDisplay();
    ASSERT_FALSE(display.empty()) << "no free display number";
    const std::string withoutWindow = ", or run it without a window with QV_UI_BACKEND=headless\n";
    const std::string needsDisplay = "Courier needs a display: set DISPLAY" + withoutWindow;
    const std::string cannotOpen =
        "Courier cannot open the display '" + display + "': set DISPLAY to a display that runs" + withoutWindow;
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
        {"a display no server answers", {"DISPLAY=" + display}, cannotOpen},
        {"sdl on a display no server answers", {"QV_UI_BACKEND=sdl", "DISPLAY=" + display}, cannotOpen},
        {"an unknown back end with DISPLAY", {"QV_UI_BACKEND=wayland", "DISPLAY=" + display}, unknown("wayland")},
        {"an unknown back end without DISPLAY", {"QV_UI_BACKEND=wayland"}, unknown("wayland")},
        // The line stays one line, whatever the value holds.
        {"an unknown back end of two lines", {"QV_UI_BACKEND=sdl\nheadless"}, unknown("sdl?headless")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        std::vector<std::string> variables = c.variables;
        variables.push_back("QV_REGISTRY_DIR=" + dir.File("registry"));
        // Under LeakSanitizer what SDL's failed start leaves in libdbus for
        // the process's life is not the program's leak.
        variables.push_back("LSAN_OPTIONS=print_suppressions=0:suppressions=" +
                            dir.Write("lsan.txt", "leak:libdbus-1.so\n"));
        std::vector<std::string> environment = Environment(variables);
        std::vector<char*> envp;
        for (std::string& line : environment) envp.push_back(line.data());
        envp.push_back(nullptr);
        const std::string errors = dir.File("errors.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char* argv[] = {const_cast<char*>(QV_COURIER_PROGRAM), nullptr};
        pid_t pid = 0;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(posix_spawn(&pid, QV_COURIER_PROGRAM, &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        pollfd wait{process, POLLIN, 0};
        const bool ended = process >= 0 && poll(&wait, 1, 60000) == 1;
        if (!ended) kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        const auto took = std::chrono::steady_clock::now() - started;
        if (process >= 0) close(process);
        ASSERT_TRUE(ended) << "Courier did not end";
        std::printf("| %s | status %d | %lld ms |\n", c.name, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(dir.Read("errors.txt"), c.line);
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
