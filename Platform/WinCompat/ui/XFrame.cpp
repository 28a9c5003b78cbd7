#include "Platform/WinCompat/ui/XFrame.h"

#include "Platform/WinCompat/ui/LayerLog.h"
#include "Platform/WinCompat/ui/XErrors.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qvui {
namespace {

// What the process found out about its X server's shared memory, kept for
// the run (one display serves the process): whether a memfd handed over is
// taken, and whether SysV segments are attached and seen.
enum class Way { kUntried, kWorks, kRefused };

// The ways QV_UI_SHARED_MEMORY leaves: "segment" the checked SysV segment
// only, "none" plain images only; anything else every way.
SharedMemoryWays WaysAllowed() {
    const char* ways = std::getenv("QV_UI_SHARED_MEMORY");
    if (ways && std::strcmp(ways, "segment") == 0) return SharedMemoryWays::kNoMemfd;
    if (ways && std::strcmp(ways, "none") == 0) return SharedMemoryWays::kNone;
    return SharedMemoryWays::kAll;
}

std::atomic<Way> g_handOver{Way::kUntried};
std::atomic<Way> g_segments{WaysAllowed() == SharedMemoryWays::kNone ? Way::kRefused : Way::kUntried};
std::atomic<bool> g_handOverAllowed{WaysAllowed() == SharedMemoryWays::kAll};
std::atomic<bool> g_refusedPutLogged{false};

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

// Whether the server can take a descriptor from this connection: MIT-SHM
// 1.2 (AttachFd), over a Unix socket (a descriptor cannot cross TCP).
bool TakesDescriptors(Display* display) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(display, &major, &minor, &pixmaps) || major < 1 || (major == 1 && minor < 2)) return false;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getsockname(ConnectionNumber(display), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           address.ss_family == AF_UNIX;
}

}  // namespace

struct XFrame::Shared {
    FrameMemory kind = FrameMemory::kHandedOver;
    XShmSegmentInfo info{};
    size_t size = 0;

    // This side's mapping of the memory.
    void Unmap() {
        if (!info.shmaddr) return;
        if (kind == FrameMemory::kHandedOver) {
            munmap(info.shmaddr, size);
        } else {
            shmdt(info.shmaddr);
        }
        info.shmaddr = nullptr;
    }
};

XFrame::XFrame(_XDisplay* display, unsigned long window) : m_display(display), m_window(window) {}

XFrame::~XFrame() {
    ReleaseImage();
    if (m_gc && !DisplayLost()) XFreeGC(m_display, m_gc);
}

FrameMemory XFrame::Memory() const {
    if (!m_image) return FrameMemory::kNone;
    return m_shared ? m_shared->kind : FrameMemory::kPlain;
}

unsigned long XFrame::SharedSegment() const { return m_shared ? m_shared->info.shmseg : 0; }

void XFrame::ForgetTheServerForTest(SharedMemoryWays ways) {
    g_handOver.store(Way::kUntried);
    g_segments.store(ways == SharedMemoryWays::kNone ? Way::kRefused : Way::kUntried);
    g_handOverAllowed.store(ways == SharedMemoryWays::kAll);
    g_refusedPutLogged.store(false);
}

void XFrame::ReleaseImage() {
    if (m_shared) {
        if (!DisplayLost()) XShmDetach(m_display, &m_shared->info);
        m_shared->Unmap();
        // The memory was the mapping's, not the image's to free.
        if (m_image) m_image->data = nullptr;
        m_shared.reset();
    }
    if (m_image) XDestroyImage(m_image);
    m_image = nullptr;
    m_whole = false;
}

void XFrame::LearnTheVisual() {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(m_display, m_window, &attributes)) return;
    m_visual = attributes.visual;
    m_depth = attributes.depth;
    m_root = attributes.root;
    // A GC serves every drawable of its root and depth: made on a pixmap of
    // the root, it stays good whatever becomes of the window.
    XGCValues values{};
    values.graphics_exposures = False;
    const Pixmap model = XCreatePixmap(m_display, m_root, 1, 1, static_cast<unsigned>(m_depth));
    m_gc = XCreateGC(m_display, model, GCGraphicsExposures, &values);
    XFreePixmap(m_display, model);
    FillChannel(m_red, attributes.visual->red_mask);
    FillChannel(m_green, attributes.visual->green_mask);
    FillChannel(m_blue, attributes.visual->blue_mask);
    m_known = true;
}

bool XFrame::Prepare(int width, int height) {
    if (m_image && m_image->width == width && m_image->height == height) return true;
    ReleaseImage();
    if (!m_known) LearnTheVisual();
    if (!m_known) return false;
    m_image = m_plainOnly ? nullptr : SharedImage(width, height);
    if (!m_image) m_image = PlainImage(width, height);
    if (!m_image) return false;
    m_image->byte_order = kNativeByteOrder;
    const Visual* visual = static_cast<Visual*>(m_visual);
    m_plainArgb = m_image->bits_per_pixel == 32 && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
                  visual->blue_mask == 0xff;
    return true;
}

_XImage* XFrame::SharedImage(int width, int height) {
    if (!XShmQueryExtension(m_display)) return nullptr;
    auto shared = std::make_unique<Shared>();
    XImage* image =
        XShmCreateImage(m_display, static_cast<Visual*>(m_visual), static_cast<unsigned>(m_depth), ZPixmap, nullptr,
                        &shared->info, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) return nullptr;
    shared->size = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(height);
    shared->info.shmid = -1;
    shared->info.readOnly = False;

    // Whether the server takes a descriptor is asked once for the run.
    if (g_handOverAllowed.load() && g_handOver.load() == Way::kUntried && !TakesDescriptors(m_display)) {
        g_handOver.store(Way::kRefused);
    }
    // A memfd handed over: the server maps this very memory.
    if (g_handOverAllowed.load() && g_handOver.load() != Way::kRefused) {
        const int fd = memfd_create("qv-frame", MFD_CLOEXEC);
        void* memory = MAP_FAILED;
        if (fd >= 0 && ftruncate(fd, static_cast<off_t>(shared->size)) == 0) {
            memory = mmap(nullptr, shared->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        if (memory != MAP_FAILED) {
            xcb_connection_t* connection = XGetXCBConnection(m_display);
            shared->kind = FrameMemory::kHandedOver;
            shared->info.shmseg = xcb_generate_id(connection);
            shared->info.shmaddr = static_cast<char*>(memory);
            XErrorCatch errors(m_display);
            // xcb closes the descriptor once it is sent.
            xcb_shm_attach_fd(connection, static_cast<xcb_shm_seg_t>(shared->info.shmseg), fd, 0);
            if (errors.Sync().empty()) {
                g_handOver.store(Way::kWorks);
                image->data = shared->info.shmaddr;
                m_shared = std::move(shared);
                return image;
            }
            shared->Unmap();
        } else if (fd >= 0) {
            close(fd);
        }
        // The server takes no memfd from this program: SysV segments are
        // left, each checked.
        g_handOver.store(Way::kRefused);
    }

    // A SysV segment, kept once the server was seen to map it.
    if (g_segments.load() != Way::kRefused) {
        shared->kind = FrameMemory::kCheckedSegment;
        shared->info.shmid = shmget(IPC_PRIVATE, shared->size, IPC_CREAT | 0600);
        void* memory = shared->info.shmid >= 0 ? shmat(shared->info.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
        // Marked for removal at once: the segment lives while it is attached,
        // and goes with this process and the X server, however they end.
        if (shared->info.shmid >= 0) shmctl(shared->info.shmid, IPC_RMID, nullptr);
        if (memory != reinterpret_cast<void*>(-1)) {
            shared->info.shmaddr = static_cast<char*>(memory);
            image->data = shared->info.shmaddr;
            XErrorCatch errors(m_display);
            XShmAttach(m_display, &shared->info);
            const bool seen = ServerSeesSegment(image);
            const std::string refused = errors.Sync();
            if (refused.empty() && seen) {
                g_segments.store(Way::kWorks);
                m_shared = std::move(shared);
                return image;
            }
            // An attachment the server made (to whatever it found under the
            // id) goes; one it refused gives another error, caught here too.
            XShmDetach(m_display, &shared->info);
            errors.Sync();
            if (g_segments.exchange(Way::kRefused) != Way::kRefused) {
                if (!refused.empty()) {
                    Log("Window layer: the X server gives this program no shared memory (it refused %s); frames go "
                        "as plain images",
                        refused.c_str());
                } else {
                    Log("Window layer: the X server maps other memory than this program's under its shared memory "
                        "segment (it runs in another IPC namespace); frames go as plain images");
                }
            }
            shared->Unmap();
            image->data = nullptr;
        }
    }
    XDestroyImage(image);
    return nullptr;
}

bool XFrame::ServerSeesSegment(_XImage* image) {
    const unsigned long mask = m_depth >= 32 ? 0xffffffffUL : (1UL << m_depth) - 1;
    // On the root: the window may be gone already (another client destroyed
    // it), which says nothing of the server's shared memory.
    const Pixmap probe = XCreatePixmap(m_display, m_root, 1, 1, static_cast<unsigned>(m_depth));
    bool seen = true;
    // Two markers differing in every bit: memory the server finds elsewhere
    // under the id shows at most one of them.
    for (const unsigned long marker : {0x5ac33ca5UL, 0xa53cc35aUL}) {
        XPutPixel(image, 0, 0, marker & mask);
        XShmPutImage(m_display, probe, m_gc, image, 0, 0, 0, 0, 1, 1, False);
        XImage* back = XGetImage(m_display, probe, 0, 0, 1, 1, AllPlanes, ZPixmap);
        seen = back && (XGetPixel(back, 0, 0) & mask) == (marker & mask);
        if (back) XDestroyImage(back);
        if (!seen) break;
    }
    XFreePixmap(m_display, probe);
    return seen;
}

_XImage* XFrame::PlainImage(int width, int height) {
    XImage* image = XCreateImage(m_display, static_cast<Visual*>(m_visual), static_cast<unsigned>(m_depth), ZPixmap, 0,
                                 nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (!image) return nullptr;
    image->data = static_cast<char*>(std::calloc(static_cast<size_t>(image->bytes_per_line), static_cast<size_t>(height)));
    if (!image->data) {
        XDestroyImage(image);
        return nullptr;
    }
    return image;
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

bool XFrame::PutShared(const std::vector<RECT>& parts) {
    XErrorCatch errors(m_display);
    for (const RECT& part : parts) {
        XShmPutImage(m_display, m_window, m_gc, m_image, part.left, part.top, part.left, part.top,
                     static_cast<unsigned>(part.right - part.left), static_cast<unsigned>(part.bottom - part.top),
                     False);
    }
    // Shared memory must not change before the server has read it.
    const std::string refused = errors.Sync();
    if (refused.empty()) return true;
    if (!g_refusedPutLogged.exchange(true)) {
        Log("Window layer: the X server refused a frame from shared memory (%s); the window's frames go as plain "
            "images",
            refused.c_str());
    }
    // A plain image takes over the pixels; the detachment may be refused as
    // well: caught with the rest.
    XImage* plain = PlainImage(m_image->width, m_image->height);
    if (plain) {
        plain->byte_order = m_image->byte_order;
        const size_t row = static_cast<size_t>(std::min(plain->bytes_per_line, m_image->bytes_per_line));
        for (int y = 0; y < m_image->height; ++y) {
            std::memcpy(plain->data + static_cast<size_t>(y) * plain->bytes_per_line,
                        m_image->data + static_cast<size_t>(y) * m_image->bytes_per_line, row);
        }
    }
    const bool whole = m_whole;
    ReleaseImage();
    errors.Sync();
    m_image = plain;
    m_whole = plain && whole;
    m_plainOnly = true;
    return false;
}

void XFrame::PutPlain(const std::vector<RECT>& parts) {
    // A plain image goes out whole with its request: no wait.
    for (const RECT& part : parts) {
        XPutImage(m_display, m_window, m_gc, m_image, part.left, part.top, part.left, part.top,
                  static_cast<unsigned>(part.right - part.left), static_cast<unsigned>(part.bottom - part.top));
    }
    XFlush(m_display);
}

std::vector<RECT> XFrame::Clipped(const std::vector<RECT>& parts) const {
    std::vector<RECT> inside;
    for (const RECT& part : parts) {
        const RECT clipped{std::max<LONG>(part.left, 0), std::max<LONG>(part.top, 0),
                           std::min<LONG>(part.right, m_image->width), std::min<LONG>(part.bottom, m_image->height)};
        if (clipped.left < clipped.right && clipped.top < clipped.bottom) inside.push_back(clipped);
    }
    return inside;
}

void XFrame::Resend(const std::vector<RECT>& areas) {
    if (DisplayLost() || !m_image || !m_whole) return;
    const std::vector<RECT> inside = Clipped(areas);
    if (inside.empty()) return;
    if (m_shared && PutShared(inside)) return;
    if (m_image) PutPlain(inside);
}

void XFrame::Present(const unsigned char* pixels, int width, int height, int stride, const std::vector<RECT>& parts) {
    if (DisplayLost() || width <= 0 || height <= 0 || !Prepare(width, height)) return;
    const std::vector<RECT> drawn = Clipped(parts);
    // A fresh image takes the whole frame, so that it can be sent again.
    if (!m_whole) {
        Convert(pixels, stride, RECT{0, 0, width, height});
        m_whole = true;
    } else {
        for (const RECT& part : drawn) Convert(pixels, stride, part);
    }
    // A refusal of shared memory leaves a plain image with the same pixels,
    // through which the frame goes again.
    if (m_shared && PutShared(drawn)) return;
    if (!m_image && !Prepare(width, height)) return;
    if (!m_whole) {
        Convert(pixels, stride, RECT{0, 0, width, height});
        m_whole = true;
    }
    PutPlain(drawn);
}

}  // namespace qvui
