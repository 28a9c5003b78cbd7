#pragma once
// A top-level window's frames on its X window, put there by the layer
// itself rather than through SDL's window surface: a GC and an image in the
// window's own visual and depth, the layer's ARGB pixels converted to the
// visual's channel masks (depth 16, 24, 30 and any other true-colour
// layout).
//
// The image lies in shared memory only where the X server provably maps
// this program's memory. A server that shares the program's X socket but
// not its IPC namespace (a container or a sandbox without the host's IPC)
// looks a SysV id up in its own namespace, where it may name another
// program's segment, so:
// - over a local (Unix) socket to a server with MIT-SHM 1.2, the memory is a
//   memfd handed to the server (the descriptor travels with the request), so
//   it can map nothing else;
// - otherwise a SysV segment serves only once the server attached it and a
//   marker put through it into a 1x1 pixmap came back by a plain GetImage;
// - otherwise (a refusal, a server that sees other memory, one reached over
//   the network or through ssh's forwarding, no MIT-SHM) plain image
//   requests of just the drawn rectangles.
// A shared-memory put the server refuses later turns the window to plain
// images, keeping the pixels the image held.
// The GC and the segment's check are made on the root window, so a window
// that another client destroys meanwhile never fails the check.
//
// The image holds the window's whole frame, as last presented (a fresh
// image, after a change of size, is converted whole), so an area the server
// lost (an expose) is sent again from it without a repaint. The memory goes with the process however it ends: a memfd's
// mapping does, and a segment is marked for removal once attached.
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

// How a window's frames reach the X server.
enum class FrameMemory {
    kNone,            // nothing presented yet
    kPlain,           // image requests carrying the pixels
    kHandedOver,      // a memfd the server maps (MIT-SHM 1.2)
    kCheckedSegment,  // a SysV segment the server was seen to map
};

// The ways a test lets the frames take: every way, no memfd (to reach the
// SysV check on a server that has MIT-SHM 1.2), or plain images only.
enum class SharedMemoryWays { kAll, kNoMemfd, kNone };

class XFrame {
public:
    XFrame(_XDisplay* display, unsigned long window);
    ~XFrame();
    XFrame(const XFrame&) = delete;
    XFrame& operator=(const XFrame&) = delete;

    // Puts the parts of `pixels` (ARGB, `stride` bytes a row) on the window.
    void Present(const unsigned char* pixels, int width, int height, int stride, const std::vector<RECT>& parts);

    // Puts the areas of the last presented frame on the window again, from
    // the image it holds; nothing before the first present.
    void Resend(const std::vector<RECT>& areas);

    FrameMemory Memory() const;
    // The server's id of the shared memory (its ShmSeg), 0 for plain images.
    unsigned long SharedSegment() const;

    // Forgets what the process found out about its X server's shared memory
    // (it keeps it for the run: one display serves the process), for tests
    // that try several servers in one process.
    static void ForgetTheServerForTest(SharedMemoryWays ways);

private:
    struct Shared;

    // An image of the size, made anew when the size changed; false when
    // none can be had.
    bool Prepare(int width, int height);
    void LearnTheVisual();
    // An image in memory the server maps, or null (Shared's ways).
    _XImage* SharedImage(int width, int height);
    // Whether the server maps the image's attached SysV segment: markers put
    // through it into a 1x1 pixmap come back by a plain GetImage.
    bool ServerSeesSegment(_XImage* image);
    _XImage* PlainImage(int width, int height);
    void ReleaseImage();
    void Convert(const unsigned char* pixels, int stride, const RECT& part);
    // Puts the parts through the shared memory; false when the server
    // refused them: the window then keeps plain images, the image turned
    // into a plain one with the same pixels.
    bool PutShared(const std::vector<RECT>& parts);
    void PutPlain(const std::vector<RECT>& parts);
    // The parts that lie within the image.
    std::vector<RECT> Clipped(const std::vector<RECT>& parts) const;

    _XDisplay* m_display;
    unsigned long m_window;
    unsigned long m_root = 0;
    _XGC* m_gc = nullptr;
    _XImage* m_image = nullptr;
    // The image holds a whole frame (it is converted whole once made).
    bool m_whole = false;
    // The image's shared memory, attached on both sides; null for a plain
    // image.
    std::unique_ptr<Shared> m_shared;
    // The server refused a put from this window's shared memory.
    bool m_plainOnly = false;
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
