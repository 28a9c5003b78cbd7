/*
 * Checks how a locale turns package names into localized names and folders, how ResourceManager
 * uses these when it reads resources, and how the mapping list loads from a binary stream. The
 * first tests drive a LocaleManager alone, giving it a locale and then mappings. The middle one
 * writes real packages and a loose file to a data folder and requests them through a
 * ResourceManager. The last ones serialize a list of overrides and load it back, whole and cut
 * short.
 */
#include "Core/Common/ResourceManagement/LocaleManager.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Core/Common/ResourceManagement/tests/LocaleTestSupport.h"
#include "Core/Common/ResourceManagement/tests/ResourceTestSupport.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace {

using restest::BinaryStream;
using restest::DataFolder;
using restest::Overrides;

TEST(LocaleManager, AnEmptyLocaleIsEnUsAndOnlyRootMapsWithoutOverrides) {
    LocaleManager locale;
    locale.Initialize("");
    EXPECT_EQ(locale.GetLocale(), "en-US");
    EXPECT_TRUE(locale.IsInitialized());
    std::string name = "Root";
    // Starts as true so that the check below proves the call wrote false.
    bool full = true;
    ASSERT_TRUE(locale.GetLocalizedWad(name, full));
    EXPECT_EQ(name, "Locale_en-US-Root");
    EXPECT_FALSE(full);
    // The lower-case "root" shows that the match is case-sensitive. A failed lookup must also
    // leave the name as it was.
    for (const char* other : {"root", "Town-Market", ""}) {
        name = other;
        EXPECT_FALSE(locale.GetLocalizedWad(name, full)) << other;
        EXPECT_EQ(name, other);
    }
    // A later locale changes nothing.
    locale.Initialize("de-DE");
    EXPECT_EQ(locale.GetLocale(), "en-US");
}

// The root package keeps the dash of its locale in the folder name, while for a zone package every
// dash becomes a slash, even the one inside "en-US".
TEST(LocaleManager, FoldersReplaceEveryDashOfZonePackages) {
    LocaleManager locale;
    locale.Initialize("en-US");
    locale.AddMapping("Town-Market", "Locale_en-US");
    std::string folder;
    ASSERT_TRUE(locale.GetLocalizedFolder("Locale_en-US-Root", folder));
    EXPECT_EQ(folder, "Locale_en-US/");
    ASSERT_TRUE(locale.GetLocalizedFolder("Locale_en-US-Town-Market", folder));
    EXPECT_EQ(folder, "Locale_en/US/ZoneData/Town/Market/");
    EXPECT_FALSE(locale.GetLocalizedFolder("Town-Market", folder));
    EXPECT_FALSE(locale.GetLocalizedFolder("", folder));

    // Before Initialize there is no locale, so not even Root is mapped.
    LocaleManager empty;
    EXPECT_FALSE(empty.GetLocalizedFolder("Locale_en-US-Root", folder));
    std::string name = "Root";
    bool full = false;
    EXPECT_FALSE(empty.GetLocalizedWad(name, full));
}

// Only the prefix of the manager's own locale is removed. A second call finds none, returns false
// and leaves the name alone, as does the prefix of another locale.
TEST(LocaleManager, StripLocalePrefixWithAndWithoutThePrefix) {
    LocaleManager locale;
    locale.Initialize("fr-FR");
    std::string name = "Locale_fr-FR-Town-Market";
    EXPECT_TRUE(locale.StripLocalePrefix(name));
    EXPECT_EQ(name, "Town-Market");
    EXPECT_FALSE(locale.StripLocalePrefix(name));
    EXPECT_EQ(name, "Town-Market");
    name = "Locale_en-US-Root";
    EXPECT_FALSE(locale.StripLocalePrefix(name));
    EXPECT_EQ(name, "Locale_en-US-Root");
}

// Each name covers one source: a.txt is in both packages and must come from the localized one,
// b.txt is only in the plain Root, and c.txt is only a loose file.
TEST(LocaleManager, TheLocalizedRootIsReadFirstAndThePackageFillsTheGaps) {
    logtest::LogCapture log;
    DataFolder data;
    data.Package("Root", {{"a.txt", "root a", false}, {"b.txt", "root b", false}});
    data.Package("Locale_en-US-Root", {{"a.txt", "localized a", false}});
    // This is the folder that GetLocalizedFolder gives for "Locale_en-US-Root".
    data.Loose("Locale_en-US/c.txt", "localized loose c");
    ResourceManager manager;
    // The locale is set before Initialize, after which the localized root is expected to be open
    // already and among the persistent packages.
    manager.SetLocale("");
    ASSERT_TRUE(manager.Initialize(data.Path(), ""));
    ASSERT_TRUE(manager.GetLocaleManager());
    EXPECT_EQ(manager.GetLocaleManager()->GetLocale(), "en-US");
    EXPECT_TRUE(manager.IsWadOpen("Locale_en-US-Root"));
    EXPECT_EQ(manager.GetPersistentWads().count("Locale_en-US-Root"), 1u);

    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"a.txt", "localized a"}, {"b.txt", "root b"}, {"c.txt", "localized loose c"}}) {
        SharedPointer<RawAssetData> asset;
        ASSERT_TRUE(manager.RequestAsset<RawAssetData>(name, asset, 1, RawAssetDataLoader(), false)) << name;
        EXPECT_EQ(asset->m_data, text);
    }
    // Asking for plain Root also finds a file that exists only in the localized folder.
    EXPECT_TRUE(manager.IsFile("Root", "c.txt"));

    // The same locale again keeps the manager; another makes a new one.
    SharedPointer<LocaleManager> first = manager.GetLocaleManager();
    // The pointer held in first keeps the old manager alive, so a new one cannot get the same
    // address and the comparisons below are reliable.
    manager.SetLocale("en-US");
    EXPECT_EQ(manager.GetLocaleManager().get(), first.get());
    manager.SetLocale("de-DE");
    EXPECT_NE(manager.GetLocaleManager().get(), first.get());
    EXPECT_EQ(manager.GetLocaleManager()->GetLocale(), "de-DE");
}

// Flattens the list into pairs that compare with ==, keeping its order, so a reordered list would
// fail the test as well.
std::vector<std::pair<std::string, bool>> Mappings(const LocaleManager& manager) {
    std::vector<std::pair<std::string, bool>> mappings;
    for (const LocaleMapping& mapping : manager.m_localeMappingList) {
        mappings.emplace_back(mapping.m_wadFile, mapping.m_fullReplacement);
    }
    return mappings;
}

TEST(LocaleManagerObject, TheMappingListLoadsFromTheBinaryObjectStream) {
    logtest::LogCapture log;
    SharedPointer<LocaleManager> saved = Overrides({{"Town-Market", true}, {"Mob-WorldData", false}});
    const std::vector<std::pair<std::string, bool>> expected = {{"Town-Market", true}, {"Mob-WorldData", false}};
    // The same flags go to the writer and the reader, and both settings must give back the same
    // list.
    for (uint32_t flags : {0u, 1u}) {
        const std::string stream = BinaryStream(*saved, flags);
        LocaleManager loaded;
        ASSERT_TRUE(LoadBinaryHelper(&loaded, reinterpret_cast<const uint8_t*>(stream.data()),
                                     static_cast<uint32_t>(stream.size()), flags))
            << flags;
        EXPECT_EQ(Mappings(loaded), expected);
    }
    EXPECT_STREQ(saved->GetClassName(), "class LocaleManager");
}

// The cuts run from an empty stream through the first few bytes to one that lacks just its last
// byte; each must be refused.
TEST(LocaleManagerObject, ShortOrDamagedStreamsFailWithoutTouchingMemoryBeyondThem) {
    logtest::LogCapture log;
    SharedPointer<LocaleManager> saved = Overrides({{"Town-Market", true}});
    const std::string stream = BinaryStream(*saved, 1);
    for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, stream.size() - 1}) {
        // Exactly the bytes, with nothing behind them.
        std::vector<uint8_t> cut(stream.begin(), stream.begin() + static_cast<long>(length));
        // A fresh object for each length keeps an earlier partial load from influencing the next.
        LocaleManager loaded;
        EXPECT_FALSE(LoadBinaryHelper(&loaded, cut.data(), static_cast<uint32_t>(cut.size()), 1)) << length;
    }
    // The stream is complete here, so the refusal can only come from the null object.
    EXPECT_FALSE(LoadBinaryHelper(nullptr, reinterpret_cast<const uint8_t*>(stream.data()),
                                  static_cast<uint32_t>(stream.size()), 1));
}

}  // namespace
