// Chromium's sandbox with the real Chromium: a run as an unprivileged user
// has its pages in the sandbox where the system offers one, and says so in
// the log. Run as root, the test drops to "nobody" in a child process that
// runs a copy of this test program from a temporary folder, so the child
// never needs to enter the folders of the build.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/BrowserEngine/tests/RealChromiumFixture.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace qvbrowser {
namespace {

constexpr char kChildVariable[] = "QV_SANDBOX_TEST_RESULT";
constexpr uid_t kNobody = 65534;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The user namespace a process runs in ("user:[...]"), empty when it can't
// be read.
std::string UserNamespaceOf(const std::string& pid) {
    char target[64] = {};
    const ssize_t size = ::readlink(("/proc/" + pid + "/ns/user").c_str(), target, sizeof target - 1);
    return size > 0 ? std::string(target, static_cast<size_t>(size)) : std::string();
}

// Ids of the processes whose command line holds both texts.
std::vector<std::string> ProcessesWith(const std::string& first, const std::string& second) {
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string commandLine = ReadFile("/proc/" + name + "/cmdline");
        if (commandLine.find(first) != std::string::npos && commandLine.find(second) != std::string::npos) {
            found.push_back(name);
        }
    }
    ::closedir(proc);
    return found;
}

// The unprivileged run: starts the engine (asking for no sandbox, which is
// not followed), shows a page, and writes what it found to `resultFile`:
// "sandboxed", or "skipped: <why>".
void RunUnprivileged(const std::string& resultFile) {
    CountedRef<logtest::RecordingSink> log(new logtest::RecordingSink("SANDBOX"));
    AddLogSink(log.Get());
    ChromiumEngine* engine = nullptr;
    SetBrowserEngineFactory([&engine] {
        auto made = std::make_unique<ChromiumEngine>();
        engine = made.get();
        return made;
    });
    CefSettings settings;
    settings.no_sandbox = true;
    settings.log_severity = LOGSEVERITY_DISABLE;
    CefRefPtr<qvtest::TestApp> app = new qvtest::TestApp({"disable-gpu"});
    ASSERT_TRUE(cef_initialize(CefMainArgs(), settings, app, nullptr));
    const std::string profile = engine->ProfileFolder();
    std::string mode;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        for (const std::string& text : log->Texts()) {
            if (text.find("Chromium's sandbox") != std::string::npos) mode = text;
        }
        return !mode.empty();
    }));
    std::ofstream result(resultFile);
    if (mode.find("Pages run without Chromium's sandbox") == 0) {
        result << "skipped: " << mode;
    } else {
        EXPECT_EQ(mode.find("Pages run in Chromium's sandbox ("), 0u) << mode;
        CefRefPtr<qvtest::RecordingClient> client = new qvtest::RecordingClient;
        CefWindowInfo window;
        window.SetAsWindowless(nullptr, true);
        CefRefPtr<CefBrowser> browser = CefBrowserHost::CreateBrowserSync(
            window, client, "data:text/html,<title>sandboxed</title>", CefBrowserSettings(), nullptr);
        ASSERT_TRUE(browser);
        ASSERT_TRUE(qvtest::PumpUntil([] { cef_do_message_loop_work(); }, [&] { return client->Has("title sandboxed"); },
                                      kPageTimeout));
        // The page's renderer runs in a user namespace of its own, where
        // this process's can be read at all.
        const std::string ours = UserNamespaceOf("self");
        for (const std::string& pid : ProcessesWith(profile, "--type=renderer")) {
            const std::string theirs = UserNamespaceOf(pid);
            if (!theirs.empty() && mode.find("user namespaces") != std::string::npos) {
                EXPECT_NE(theirs, ours) << pid;
            }
        }
        browser->GetHost()->CloseBrowser(true);
        ASSERT_TRUE(qvtest::PumpUntil([] { cef_do_message_loop_work(); }, [&] { return client->Has("closed 1"); },
                                      kPageTimeout));
        result << "sandboxed";
    }
    result.close();
    cef_shutdown();
    SetBrowserEngineFactory({});
    RemoveLogSink("SANDBOX");
    EXPECT_FALSE(std::filesystem::exists(profile));
}

// The folders above `path`, outermost first, and `path` itself.
std::vector<std::string> FoldersDownTo(const std::string& path) {
    std::vector<std::string> folders;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        folders.push_back(path.substr(0, slash));
    }
    folders.push_back(path);
    return folders;
}

TEST(ChromiumSandboxTest, PagesOfAnUnprivilegedUserRunInTheSandboxAndTheModeIsLogged) {
    ASSERT_EQ(::access(ChromiumProgram().c_str(), X_OK), 0) << "Chromium is missing: scripts/setup installs it";
    if (const char* resultFile = std::getenv(kChildVariable)) {
        RunUnprivileged(resultFile);  // the child, as "nobody"
        return;
    }
    qvtest::TempDir folder;
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0777), 0);  // the child's home, temporary folder and result
    const std::string resultFile = folder.File("result");
    if (::geteuid() != 0) {
        RunUnprivileged(resultFile);
    } else {
        // The child runs a copy of this program in its own folder: the build
        // may lie below a folder "nobody" cannot enter (a root user's home).
        const std::string program = folder.File("program");
        std::error_code copied;
        std::filesystem::copy_file("/proc/self/exe", program, copied);
        ASSERT_FALSE(copied) << copied.message();
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        // What the child must reach, checked as "nobody" before its start:
        // the folders down to its program, then Chromium.
        std::vector<std::string> needed = FoldersDownTo(folder.Path());
        needed.push_back(program);
        needed.push_back(ChromiumProgram());
        int report[2] = {-1, -1};
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const std::string filter = "--gtest_filter=ChromiumSandboxTest.*";
        const char* argv[] = {program.c_str(), filter.c_str(), nullptr};
        std::vector<std::string> environment = {std::string(kChildVariable) + "=" + resultFile,
                                                "HOME=" + folder.Path(), "TMPDIR=" + folder.Path(),
                                                "PATH=/usr/bin:/bin"};
        if (const char* chromium = std::getenv("QV_CHROMIUM")) environment.push_back(std::string("QV_CHROMIUM=") + chromium);
        std::vector<const char*> envp;
        for (const std::string& entry : environment) envp.push_back(entry.c_str());
        envp.push_back(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(121);
            // The first of the needed paths it cannot reach goes back through
            // the pipe (which its start closes unwritten).
            for (size_t i = 0; i < needed.size(); ++i) {
                if (::access(needed[i].c_str(), X_OK) != 0) {
                    const uint32_t index = static_cast<uint32_t>(i);
                    (void)!::write(report[1], &index, sizeof index);
                    ::_exit(123);
                }
            }
            ::execve(program.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()));
            ::_exit(122);
        }
        ::close(report[1]);
        uint32_t unreachable = 0;
        const bool blocked = ::read(report[0], &unreachable, sizeof unreachable) == sizeof unreachable;
        ::close(report[0]);
        int status = 0;
        const bool ended = qvtest::WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, kPageTimeout * 2);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        ASSERT_TRUE(ended) << "the unprivileged run did not end";
        if (blocked && unreachable < needed.size()) {
            GTEST_SKIP() << "The unprivileged user (nobody) can't reach " << needed[unreachable]
                         << ", which the sandboxed run needs.";
        }
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed (121: no drop to nobody, 122: no start)";
    }
    const std::string result = ReadFile(resultFile);
    if (result.rfind("skipped: ", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "sandboxed");
}

}  // namespace
}  // namespace qvbrowser
