#pragma once
// What an X server shows of a program's window, for tests of programs they
// started on an X server of their own: the pixels of a mapped top-level
// window found by its title, read with a connection of the test's own and
// turned into opaque ARGB (0xAARRGGBB) from whatever visual and depth the
// window has. PixelsMatchPng (Golden.h) compares them with the picture the
// program wrote of the same window. And that window destroyed from the
// test's connection, as another X client (`xdotool windowclose`) would.

#include <cstdint>
#include <string>
#include <vector>

namespace uitest {

struct XPicture {
    int width = 0;
    int height = 0;
    int depth = 0;
    std::vector<uint32_t> pixels;
};

// Reads the window titled `title` on `display` (":n"); false when the
// display can't be opened or no mapped top-level window has that title. An
// X error while reading (the window going meanwhile) gives false, never the
// end of the test.
bool ReadXWindow(const std::string& display, const std::string& title, XPicture* picture);

// Destroys the mapped top-level window titled `title` on `display` with
// XDestroyWindow, and waits for the X server to have done it; false when the
// display can't be opened or no such window was destroyed.
bool DestroyXWindow(const std::string& display, const std::string& title);

}  // namespace uitest
