#pragma once
// Comparing a window's pixels, or a PNG file, with a PNG golden in the test's
// golden folder.
//
// Two images match when they have the same size and at most `share` of the
// pixels differ by more than `channel` in any colour channel. On a mismatch
// the actual picture and a difference picture (red where pixels differ) are
// written beside the test's log, in the working folder, as
// <name>.actual.png and <name>.diff.png. With QV_UI_UPDATE_GOLDEN=1 the
// golden is rewritten from the window instead and the comparison passes.

#include "Platform/WinCompat/WinDef.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace uitest {

struct Tolerance {
    int channel = 40;
    double share = 0.005;
};

::testing::AssertionResult MatchesGolden(HWND hwnd, const std::string& goldenFolder, const std::string& name,
                                         Tolerance tolerance = {});

// Whether the window matches the golden as MatchesGolden judges, writing
// nothing (true while goldens are being rewritten): for a wait that ends on
// the picture it then compares, looking again at each round.
bool LooksLikeGolden(HWND hwnd, const std::string& goldenFolder, const std::string& name, Tolerance tolerance = {});

// The same for a PNG file a window was written to (by another process, say).
::testing::AssertionResult PngMatchesGolden(const std::string& pngPath, const std::string& goldenFolder,
                                            const std::string& name, Tolerance tolerance = {});

// Pixels (opaque ARGB, rows of `width`) against a PNG of the same picture
// (another back end's, or another process's snapshot), writing nothing.
::testing::AssertionResult PixelsMatchPng(const std::vector<uint32_t>& pixels, int width, int height,
                                          const std::string& pngPath, Tolerance tolerance = {});

}  // namespace uitest
