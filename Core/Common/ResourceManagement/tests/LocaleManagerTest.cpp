#include "Core/Common/ResourceManagement/LocaleManager.h"

#include <string>

#include <gtest/gtest.h>

#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Core/Common/ResourceManagement/tests/ResourceTestSupport.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace {

using restest::DataFolder;

TEST(LocaleManager, AnEmptyLocaleIsEnUsAndOnlyRootMapsWithoutOverrides) {
    LocaleManager locale;
    locale.Initialize("");
    EXPECT_EQ(locale.GetLocale(), "en-US");
    EXPECT_TRUE(locale.IsInitialized());
    std::string name = "Root";
    bool full = true;
    ASSERT_TRUE(locale.GetLocalizedWad(name, full));
    EXPECT_EQ(name, "Locale_en-US-Root");
    EXPECT_FALSE(full);
    for (const char* other : {"root", "Town-Market", ""}) {
        name = other;
        EXPECT_FALSE(locale.GetLocalizedWad(name, full)) << other;
        EXPECT_EQ(name, other);
    }
    // A later locale changes nothing.
    locale.Initialize("de-DE");
    EXPECT_EQ(locale.GetLocale(), "en-US");
}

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

    LocaleManager empty;
    EXPECT_FALSE(empty.GetLocalizedFolder("Locale_en-US-Root", folder));
    std::string name = "Root";
    bool full = false;
    EXPECT_FALSE(empty.GetLocalizedWad(name, full));
}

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

TEST(LocaleManager, TheLocalizedRootIsReadFirstAndThePackageFillsTheGaps) {
    logtest::LogCapture log;
    DataFolder data;
    data.Package("Root", {{"a.txt", "root a", false}, {"b.txt", "root b", false}});
    data.Package("Locale_en-US-Root", {{"a.txt", "localized a", false}});
    data.Loose("Locale_en-US/c.txt", "localized loose c");
    ResourceManager manager;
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
    EXPECT_TRUE(manager.IsFile("Root", "c.txt"));

    // The same locale again keeps the manager; another makes a new one.
    SharedPointer<LocaleManager> first = manager.GetLocaleManager();
    manager.SetLocale("en-US");
    EXPECT_EQ(manager.GetLocaleManager().get(), first.get());
    manager.SetLocale("de-DE");
    EXPECT_NE(manager.GetLocaleManager().get(), first.get());
    EXPECT_EQ(manager.GetLocaleManager()->GetLocale(), "de-DE");
}

}  // namespace
