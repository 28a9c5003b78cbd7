/*
 * Tests the ResourceManager from request to release, on packages and loose files written to a
 * temporary data folder. A test writes its packages, starts the manager, requests resources by
 * name and search type, and then checks the bytes, the cache, the open packages or the log. A
 * request goes through the cache if caching was asked for, then through the search order to a
 * package or loose file, and last through a loader that builds the asset. The search order has a
 * table of its own, with one row for each combination of location, type and packages present.
 */
#include "Core/Common/ResourceManagement/ResourceManager.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/ResourceManagement/tests/ResourceTestSupport.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace {

using restest::DataFolder;
using restest::Text;

// A test asset: the words of a text; a text holding "bad" fails to load.
struct WordList {
    std::vector<std::string> words;
    // These three keep what the manager passed to Load, so a test can see how a location name was
    // split.
    std::string name;
    std::string world;
    std::string zone;
};

// Stands in for a real loader where a test needs a second asset type beside RawAssetData, or a
// load that fails although the resource was found.
class WordListLoader : public ResourceLoader<WordList> {
public:
    SharedPointer<WordList> Create() const override { return SharedPointer<WordList>(new WordList); }
    bool Load(const std::string& name, WordList& asset, const ResourceBuffer& bytes, uint32_t count,
              const std::string& world, const std::string& zone) const override {
        const std::string text = Text(bytes, count);
        // Refuses before the asset is touched, so a failed load leaves it as Create made it.
        if (text.find("bad") != std::string::npos) return false;
        SplitString(text, " ", asset.words, false, true);
        asset.name = name;
        asset.world = world;
        asset.zone = zone;
        return true;
    }
};

// Compares whole lines, so a message that merely contains the text is not counted.
int Count(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// The manager is constructed with the fixture but stays uninitialized until Start, which gives a
// test time to write its packages. A test that needs different construction, such as a small
// cache, builds its own manager.
class ResourceManagerTest : public ::testing::Test {
protected:
    // Starts the manager on the data folder (after the packages are written).
    void Start() { ASSERT_TRUE(manager.Initialize(data.Path(), "second")); }

    // The default type 1 looks in Root and no further, and caching is off. A test that uses a
    // location name or checks the cache must pass other values.
    bool RequestRaw(const std::string& name, SharedPointer<RawAssetData>& asset, int32_t type = 1, bool cache = false) {
        return manager.RequestAsset<RawAssetData>(name, asset, type, RawAssetDataLoader(), cache);
    }

    // Members are destroyed in reverse order, so the manager goes while the folder and the log
    // capture still exist.
    logtest::LogCapture log;
    DataFolder data;
    ResourceManager manager;
};

TEST_F(ResourceManagerTest, RootElementIsReadAndALooseFileOverridesIt) {
    data.Package("Root", {{"BaseMessages.xml", "<packaged/>", true}, {"Other.xml", "<other/>", false}});
    Start();
    EXPECT_TRUE(manager.IsRootAvailable());
    EXPECT_NE(manager.GetRootTimestamp(), 0u);

    SharedPointer<RawAssetData> asset;
    ASSERT_TRUE(RequestRaw("BaseMessages.xml", asset));
    EXPECT_EQ(asset->m_data, "<packaged/>");
    EXPECT_EQ(asset->m_name, "BaseMessages.xml");
    EXPECT_TRUE(manager.GetCachedNames().empty()) << "no caching was asked for";

    // Written after Start and still found, so loose files are looked up when a request is made and
    // not collected at initialization.
    data.Loose("BaseMessages.xml", "<loose/>");
    SharedPointer<RawAssetData> again;
    ASSERT_TRUE(RequestRaw("BaseMessages.xml", again));
    EXPECT_EQ(again->m_data, "<loose/>");
    // With no caching, a second request builds a new object; the first one stays intact for its
    // holder.
    EXPECT_NE(again.get(), asset.get());

    manager.SetLooseFileOverride(false);
    ASSERT_TRUE(RequestRaw("BaseMessages.xml", again));
    EXPECT_EQ(again->m_data, "<packaged/>") << "the element's data load again after being handed over";

    SharedPointer<RawAssetData> missing;
    EXPECT_FALSE(RequestRaw("Missing.xml", missing));
    EXPECT_FALSE(missing);
}

TEST_F(ResourceManagerTest, ALocationNameLoadsFromTheZonePackage) {
    data.Package("Root", {});
    data.Package("Town-Market", {{"data/a.xml", "in market", false}});
    Start();
    SharedPointer<WordList> asset;
    // The name splits into world "Town", zone "Market" and path "data/a.xml", and the loader gets
    // the three separately. Type 0 is needed here, as type 1 would not look beyond Root.
    ASSERT_TRUE(manager.RequestAsset<WordList>("|Town|Market|data/a.xml", asset, 0, WordListLoader(), false));
    EXPECT_EQ(asset->words, (std::vector<std::string>{"in", "market"}));
    EXPECT_EQ(asset->name, "data/a.xml");
    EXPECT_EQ(asset->world, "Town");
    EXPECT_EQ(asset->zone, "Market");

    // The first name has one part too few and the second has an empty zone. Both are turned down
    // and logged with the full name as requested.
    for (const std::string name : {"|Town|data/a.xml", "|Town||data/a.xml"}) {
        EXPECT_FALSE(manager.RequestAsset<WordList>(name, asset, 0, WordListLoader(), false)) << name;
        EXPECT_TRUE(log.Has("Malformed resource location (should be in format \"|world|zone|resourcepath\") : " +
                            name));
    }
}

TEST_F(ResourceManagerTest, ABackslashPathIsLoggedOnceAndLoaded) {
    data.Package("Root", {{"data/sub/a.txt", "found", false}});
    Start();
    SharedPointer<RawAssetData> asset;
    // The element is stored with forward slashes, so the request succeeds only if the name is
    // converted before the lookup. The log line quotes the name as it was asked for.
    ASSERT_TRUE(RequestRaw("data\\sub\\a.txt", asset));
    EXPECT_EQ(asset->m_data, "found");
    EXPECT_EQ(Count(log.Texts(), "Invalid Resource Name 'data\\sub\\a.txt', wrong slash direction!"), 1);
}

TEST_F(ResourceManagerTest, AnElementItsSideFileDoesNotVouchForGivesFalse) {
    std::vector<wadtest::WrittenElement> written;
    data.Package("Root", {{"current.txt", "yes", true}, {"stale.txt", "no", true}}, &written);
    // The side file holds one record, made from the offset, stored size and checksum that writing
    // the package returned for current.txt, so the package must be written first. stale.txt has no
    // record and its request fails even though the element is in the package.
    data.Loose("Root.wad.utd", wadtest::UtdRecord(written[0].offset, written[0].storedSize, written[0].crc));
    Start();
    SharedPointer<RawAssetData> asset;
    EXPECT_TRUE(RequestRaw("current.txt", asset));
    EXPECT_FALSE(RequestRaw("stale.txt", asset));
}

TEST_F(ResourceManagerTest, ALooseFileInOtherCapitalsIsNotFoundAndThePackagedElementIsUsed) {
    data.Package("Root", {{"Data/Item.xml", "packaged", false}});
    data.Loose("data/item.xml", "loose in other capitals");
    Start();
    SharedPointer<RawAssetData> asset;
    ASSERT_TRUE(RequestRaw("Data/Item.xml", asset));
    EXPECT_EQ(asset->m_data, "packaged");
}

TEST_F(ResourceManagerTest, LoadWadElementRefusesALooseFileWithABackslash) {
    data.Package("Root", {{"a\\b.txt", "packaged", false}});
    // The OS layer reads '\\' as '/', so the loose file is found under "a/b.txt".
    data.Loose("a/b.txt", "loose");
    Start();
    uint64_t time = 0;
    // Calls LoadWadElement directly, since RequestAsset would deal with the backslash before it
    // got this far.
    SharedPointer<WadElement> element = manager.LoadWadElement("Root", "a\\b.txt", time);
    ASSERT_TRUE(element);
    // The length 8 is that of "packaged"; the pointer does not carry one.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(element->GetData()), 8), "packaged");
    EXPECT_TRUE(log.Has("File name failed slash/case check (" + data.Path() + "a\\b.txt)"));
}

TEST_F(ResourceManagerTest, AnAbsoluteNameIsReadFromDisk) {
    // Root is empty, so the bytes can come from nowhere but the path itself.
    data.Package("Root", {});
    const std::string path = data.Loose("elsewhere/file.txt", "on disk");
    Start();
    SharedPointer<RawAssetData> asset;
    ASSERT_TRUE(RequestRaw(path, asset));
    EXPECT_EQ(asset->m_data, "on disk");
}

TEST_F(ResourceManagerTest, TinyResourcesAndShortNamesLoad) {
    // The sizes run from 0 to 3 bytes. "e0" matters most: an element of zero bytes is a successful
    // load with empty data, not a missing resource.
    data.Package("Root", {{"ab", "x", false}, {"b2", "xy", true}, {"c3", "xyz", false}, {"e0", "", false}});
    Start();
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"ab", "x"}, {"b2", "xy"}, {"c3", "xyz"}, {"e0", ""}}) {
        SharedPointer<RawAssetData> asset;
        ASSERT_TRUE(RequestRaw(name, asset)) << name;
        EXPECT_EQ(asset->m_data, bytes);
    }
}

TEST_F(ResourceManagerTest, AFailedLoaderCachesNothing) {
    data.Package("Root", {{"words.txt", "a bad text", false}});
    Start();
    SharedPointer<WordList> asset;
    // Caching is asked for, so the empty cache below is due to the failed load and not to the
    // flag.
    EXPECT_FALSE(manager.RequestAsset<WordList>("words.txt", asset, 1, WordListLoader(), true));
    EXPECT_FALSE(asset);
    EXPECT_TRUE(manager.GetCachedNames().empty());
}

// ---- Search order -------------------------------------------------------------

struct OrderCase {
    const char* world;
    const char* zone;
    int32_t type;
    std::vector<std::string> holders;  // packages that hold the resource
    // Whether the ClassicMode packages take part in the search.
    bool classicMode;
    const char* answered;  // the package whose bytes come back, null for none
    // In the rows below, 1 is a zone package, 2 a world package, 3 _Shared-WorldData, 4 Root, 5
    // Equipment-WorldData and 6 CSR. It is not checked when `answered` is null.
    int32_t sourceClass;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a row when its test
// fails, so it must stay in the namespace of OrderCase.
void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << "world '" << c.world << "' zone '" << c.zone << "' type " << c.type << " -> "
        << (c.answered != nullptr ? c.answered : "none");
}

class SearchOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SearchOrderTest, ThePackageThatAnswersAndItsSourceClass) {
    const OrderCase& c = GetParam();
    DataFolder data;
    // Root exists in every row, at first without the resource; it is written again below if the
    // row names it as a holder.
    data.Package("Root", {});
    for (const std::string& holder : c.holders) {
        // The contents are the package's own name, so the bytes that come back tell which package
        // answered.
        if (holder != "Root") data.Package(holder, {{"r.txt", holder, false}});
    }
    if (std::find(c.holders.begin(), c.holders.end(), "Root") != c.holders.end()) {
        data.Package("Root", {{"r.txt", "Root", false}});
    }
    ResourceManager manager;
    ASSERT_TRUE(manager.Initialize(data.Path(), ""));
    manager.SetClassicModeLookup(c.classicMode);
    // Matters for type 5, whose rows leave world and zone empty and expect the answer from
    // Here-Now.
    manager.SetLocation("Here", "Now");
    std::string world = c.world;
    std::string zone = c.zone;
    std::string name = "r.txt";
    ResourceBuffer buffer;
    uint32_t size = 0;
    uint64_t time = 0;
    int32_t sourceClass = 0;
    const bool found = manager.Load(world, zone, name, c.type, buffer, size, time, sourceClass);
    if (c.answered == nullptr) {
        // The output values have no expected contents after a failed search, so the test ends
        // here.
        EXPECT_FALSE(found);
        return;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(Text(buffer, size), c.answered);
    EXPECT_EQ(sourceClass, c.sourceClass);
}

// With all nine present, a row shows which package wins; rows with fewer holders show what comes
// next. For example, ClassicMode-WorldData beats Town-Market in the second row, so both
// ClassicMode packages come ahead of the zone package. The order of the names in this list has no
// effect on the search.
const std::vector<std::string> kEveryPackage = {
    "ClassicMode-Market", "ClassicMode-WorldData", "Town-Market", "Town-WorldData", "Mob2-WorldData",
    "_Shared-WorldData", "Root", "Equipment-WorldData", "CSR"};

INSTANTIATE_TEST_SUITE_P(
    Rows, SearchOrderTest,
    ::testing::Values(
        // ClassicMode packages come first (the lookup is on by default).
        OrderCase{"Town", "Market", 0, kEveryPackage, true, "ClassicMode-Market", 1},
        OrderCase{"Town", "Market", 0, {"ClassicMode-WorldData", "Town-Market"}, true, "ClassicMode-WorldData", 2},
        OrderCase{"Town", "Market", 0, {"ClassicMode-Market", "Town-Market"}, false, "Town-Market", 1},
        OrderCase{"Town", "Market", 0, {"Town-WorldData", "_Shared-WorldData"}, true, "Town-WorldData", 2},
        // Type 1 stops at Root; type 2 tries Root first.
        OrderCase{"Town", "Market", 1, {"Town-Market", "CSR"}, true, nullptr, 0},
        OrderCase{"Town", "Market", 1, kEveryPackage, true, "Root", 4},
        OrderCase{"Town", "Market", 2, kEveryPackage, true, "Root", 4},
        OrderCase{"Town", "Market", 2, {"Town-Market"}, true, "Town-Market", 1},
        // World "_Shared" skips the world and zone packages.
        OrderCase{"_Shared", "Market", 0, {"_Shared-Market", "_Shared-WorldData"}, false, "_Shared-WorldData", 3},
        // "Mob" adds Mob2-WorldData behind its own world package.
        OrderCase{"Mob", "", 0, {"Mob2-WorldData", "_Shared-WorldData"}, false, "Mob2-WorldData", 2},
        OrderCase{"Town", "", 0, {"Mob2-WorldData"}, false, nullptr, 0},
        // Type 3 adds Root, then Equipment-WorldData; otherwise neither.
        OrderCase{"Town", "Market", 3, {"Root", "Equipment-WorldData", "CSR"}, false, "Root", 4},
        OrderCase{"Town", "Market", 3, {"Equipment-WorldData", "CSR"}, false, "Equipment-WorldData", 5},
        OrderCase{"Town", "Market", 0, {"Root", "Equipment-WorldData"}, false, nullptr, 0},
        // Type 4 is CSR only; CSR closes every other order.
        OrderCase{"Town", "Market", 4, {"Town-Market", "CSR"}, false, "CSR", 6},
        OrderCase{"Town", "Market", 0, {"CSR"}, false, "CSR", 6},
        // Type 5 adds the packages of the current location (Here/Now).
        OrderCase{"", "", 5, {"Here-Now", "Root"}, false, "Here-Now", 1},
        OrderCase{"", "", 5, {"Root"}, false, "Root", 4}));

// ---- Cache --------------------------------------------------------------------

TEST_F(ResourceManagerTest, ACacheHitReturnsTheSameAssetAndMakesItMostRecent) {
    data.Package("Root", {{"a", "1", false}, {"b", "22", false}});
    Start();
    SharedPointer<RawAssetData> a;
    SharedPointer<RawAssetData> b;
    ASSERT_TRUE(RequestRaw("a", a, 1, true));
    ASSERT_TRUE(RequestRaw("b", b, 1, true));
    // Names are listed from least to most recently used. The usage is the sum of the resource
    // sizes, here 1 + 2 = 3.
    EXPECT_EQ(manager.GetCachedNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(manager.GetCurrentMemoryUsage(), 3);

    // This file would override the packaged element on a fresh load, so getting "1" back shows
    // that the hit did not go to disk.
    data.Loose("a", "changed on disk");
    SharedPointer<RawAssetData> again;
    ASSERT_TRUE(RequestRaw("a", again, 1, true));
    EXPECT_EQ(again.get(), a.get());
    EXPECT_EQ(again->m_data, "1");
    EXPECT_EQ(manager.GetCachedNames(), (std::vector<std::string>{"b", "a"}));
}

TEST(ResourceCacheTest, InsertsPastTheMaximumEvictTheOldestFirst) {
    logtest::LogCapture log;
    DataFolder data;
    data.Package("Root", {{"a", "1234", false}, {"b", "1234", false}, {"c", "1234", false}, {"big", "12345678901", false}});
    // A maximum of 10 bytes holds two of the four-byte resources but not three.
    ResourceManager manager(10);
    ASSERT_TRUE(manager.Initialize(data.Path(), ""));
    SharedPointer<RawAssetData> asset;
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(manager.RequestAsset<RawAssetData>(name, asset, 1, RawAssetDataLoader(), true));
    EXPECT_EQ(manager.GetCachedNames(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(manager.GetCurrentMemoryUsage(), 8);
    // The new entry is added before old ones are evicted: "c" raises the usage from 8 to 12, which
    // the top value records, and dropping "a" brings it back to 8.
    EXPECT_EQ(manager.GetTopMemoryUsage(), 12);
    // Larger than the maximum on its own: everything goes, itself included.
    ASSERT_TRUE(manager.RequestAsset<RawAssetData>("big", asset, 1, RawAssetDataLoader(), true));
    // The request itself succeeded, since the caller's pointer does not depend on the cache
    // keeping the entry.
    EXPECT_TRUE(manager.GetCachedNames().empty());
    EXPECT_EQ(manager.GetCurrentMemoryUsage(), 0);
}

TEST_F(ResourceManagerTest, ReloadingACachedNameWarnsAndReplacesIt) {
    Start();
    SharedPointer<RawAssetData> first(new RawAssetData);
    SharedPointer<RawAssetData> second(new RawAssetData);
    manager.CacheAsset<RawAssetData>("name", first, 5, 0, ResourceManager::kRootPackage);
    manager.CacheAsset<RawAssetData>("name", second, 7, 0, ResourceManager::kRootPackage);
    EXPECT_EQ(Count(log.Texts(), "Resource 'name' already in cache has been re-loaded!"), 1);
    // 7 and not 12: the replaced entry's 5 bytes are taken off the total.
    EXPECT_EQ(manager.GetCurrentMemoryUsage(), 7);
    SharedPointer<RawAssetData> found;
    ASSERT_TRUE(manager.FindCachedAsset<RawAssetData>("name", found));
    EXPECT_EQ(found.get(), second.get());
}

TEST_F(ResourceManagerTest, AnEntryOfAnotherTypeIsDroppedOnLookup) {
    data.Package("Root", {{"shared.txt", "two words", false}});
    Start();
    SharedPointer<WordList> words;
    ASSERT_TRUE(manager.RequestAsset<WordList>("shared.txt", words, 1, WordListLoader(), true));
    EXPECT_EQ(manager.GetCurrentMemoryUsage(), 9);
    SharedPointer<RawAssetData> raw;
    // A lookup with the wrong type does more than miss: it removes the entry and its 9 bytes, so
    // the name is free for an asset of the type now wanted.
    EXPECT_FALSE(manager.FindCachedAsset<RawAssetData>("shared.txt", raw));
    EXPECT_TRUE(manager.GetCachedNames().empty());
    EXPECT_EQ(manager.GetCurrentMemoryUsage(), 0);
    // A request of the other type loads afresh.
    ASSERT_TRUE(RequestRaw("shared.txt", raw, 1, true));
    EXPECT_EQ(raw->m_data, "two words");
}

TEST_F(ResourceManagerTest, RemoveAndRecomputeKeepTheUsageExact) {
    Start();
    // The sizes are what the caller states; the assets themselves are empty. The recomputed total
    // must therefore come from the sizes recorded with the entries: 4 + 6, less 4 for "x", gives
    // 6.
    manager.CacheAsset<RawAssetData>("x", SharedPointer<RawAssetData>(new RawAssetData), 4, 0, 1);
    manager.CacheAsset<RawAssetData>("y", SharedPointer<RawAssetData>(new RawAssetData), 6, 0, 2);
    EXPECT_TRUE(manager.RemoveAsset("x"));
    // Removing a name that is no longer cached returns false and must not lower the usage again.
    EXPECT_FALSE(manager.RemoveAsset("x"));
    manager.RecomputeMemoryUsage();
    EXPECT_EQ(manager.GetCurrentMemoryUsage(), 6);
}

// ---- Release -------------------------------------------------------------------

TEST_F(ResourceManagerTest, ReleaseZoneDropsZoneAssetsAndPackagesThatAreNotPersistent) {
    data.Package("Root", {});
    data.Package("Town-Market", {{"z.txt", "zone", false}});
    data.Package("Town-WorldData", {{"w.txt", "world", false}});
    Start();
    // The single string is split at the slash into world and zone.
    manager.SetLocation("Town/Market");
    EXPECT_EQ(manager.GetWorld(), "Town");
    EXPECT_EQ(manager.GetZone(), "Market");
    SharedPointer<RawAssetData> asset;
    ASSERT_TRUE(RequestRaw("|Town|Market|z.txt", asset, 0, true));
    // Town-Market has no w.txt, so Town-WorldData answers. The entry is cached under the full name
    // as requested, zone included, but counts as a world asset, which decides when it is released
    // below.
    ASSERT_TRUE(RequestRaw("|Town|Market|w.txt", asset, 0, true));
    EXPECT_TRUE(manager.IsWadOpen("Town-Market"));

    // The argument is the new location. The world stays Town while the zone changes, so z.txt and
    // the Town-Market package go, and w.txt stays. Root is in the persistent set and remains open.
    manager.ReleaseZone("Town/Square");
    EXPECT_EQ(manager.GetCachedNames(), (std::vector<std::string>{"|Town|Market|w.txt"}));
    EXPECT_FALSE(manager.IsWadOpen("Town-Market"));
    EXPECT_TRUE(manager.IsWadOpen("Root"));

    // Now the world changes too, so the world asset goes as well, and the new world's package
    // joins the persistent set.
    manager.ReleaseZone("City/Gate");
    EXPECT_TRUE(manager.GetCachedNames().empty());
    EXPECT_EQ(manager.GetPersistentWads().count("City-WorldData"), 1u);
    EXPECT_TRUE(log.Has("ResourceManager releasing world data."));
}

TEST_F(ResourceManagerTest, ABusyPackageIsNotRead) {
    data.Package("Root", {{"a", "1", false}});
    Start();
    // Releasing a package also marks it busy. Until the mark is taken off, requests and info
    // lookups fail at once and do not reopen it.
    manager.ReleaseWad("Root");
    EXPECT_TRUE(manager.IsWadBusy("Root"));
    SharedPointer<RawAssetData> asset;
    EXPECT_FALSE(RequestRaw("a", asset));
    EXPECT_FALSE(manager.GetResourceInfo("Root", "a"));
    EXPECT_TRUE(manager.UnmarkWadBusy("Root"));
    // The mark is a plain state and not a count: one call clears it, and a second finds nothing to
    // clear.
    EXPECT_FALSE(manager.UnmarkWadBusy("Root"));
    // The package was closed by the release, so this request has to open it again.
    EXPECT_TRUE(RequestRaw("a", asset));
}

TEST_F(ResourceManagerTest, ResourceInfoAndIsFileSeeElementsAndLooseFiles) {
    data.Package("Root", {{"packed.txt", "12345", false}});
    data.Loose("loose.txt", "123");
    Start();
    EXPECT_TRUE(manager.IsFile("Root", "packed.txt"));
    EXPECT_TRUE(manager.IsFile("Root", "loose.txt"));
    EXPECT_FALSE(manager.IsFile("Root", "none.txt"));
    SharedPointer<ResourceInfo> packed = manager.GetResourceInfo("Root", "packed.txt");
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->size, 5);
    // The offset tells the two sources apart: a packaged element lies somewhere behind the start
    // of Root.wad, while a loose file begins at 0 of its own path.
    EXPECT_GT(packed->dataOffset, 0);
    EXPECT_EQ(packed->containerPath, data.Path() + "Root.wad");
    SharedPointer<ResourceInfo> loose = manager.GetResourceInfo("Root", "loose.txt");
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->size, 3);
    EXPECT_EQ(loose->dataOffset, 0);
    EXPECT_EQ(loose->containerPath, data.Path() + "loose.txt");
    EXPECT_FALSE(manager.GetResourceInfo("Root", "none.txt"));
}

TEST_F(ResourceManagerTest, InitializeOpensTheRootsAndFillsThePersistentSet) {
    // No packages are written, so this shows what Initialize sets up from an empty folder: it
    // succeeds without a Root, whose timestamp is then 0.
    Start();
    EXPECT_FALSE(manager.IsRootAvailable()) << "no Root.wad in the folder";
    EXPECT_EQ(manager.GetRootTimestamp(), 0u);
    EXPECT_TRUE(manager.GetCsrLookup()) << "the CSR package object exists even without its file";
    EXPECT_TRUE(log.Has("Loading CSR data."));
    EXPECT_EQ(manager.GetDataFolder(), data.Path());
    EXPECT_EQ(manager.GetSecondFolder(), "second");
    const std::set<std::string> persistent = manager.GetPersistentWads();
    for (const char* name : {"Locale_English-Root", "CSR", "Root", "Mob2-WorldData", "Mob-WorldData",
                             "Sound_Dynamic-WorldData", "_Shared-WorldData", "Sound-WorldData", "Equipment-HighDetail",
                             "Equipment-WorldData", "Sound_Dialogue-WorldData"}) {
        EXPECT_EQ(persistent.count(name), 1u) << name;
    }
    // Together with the eleven names checked above, the size makes the match exact; an added
    // persistent package has to be entered in the list and counted here.
    EXPECT_EQ(persistent.size(), 11u);
    EXPECT_TRUE(manager.Initialize("elsewhere/", ""));
    EXPECT_EQ(manager.GetDataFolder(), data.Path()) << "a second call changes nothing";
}

TEST(ResourceNames, MakeWadNameSplitStringAndWadFolders) {
    EXPECT_EQ(MakeWadName("Town", "Market/Square"), "Town-Market-Square");
    std::vector<std::string> parts{"old"};
    // The text has five pieces: "", "a", "", "b" and "". With both flags false the empty ones are
    // dropped and the list's old contents stay; with both true the empty ones are kept and the old
    // contents are cleared.
    SplitString("|a||b|", "|", parts, false, false);
    EXPECT_EQ(parts, (std::vector<std::string>{"old", "a", "b"}));
    SplitString("|a||b|", "|", parts, true, true);
    EXPECT_EQ(parts, (std::vector<std::string>{"", "a", "", "b", ""}));
    // Not initialized, as the folder is worked out from the package name alone.
    ResourceManager manager;
    std::string folder;
    manager.GetWadFolder("Town-Market", false, folder);
    EXPECT_EQ(folder, "ZoneData/Town/Market/");
    manager.GetWadFolder("Root", true, folder);
    // Root maps to the top of the data folder, and the output string's former contents are
    // replaced.
    EXPECT_EQ(folder, "");
    EXPECT_EQ(ResourceManager::Instance(), &manager);
}

}  // namespace
