#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Testing/Support/TempDir.h"

extern char** environ;

namespace {

// Runs the program with `arguments` in the headless window layer, closing
// its dialog by its Cancel button once it shows; the exit status, or -1.
int RunCourier(const qvtest::TempDir& dir, const std::vector<std::string>& arguments) {
    const std::string script = dir.Write("script.txt", "window Courier\nclick 2\n");
    // Under LeakSanitizer the caches fontconfig and Cairo keep for the
    // process's life are not the program's leaks.
    const std::string suppressions = dir.Write("lsan.txt", "leak:libfontconfig.so\nleak:libcairo.so\n");
    std::vector<std::string> environment = {"QV_UI_BACKEND=headless", "QV_UI_SCRIPT=" + script,
                                            "QV_REGISTRY_DIR=" + dir.File("registry"),
                                            "LSAN_OPTIONS=suppressions=" + suppressions};
    for (char** entry = environ; *entry; ++entry) {
        const std::string line = *entry;
        if (line.rfind("QV_UI_", 0) != 0 && line.rfind("QV_REGISTRY_DIR=", 0) != 0 &&
            line.rfind("LSAN_OPTIONS=", 0) != 0)
            environment.push_back(line);
    }
    std::vector<char*> envp;
    for (std::string& line : environment) envp.push_back(line.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText = {QV_COURIER_PROGRAM};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argvText) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, QV_COURIER_PROGRAM, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(CourierProgramTest, EndsWithMinusOneOnceTheDialogCloses) {
    qvtest::TempDir dir;
    // Found beside the program: the window layer and the report library.
    EXPECT_EQ(RunCourier(dir, {}), 255);
    EXPECT_EQ(RunCourier(dir, {dir.Path() + "/", ""}), 255);
}

}  // namespace
