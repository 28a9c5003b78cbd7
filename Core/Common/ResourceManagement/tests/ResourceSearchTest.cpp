/*
 * Exercises the resource manager's file searches against real packages and loose files in a
 * temporary folder. Most tests write their files first, call Start so that the manager initialises
 * on that folder, then compare the names found and, where it matters which copy won, the file
 * times. The log capture, the folder and the manager are fixture members, so each test gets fresh
 * ones. The last test needs no initialised manager: it only turns package names into location
 * prefixes.
 */
#include "Core/Common/ResourceManagement/ResourceManager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/ResourceManagement/LocaleManager.h"
#include "Core/Common/ResourceManagement/tests/ResourceTestSupport.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace {

using restest::DataFolder;
using restest::SetWriteTime;

// These times are milliseconds since 1970, the unit the search results carry. They are whole
// seconds, so the division by 1000 in the helpers loses nothing and the results can be compared
// exactly.
constexpr uint64_t kPackageTime = 1000000000ULL * 1000;  // 2001-09-09
constexpr uint64_t kLocalizedTime = 1100000000ULL * 1000;
constexpr uint64_t kLooseTime = 1200000000ULL * 1000;

class ResourceSearchTest : public ::testing::Test {
protected:
    // A package whose file time (and so its load time) is `time`.
    void Package(const std::string& name, const std::vector<wadtest::ElementSpec>& elements,
                 uint64_t time = kPackageTime) {
        // Writing the package returns its path, and the time is set only afterwards because
        // writing would change it again.
        SetWriteTime(data.Package(name, elements), static_cast<time_t>(time / 1000));
    }
    void Loose(const std::string& path, uint64_t time) {
        SetWriteTime(data.Loose(path, "loose"), static_cast<time_t>(time / 1000));
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so a test goes on to
    // its search even when initialising failed.
    void Start() { ASSERT_TRUE(manager.Initialize(data.Path(), "")); }

    std::vector<std::string> Names(const ResourceSearchResults& results) {
        std::vector<std::string> names;
        for (const auto& result : results) names.push_back(result.first);
        return names;
    }

    // Members are destroyed in reverse order: the manager goes first, then the folder holding its
    // files, and the log capture last.
    logtest::LogCapture log;
    DataFolder data;
    ResourceManager manager;
};

TEST_F(ResourceSearchTest, ALooseFileAndAnElementOfOneNameAreTwoResultsWithoutAnExclusionSet) {
    Package("Root", {{"ui/a.xml", "", false}}, kPackageTime);
    Loose("ui/a.xml", kLooseTime);
    Start();
    ResourceSearchResults results;
    ASSERT_TRUE(manager.Search("", "", "ui", "*.xml", false, 1, results));
    // Both entries carry the same name and differ only in time, which shows that the package
    // element and the loose file were each reported.
    EXPECT_EQ(results, (ResourceSearchResults{{"ui/a.xml", kPackageTime}, {"ui/a.xml", kLooseTime}}));
}

TEST_F(ResourceSearchTest, ANameFoundInAPartialLocalizedTwinIsReportedOnce) {
    Package("Root", {});
    Package("Town-Market", {{"data/x.xml", "", false}, {"data/y.xml", "", false}}, kPackageTime);
    Package("Locale_en-US-Town-Market", {{"data/x.xml", "", false}}, kLocalizedTime);
    manager.SetLocale("");
    // The mapping ties the package to its locale prefix before the manager starts. The twin holds
    // x.xml but not y.xml, so x.xml is expected with the twin's time and y.xml with the ordinary
    // package's.
    manager.GetLocaleManager()->AddMapping("Town-Market", "Locale_en-US");
    Start();
    ResourceSearchResults results;
    ASSERT_TRUE(manager.SearchWad("Town-Market", "data", "*.xml", false, results));
    EXPECT_EQ(results, (ResourceSearchResults{{"|Town|Market|data/x.xml", kLocalizedTime},
                                              {"|Town|Market|data/y.xml", kPackageTime}}));
}

TEST_F(ResourceSearchTest, ElementsInSubfoldersOnlyWithRecursion) {
    Package("Root", {{"data/a.xml", "", false}, {"data/sub/b.xml", "", false}, {"data/sub/c.txt", "", false},
                     {"other/d.xml", "", false}},
            kPackageTime);
    Loose("data/deep/e.xml", kLooseTime);
    // A folder whose name starts with a dot is expected to stay out of the recursive result below,
    // although its file matches the pattern.
    Loose("data/.hidden/f.xml", kLooseTime);
    Start();
    ResourceSearchResults flat;
    ASSERT_TRUE(manager.SearchWad("Root", "data", "*.xml", false, flat));
    EXPECT_EQ(Names(flat), (std::vector<std::string>{"data/a.xml"}));
    ResourceSearchResults deep;
    // The folder is given with a final slash here and without one above; the names found have a
    // single slash either way.
    ASSERT_TRUE(manager.SearchWad("Root", "data/", "*.xml", true, deep));
    EXPECT_EQ(Names(deep), (std::vector<std::string>{"data/a.xml", "data/deep/e.xml", "data/sub/b.xml"}));
}

TEST_F(ResourceSearchTest, AMissingPackageGivesItsLooseFilesAndTheSearchGoesOn) {
    Package("Root", {{"data/r.xml", "", false}}, kPackageTime);
    Package("Town-WorldData", {{"data/w.xml", "", false}}, kPackageTime);
    // No Town-Market package is written. The zone's loose files lie under ZoneData/Town/Market and
    // are still named with the zone's |Town|Market| prefix.
    Loose("ZoneData/Town/Market/data/l.xml", kLooseTime);
    Start();
    ResourceSearchResults results;
    ASSERT_TRUE(manager.Search("Town", "Market", "data", "*.xml", false, 0, results));
    EXPECT_EQ(results, (ResourceSearchResults{{"|Town|Market|data/l.xml", kLooseTime},
                                              {"|Town|WorldData|data/w.xml", kPackageTime},
                                              {"data/r.xml", kPackageTime}}));
    // Type 6 stops behind the world's packages.
    ResourceSearchResults world;
    ASSERT_TRUE(manager.Search("Town", "Market", "data", "*.xml", false, 6, world));
    EXPECT_EQ(Names(world), (std::vector<std::string>{"|Town|Market|data/l.xml", "|Town|WorldData|data/w.xml"}));
}

TEST_F(ResourceSearchTest, SearchTypesChooseThePackages) {
    Package("Root", {{"r.xml", "", false}}, kPackageTime);
    Package("CSR", {{"c.xml", "", false}}, kPackageTime);
    Package("_Shared-WorldData", {{"s.xml", "", false}}, kPackageTime);
    Start();
    // SearchCurrentZone takes no world or zone, so the location has to be set before it is called.
    manager.SetLocation("Town", "Market");
    ResourceSearchResults rootOnly;
    ASSERT_TRUE(manager.SearchCurrentZone(rootOnly, "", "*.xml", 1, false));
    EXPECT_EQ(Names(rootOnly), (std::vector<std::string>{"r.xml"}));
    ResourceSearchResults csr;
    ASSERT_TRUE(manager.SearchCurrentZone(csr, "", "*.xml", 4, false));
    EXPECT_EQ(Names(csr), (std::vector<std::string>{"c.xml"}));
    ResourceSearchResults ordinary;
    ASSERT_TRUE(manager.SearchCurrentZone(ordinary, "", "*.xml", 0, false));
    // Type 0 finds the root and the shared world data but not c.xml, which only type 4 found
    // above.
    EXPECT_EQ(Names(ordinary), (std::vector<std::string>{"r.xml", "|_Shared|WorldData|s.xml"}));
}

TEST_F(ResourceSearchTest, ALocationFolderSearchesItsZoneWhenNothingWasFound) {
    Package("Root", {});
    Package("City-Gate", {{"ui/g.xml", "", false}}, kPackageTime);
    Start();
    ResourceSearchResults results;
    // The folder names a zone of its own, City and Gate, which differs from the Town and Market
    // passed as the place to search.
    ASSERT_TRUE(manager.Search("Town", "Market", "|City|Gate|ui", "*.xml", false, 6, results));
    EXPECT_EQ(Names(results), (std::vector<std::string>{"|City|Gate|ui/g.xml"}));
    ResourceSearchResults none;
    // A location with a world but no zone is malformed: the search fails and the log names the
    // text it was given.
    EXPECT_FALSE(manager.Search("Town", "Market", "|City|", "*.xml", false, 6, none));
    EXPECT_TRUE(log.Has("Malformed resource location (should be in format \"|world|zone|resourcepath\") : |City|"));
}

TEST_F(ResourceSearchTest, ResourceLocationsOfPackageNames) {
    manager.SetLocale("");
    struct Case {
        const char* package;
        const char* location;
    };
    // The first dash separates world from zone and a later one becomes a slash, a locale prefix is
    // dropped, and Root has an empty location.
    for (const Case& c : {Case{"Town-Market-Square", "|Town|Market/Square|"}, Case{"Root", ""},
                          Case{"Town-WorldData", "|Town|WorldData|"},
                          Case{"Locale_en-US-Town-Market", "|Town|Market|"}}) {
        SharedPointer<WadFile> package(new WadFile(data.Path() + c.package + ".wad", data.Path(), false));
        // The old text shows that the location is overwritten, even when the answer is empty as
        // for Root.
        std::string location = "old";
        manager.GetResourceLocation(package, location);
        EXPECT_EQ(location, c.location) << c.package;
    }
}

}  // namespace
