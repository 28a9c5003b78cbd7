/*
 * These tests load a LocaleManager object through the typed object loaders, first from a bare
 * buffer and then by way of a ResourceManager that reads a package. The fixture's two-entry list
 * is the source; it is written out as a binary stream or as XML text, loaded into another object,
 * and compared by package name and order. Two forms of binary are covered: a bare stream with
 * flags word 0 under a .bin name, and a stream with flags word 1 behind "BINd". The last two tests
 * let the manager pick up Overrides.xml itself and check the localized package names that result.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/ResourceManagement/LocaleManager.h"
#include "Core/Common/ResourceManagement/ResourceLoaders.h"
#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Core/Common/ResourceManagement/tests/LocaleTestSupport.h"
#include "Core/Common/ResourceManagement/tests/ResourceTestSupport.h"
#include "Core/Common/Serialization/SerializerXML.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace {

using restest::BinaryStream;
using restest::DataFolder;
using restest::Overrides;


// Uses EXPECT because an ASSERT cannot stand in a function that returns a value; a failed save is
// reported and the test goes on with whatever text there is.
std::string XmlText(LocaleManager& object) {
    SerializerXML writer;
    EXPECT_TRUE(writer.Save(&object, 7));
    std::string text;
    EXPECT_TRUE(writer.GetText(text, true));
    return text;
}

// Leaves m_fullReplacement out, so a flag lost in loading goes unnoticed in tests that compare
// just this list. The Overrides tests below check the flags.
std::vector<std::string> Packages(const LocaleManager& manager) {
    std::vector<std::string> names;
    for (const LocaleMapping& mapping : manager.m_localeMappingList) names.push_back(mapping.m_wadFile);
    return names;
}

// Exactly `bytes` and the zero behind them, as the resource manager hands
// them out, so a read beyond shows under AddressSanitizer.
ResourceBuffer Buffer(const std::string& bytes) {
    // The extra byte also keeps the block from having size zero when `bytes` is empty.
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
    std::memcpy(data, bytes.data(), bytes.size());
    data[bytes.size()] = 0;
    return MakeResourceBuffer(data);
}

// The count passed on leaves out the zero behind the bytes, and world and zone are empty. The name
// matters: it is one of the things that select the binary or the XML reading.
bool FileLoad(const std::string& name, const std::string& bytes, LocaleManager& into) {
    PropertyClassFileLoader<LocaleManager> loader;
    return loader.Load(name, into, Buffer(bytes), static_cast<uint32_t>(bytes.size()), "", "");
}

class ObjectLoadersTest : public ::testing::Test {
protected:
    logtest::LogCapture log;
    // One entry is a full replacement and one is not, so the Overrides tests can tell the two
    // apart. `expected` must list the same names in the same order, since vectors compare element
    // by element.
    SharedPointer<LocaleManager> saved = Overrides({{"Town-Market", true}, {"Mob-WorldData", false}});
    const std::vector<std::string> expected{"Town-Market", "Mob-WorldData"};
};

// Nothing in the bytes announces the format here, so the name's ending has to.
TEST_F(ObjectLoadersTest, ABinNameIsReadAsBinaryWithoutTheMarker) {
    LocaleManager loaded;
    ASSERT_TRUE(FileLoad("a.bin", BinaryStream(*saved, 0), loaded));
    EXPECT_EQ(Packages(loaded), expected);
}

TEST_F(ObjectLoadersTest, AnXmlNameStartingWithTheMarkerIsReadAsBinaryBehindIt) {
    LocaleManager loaded;
    ASSERT_TRUE(FileLoad("a.xml", "BINd" + BinaryStream(*saved, 1), loaded));
    EXPECT_EQ(Packages(loaded), expected);
    // The plain loader gets a name without an ending, so the marker has to be enough to select
    // binary.
    LocaleManager plain;
    PropertyClassLoader<LocaleManager> loader;
    const std::string bytes = "BINd" + BinaryStream(*saved, 1);
    ASSERT_TRUE(loader.Load("any", plain, Buffer(bytes), static_cast<uint32_t>(bytes.size()), "", ""));
    EXPECT_EQ(Packages(plain), expected);
}

TEST_F(ObjectLoadersTest, XmlObjectTextLoads) {
    LocaleManager loaded;
    ASSERT_TRUE(FileLoad("a.xml", XmlText(*saved), loaded));
    EXPECT_EQ(Packages(loaded), expected);
}

TEST_F(ObjectLoadersTest, ABadXmlTextLogsOnceAndLeavesTheObjectAlone) {
    LocaleManager loaded;
    // An entry is put in beforehand so that a failed load which cleared the list, or added to it,
    // would show.
    loaded.m_localeMappingList.emplace_back();
    loaded.m_localeMappingList.back().m_wadFile = "Kept";
    EXPECT_FALSE(FileLoad("a.xml", "<LocaleManager><m_localeMappingList>", loaded));
    EXPECT_EQ(Packages(loaded), (std::vector<std::string>{"Kept"}));
    const std::vector<std::string> texts = log.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Failed to parse xml!"), 1);
}

// Five names with four contents make twenty loads. Names such as "b" are shorter than ".bin" and
// the contents are shorter than the four-byte marker, so a comparison that skips the length check
// would read past the end.
TEST_F(ObjectLoadersTest, TinyResourcesAndShortNamesAreSafe) {
    for (const std::string name : {"ab", "a.bin", "a.xml", "b", ""}) {
        for (const char* bytes : {"", "B", "BI", "BIN"}) {
            LocaleManager loaded;
            EXPECT_FALSE(FileLoad(name, bytes, loaded)) << name << " / " << bytes;
            EXPECT_TRUE(loaded.m_localeMappingList.empty());
        }
    }
    // The marker alone: an empty stream behind it.
    LocaleManager loaded;
    EXPECT_FALSE(FileLoad("a.xml", "BINd", loaded));
}

TEST_F(ObjectLoadersTest, RequestAssetInPlaceFillsAnObjectFromAPackage) {
    DataFolder data;
    // The third element is short in both ways: a two-letter name, and three bytes where the marker
    // needs four.
    data.Package("Root", {{"binary.xml", "BINd" + BinaryStream(*saved, 1), true},
                          {"text.xml", XmlText(*saved), false},
                          {"xy", "BIN", false}});
    ResourceManager manager;
    ASSERT_TRUE(manager.Initialize(data.Path(), ""));
    for (const char* name : {"binary.xml", "text.xml"}) {
        SharedPointer<LocaleManager> object(new LocaleManager);
        ASSERT_TRUE(manager.RequestAssetInPlace(name, object, ResourceManager::kSearchRootOnly)) << name;
        EXPECT_EQ(Packages(*object), expected) << name;
    }
    SharedPointer<LocaleManager> object(new LocaleManager);
    EXPECT_FALSE(manager.RequestAssetInPlace("xy", object, 1));
    EXPECT_FALSE(manager.RequestAssetInPlace("missing.xml", object, 1));
    // Two requests succeeded above, yet nothing is cached: objects filled in place stay with the
    // caller.
    EXPECT_TRUE(manager.GetCachedNames().empty());
}

TEST_F(ObjectLoadersTest, OverridesInTheLocalizedRootMarkFullReplacements) {
    DataFolder data;
    data.Package("Root", {});
    // A loose file in the locale's folder supplies the list, as Root is empty. The empty locale
    // set below resolves to en-US, which is why this folder is the right one.
    data.Loose("Locale_en-US/Overrides.xml", XmlText(*saved));
    ResourceManager manager;
    ASSERT_TRUE(manager.Initialize(data.Path(), ""));
    manager.SetLocale("");
    struct Case {
        const char* package;
        const char* localized;
        bool full;
    };
    for (const Case& c : {Case{"Root", "Locale_en-US-Root", false}, Case{"Town-Market", "Locale_en-US-Town-Market", true},
                          Case{"Mob-WorldData", "Locale_en-US-Mob-WorldData", false}}) {
        // IsLocalizedWad replaces the name it is given, so it works on a copy.
        std::string name = c.package;
        // Starts as the opposite of the expected value, so a call that leaves the flag untouched
        // fails the check.
        bool full = !c.full;
        ASSERT_TRUE(manager.IsLocalizedWad(name, full)) << c.package;
        EXPECT_EQ(name, c.localized);
        EXPECT_EQ(full, c.full) << c.package;
    }
    std::string other = "town-market";
    bool full = false;
    EXPECT_FALSE(manager.IsLocalizedWad(other, full)) << "names compare with their case";
    std::string folder;
    // The dashes become folder separators and ZoneData goes in behind the locale part.
    ASSERT_TRUE(manager.GetLocaleManager()->GetLocalizedFolder("Locale_en-US-Town-Market", folder));
    EXPECT_EQ(folder, "Locale_en/US/ZoneData/Town/Market/");
}

TEST_F(ObjectLoadersTest, BinaryOverridesInRootAreReadToo) {
    DataFolder data;
    // The name ends in .xml but the contents are binary, so the marker decides here as well. No
    // localized folder exists for fr-FR, which leaves Root as the source.
    data.Package("Root", {{"Overrides.xml", "BINd" + BinaryStream(*saved, 1), true}});
    ResourceManager manager;
    ASSERT_TRUE(manager.Initialize(data.Path(), ""));
    manager.SetLocale("fr-FR");
    std::string name = "Town-Market";
    bool full = false;
    ASSERT_TRUE(manager.IsLocalizedWad(name, full));
    EXPECT_EQ(name, "Locale_fr-FR-Town-Market");
    EXPECT_TRUE(full);
}

}  // namespace
