#include "Portico/SkinKit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Testing/Support/TempDir.h"

namespace {

// The kit only records what it is given, so a window is any handle value.
const HWND kDialog = reinterpret_cast<HWND>(0x1230);
// The record prints handles in decimal, so 0x1230 is expected as 4656.
const std::string kWindow = std::to_string(0x1230);

class SkinKitTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("QV_SKINKIT_RECORD", m_dir.File("record.txt").c_str(), 1); }
    void TearDown() override { ::unsetenv("QV_SKINKIT_RECORD"); }

    std::vector<std::string> Recorded() const {
        std::vector<std::string> lines;
        const std::string text = m_dir.Read("record.txt");
        size_t start = 0;
        // A line counts once its newline is there; an unfinished tail is dropped. Empty text gives
        // an empty list.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }

    qvtest::TempDir m_dir;
};

TEST_F(SkinKitTest, EachCallReachesTheKitInOrderOnlyWhenBound) {
    const std::vector<std::string> all = {
        "InitDecoration 1",
        "LoadSkinFromFile Tamberlyn.skf 13",
        "ApplySkin",
        "SetCustomSkinWnd " + kWindow + " MainBackground 0",
        "UpdateWnd " + kWindow,
        "SetDecorationMode 1",
        "ExcludeWnd " + kWindow + " 1",
        "DeInitDecoration",
        "unloaded",
    };
    std::vector<std::string> reduced = all;
    // Dropping these two leaves seven of the nine lines: a call the library does not offer is
    // skipped, and the later ones still arrive in order.
    std::erase_if(reduced, [](const std::string& line) { return line.starts_with("ApplySkin") || line.starts_with("UpdateWnd"); });
    const struct {
        const char* library;
        int loaded;
        std::vector<std::string> calls;
    } cases[] = {
        {kSkinKitLibrary, 1, all},
        {"SkinCrafterDllReduced.dll", 1, reduced},
        {"NoSuchSkinKit.dll", 0, {}},
    };
    for (const auto& c : cases) {
        ::unlink(m_dir.File("record.txt").c_str());
        {
            // The inner block destroys the kit before the record is read, so a line added by its
            // destructor would show up in the comparison too.
            SkinKit kit;
            EXPECT_EQ(kit.LoadSkinKit(c.library), c.loaded) << c.library;
            kit.LoadSkinFromFile("Tamberlyn.skf");
            kit.ApplySkin();
            kit.SetCustomSkinWnd(kDialog, L"MainBackground");
            kit.UpdateWnd(kDialog);
            kit.SetDecorationMode(1);
            kit.ExcludeWnd(kDialog);
            kit.Unload();
            EXPECT_FALSE(kit.IsLoaded());
            kit.ApplySkin();  // after unloading: skipped
        }
        EXPECT_EQ(Recorded(), c.calls) << c.library;
    }
}

TEST_F(SkinKitTest, TheDestructorEndsTheDecorationBeforeFreeingTheKit) {
    {
        // Unload is not called here, so the last two lines expected below can come only from the
        // destructor.
        SkinKit kit;
        ASSERT_EQ(kit.LoadSkinKit(), 1);
    }
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"InitDecoration 1", "DeInitDecoration", "unloaded"}));
}

TEST_F(SkinKitTest, TheWindowAttributeGoesToTheWindowManagerWhenThereIsOne) {
    ApplyDwmAttribute(kDialog);  // no such library here: nothing
    EXPECT_EQ(Recorded(), std::vector<std::string>{});
    ApplyDwmAttribute(kDialog, kSkinKitLibrary);  // a library that offers the call
    // The closing "unloaded" shows that the library is released again within the single call.
    EXPECT_EQ(Recorded(), (std::vector<std::string>{"DwmSetWindowAttribute " + kWindow + " 3 2 4", "unloaded"}));
}

}  // namespace
