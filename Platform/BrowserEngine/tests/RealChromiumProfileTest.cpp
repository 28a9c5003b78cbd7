// Profiles with the real Chromium: an engine's process killed outright
// leaves its profile, and the next start removes it, while the profile of an
// engine that lives stays. The engines killed and kept are children that run
// this same test program.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/BrowserEngine/tests/RealChromiumFixture.h"

extern char** environ;

namespace qvbrowser {
namespace {

// Set in a child: the file it writes its profile's path to; it stops its
// engine and ends once "<file>.stop" exists.
constexpr char kOwnerVariable[] = "QV_PROFILE_OWNER_FILE";

// Starts the engine of this process; null (with a failure) when it did not
// start.
ChromiumEngine* StartEngine() {
    ChromiumEngine* engine = nullptr;
    SetBrowserEngineFactory([&engine] {
        auto made = std::make_unique<ChromiumEngine>();
        engine = made.get();
        return made;
    });
    CefSettings settings;
    settings.log_severity = LOGSEVERITY_DISABLE;
    CefRefPtr<qvtest::TestApp> app = new qvtest::TestApp({"disable-gpu"});
    if (!cef_initialize(CefMainArgs(), settings, app, nullptr)) {
        ADD_FAILURE() << LastStartFailure();
        return nullptr;
    }
    return engine;
}

// The child: an engine that shows its profile and runs until told to stop.
void RunOwner(const std::string& file) {
    ChromiumEngine* engine = StartEngine();
    ASSERT_NE(engine, nullptr);
    const std::string profile = engine->ProfileFolder();
    {
        std::ofstream out(file + ".part");
        out << profile;
    }
    ASSERT_EQ(::rename((file + ".part").c_str(), file.c_str()), 0);
    EXPECT_TRUE(qvtest::PumpUntil([] { cef_do_message_loop_work(); },
                                  [&] { return std::filesystem::exists(file + ".stop"); }, std::chrono::minutes(5)));
    cef_shutdown();
    SetBrowserEngineFactory({});
    EXPECT_FALSE(std::filesystem::exists(profile));
}

// Whether a process holds the profile's lock (the test takes none itself).
bool Held(const std::string& profile) {
    const int fd = ::open((profile + "/" + kProfileLockName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

class RealChromiumProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(ChromiumProgram().c_str(), X_OK), 0)
            << "Chromium (" << ChromiumProgram() << ") is missing: scripts/setup installs it";
        if (const char* tmp = std::getenv("TMPDIR")) m_oldTmp = tmp;
        // The children and this process make their profiles in one folder of
        // the test's own (a child keeps the one it was given).
        if (std::getenv(kOwnerVariable) == nullptr) ::setenv("TMPDIR", m_base.Path().c_str(), 1);
    }

    void TearDown() override {
        cef_shutdown();
        SetBrowserEngineFactory({});
        for (const pid_t child : m_children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        if (m_oldTmp) {
            ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    // Starts an engine owner; its pid (-1 when it could not start).
    pid_t StartOwner(const std::string& file) {
        const std::string filter =
            "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
            "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string variable = std::string(kOwnerVariable) + "=" + file;
        std::vector<const char*> envp{variable.c_str()};
        for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
        envp.push_back(nullptr);
        const std::string self = std::filesystem::read_symlink("/proc/self/exe");
        const char* argv[] = {self.c_str(), filter.c_str(), nullptr};
        pid_t child = -1;
        if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, const_cast<char* const*>(argv),
                          const_cast<char* const*>(envp.data())) != 0) {
            return -1;
        }
        m_children.push_back(child);
        return child;
    }

    // The profile an owner wrote to `file`, once it has.
    std::string ProfileOf(const std::string& file) {
        std::string profile;
        qvtest::WaitFor([&] { return !(profile = m_files.Read(file)).empty(); }, kPageTimeout);
        return profile;
    }

    // Waits for the end of `child` and says whether it ended with 0.
    bool EndedWell(pid_t child) {
        int status = -1;
        const bool ended = qvtest::WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, kPageTimeout);
        if (ended) std::erase(m_children, child);
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    qvtest::TempDir m_base;   // where every profile goes
    qvtest::TempDir m_files;  // the owners' reports
    std::optional<std::string> m_oldTmp;
    std::vector<pid_t> m_children;
};

TEST_F(RealChromiumProfileTest, AKilledOwnersProfileGoesAtTheNextStartWhileALiveOnesStays) {
    if (const char* file = std::getenv(kOwnerVariable)) {
        RunOwner(file);  // the child
        return;
    }
    // One start at a time: a loaded machine starts Chromium slowly.
    const pid_t killed = StartOwner(m_files.File("killed"));
    ASSERT_GT(killed, 0);
    const std::string killedProfile = ProfileOf("killed");
    ASSERT_FALSE(killedProfile.empty());
    const pid_t living = StartOwner(m_files.File("living"));
    ASSERT_GT(living, 0);
    const std::string livingProfile = ProfileOf("living");
    ASSERT_FALSE(livingProfile.empty());
    EXPECT_TRUE(Held(livingProfile));

    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_FALSE(EndedWell(killed));
    // Chromium ends with its pipe. Until its last descriptor is closed it
    // holds the profile too (a process that ends shows no command line while
    // it still closes its files), and its helpers end a moment after it.
    ASSERT_TRUE(qvtest::WaitFor([&] { return !Held(killedProfile) && ProcessesNaming(killedProfile) == 0; },
                                kPageTimeout));
    ASSERT_TRUE(std::filesystem::exists(killedProfile)) << "nobody removed it";

    ChromiumEngine* engine = StartEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_FALSE(std::filesystem::exists(killedProfile));
    EXPECT_TRUE(std::filesystem::exists(livingProfile + "/" + kProfileLockName));
    const std::string ours = engine->ProfileFolder();
    cef_shutdown();
    EXPECT_FALSE(std::filesystem::exists(ours));

    m_files.Write("living.stop", "");
    EXPECT_TRUE(EndedWell(living));
    EXPECT_FALSE(std::filesystem::exists(livingProfile));
}

}  // namespace
}  // namespace qvbrowser
