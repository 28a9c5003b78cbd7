// Archives and packages that a process leaves behind when it dies: a crash
// (`_exit` without a dismount), a cut (the file size limit of the process)
// and kill loops (SIGKILL at random moments of a writer that never stops).
// Each writer is a child process of the test; after its end the archive or
// package must mount, and every file it names must read whole, as one
// generation.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/Volumes/FileSystem.h"
#include "Core/Common/FileLayer/Volumes/VolumeDSA.h"
#include "Core/Common/FileLayer/Volumes/VolumeDisk.h"
#include "Core/Common/FileLayer/Volumes/VolumeWAD.h"
#include "Core/Common/FileLayer/Volumes/tests/VolumeTestSupport.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"

namespace {

constexpr int kKills = 50;

// The bytes of file `index` in generation `generation`: its head (which
// names both) repeated, of a size that changes with the generation (so files
// grow and shrink and the archive grows).
std::string Content(uint32_t generation, uint32_t index) {
    const std::string head = "g" + std::to_string(generation) + "i" + std::to_string(index) + ";";
    const size_t size = head.size() + (generation * 7919u + index * 5003u) % 24000u;
    std::string data;
    while (data.size() < size) data += head;
    data.resize(size);
    return data;
}

// Whether `data` is Content(g, index) for the generation its head names.
bool IsWholeGeneration(const std::string& data, uint32_t index) {
    if (data.size() < 2 || data[0] != 'g') return false;
    const uint32_t generation = static_cast<uint32_t>(std::strtoul(data.c_str() + 1, nullptr, 10));
    return data == Content(generation, index);
}

// Runs `body` in a child process that ends with its result as exit code
// (or as the test kills it); returns the child's pid.
pid_t Child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int ExitCodeOf(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file system over a disk folder with one archive or package volume of it
// mounted at "v/".
class Mounted {
public:
    Mounted(const std::string& folder, Volume* volume, bool writable) : m_volume(volume) {
        m_fs.Mount(SharedPointer<Volume>(new VolumeDisk(folder)), 0, "", true);
        m_mounted = m_fs.Mount(m_volume, 1, "v/", writable);
    }
    bool IsMounted() const { return m_mounted; }
    Volume& operator*() { return *m_volume; }
    Volume* operator->() { return m_volume.get(); }
    bool Dismount() { return m_fs.Dismount(m_volume.get()); }

private:
    FileSystem m_fs;
    SharedPointer<Volume> m_volume;
    bool m_mounted = false;
};

// Every file of the volume named "f<index>_..." reads as one whole
// generation; false with the reason in `why`.
bool EveryFileIsWhole(Volume& volume, std::string* why) {
    Volume::PathSet files;
    volume.FindFiles(files, "", "*", true);
    for (const std::string& full : files) {
        const std::string name = full.substr(volume.GetMountPath().size());
        if (name.rfind("f", 0) != 0) continue;  // a file being written under its temporary name
        const uint32_t index = static_cast<uint32_t>(std::strtoul(name.c_str() + 1, nullptr, 10));
        const std::string data = voltest::GetFile(volume, name);
        if (!IsWholeGeneration(data, index)) {
            *why = name + " reads \"" + data.substr(0, 24) + "...\" (" + std::to_string(data.size()) + " bytes)";
            return false;
        }
    }
    return true;
}

// Kills the writer `kKills` times at random moments, each time after it has
// made some progress, and checks what it left with `check`.
void KillLoop(const std::string& watched, const std::function<int(uint32_t base)>& writer,
              const std::function<void(int round)>& check) {
    // The size and the last-write time of the watched file.
    auto state = [&] {
        struct stat status {};
        if (stat(watched.c_str(), &status) != 0) return std::string();
        return std::to_string(status.st_size) + "@" + std::to_string(status.st_mtim.tv_sec) + "." +
               std::to_string(status.st_mtim.tv_nsec);
    };
    std::mt19937 random(20261214);
    for (int round = 0; round < kKills; ++round) {
        const std::string before = state();
        const pid_t pid = Child([&] { return writer(static_cast<uint32_t>(round) * 100000u); });
        ASSERT_GT(pid, 0);
        // The writer has begun once the watched file changed; a random run
        // of look-ups after that picks the moment.
        EXPECT_TRUE(qvtest::WaitFor([&] { return state() != before; })) << "round " << round;
        for (uint32_t spin = std::uniform_int_distribution<uint32_t>(0, 40000)(random); spin > 0; --spin) {
            struct stat status {};
            stat(watched.c_str(), &status);
        }
        kill(pid, SIGKILL);
        EXPECT_EQ(ExitCodeOf(pid), 128 + SIGKILL) << "round " << round;
        check(round);
        if (testing::Test::HasFailure()) return;
    }
}

class VolumeKillTest : public ::testing::Test {
protected:
    std::string Archive() const { return m_dir.File("a.dsa"); }
    // The kill loop over an archive writer: after each kill the archive
    // mounts and every file it names reads whole.
    void KillArchiveLoop(const std::function<int(uint32_t base)>& writer) {
        int mounted = 0;
        KillLoop(Archive(), writer, [&](int round) {
            Mounted archive(m_dir.Path(), new VolumeDSA("a.dsa"), false);
            ASSERT_TRUE(archive.IsMounted()) << "round " << round;
            std::string why;
            EXPECT_TRUE(EveryFileIsWhole(*archive, &why)) << "round " << round << ": " << why;
            ++mounted;
        });
        EXPECT_EQ(mounted, kKills);
    }
    std::string Package() const { return m_dir.File("p.wad"); }

    qvtest::TempDir m_dir;
};

// A delete, then a write into the freed sector, then a crash without a
// dismount: the next mount must not show the deleted file with the new
// file's bytes.
TEST_F(VolumeKillTest, ACrashAfterADeleteNeverShowsTheDeletedFileWithAnothersBytes) {
    const std::string a(4096, 'A');
    const std::string b(4096, 'B');
    {
        Mounted archive(m_dir.Path(), new VolumeDSA("a.dsa"), true);
        ASSERT_TRUE(archive.IsMounted());
        ASSERT_TRUE(voltest::PutFile(*archive, "a", a));
        ASSERT_TRUE(archive.Dismount());
    }
    const pid_t pid = Child([&] {
        Mounted archive(m_dir.Path(), new VolumeDSA("a.dsa"), true);
        if (!archive.IsMounted() || !archive->Delete("a", false) || !voltest::PutFile(*archive, "b", b)) return 1;
        _exit(0);  // no dismount: the process ends as a crash would end it
    });
    ASSERT_EQ(ExitCodeOf(pid), 0);
    Mounted archive(m_dir.Path(), new VolumeDSA("a.dsa"), false);
    ASSERT_TRUE(archive.IsMounted());
    // Each name the archive still gives reads as its own file.
    for (const auto& [name, data] : {std::pair<std::string, std::string>{"a", a}, {"b", b}}) {
        const std::string read = archive->FileExists(name) ? voltest::GetFile(*archive, name) : data;
        EXPECT_TRUE(read == data) << name << " reads \"" << read.substr(0, 8) << "...\"";
    }
}

// A dismount whose tables cannot all be written (the process may not grow
// the archive by more than 16 bytes) answers false and leaves an archive
// that mounts with every file it had.
TEST_F(VolumeKillTest, ATableWriteCutShortLeavesTheArchiveMountingWithItsFiles) {
    {
        Mounted archive(m_dir.Path(), new VolumeDSA("a.dsa"), true);
        ASSERT_TRUE(archive.IsMounted());
        for (uint32_t i = 0; i < 299; ++i) {
            ASSERT_TRUE(voltest::PutFile(*archive, "f" + std::to_string(i) + "_", Content(i, i)));
        }
        ASSERT_TRUE(archive.Dismount());
    }
    const pid_t pid = Child([&] {
        // A write past the limit fails with EFBIG instead of ending the process.
        signal(SIGXFSZ, SIG_IGN);
        Mounted archive(m_dir.Path(), new VolumeDSA("a.dsa"), true);
        if (!archive.IsMounted()) return 1;
        const rlimit limit{static_cast<rlim_t>(voltest::SizeOf(Archive()) + 16), RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        // The close cannot write the tables that would name the new file.
        if (voltest::PutFile(*archive, "f299_", Content(299, 299))) return 4;
        return archive.Dismount() ? 3 : 0;
    });
    ASSERT_EQ(ExitCodeOf(pid), 0);
    Mounted archive(m_dir.Path(), new VolumeDSA("a.dsa"), false);
    ASSERT_TRUE(archive.IsMounted());
    for (uint32_t i = 0; i < 299; ++i) {
        ASSERT_EQ(voltest::GetFile(*archive, "f" + std::to_string(i) + "_"), Content(i, i)) << i;
    }
}

TEST_F(VolumeKillTest, AnArchiveKilledAtRandomMomentsMountsWithWholeFiles) {
    // Each generation writes four files under a temporary name and renames
    // them, then deletes the files of the generation before; every other
    // generation dismounts and mounts again.
    auto writer = [&](uint32_t base) {
        for (uint32_t generation = base;; ++generation) {
            Mounted archive(m_dir.Path(), new VolumeDSA("a.dsa"), true);
            if (!archive.IsMounted()) return 1;
            for (uint32_t round = 0; round < 2; ++round, ++generation) {
                for (uint32_t i = 0; i < 4; ++i) {
                    const std::string name = "f" + std::to_string(i) + "_" + std::to_string(generation);
                    // A temporary a dead writer left is written anew, not over.
                    archive->Delete("tmp", false);
                    if (!voltest::PutFile(*archive, "tmp", Content(generation, i)) || !archive->Rename("tmp", name)) {
                        return 2;
                    }
                    archive->Delete("f" + std::to_string(i) + "_" + std::to_string(generation - 1), false);
                }
            }
            if (!archive.Dismount()) return 3;
        }
    };
    KillArchiveLoop(writer);
}

// A file written and closed is in the archive as written, whatever comes
// after; one being written when the process dies is there as it was before.
TEST_F(VolumeKillTest, ACrashShowsEachFileAsItWasBeforeOrAfterItsWrite) {
    const std::string old = Content(1, 0);
    {
        Mounted archive(m_dir.Path(), new VolumeDSA("a.dsa"), true);
        ASSERT_TRUE(archive.IsMounted());
        ASSERT_TRUE(voltest::PutFile(*archive, "a", old));
        ASSERT_TRUE(archive.Dismount());
    }
    const std::string b = Content(2, 1);
    const std::string c = Content(3, 2);
    const std::string newer = Content(4, 0) + Content(5, 0);
    const pid_t pid = Child([&] {
        Mounted archive(m_dir.Path(), new VolumeDSA("a.dsa"), true);
        if (!archive.IsMounted() || !voltest::PutFile(*archive, "b", b)) return 1;
        // Written past several sectors but never closed: "a" over its old
        // bytes, and "c" new.
        const Volume::Handle a = archive->Open("a", 1, 0);
        const Volume::Handle handle = archive->Open("c", 1, 0);
        if (a == 0 || handle == 0 ||
            archive->Write(a, newer.data(), static_cast<uint32_t>(newer.size())) != newer.size() ||
            archive->Write(handle, c.data(), static_cast<uint32_t>(c.size())) != c.size()) {
            return 2;
        }
        _exit(0);  // no close, no dismount: the process ends as a crash would end it
    });
    ASSERT_EQ(ExitCodeOf(pid), 0);
    Mounted archive(m_dir.Path(), new VolumeDSA("a.dsa"), false);
    ASSERT_TRUE(archive.IsMounted());
    EXPECT_TRUE(voltest::GetFile(*archive, "b") == b);
    EXPECT_TRUE(voltest::GetFile(*archive, "a") == old);
    EXPECT_FALSE(archive->FileExists("c"));
}

// Files rewritten in place under their own names, killed at random moments:
// each reads as the generation before its write or the one written.
TEST_F(VolumeKillTest, FilesRewrittenInPlaceAndKilledAtRandomReadWhole) {
    auto writer = [&](uint32_t base) {
        for (uint32_t generation = base;; ++generation) {
            Mounted archive(m_dir.Path(), new VolumeDSA("a.dsa"), true);
            if (!archive.IsMounted()) return 1;
            for (uint32_t round = 0; round < 3; ++round, ++generation) {
                for (uint32_t i = 0; i < 4; ++i) {
                    const std::string data = Content(generation, i);
                    const Volume::Handle handle = archive->Open("f" + std::to_string(i), 1, 0);
                    if (handle == 0 || archive->Write(handle, data.data(), static_cast<uint32_t>(data.size())) !=
                                           data.size()) {
                        return 2;
                    }
                    // A shorter generation ends where it was written.
                    archive->Truncate(handle);
                    if (!archive->Close(handle)) return 3;
                }
            }
            if (!archive.Dismount()) return 4;
        }
    };
    KillArchiveLoop(writer);
}

// The write-back's last step is the rename over the old package: a death
// just before it leaves the old package whole beside the new ".tmp".
TEST_F(VolumeKillTest, APackageWriterDeadBeforeItsRenameLeavesTheOldElements) {
    {
        Mounted package(m_dir.Path(), new VolumeWAD("p.wad", ""), true);
        ASSERT_TRUE(package.IsMounted());
        ASSERT_TRUE(voltest::PutFile(*package, "f0", Content(1, 0)));
        ASSERT_TRUE(package.Dismount());
    }
    const pid_t pid = Child([&] {
        struct DieBeforeRename : QV_OS::ReplaceFileSeam {
            int BeforeReplace(const char*, const char*) override { _exit(0); }
        } seam;
        QV_OS::SetReplaceFileSeam(&seam);
        Mounted package(m_dir.Path(), new VolumeWAD("p.wad", ""), true);
        if (!package.IsMounted() || !package->Delete("f0", false) ||
            !voltest::PutFile(*package, "f0", Content(2, 0))) {
            return 1;
        }
        package.Dismount();
        return 2;
    });
    ASSERT_EQ(ExitCodeOf(pid), 0);
    EXPECT_TRUE(voltest::PathExists(Package() + ".tmp"));
    Mounted package(m_dir.Path(), new VolumeWAD("p.wad", ""), false);
    ASSERT_TRUE(package.IsMounted());
    EXPECT_EQ(voltest::GetFile(*package, "f0"), Content(1, 0));
}

TEST_F(VolumeKillTest, APackageKilledAtRandomMomentsMountsWithItsOldOrItsNewElements) {
    // Each generation rewrites the three elements and writes the package back.
    auto writer = [&](uint32_t base) {
        for (uint32_t generation = base;; ++generation) {
            Mounted package(m_dir.Path(), new VolumeWAD("p.wad", ""), true);
            if (!package.IsMounted()) return 1;
            for (uint32_t i = 0; i < 3; ++i) {
                // A write handle keeps the bytes past what it writes: the
                // element goes first.
                const std::string name = "f" + std::to_string(i);
                package->Delete(name, false);
                if (!voltest::PutFile(*package, name, Content(generation, i))) return 2;
            }
            if (!package.Dismount()) return 3;
        }
    };
    int mounted = 0;
    KillLoop(Package(), writer, [&](int round) {
        Mounted package(m_dir.Path(), new VolumeWAD("p.wad", ""), false);
        if (!voltest::PathExists(Package()) && !voltest::PathExists(Package() + ".tmp")) return;  // before any write-back
        ASSERT_TRUE(package.IsMounted()) << "round " << round;
        std::string why;
        EXPECT_TRUE(EveryFileIsWhole(*package, &why)) << "round " << round << ": " << why;
        // One write-back: every element of the same generation.
        const std::string first = voltest::GetFile(*package, "f0");
        for (uint32_t i = 1; i < 3 && first != "<absent>"; ++i) {
            const std::string data = voltest::GetFile(*package, "f" + std::to_string(i));
            EXPECT_EQ(std::strtoul(data.c_str() + 1, nullptr, 10), std::strtoul(first.c_str() + 1, nullptr, 10))
                << "round " << round;
        }
        ++mounted;
    });
    EXPECT_GT(mounted, kKills / 2);
}

}  // namespace
