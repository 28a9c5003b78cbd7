// The input script (QV_UI_SCRIPT) as a test that did not start the program
// itself uses it: each script drives a program of its own that shows the
// report dialog fixture, and the table checks what the program ended with.

#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using qvtest::Lines;

constexpr std::chrono::seconds kRunTimeout{60};
constexpr char kErrorStart[] = "Window layer: script ";
constexpr int kCancel = 2;  // IDCANCEL

struct ProgramRun {
    std::string out;
    std::string err;
    double secondsToError = 0;  // from the start until the script's error line showed
};

struct ScriptCase {
    const char* name;
    std::vector<std::string> steps;
    // When the test closes the program's input (result 3): on the script's
    // error line ("error"), once a file exists (its name), or never (null:
    // the script ends the dialog).
    const char* closeInputOn;
    int result;
    const char* field1000;
    const char* field1002;
    int errorLine;  // 0: no error line
    const char* errorReason;
    std::function<void(const qvtest::TempDir&, const ProgramRun&)> more;
};

class ScriptTest : public testing::Test {
protected:
    // Runs the program with the steps as its script; fails the test when it
    // does not end within the limit.
    ProgramRun Run(const ScriptCase& c) {
        const std::string script = m_dir.File("steps");
        std::string text;
        for (const std::string& step : c.steps) text += step + "\n";
        m_dir.Write("steps", text);
        std::filesystem::remove(m_dir.File("out.txt"));
        std::filesystem::remove(m_dir.File("err.txt"));

        std::vector<std::string> variables = {"QV_UI_BACKEND=headless", "QV_UI_SCRIPT=" + script};
        for (char** variable = environ; *variable; ++variable) variables.emplace_back(*variable);
        std::vector<char*> envp;
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::string program = QV_UI_SCRIPT_PROGRAM;
        std::string png = "program.png";
        char* argv[] = {program.data(), png.data(), nullptr};

        int input[2];
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, m_dir.Path().c_str());
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_dir.File("out.txt").c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_dir.File("err.txt").c_str(), O_WRONLY | O_CREAT, 0644);
        const auto started = std::chrono::steady_clock::now();
        pid_t pid = 0;
        const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        ProgramRun run;
        if (error != 0) {
            close(input[1]);
            ADD_FAILURE() << "cannot start " << program;
            return run;
        }
        int status = 0;
        const auto ended = [&] { return waitpid(pid, &status, WNOHANG) == pid; };
        bool done = false;
        if (c.closeInputOn) {
            const std::string on = c.closeInputOn;
            const bool seen = qvtest::WaitFor(
                [&] {
                    if (on == "error") return m_dir.Read("err.txt").find(kErrorStart) != std::string::npos;
                    return std::filesystem::exists(m_dir.File(on));
                },
                kRunTimeout);
            run.secondsToError = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            EXPECT_TRUE(seen) << "waited for " << on;
            // The program goes on: it is still running when the input closes.
            done = ended();
            EXPECT_FALSE(done);
        }
        // Without a close the input stays open until the script has ended
        // the dialog.
        if (c.closeInputOn) close(input[1]);
        if (!done && !qvtest::WaitFor(ended, kRunTimeout)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not end in time";
        }
        if (!c.closeInputOn) close(input[1]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        run.out = m_dir.Read("out.txt");
        run.err = m_dir.Read("err.txt");
        return run;
    }

    qvtest::TempDir m_dir;
};

TEST_F(ScriptTest, EachScriptDrivesTheDialogOfAnotherProgram) {
    const ScriptCase cases[] = {
        {"type, with Enter", {"window Courier", "type 1000 \"abc\\n\"", "click 2"}, nullptr, kCancel, "abc\\r\\n",
         "", 0, nullptr, nullptr},
        {"click Cancel", {"window Courier", "click 2"}, nullptr, kCancel, "", "", 0, nullptr, nullptr},
        {"key Escape", {"window Courier 30", "key Escape"}, nullptr, kCancel, "", "", 0, nullptr, nullptr},
        {"png",
         {"window Courier", "png script.png"},
         "script.png",
         3,
         "",
         "",
         0,
         nullptr,
         [](const qvtest::TempDir& dir, const ProgramRun&) {
             const std::string written = dir.Read("script.png");
             EXPECT_GT(written.size(), 1000u);
             EXPECT_TRUE(written == dir.Read("program.png")) << "the script's PNG differs from the program's";
         }},
        {"a window that never shows",
         {"window X 1", "window Courier", "click 2"},
         "error",
         3,
         "",
         "",
         1,
         "no shown window \"X\" within 1 s",
         [](const qvtest::TempDir&, const ProgramRun& run) { EXPECT_GE(run.secondsToError, 1.0); }},
        {"an unknown step", {"jump 3"}, "error", 3, "", "", 1, "unknown step \"jump\": jump 3", nullptr},
        // Checked whole before the first step: the good steps before the bad
        // line never run; comments and blank lines count as lines.
        {"a bad line after good ones",
         {"# ends the dialog", "window Courier", "click 2", "", "key F5"},
         "error",
         3,
         "",
         "",
         5,
         "\"key\" takes Enter, Escape, Tab or Space: key F5",
         nullptr},
        {"a step needing a window first", {"click 2"}, "error", 3, "", "", 1, "no \"window\" step before it: click 2",
         nullptr},
        {"a control the window lacks", {"window Courier", "click 77", "click 2"}, "error", 3, "", "", 2,
         "no control 77", nullptr},
        // Send shows a box between two peeking loops; the next step waits
        // until the dialog's own loop is idle again.
        {"a step after a box",
         {"window Courier", "click 1", "type 1002 after", "click 2"},
         nullptr,
         kCancel,
         "",
         "after",
         0,
         nullptr,
         [](const qvtest::TempDir&, const ProgramRun& run) {
             EXPECT_NE(run.err.find("Courier: Sent\n"), std::string::npos) << run.err;
             const size_t sent = run.out.find("send done\n");
             const size_t typed = run.out.find("1002 changed\n");
             EXPECT_NE(sent, std::string::npos) << run.out;
             EXPECT_NE(typed, std::string::npos) << run.out;
             EXPECT_LT(sent, typed) << run.out;
         }},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = Run(c);
        const std::vector<std::string> out = Lines(run.out);
        ASSERT_GE(out.size(), 3u) << run.out << run.err;
        EXPECT_EQ(out[out.size() - 3], "result " + std::to_string(c.result));
        EXPECT_EQ(out[out.size() - 2], std::string("1000 ") + c.field1000);
        EXPECT_EQ(out[out.size() - 1], std::string("1002 ") + c.field1002);
        std::vector<std::string> errors;
        for (const std::string& line : Lines(run.err)) {
            if (line.rfind(kErrorStart, 0) == 0) errors.push_back(line);
        }
        if (c.errorLine == 0) {
            EXPECT_TRUE(errors.empty()) << run.err;
        } else {
            ASSERT_EQ(errors.size(), 1u) << run.err;
            EXPECT_EQ(errors[0], kErrorStart + m_dir.File("steps") + ", line " + std::to_string(c.errorLine) + ": " +
                                     c.errorReason);
        }
        if (c.more) c.more(m_dir, run);
    }
}

}  // namespace
