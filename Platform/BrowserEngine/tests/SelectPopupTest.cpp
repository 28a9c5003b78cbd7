#include "Platform/BrowserEngine/SelectPopup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>

#include "Platform/BrowserEngine/tests/PngFixtures.h"

namespace qvbrowser {
namespace {

// A 3x2 picture: the first pixel red, the others white, as base64 PNG.
std::string Picture(int width = 3, int height = 2) {
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4, 0xFF);
    rgba[1] = rgba[2] = 0;
    return qvtest::Base64(qvtest::RgbaPng(width, height, rgba));
}

const CefRect kView(0, 0, 640, 480);

TEST(SelectPopupTest, ReportsAreReadAndCheckedAsOutsideInput) {
    PopupReport report;
    ASSERT_TRUE(ParsePopupReport("15,-6,3,2," + Picture(), kView, &report));
    EXPECT_TRUE(report.shown);
    EXPECT_EQ(report.rect, CefRect(5, -6, 3, 2));
    ASSERT_EQ(report.picture.pixels.size(), 3u * 2 * 4);
    // BGRA: red first, then white.
    EXPECT_EQ(report.picture.pixels[0], 0);
    EXPECT_EQ(report.picture.pixels[2], 0xFF);
    EXPECT_EQ(report.picture.pixels[4], 0xFF);
    // A list as large as the view.
    ASSERT_TRUE(ParsePopupReport("10,0,640,480," + Picture(640, 480), kView, &report));
    EXPECT_EQ(report.rect, kView);

    ASSERT_TRUE(ParsePopupReport("0", kView, &report));
    EXPECT_FALSE(report.shown);

    const std::string forged[] = {
        "",
        "2",
        "1",
        "01",
        "15,6,3,2",                         // no picture
        "15,6,3,2,not base64 png",          // a picture that does not decode
        "15,6,4,2," + Picture(),            // a picture of another size
        "15,6,3,3," + Picture(),            // a picture of another size
        "15,6,0,2," + Picture(),            // an empty place
        "15,6,3,9000," + Picture(),         // beyond the largest side
        "10,0,641,480," + Picture(641, 480),  // wider than the view
        "10,0,640,481," + Picture(640, 481),  // taller than the view
        "1x,6,3,2," + Picture(),            // not a number
        "199999999999,6,3,2," + Picture(),  // out of range
    };
    for (const std::string& text : forged) {
        PopupReport kept;
        kept.rect = CefRect(1, 2, 3, 4);
        EXPECT_FALSE(ParsePopupReport(text, kView, &kept)) << text.substr(0, 20);
        EXPECT_EQ(kept.rect, CefRect(1, 2, 3, 4));
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The process's address space, in bytes.
size_t AddressSpace() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    }
    return 0;
}

// Runs `work` in a child process whose address space may grow by 64 MiB at
// most; the child exits 0 when `work` answers false, 1 when it answers
// true, and 3 when it runs out of memory.
void InSixtyFourMiB(const std::function<bool()>& work) {
    const rlim_t limit = AddressSpace() + (rlim_t{64} << 20);
    const rlimit bound{limit, limit};
    if (setrlimit(RLIMIT_AS, &bound) != 0) std::exit(2);
    try {
        std::exit(work() ? 1 : 0);
    } catch (const std::bad_alloc&) {
        std::exit(3);
    }
}

// A report whose header claims more than the report may hold is refused
// before its picture is allocated: with 64 MiB to spare, each is refused
// without running out (an 8192x8192 picture alone is 256 MiB).
TEST(SelectPopupDeathTest, AHeaderBeyondWhatTheReportMayHoldCostsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string bomb = qvtest::Base64(qvtest::PngBomb(8192, 8192));
    const std::string report = "10,20,8192,8192," + bomb;
    ASSERT_EQ(report.size() + 1, 101u);  // the 101 bytes a page sends, "p" first
    const CefRect whole(0, 0, kMaxFrameSide, kMaxFrameSide);
    struct Case {
        const char* name;
        std::string text;
        CefRect view;
    };
    const Case cases[] = {
        {"larger than the view", report, kView},
        {"as large as the view, data too short", report, whole},
        {"a small place, a large header", "10,20,300,200," + bomb, kView},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(InSixtyFourMiB([&] {
                        PopupReport parsed;
                        return ParsePopupReport(c.text, c.view, &parsed);
                    }),
                    ::testing::ExitedWithCode(0), "");
    }
    // The frame decoder refuses the same header from its data's length.
    const std::vector<uint8_t> png = qvtest::PngBomb(8192, 8192);
    EXPECT_EXIT(InSixtyFourMiB([&] {
                    Frame frame;
                    return DecodePng(png.data(), png.size(), &frame);
                }),
                ::testing::ExitedWithCode(0), "");
    // The limit bites: a real picture of that size does not fit in it.
    const std::string real = "10,20,8192,8192," + qvtest::Base64(qvtest::DensestPng(8192, 8192));
    EXPECT_EXIT(InSixtyFourMiB([&] {
                    PopupReport parsed;
                    return ParsePopupReport(real, whole, &parsed);
                }),
                ::testing::ExitedWithCode(3), "");
}
#endif

}  // namespace
}  // namespace qvbrowser
