// A mount table loads in a process where nothing has used its classes
// before: each test here runs in a process of its own under ctest, and
// touches no mount table class before FileSystem::Start.

#include <string>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/Volumes/FileSystem.h"
#include "Core/Common/FileLayer/Volumes/tests/MountTableFixtures.h"
#include "Core/Common/ObjectProperty/Type.h"
#include "Testing/Support/TempDir.h"

namespace {

// Mounts the fixture table `name` over a root holding the two folders.
void MountsTwoDirectoryVolumes(const char* name) {
    ASSERT_EQ(Type::Find("class MountTable"), nullptr) << "the class is known before the load";
    qvtest::TempDir root;
    root.Write("disk0/a.txt", "zero");
    root.Write("disk1/b.txt", "one");
    ASSERT_TRUE(FileDisk::Copy(voltest::FixturePath(name).c_str(), root.File("mounts").c_str()));
    FileSystem fs;
    ASSERT_TRUE(fs.Start(root.Path().c_str(), "mounts"));
    EXPECT_EQ(fs.GetVolumeCount(), 2);
    EXPECT_EQ(FileSystem::LoadFile("m0/a.txt"), "zero");
    EXPECT_EQ(FileSystem::LoadFile("m1/b.txt"), "one");
    // disk1 is writable, disk0 is not; disk1 comes first (priority 1).
    EXPECT_TRUE(FileSystem::SaveFile("m1/c.txt", "new"));
    EXPECT_EQ(root.Read("disk1/c.txt"), "new");
    EXPECT_FALSE(FileSystem::SaveFile("m0/c.txt", "new"));
}

TEST(MountTableFileTest, BinaryTableMountsTwoDirectoryVolumes) { MountsTwoDirectoryVolumes(voltest::kBinaryTable); }

TEST(MountTableFileTest, XmlTableMountsTwoDirectoryVolumes) { MountsTwoDirectoryVolumes(voltest::kXmlTable); }

}  // namespace
