// The patcher's package work over descriptions of its own: server names
// that would lead out of the install, the locale prefix, validate-only runs
// and their slices, and the segment download.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Launcher/Patching/tests/PatcherTestSupport.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace {

using patchertest::Crc;
using patchertest::PatcherFixture;
using patchertest::PumpUntil;
using patchertest::TestPatcher;

// The Evil packages come with build 2 only, so no install writes them.
const char* const kDescription = R"(
list 2 LatestFileList
package PatchClient
file 0 PatchClient/Gatehouse 100 1 tar=Gatehouse
package Base
file 0 Base/TamberlynInstaller.vdf 50 2
file 0 PatchConfig.xml 50 3
file 0 Base/ok.txt 60 4
package Extra
file 0 Extra/e.txt 70 5 changes=2
package Dyn
file 5 Data/Dyn.wad
element m/one 3000 20
element m/two 3000 21 z changes=2
package EvilWad
file 3 Data/E.wad
element ../../x 1000 40 changes=2
element /qv-patcher-element 1000 41 changes=2
element a/../../y 1000 42
package Evil1
file 0 Evil/a.txt 10 30 since=2 tar=../x
package Evil2
file 0 Evil/b.txt 10 31 since=2 tar=/tmp/qv-patcher-absolute-x
package Evil3
file 0 Evil/c.txt 10 32 since=2 tar=a/../../x
package Evil4
file 0 Evil/d.txt 10 33 since=2 tar=a\..\..\x
package Own1
file 0 Own/a.txt 10 34 since=2 tar=AppStart.dat
package Own2
file 0 Own/b.txt 10 35 since=2 tar=NoLangChange.txt
package Own3
file 0 Own/c.txt 10 36 since=2 tar=Data/readme.txt.qvtmp-Ab12Cd
package Own4
file 0 Own/d.txt 10 37 since=2 tar=registry/HKCU.reg
)";

class PatcherPackagesTest : public PatcherFixture {
protected:
    std::string DescriptionText() const override { return kDescription; }

    // The reply naming the served list of build 2 as `name`.
    PatchServer::ListReply ServedList(const std::string& name) const {
        PatchServer::ListReply reply;
        reply.urlPrefix = http.Url("");
        reply.listFileName = name;
        reply.listFileUrl = http.Url("/LatestFileList.bin");
        reply.latestVersion = 2;
        return reply;
    }
};

// Whether a run left `path` as it found it: the folder above the install is
// the machine's temporary folder, which may hold a name of its own.
class OutsidePath {
public:
    explicit OutsidePath(std::string path) : m_path(std::move(path)), m_before(State()) {}
    bool Untouched() const { return State() == m_before; }

private:
    std::string State() const {
        struct stat info {};
        if (::lstat(m_path.c_str(), &info) != 0) return "absent";
        return std::to_string(info.st_mode) + ":" + std::to_string(info.st_size) + ":" +
               std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }
    std::string m_path;
    std::string m_before;
};

// Files the launcher writes itself are never a patch's target: the start
// file (a command the starter runs), the marker, a writer's temporary, and
// the registry's files when its folder lies inside the install.
TEST_F(PatcherPackagesTest, TargetsTheLauncherWritesFailTheRunLikeUnsafeNames) {
    const std::string registry = install.Path() + "/registry";
    setenv("QV_REGISTRY_DIR", registry.c_str(), 1);
    const std::vector<std::pair<std::string, std::string>> cases = {{"Own1", "AppStart.dat"},
                                                                     {"Own2", "NoLangChange.txt"},
                                                                     {"Own3", "Data/readme.txt.qvtmp-Ab12Cd"},
                                                                     {"Own4", "registry/HKCU.reg"}};
    for (const auto& [package, name] : cases) {
        SCOPED_TRACE(package);
        logtest::LogCapture log;
        const OutsidePath target(install.Path() + "/" + name);
        CountedRef<TestPatcher> p = MakePatcher();
        ASSERT_TRUE(Run(*p, package));
        EXPECT_EQ(p->failCode, 8u);
        EXPECT_TRUE(log.Has("Unsafe file name (" + name + ") in package " + package));
        EXPECT_EQ(p->Count("started"), 0);
        EXPECT_TRUE(target.Untouched()) << name;
    }
    // Outside the install the registry's folder names no target.
    unsetenv("QV_REGISTRY_DIR");
    setenv("QV_REGISTRY_DIR", (install.Path() + "-registry").c_str(), 1);
    CountedRef<TestPatcher> p = MakePatcher();
    ASSERT_TRUE(Run(*p, "Own4"));
    EXPECT_EQ(p->failCode, 0u);
    EXPECT_TRUE(QV_OS::Exists((install.Path() + "/registry/HKCU.reg").c_str()));
    unsetenv("QV_REGISTRY_DIR");
}

TEST_F(PatcherPackagesTest, ServerNamesThatLeadOutOfTheInstallFailTheRun) {
    const OutsidePath outside(install.Path() + "/../x");
    const OutsidePath absolute("/tmp/qv-patcher-absolute-x");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Evil1", "../x"}, {"Evil2", "/tmp/qv-patcher-absolute-x"}, {"Evil3", "a/../../x"}, {"Evil4", "a\\..\\..\\x"}};
    for (const auto& [package, name] : cases) {
        SCOPED_TRACE(package);
        logtest::LogCapture log;
        CountedRef<TestPatcher> p = MakePatcher();
        ASSERT_TRUE(Run(*p, package));
        EXPECT_EQ(p->failCode, 8u);
        EXPECT_TRUE(log.Has("Unsafe file name (" + name + ") in package " + package));
        EXPECT_EQ(p->Count("started"), 0);
    }
    EXPECT_TRUE(outside.Untouched());
    EXPECT_TRUE(absolute.Untouched());
    for (const char* file : {"/Evil/a.txt", "/Evil/b.txt", "/Evil/c.txt", "/Evil/d.txt"}) {
        EXPECT_EQ(http.RequestCount(file), 0u) << file;
    }

    // A list name that leads out of the cache folder is never fetched.
    const size_t requests = http.RequestCount();
    PatchServer::ListReply reply = ServedList("../LatestFileList.bin");
    reply.listFileSize = 10;
    patchServer.SetList("en-US", reply);
    CountedRef<TestPatcher> p = MakePatcher();
    ASSERT_TRUE(Run(*p, "Base"));
    EXPECT_EQ(p->failCode, 14u);
    EXPECT_EQ(http.RequestCount(), requests);
    EXPECT_FALSE(QV_OS::Exists((install.Path() + "/LatestFileList.bin").c_str()));
}

// The list is bounded: a list described larger than the bound is never
// fetched (code 14); one of unknown size whose body goes on is cut at the
// bound and fails as a failed list download; a local list larger than the
// bound is never loaded; within the bound the run goes on.
TEST_F(PatcherPackagesTest, TheLatestListIsBoundedByItsLimit) {
    const std::string list = tree.Read("LatestFileList.bin");
    const uint32_t limit = static_cast<uint32_t>(list.size()) + 100;
    PatchServer::ListReply reply = ServedList("LatestFileList.bin");
    struct Case {
        const char* label;
        uint32_t size;
        uint32_t crc;
        qvtest::HttpFault fault;
        uint32_t code;     // 0: the run ends well
        bool fetched;
    };
    const Case cases[] = {
        {"described past the bound", limit + 1, Crc(list), {}, 14, false},
        {"size 0, endless body", 0, 0, qvtest::HttpFault::NoLength(0), 15, true},
        {"size 0, within the bound", 0, 0, {}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QV_OS::DeleteFile((Cache() + "/LatestFileList.bin").c_str());
        http.ClearFaults();
        if (c.fault.kind != qvtest::HttpFault::kNone) http.SetFault("/LatestFileList.bin", c.fault);
        reply.listFileSize = c.size;
        reply.listFileCrc = c.crc;
        patchServer.SetList("en-US", reply);
        const size_t before = http.RequestCount("/LatestFileList.bin");
        CountedRef<TestPatcher> p = MakePatcher();
        p->SetListSizeLimit(limit);
        ASSERT_TRUE(Run(*p, "Base"));
        EXPECT_EQ(p->failCode, c.code);
        EXPECT_EQ(http.RequestCount("/LatestFileList.bin") > before, c.fetched);
        struct stat info {};
        if (::stat((Cache() + "/LatestFileList.bin").c_str(), &info) == 0) {
            EXPECT_LE(static_cast<uint64_t>(info.st_size), limit);
        }
    }
    // A local copy past the bound is never loaded, so never current: the
    // list it would be is past the bound too.
    http.ClearFaults();
    reply.listFileSize = static_cast<uint32_t>(list.size());
    reply.listFileCrc = Crc(list);
    patchServer.SetList("en-US", reply);
    install.Write("PatchInfo/LatestFileList.bin", list);
    const size_t before = http.RequestCount("/LatestFileList.bin");
    CountedRef<TestPatcher> p = MakePatcher();
    p->SetListSizeLimit(static_cast<uint32_t>(list.size()) - 1);
    ASSERT_TRUE(Run(*p, "Base"));
    EXPECT_EQ(http.RequestCount("/LatestFileList.bin"), before);
    EXPECT_EQ(p->failCode, 14u);
}

TEST_F(PatcherPackagesTest, PackageElementsNamedLikePathsAreNeverPaths) {
    const std::string parent = install.Path() + "/..";
    const OutsidePath x(parent + "/x");
    const OutsidePath y(parent + "/y");
    const OutsidePath root("/qv-patcher-element");
    ASSERT_TRUE(Run(*patcher, "EvilWad"));
    EXPECT_EQ(patcher->failCode, 0u);
    EXPECT_EQ(patcher->filesAltered, 1u);
    EXPECT_EQ(Mismatches("EvilWad", 2), "");
    // The changed elements came as ranges of the package, written into it.
    EXPECT_GE(http.RequestCount("/Data/E.wad"), 1u);
    EXPECT_TRUE(x.Untouched());
    EXPECT_TRUE(y.Untouched());
    EXPECT_TRUE(root.Untouched());
}

TEST_F(PatcherPackagesTest, ALocalePackageIsFoundUnderTheRestOfItsName) {
    ASSERT_TRUE(Run(*patcher, "Locale_en-US-Extra"));
    EXPECT_EQ(patcher->failCode, 0u);
    EXPECT_EQ(patcher->filesAltered, 1u);
    EXPECT_EQ(Mismatches("Extra", 2), "");
    // Another locale's prefix is not taken off.
    CountedRef<TestPatcher> p = MakePatcher();
    ASSERT_TRUE(Run(*p, "Locale_de-DE-Extra"));
    EXPECT_EQ(p->failCode, 11u);
}

TEST_F(PatcherPackagesTest, ValidateOnlyKeepsTheSideFileOfAPackageWithHoles) {
    uint32_t headerSize = 0;
    std::string good;
    for (const samplebuild::FileSpec& file : description.files) {
        if (file.package == "Dyn") good = samplebuild::PackageContent(file, 2, &headerSize);
    }
    ASSERT_FALSE(good.empty());
    // Holes: the last element zero-filled, as a dynamic download leaves it.
    std::string holes = good;
    std::fill(holes.end() - 100, holes.end(), '\0');
    install.Write("Data/Dyn.wad", holes);
    install.Write("Data/Dyn.wad.utd", std::string(16, '\1'));
    {
        logtest::LogCapture log;
        ASSERT_TRUE(Run(*patcher, "Dyn", Patcher::kModeValidateOnly));
        EXPECT_TRUE(log.Has("ValidateOnly: missing or invalid file " + install.File("Data/Dyn.wad")));
    }
    EXPECT_EQ(patcher->Count("validate"), 0);  // neither outcome
    EXPECT_EQ(install.Read("Data/Dyn.wad.utd"), std::string(16, '\1'));

    install.Write("Data/Dyn.wad", good);
    ASSERT_TRUE(Run(*patcher, "Dyn", Patcher::kModeValidateOnly));
    EXPECT_EQ(patcher->Count("validate completed"), 1);
    EXPECT_FALSE(QV_OS::Exists(install.File("Data/Dyn.wad.utd").c_str()));

    // The installer and the patch configuration are never checked.
    ASSERT_EQ(std::remove(install.File("Base/TamberlynInstaller.vdf").c_str()), 0);
    ASSERT_EQ(std::remove(install.File("PatchConfig.xml").c_str()), 0);
    patcher->events.clear();
    ASSERT_TRUE(Run(*patcher, "Base", Patcher::kModeValidateOnly));
    EXPECT_EQ(patcher->events, (std::vector<std::string>{"list ready", "validated " + install.File("Base/ok.txt"),
                                                         "validate completed", "stopped"}));
}

TEST_F(PatcherPackagesTest, TheSegmentRoutineFetchesOneRangeOfADynamicPackage) {
    uint32_t headerSize = 0;
    const samplebuild::FileSpec* dyn = nullptr;
    for (const samplebuild::FileSpec& file : description.files) {
        if (file.package == "Dyn") dyn = &file;
    }
    ASSERT_NE(dyn, nullptr);
    const std::string package = samplebuild::PackageContent(*dyn, 2, &headerSize);
    // 100 bytes of "m/two", which changed since the installed build.
    const uint32_t offset = headerSize + 3000;
    const std::string range = package.substr(offset, 100);
    ASSERT_NE(install.Read("Data/Dyn.wad").substr(offset, 100), range);
    struct Case {
        const char* what;
        std::string name;
        size_t ranges;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {"a matching package", "Dyn", 1, 0},
        {"no matching record", "Nothing", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = http.RequestCount("/Data/Dyn.wad");
        CountedRef<TestPatcher> p = MakePatcher();
        p->onListReady = [&] { p->SetSegmentRequest(c.name, offset, 100, Crc(range)); };
        ASSERT_TRUE(Run(*p, "Dyn"));
        EXPECT_EQ(p->failCode, c.code);
        EXPECT_EQ(http.RequestCount("/Data/Dyn.wad"), before + c.ranges) << ::testing::PrintToString(p->events);
        if (c.ranges != 0) {
            EXPECT_EQ(http.Requests().back().Header("Range"),
                      "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + 99));
            EXPECT_EQ(install.Read("Data/Dyn.wad").substr(offset, 100), range);
            EXPECT_EQ(p->completed, 1);
        } else {
            EXPECT_EQ(p->completed, 0);
        }
    }
}

// 320 packages besides "About", "PatchClient" and "Base": slices of 3.
std::string ManyPackages() {
    std::string text = "list 2 LatestFileList\npackage Base\nfile 0 Base/b.txt 20 1\n";
    for (int i = 1; i <= 320; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "P%03d", i);
        text += std::string("package ") + name + "\nfile 0 " + name + "/f.txt 10 " + std::to_string(i) + "\n";
    }
    return text;
}

class ValidateSlicesTest : public PatcherFixture {
protected:
    std::string DescriptionText() const override { return ManyPackages(); }
    void SetUp() override {
        PatcherFixture::SetUp();
        Patcher::ResetValidateOnlySlices();
    }
    void TearDown() override {
        Patcher::ResetValidateOnlySlices();
        PatcherFixture::TearDown();
    }
    std::vector<std::string> ValidatedFiles() const {
        std::vector<std::string> files;
        for (const std::string& e : patcher->events) {
            if (e.compare(0, 10, "validated ") == 0) files.push_back(e.substr(10 + Target().size()));
        }
        return files;
    }
};

TEST_F(ValidateSlicesTest, DummyPackagesShareTheListInSlicesOfThree) {
    ASSERT_TRUE(Run(*patcher, "VOMDummyPackage1", Patcher::kModeValidateOnly));
    EXPECT_EQ(ValidatedFiles(), (std::vector<std::string>{"P001/f.txt", "P002/f.txt", "P003/f.txt"}));
    EXPECT_EQ(patcher->Count("validate completed"), 1);
    // The run stops at the first invalid file, with neither outcome.
    install.Write("P005/f.txt", "damaged!!!");
    patcher->events.clear();
    ASSERT_TRUE(Run(*patcher, "VOMDummyPackage2", Patcher::kModeValidateOnly));
    EXPECT_EQ(ValidatedFiles(), (std::vector<std::string>{"P004/f.txt"}));
    EXPECT_EQ(patcher->Count("validate"), 1);  // only the one file line
    // Dummies up to the 107th take the rest; the ones past the end validate
    // nothing and complete.
    for (int i = 3; i <= 107; ++i) {
        ASSERT_TRUE(Run(*patcher, "VOMDummyPackage" + std::to_string(i), Patcher::kModeValidateOnly));
    }
    EXPECT_EQ(ValidatedFiles().back(), "P320/f.txt");
    patcher->events.clear();
    ASSERT_TRUE(Run(*patcher, "VOMDummyPackage108", Patcher::kModeValidateOnly));
    EXPECT_TRUE(ValidatedFiles().empty());
    EXPECT_EQ(patcher->Count("validate completed"), 1);
}

}  // namespace
