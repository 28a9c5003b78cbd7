#pragma once
// A top-level window's frames on its X window, put there by the layer
// itself rather than through SDL's window surface: a GC and an image in the
// window's own visual and depth, the layer's ARGB pixels converted to the
// visual's channel masks (depth 16, 24, 30 and any other true-colour
// layout). The image lies in shared memory only when the X server accepted
// the attachment with no error of any kind: a server that refuses shared
// memory to this client (one reached through ssh's forwarding, or over the
// network) gets plain image requests of just the drawn rectangles.
//
// Used by the SDL2 back end under its lock, on SDL's display. Once the
// display is lost (XErrors.h) the object makes no X call, not even when it
// ends.

#include "Platform/WinCompat/WinDef.h"

#include <cstdint>
#include <memory>
#include <vector>

struct _XDisplay;
struct _XGC;
struct _XImage;

namespace qvui {

class XFrame {
public:
    XFrame(_XDisplay* display, unsigned long window);
    ~XFrame();
    XFrame(const XFrame&) = delete;
    XFrame& operator=(const XFrame&) = delete;

    // Puts the parts of `pixels` (ARGB, `stride` bytes a row) on the window.
    void Present(const unsigned char* pixels, int width, int height, int stride, const std::vector<RECT>& parts);

private:
    // An image of the size, made anew when the size changed; false when
    // none can be had.
    bool Prepare(int width, int height);
    void ReleaseImage();
    void Convert(const unsigned char* pixels, int stride, const RECT& part);

    _XDisplay* m_display;
    unsigned long m_window;
    _XGC* m_gc = nullptr;
    _XImage* m_image = nullptr;
    // The image's shared memory, attached on both sides; null for a plain
    // image.
    struct Segment;
    std::unique_ptr<Segment> m_segment;
    // The visual: depth, and each 8-bit channel's value in its mask.
    bool m_known = false;
    void* m_visual = nullptr;
    int m_depth = 0;
    bool m_plainArgb = false;  // the visual's pixel is the layer's ARGB word
    uint32_t m_red[256] = {};
    uint32_t m_green[256] = {};
    uint32_t m_blue[256] = {};
};

}  // namespace qvui
