// The files the launcher writes itself, which no list may name as a target:
// the registry's files reached through links, with and without the memory
// of resolved folders that a list's check keeps.

#include "Launcher/Patching/ReservedTargets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Testing/Support/TempDir.h"

namespace {

class ReservedTargetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_dir.File("registry"));
        std::filesystem::create_directories(m_dir.File("game/Bin"));
        setenv("QV_REGISTRY_DIR", m_dir.File("registry").c_str(), 1);
    }
    void TearDown() override { unsetenv("QV_REGISTRY_DIR"); }

    // Whether `name` below the game folder is the launcher's, checked alone
    // and within a folder memory.
    std::pair<bool, bool> Owned(const std::string& name) {
        const bool alone = reserved_targets::IsLauncherOwned(m_dir.File("game/"), name);
        const reserved_targets::FolderMemory folders;
        return {alone, reserved_targets::IsLauncherOwned(m_dir.File("game/"), name)};
    }

    qvtest::TempDir m_dir;
};

TEST_F(ReservedTargetsTest, LinksIntoTheRegistryMakeATargetTheLaunchersWithOrWithoutMemory) {
    ASSERT_EQ(symlink(m_dir.File("registry").c_str(), m_dir.File("game/Settings").c_str()), 0);
    m_dir.Write("registry/HKCU.reg", "");
    ASSERT_EQ(symlink(m_dir.File("registry/HKCU.reg").c_str(), m_dir.File("game/Bin/user.cfg").c_str()), 0);
    struct Case {
        const char* name;
        bool owned;
    };
    const Case cases[] = {
        {"Bin/Game.cfg", false},        {"Bin/New/Game.cfg", false},   {"Settings/HKCU.reg", true},
        {"Settings/New/HKCU.reg", true}, {"Bin/user.cfg", true},        {"Bin/./user.cfg", true},
        {"Bin//Game.cfg", false},        {"Bin/../Settings/x", true},   {"AppStart.dat", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Owned(c.name), std::make_pair(c.owned, c.owned)) << c.name;
    }
}

// The memory lives as long as its scope: a folder that became a link into
// the registry afterwards is seen by the next check.
TEST_F(ReservedTargetsTest, AFolderMemoryEndsWithItsScope) {
    std::filesystem::create_directories(m_dir.File("game/Data"));
    {
        const reserved_targets::FolderMemory folders;
        EXPECT_FALSE(reserved_targets::IsLauncherOwned(m_dir.File("game/"), "Data/a.txt"));
    }
    std::filesystem::remove(m_dir.File("game/Data"));
    ASSERT_EQ(symlink(m_dir.File("registry").c_str(), m_dir.File("game/Data").c_str()), 0);
    const reserved_targets::FolderMemory folders;
    EXPECT_TRUE(reserved_targets::IsLauncherOwned(m_dir.File("game/"), "Data/a.txt"));
    EXPECT_TRUE(reserved_targets::IsLauncherOwned(m_dir.File("game/"), "Data/b.txt"));
}

}  // namespace
