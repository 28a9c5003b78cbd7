#include "Platform/BrowserEngine/SelectPopup.h"

#include <gtest/gtest.h>

#include "Platform/BrowserEngine/tests/PngFixtures.h"

namespace qvbrowser {
namespace {

// A 3x2 picture: the first pixel red, the others white, as base64 PNG.
std::string Picture(int width = 3, int height = 2) {
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4, 0xFF);
    rgba[1] = rgba[2] = 0;
    return qvtest::Base64(qvtest::RgbaPng(width, height, rgba));
}

TEST(SelectPopupTest, ReportsAreReadAndCheckedAsOutsideInput) {
    PopupReport report;
    ASSERT_TRUE(ParsePopupReport("15,-6,3,2," + Picture(), &report));
    EXPECT_TRUE(report.shown);
    EXPECT_EQ(report.rect, CefRect(5, -6, 3, 2));
    ASSERT_EQ(report.picture.pixels.size(), 3u * 2 * 4);
    // BGRA: red first, then white.
    EXPECT_EQ(report.picture.pixels[0], 0);
    EXPECT_EQ(report.picture.pixels[2], 0xFF);
    EXPECT_EQ(report.picture.pixels[4], 0xFF);

    ASSERT_TRUE(ParsePopupReport("0", &report));
    EXPECT_FALSE(report.shown);

    const std::string forged[] = {
        "",
        "2",
        "1",
        "01",
        "15,6,3,2",                         // no picture
        "15,6,3,2,not base64 png",          // a picture that does not decode
        "15,6,4,2," + Picture(),            // a picture of another size
        "15,6,0,2," + Picture(),            // an empty place
        "15,6,3,9000," + Picture(),         // beyond the largest side
        "1x,6,3,2," + Picture(),            // not a number
        "199999999999,6,3,2," + Picture(),  // out of range
    };
    for (const std::string& text : forged) {
        PopupReport kept;
        kept.rect = CefRect(1, 2, 3, 4);
        EXPECT_FALSE(ParsePopupReport(text, &kept)) << text.substr(0, 20);
        EXPECT_EQ(kept.rect, CefRect(1, 2, 3, 4));
    }
}

}  // namespace
}  // namespace qvbrowser
