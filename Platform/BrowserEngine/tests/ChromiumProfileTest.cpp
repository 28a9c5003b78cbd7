// Chromium's profile folders: a profile is held while its owner lives, and
// the sweep at a start removes only those whose owner has ended, never
// following a link.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/BrowserEngine/ChromiumProfile.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

extern char** environ;

namespace qvbrowser {
namespace {

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The command line of process `pid` (empty while an exec has not yet set it).
std::string CommandLine(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string commandLine;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) commandLine.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    return commandLine;
}

class ChromiumProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tmp = std::getenv("TMPDIR")) m_oldTmp = tmp;
        ::setenv("TMPDIR", m_base.Path().c_str(), 1);
    }

    void TearDown() override {
        ChromiumProfile::SetBeforeLockForTesting({});
        if (m_oldTmp) {
            ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    // A profile folder made by hand below the base: with an unheld lock file
    // unless `lockFile` is false, and the given age in seconds.
    std::string Folder(const std::string& name, bool lockFile = true, int age = 0) const {
        const std::string path = m_base.File(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        std::filesystem::create_directories(path + "/config/sub");
        m_base.Write(name + "/config/sub/Preferences", "{}");
        if (lockFile) m_base.Write(name + "/" + kProfileLockName, "");
        if (age > 0) {
            const timespec times[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
            EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        return path;
    }

    qvtest::TempDir m_base;
    std::optional<std::string> m_oldTmp;
};

TEST_F(ChromiumProfileTest, AProfileIsHeldWhileItsOwnerLivesAndGoesWithIt) {
    ChromiumProfile profile;
    ASSERT_TRUE(profile.Make());
    const std::string path = profile.Path();
    EXPECT_EQ(path.rfind(m_base.Path() + "/qv-chromium-", 0), 0u) << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(profile.HoldsItsLockFile());

    // The sweep takes a lock of its own description, which the owner's
    // keeps from it even in the same process.
    EXPECT_EQ(RemoveDeadProfiles(m_base.Path()), 0);
    EXPECT_TRUE(Exists(path));

    m_base.Write(path.substr(m_base.Path().size() + 1) + "/written", "by Chromium");
    profile.Remove();
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(profile.LockDescriptor(), -1);
}

// Another engine's start sweeps between Make's making of its lock file and
// its locking: the sweep takes the unlocked folder, as it may, and Make goes
// on with a folder of its own, held, that the sweep's engine passes by.
TEST_F(ChromiumProfileTest, AMakeWhoseFolderASweepTookMakesAnother) {
    std::vector<std::string> folders;
    int swept = -1;
    ChromiumProfile::SetBeforeLockForTesting([&](const std::string& folder) {
        folders.push_back(folder);
        if (folders.size() == 1) swept = RemoveDeadProfiles(m_base.Path());
    });
    ChromiumProfile profile;
    ASSERT_TRUE(profile.Make());
    EXPECT_EQ(swept, 1);
    ASSERT_FALSE(folders.empty());
    EXPECT_FALSE(Exists(folders[0]));
    EXPECT_TRUE(Exists(profile.Path())) << "the swept folder " << profile.Path();
    EXPECT_TRUE(profile.HoldsItsLockFile());
    EXPECT_EQ(folders, (std::vector<std::string>{folders[0], profile.Path()}));
    EXPECT_EQ(RemoveDeadProfiles(m_base.Path()), 0);
    EXPECT_TRUE(profile.HoldsItsLockFile());
}

// Chromium's variables each name a folder inside the profile; when one of
// them can't be made the environment fails whole, so that no variable is
// dropped and Chromium never falls back to the user's own folders.
TEST_F(ChromiumProfileTest, TheEnvironmentNamesFoldersInTheProfileOrFailsWhole) {
    ChromiumProfile profile;
    ASSERT_TRUE(profile.Make());
    std::vector<std::string> environment;
    ASSERT_TRUE(profile.Environment(&environment));
    const std::vector<std::string> expected = {
        "HOME=" + profile.Path() + "/home",           "XDG_CONFIG_HOME=" + profile.Path() + "/config",
        "XDG_CACHE_HOME=" + profile.Path() + "/cache", "XDG_DATA_HOME=" + profile.Path() + "/data",
        "XDG_STATE_HOME=" + profile.Path() + "/state", "TMPDIR=" + profile.Path() + "/tmp"};
    EXPECT_EQ(environment, expected);
    for (const std::string& entry : environment) EXPECT_TRUE(std::filesystem::is_directory(entry.substr(entry.find('=') + 1)));
    ASSERT_TRUE(profile.Environment(&environment)) << "the folders are there already";
    EXPECT_EQ(environment, expected);

    qvtest::TempDir outside;
    struct Case {
        const char* name;
        std::function<void(const std::string& profile)> spoil;
    };
    const Case cases[] = {
        {"the folder is gone", [](const std::string& path) { std::filesystem::remove_all(path); }},
        {"a file in place of a folder", [](const std::string& path) { std::ofstream(path + "/cache") << "a file"; }},
        {"a link in place of a folder",
         [&](const std::string& path) { std::filesystem::create_directory_symlink(outside.Path(), path + "/tmp"); }},
    };
    for (const Case& c : cases) {
        ChromiumProfile spoilt;
        ASSERT_TRUE(spoilt.Make()) << c.name;
        c.spoil(spoilt.Path());
        std::vector<std::string> left = {"TMPDIR=/somewhere"};
        EXPECT_FALSE(spoilt.Environment(&left)) << c.name;
        EXPECT_EQ(left, std::vector<std::string>{}) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
    ChromiumProfile none;
    EXPECT_FALSE(none.Environment(&environment)) << "no profile";
    EXPECT_EQ(environment, std::vector<std::string>{});
}

// An owner killed outright: its profile stays, unheld, until a sweep.
TEST_F(ChromiumProfileTest, AProfileWhoseOwnerWasKilledGoesAtTheNextSweep) {
    int report[2] = {-1, -1};
    ASSERT_EQ(::pipe(report), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        ::close(report[0]);
        ChromiumProfile profile;
        if (!profile.Make()) ::_exit(1);
        const std::string path = profile.Path() + "\n";
        (void)!::write(report[1], path.data(), path.size());
        for (;;) ::pause();
    }
    ::close(report[1]);
    std::string path;
    char c = 0;
    while (::read(report[0], &c, 1) == 1 && c != '\n') path += c;
    ::close(report[0]);
    ChromiumProfile live;
    ASSERT_TRUE(live.Make());
    ASSERT_TRUE(Exists(path)) << path;
    EXPECT_EQ(RemoveDeadProfiles(m_base.Path()), 0) << "its owner lives";

    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(RemoveDeadProfiles(m_base.Path()), 1);
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Exists(live.Path()));
}

TEST_F(ChromiumProfileTest, TheSweepTakesOnlyUnheldProfilesOfItsOwnName) {
    struct Case {
        const char* name;
        bool lockFile;
        int age;  // seconds
        bool removed;
    };
    const Case cases[] = {
        {"qv-chromium-Ab12Cd", true, 0, true},      // its owner has ended
        {"qv-chromium-Ef34Gh", false, 0, false},    // just made: its owner may be about to lock it
        {"qv-chromium-Ij56Kl", false, 120, true},   // made long ago by an owner that took no lock
        {"qv-chromium-Ab12C", true, 0, false},      // other names are never touched
        {"qv-chromium-Ab12Cd7", true, 0, false},
        {"qv-chromium-Ab.2Cd", true, 0, false},
        {"xqv-chromium-Ab12Cd", true, 0, false},
    };
    for (const Case& c : cases) Folder(c.name, c.lockFile, c.age);
    EXPECT_EQ(RemoveDeadProfiles(m_base.Path()), 2);
    for (const Case& c : cases) EXPECT_EQ(Exists(m_base.File(c.name)), !c.removed) << c.name;
}

TEST_F(ChromiumProfileTest, AProfileHeldByAnotherOpenFileStays) {
    const std::string path = Folder("qv-chromium-Held01");
    const int fd = ::open((path + "/" + kProfileLockName).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    EXPECT_EQ(RemoveDeadProfiles(m_base.Path()), 0);
    EXPECT_TRUE(Exists(path + "/config/sub/Preferences"));
    ::close(fd);
    EXPECT_EQ(RemoveDeadProfiles(m_base.Path()), 1);
    EXPECT_FALSE(Exists(path));
}

// An old profile without a lock file whose Chromium still runs (an owner
// that took no lock): the process naming it keeps it.
TEST_F(ChromiumProfileTest, AnUnlockedProfileThatAProcessNamesStays) {
    const std::string path = Folder("qv-chromium-Named1", false, 120);
    const std::string argument = "--user-data-dir=" + path;
    const char* argv[] = {"sh", "-c", "read line", "sh", argument.c_str(), nullptr};
    int input[2] = {-1, -1};
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    pid_t named = -1;
    const int spawned = ::posix_spawn(&named, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_EQ(spawned, 0);
    // posix_spawn returns once the exec has begun, which may be before the
    // new program's arguments can be read from /proc.
    EXPECT_TRUE(qvtest::WaitFor([&] { return CommandLine(named).find(argument) != std::string::npos; }));
    EXPECT_EQ(RemoveDeadProfiles(m_base.Path()), 0);
    EXPECT_TRUE(Exists(path));
    ::close(input[1]);  // its read ends, and so does it
    ::waitpid(named, nullptr, 0);
    EXPECT_EQ(RemoveDeadProfiles(m_base.Path()), 1);
    EXPECT_FALSE(Exists(path));
}

// Links are removed or passed by, never followed: neither a link in a
// profile nor a link of a profile's name reaches what it points at.
TEST_F(ChromiumProfileTest, TheSweepNeverFollowsALink) {
    qvtest::TempDir outside;
    const std::string kept = outside.Write("kept", "not Chromium's");
    const std::string target = Folder("target");  // another name: never swept itself
    ASSERT_EQ(::symlink(target.c_str(), m_base.File("qv-chromium-Link01").c_str()), 0);
    const std::string stale = Folder("qv-chromium-Stale1");
    ASSERT_EQ(::symlink(outside.Path().c_str(), (stale + "/config/outside").c_str()), 0);
    ASSERT_EQ(::symlink(kept.c_str(), (stale + "/config/sub/file").c_str()), 0);

    EXPECT_EQ(RemoveDeadProfiles(m_base.Path()), 1);
    EXPECT_FALSE(Exists(stale));
    EXPECT_TRUE(Exists(m_base.File("qv-chromium-Link01")));
    EXPECT_TRUE(Exists(target + "/config/sub/Preferences"));
    EXPECT_EQ(outside.Read("kept"), "not Chromium's");
}

}  // namespace
}  // namespace qvbrowser
