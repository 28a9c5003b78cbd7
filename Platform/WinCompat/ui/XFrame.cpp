#include "Platform/WinCompat/ui/XFrame.h"

#include "Platform/WinCompat/ui/LayerLog.h"
#include "Platform/WinCompat/ui/XErrors.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qvui {
namespace {

// Whether the X server takes this client's shared memory, found out at the
// first attachment and kept for the run (one display serves the process).
enum class Sharing { kUntried, kAccepted, kRefused };
std::atomic<Sharing> g_sharing{Sharing::kUntried};

constexpr int kNativeByteOrder = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;

// Each 8-bit value of a channel placed in `mask`: its top bits for a
// narrower mask, repeated into the low bits for a wider one (10 bits a
// channel at depth 30).
void FillChannel(uint32_t (&values)[256], unsigned long mask) {
    const int shift = mask ? std::countr_zero(mask) : 0;
    const int bits = std::popcount(mask);
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t scaled = 0;
        if (bits >= 16) {
            scaled = v << (bits - 8);
        } else if (bits >= 8) {
            scaled = v << (bits - 8) | v >> (16 - bits);
        } else if (bits > 0) {
            scaled = v >> (8 - bits);
        }
        values[v] = static_cast<uint32_t>((static_cast<unsigned long>(scaled) << shift) & mask);
    }
}

}  // namespace

struct XFrame::Segment {
    XShmSegmentInfo info{};
};

XFrame::XFrame(_XDisplay* display, unsigned long window) : m_display(display), m_window(window) {}

XFrame::~XFrame() {
    ReleaseImage();
    if (m_gc && !DisplayLost()) XFreeGC(m_display, m_gc);
}

void XFrame::ReleaseImage() {
    if (m_segment) {
        if (!DisplayLost()) XShmDetach(m_display, &m_segment->info);
        shmdt(m_segment->info.shmaddr);
        // The memory was the segment's, not the image's to free.
        if (m_image) m_image->data = nullptr;
        m_segment.reset();
    }
    if (m_image) XDestroyImage(m_image);
    m_image = nullptr;
}

bool XFrame::Prepare(int width, int height) {
    if (m_image && m_image->width == width && m_image->height == height) return true;
    ReleaseImage();
    if (!m_known) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, m_window, &attributes)) return false;
        m_visual = attributes.visual;
        m_depth = attributes.depth;
        XGCValues values{};
        values.graphics_exposures = False;
        m_gc = XCreateGC(m_display, m_window, GCGraphicsExposures, &values);
        FillChannel(m_red, attributes.visual->red_mask);
        FillChannel(m_green, attributes.visual->green_mask);
        FillChannel(m_blue, attributes.visual->blue_mask);
        m_known = true;
    }
    Visual* visual = static_cast<Visual*>(m_visual);
    if (g_sharing.load() != Sharing::kRefused && XShmQueryExtension(m_display)) {
        auto segment = std::make_unique<Segment>();
        XImage* image = XShmCreateImage(m_display, visual, static_cast<unsigned>(m_depth), ZPixmap, nullptr,
                                        &segment->info, static_cast<unsigned>(width), static_cast<unsigned>(height));
        const size_t size = image ? static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(height) : 0;
        segment->info.shmid = image ? shmget(IPC_PRIVATE, size, IPC_CREAT | 0600) : -1;
        void* memory = segment->info.shmid >= 0 ? shmat(segment->info.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
        // Marked for removal at once: the segment lives while it is attached,
        // and goes with this process and the X server, however they end.
        if (segment->info.shmid >= 0) shmctl(segment->info.shmid, IPC_RMID, nullptr);
        if (memory != reinterpret_cast<void*>(-1)) {
            segment->info.shmaddr = static_cast<char*>(memory);
            segment->info.readOnly = False;
            image->data = segment->info.shmaddr;
            XErrorCatch errors(m_display);
            XShmAttach(m_display, &segment->info);
            const std::string refused = errors.Sync();
            if (refused.empty()) {
                g_sharing.store(Sharing::kAccepted);
                image->byte_order = kNativeByteOrder;
                m_image = image;
                m_segment = std::move(segment);
                m_plainArgb = m_image->bits_per_pixel == 32 && visual->red_mask == 0xff0000 &&
                              visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
                return true;
            }
            if (g_sharing.exchange(Sharing::kRefused) != Sharing::kRefused) {
                Log("Window layer: the X server gives this program no shared memory (it refused %s); frames go "
                    "as plain images",
                    refused.c_str());
            }
            shmdt(memory);
            image->data = nullptr;
        }
        if (image) XDestroyImage(image);
    }
    XImage* image = XCreateImage(m_display, visual, static_cast<unsigned>(m_depth), ZPixmap, 0, nullptr,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (!image) return false;
    image->data = static_cast<char*>(std::calloc(static_cast<size_t>(image->bytes_per_line), static_cast<size_t>(height)));
    if (!image->data) {
        XDestroyImage(image);
        return false;
    }
    image->byte_order = kNativeByteOrder;
    m_image = image;
    m_plainArgb = m_image->bits_per_pixel == 32 && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
                  visual->blue_mask == 0xff;
    return true;
}

void XFrame::Convert(const unsigned char* pixels, int stride, const RECT& part) {
    const int width = part.right - part.left;
    for (int y = part.top; y < part.bottom; ++y) {
        const auto* from = reinterpret_cast<const uint32_t*>(pixels + static_cast<size_t>(y) * stride) + part.left;
        char* row = m_image->data + static_cast<size_t>(y) * m_image->bytes_per_line;
        if (m_plainArgb) {
            std::memcpy(row + static_cast<size_t>(part.left) * 4, from, static_cast<size_t>(width) * 4);
            continue;
        }
        for (int x = 0; x < width; ++x) {
            const uint32_t p = from[x];
            const uint32_t value = m_red[(p >> 16) & 0xff] | m_green[(p >> 8) & 0xff] | m_blue[p & 0xff];
            switch (m_image->bits_per_pixel) {
            case 32: reinterpret_cast<uint32_t*>(row)[part.left + x] = value; break;
            case 16: reinterpret_cast<uint16_t*>(row)[part.left + x] = static_cast<uint16_t>(value); break;
            default: XPutPixel(m_image, part.left + x, y, value); break;
            }
        }
    }
}

void XFrame::Present(const unsigned char* pixels, int width, int height, int stride, const std::vector<RECT>& parts) {
    if (DisplayLost() || width <= 0 || height <= 0 || !Prepare(width, height)) return;
    for (const RECT& drawn : parts) {
        const RECT part{std::max<LONG>(drawn.left, 0), std::max<LONG>(drawn.top, 0), std::min<LONG>(drawn.right, width),
                        std::min<LONG>(drawn.bottom, height)};
        if (part.left >= part.right || part.top >= part.bottom) continue;
        Convert(pixels, stride, part);
        const unsigned w = static_cast<unsigned>(part.right - part.left);
        const unsigned h = static_cast<unsigned>(part.bottom - part.top);
        if (m_segment) {
            XShmPutImage(m_display, m_window, m_gc, m_image, part.left, part.top, part.left, part.top, w, h, False);
        } else {
            XPutImage(m_display, m_window, m_gc, m_image, part.left, part.top, part.left, part.top, w, h);
        }
    }
    // Shared memory must not change before the server has read it; a plain
    // image went out whole with its request.
    if (m_segment) {
        XSync(m_display, False);
    } else {
        XFlush(m_display);
    }
}

}  // namespace qvui
