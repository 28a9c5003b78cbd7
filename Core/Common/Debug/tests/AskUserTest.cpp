/*
 * Tests how a question gets its answer and how debugger presence and debugger text are handled.
 * The question tests swap the process-wide answer function, while the tracer test forks children
 * so that the check runs inside a process whose tracing state is known. A test that installs a
 * function must pass null afterwards to bring back the default, since another test here compares
 * the function it replaces with that default.
 */
#include "Core/Common/Debug/AskUser.h"
#include "Core/Common/Debug/Debugger.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct DefaultAnswerCase {
    AskButtons buttons;
    AskAnswer answer;
};

TEST(AskUserTest, DefaultWritesToStandardErrorAndAnswersTheFirstButton) {
    const DefaultAnswerCase cases[] = {
        {AskButtons::kOk, AskAnswer::kOk},
        {AskButtons::kAbortRetryIgnore, AskAnswer::kAbort},
        {AskButtons::kYesNo, AskAnswer::kYes},
    };
    for (const DefaultAnswerCase& c : cases) {
        testing::internal::CaptureStderr();
        const AskAnswer answer = AskUser("Something failed", "Error", c.buttons);
        const std::string written = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(written, "Error: Something failed\n");
    }
}

std::string g_lastText;
std::string g_lastCaption;
AskButtons g_lastButtons = AskButtons::kOk;

// Answers No because the default gives Yes for the same buttons, so the reply alone shows which
// function was called.
AskAnswer AnswerNo(const char* text, const char* caption, AskButtons buttons) {
    g_lastText = text;
    g_lastCaption = caption;
    g_lastButtons = buttons;
    return AskAnswer::kNo;
}

TEST(AskUserTest, InstalledFunctionAnswersUntilTheDefaultIsRestored) {
    const AskUserFunction previous = SetAskUserFunction(&AnswerNo);
    EXPECT_EQ(previous, &AskUserOnStandardError);
    EXPECT_EQ(AskUser("Report it?", "Crash", AskButtons::kYesNo), AskAnswer::kNo);
    EXPECT_EQ(g_lastText, "Report it?");
    EXPECT_EQ(g_lastCaption, "Crash");
    EXPECT_EQ(g_lastButtons, AskButtons::kYesNo);

    EXPECT_EQ(SetAskUserFunction(nullptr), &AnswerNo);
    testing::internal::CaptureStderr();
    EXPECT_EQ(AskUser("Report it?", "Crash", AskButtons::kYesNo), AskAnswer::kYes);
    testing::internal::GetCapturedStderr();
}

// Runs a check in a child process, optionally traced by this process, and
// returns the child's exit code.
int RunInChild(bool traced, int (*check)()) {
    const pid_t child = fork();
    if (child == 0) {
        // PTRACE_TRACEME makes the parent the tracer. Exit code 100 keeps a refused request apart
        // from the 0 or 1 of the check.
        if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(100);
        }
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // exit would run and flush a second time.
        _exit(check());
    }
    int status = 0;
    while (waitpid(child, &status, 0) == child) {
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        // A traced child also reports stops here. It is continued with signal 0, which drops the
        // pending signal, and the loop waits for the real exit.
        if (WIFSTOPPED(status)) {
            ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(0));
            continue;
        }
        // Reached when a signal killed the child, so there is no exit code to return.
        return -1;
    }
    return -1;
}

TEST(DebuggerTest, SeesATracerOfTheProcess) {
    auto attached = []() { return IsDebuggerAttached() ? 1 : 0; };
    EXPECT_EQ(RunInChild(false, attached), 0);
    EXPECT_EQ(RunInChild(true, attached), 1);
}

std::string g_debuggerText;

void RecordDebuggerText(const char* text) {
    g_debuggerText += text;
}

TEST(DebuggerTest, OutputGoesToTheInstalledWriter) {
    g_debuggerText.clear();
    SetDebuggerOutputFunction(&RecordDebuggerText);
    OutputToDebugger("EXCEPT : line one\n");
    OutputToDebugger("EXCEPT : line two\n");
    SetDebuggerOutputFunction(nullptr);
    EXPECT_EQ(g_debuggerText, "EXCEPT : line one\nEXCEPT : line two\n");
}

}  // namespace
