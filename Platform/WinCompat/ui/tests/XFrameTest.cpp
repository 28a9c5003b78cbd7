// A window's frames on X servers that do and do not map this program's
// memory: Xvfb in the program's IPC namespace and in one of its own whose
// first SysV segments (the ids a program's first segments get in a fresh
// namespace, as in a container) hold another program's memory, a magenta
// marker. Whatever the way (a memfd handed over, a checked segment, plain
// images), the server shows the frame's own pixels.
//
// The namespaces need CAP_SYS_ADMIN (root); where unshare is refused those
// tests are skipped, saying why.

// GoogleTest before Xlib, whose macros (None, Bool) would clash with it.
#include <gtest/gtest.h>

#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/XErrors.h"
#include "Platform/WinCompat/ui/XFrame.h"
#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Platform/WinCompat/ui/tests/XWindowImage.h"
#include "Testing/Support/ChildSignals.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/UnopenedDisplay.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XvfbDisplay.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using qvui::FrameMemory;
using qvui::SharedMemoryWays;
using qvui::XFrame;

constexpr uint32_t kMarker = 0x00ff00ff;
// Segments holding the marker in the server's namespace: more than a
// program's first windows take, each larger than their images.
constexpr int kMarkedSegments = 4;
constexpr size_t kLargeMarker = 2u << 20;
constexpr size_t kSmallMarker = 4096;
constexpr int kWidth = 240;
constexpr int kHeight = 160;

std::mutex g_linesMutex;
std::vector<std::string> g_lines;
void KeepLine(const char* line) {
    const std::lock_guard<std::mutex> hold(g_linesMutex);
    g_lines.emplace_back(line);
}

// The layer's log lines while the object lives.
class KeptLines {
public:
    KeptLines() {
        {
            const std::lock_guard<std::mutex> hold(g_linesMutex);
            g_lines.clear();
        }
        m_previous = UiSetLogFunction(&KeepLine);
    }
    ~KeptLines() { UiSetLogFunction(m_previous); }
    std::vector<std::string> Lines() const {
        const std::lock_guard<std::mutex> hold(g_linesMutex);
        return g_lines;
    }

private:
    UiLogFunction m_previous = nullptr;
};

// The calling thread in a new IPC namespace of its own until the object
// ends (its children start there too); SysV ids start afresh in it.
class OwnIpcNamespace {
public:
    OwnIpcNamespace() {
        m_previous = ::open("/proc/thread-self/ns/ipc", O_RDONLY | O_CLOEXEC);
        if (m_previous < 0) {
            m_refusal = std::string("/proc/thread-self/ns/ipc: ") + std::strerror(errno);
        } else if (::unshare(CLONE_NEWIPC) != 0) {
            m_refusal = std::string("unshare(CLONE_NEWIPC) was refused: ") + std::strerror(errno) +
                        " (a new IPC namespace needs CAP_SYS_ADMIN)";
            ::close(m_previous);
            m_previous = -1;
        }
    }
    ~OwnIpcNamespace() {
        if (m_previous < 0) return;
        EXPECT_EQ(::setns(m_previous, CLONE_NEWIPC), 0) << std::strerror(errno);
        ::close(m_previous);
    }
    OwnIpcNamespace(const OwnIpcNamespace&) = delete;
    OwnIpcNamespace& operator=(const OwnIpcNamespace&) = delete;

    // Why there is no new namespace; empty when there is.
    const std::string& Refusal() const { return m_refusal; }

private:
    int m_previous = -1;
    std::string m_refusal;
};

// Whether the server shows the marker for a fresh segment of a new
// namespace, attached and put into a pixmap as MIT-SHM's SysV way goes
// without a check: the fault the check is for, which the setup must show.
::testing::AssertionResult ServerMapsOtherMemory(Display* display) {
    const OwnIpcNamespace own;
    if (!own.Refusal().empty()) return ::testing::AssertionFailure() << own.Refusal();
    XShmSegmentInfo info{};
    info.shmid = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    info.shmaddr = static_cast<char*>(::shmat(info.shmid, nullptr, 0));
    ::shmctl(info.shmid, IPC_RMID, nullptr);
    if (info.shmaddr == reinterpret_cast<char*>(-1)) {
        return ::testing::AssertionFailure() << "shmat: " << std::strerror(errno);
    }
    info.readOnly = False;
    const int depth = DefaultDepth(display, DefaultScreen(display));
    XImage* image = XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)), depth, ZPixmap,
                                    info.shmaddr, &info, 1, 1);
    XPutPixel(image, 0, 0, 0x123456);
    const Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 1, 1, depth);
    const GC gc = XCreateGC(display, pixmap, 0, nullptr);
    ::testing::AssertionResult shown = ::testing::AssertionFailure();
    {
        qvui::XErrorCatch errors(display);
        XShmAttach(display, &info);
        XShmPutImage(display, pixmap, gc, image, 0, 0, 0, 0, 1, 1, False);
        XImage* back = XGetImage(display, pixmap, 0, 0, 1, 1, AllPlanes, ZPixmap);
        const std::string refused = errors.Sync();
        if (!refused.empty()) {
            shown << "the server refused: " << refused;
        } else if (back) {
            const unsigned long pixel = XGetPixel(back, 0, 0) & 0xffffff;
            if (pixel == (kMarker & 0xffffff)) shown = ::testing::AssertionSuccess();
            shown << "the server showed " << std::hex << pixel;
        }
        if (back) XDestroyImage(back);
        XShmDetach(display, &info);
        errors.Sync();
    }
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    image->data = nullptr;
    XDestroyImage(image);
    ::shmdt(info.shmaddr);
    return shown;
}

// How the program reaches the X server.
enum class Connection { kUnixSocket, kTcp };

std::string DisplayName(Connection connection, int number) {
    return (connection == Connection::kTcp ? "127.0.0.1:" : ":") + std::to_string(number);
}

std::vector<std::string> ServerOptions(Connection connection) {
    return connection == Connection::kTcp ? std::vector<std::string>{"-listen", "tcp"} : std::vector<std::string>{};
}

// Xvfb in an IPC namespace of its own, whose first segments are another
// program's memory: `size` bytes each of the marker, open to every user (a
// client over TCP, whose user the server can't tell, attaches only those).
// They go with the namespace when the server ends, however the test ends.
class ServerInOtherIpcNamespace {
public:
    ServerInOtherIpcNamespace(size_t size, Connection connection) : m_connection(connection) {
        const OwnIpcNamespace own;
        m_refusal = own.Refusal();
        if (!m_refusal.empty()) return;
        for (int i = 0; i < kMarkedSegments; ++i) {
            const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0666);
            void* memory = id >= 0 ? ::shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
            if (memory == reinterpret_cast<void*>(-1)) {
                ADD_FAILURE() << "no marked segment: " << std::strerror(errno);
                return;
            }
            auto* words = static_cast<uint32_t*>(memory);
            for (size_t w = 0; w < size / 4; ++w) words[w] = kMarker;
            ::shmdt(memory);
        }
        m_server = std::make_unique<qvtest::XvfbDisplay>(ServerOptions(connection));
    }

    // Why no namespace could be made; empty when it was.
    const std::string& Refusal() const { return m_refusal; }
    // The display the program opens, and the one the test reads it on.
    std::string Name() const { return DisplayName(m_connection, Number()); }
    std::string LocalName() const { return DisplayName(Connection::kUnixSocket, Number()); }

    // Whether the server runs and shows the fault the check is for: its own
    // segment where a program's first segment was attached.
    ::testing::AssertionResult ShowsTheFault() const {
        if (Number() < 0) return ::testing::AssertionFailure() << "Xvfb did not start";
        qvui::InstallXErrorHandlers();
        Display* display = XOpenDisplay(Name().c_str());
        if (!display) return ::testing::AssertionFailure() << "cannot open " << Name();
        const ::testing::AssertionResult shown = ServerMapsOtherMemory(display);
        XCloseDisplay(display);
        return shown;
    }

private:
    int Number() const { return m_server ? m_server->Number() : -1; }

    Connection m_connection;
    std::string m_refusal;
    std::unique_ptr<qvtest::XvfbDisplay> m_server;
};

// A frame's pixels: opaque ARGB, a pattern that differs from row to row and
// column to column, shifted by `seed`.
std::vector<uint32_t> Picture(uint32_t seed) {
    std::vector<uint32_t> pixels(static_cast<size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            pixels[static_cast<size_t>(y) * kWidth + x] =
                0xff000000u | ((x * 5 + seed) & 0xff) << 16 | ((y * 3 + seed * 7) & 0xff) << 8 | ((x ^ y) & 0xff);
        }
    }
    return pixels;
}

// A mapped window of the frame's size on the test's own connection, with
// the layer's error handlers (as SDL's display has them).
class TestWindow {
public:
    explicit TestWindow(const std::string& name) {
        qvui::InstallXErrorHandlers();
        m_display = XOpenDisplay(name.c_str());
        if (!m_display) return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, kWidth, kHeight, 0, 0, 0);
        XMapWindow(m_display, m_window);
        XSync(m_display, False);
    }
    ~TestWindow() {
        if (!m_display) return;
        m_frame.reset();
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    Display* X() const { return m_display; }
    Window Id() const { return m_window; }
    XFrame& Frame() {
        if (!m_frame) m_frame = std::make_unique<XFrame>(m_display, m_window);
        return *m_frame;
    }

    // Presents the picture: whole, or only `parts` of it.
    void Present(const std::vector<uint32_t>& pixels, const std::vector<RECT>& parts = {{0, 0, kWidth, kHeight}}) {
        Frame().Present(reinterpret_cast<const unsigned char*>(pixels.data()), kWidth, kHeight, kWidth * 4, parts);
    }

    // Whether the server shows `pixels` in the window, exactly.
    ::testing::AssertionResult Shows(const std::vector<uint32_t>& pixels) const {
        XImage* image = XGetImage(m_display, m_window, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
        if (!image) return ::testing::AssertionFailure() << "no image of the window";
        int differing = 0;
        unsigned long first = 0;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const unsigned long shown = XGetPixel(image, x, y) & 0xffffff;
                if (shown == (pixels[static_cast<size_t>(y) * kWidth + x] & 0xffffff)) continue;
                if (differing++ == 0) first = shown;
            }
        }
        XDestroyImage(image);
        if (differing == 0) return ::testing::AssertionSuccess();
        char text[96];
        std::snprintf(text, sizeof text, "%d pixels differ (the first shows %06lx)", differing, first);
        return ::testing::AssertionFailure() << text;
    }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
    std::unique_ptr<XFrame> m_frame;
};

// A display (":<n>", a number UnopenedDisplay claimed) that relays its
// first connection to display `server` byte by byte, as a proxy that
// passes no descriptors does: a descriptor sent to it is dropped. Its
// listener is an abstract socket, so nothing is left on disk.
class ByteRelay {
public:
    explicit ByteRelay(int server) : m_server(server), m_name(qvtest::UnopenedDisplay()) {
        if (m_name.empty()) return;
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        const socklen_t length = qvtest::AbstractDisplayAddress(std::stoi(m_name.substr(1)), &address);
        if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 4) != 0) {
            m_name.clear();
            return;
        }
        m_thread = std::thread([this] { Relay(); });
    }
    ~ByteRelay() {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            EXPECT_EQ(::write(m_stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
            m_thread.join();
        }
        ::close(m_stop);
        if (m_listener >= 0) ::close(m_listener);
    }
    ByteRelay(const ByteRelay&) = delete;
    ByteRelay& operator=(const ByteRelay&) = delete;

    const std::string& Name() const { return m_name; }

private:
    // Waits for the one connection, then copies each way until a side
    // closes or the object ends.
    void Relay() {
        pollfd accepting[] = {{m_listener, POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (::poll(accepting, 2, -1) <= 0 || accepting[1].revents) return;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        const socklen_t length = qvtest::AbstractDisplayAddress(m_server, &address);
        bool open = client >= 0 && upstream >= 0 &&
                    ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        char buffer[65536];
        while (open) {
            pollfd ends[] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (::poll(ends, 3, -1) < 0 && errno != EINTR) break;
            if (ends[2].revents) break;
            for (int from = 0; from < 2 && open; ++from) {
                if (!ends[from].revents) continue;
                const ssize_t got = ::read(ends[from].fd, buffer, sizeof buffer);
                open = got > 0 && ::send(ends[1 - from].fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) == got;
            }
        }
        if (client >= 0) ::close(client);
        if (upstream >= 0) ::close(upstream);
    }

    int m_server;
    std::string m_name;
    int m_listener = -1;
    int m_stop = ::eventfd(0, EFD_CLOEXEC);
    std::thread m_thread;
};

const char* MemoryName(FrameMemory memory) {
    switch (memory) {
    case FrameMemory::kNone: return "none";
    case FrameMemory::kPlain: return "plain images";
    case FrameMemory::kHandedOver: return "a memfd handed over";
    case FrameMemory::kCheckedSegment: return "a checked SysV segment";
    }
    return "?";
}

// A whole frame, then two parts of the next one: the server shows each.
void PresentsTwoFrames(TestWindow& window) {
    const std::vector<uint32_t> first = Picture(1);
    window.Present(first);
    EXPECT_TRUE(window.Shows(first));
    std::vector<uint32_t> second = first;
    const std::vector<RECT> parts = {{10, 20, 90, 60}, {200, 100, 300, 200}};  // the second one clipped
    const std::vector<uint32_t> next = Picture(2);
    for (const RECT& part : parts) {
        for (int y = part.top; y < std::min<LONG>(part.bottom, kHeight); ++y) {
            for (int x = part.left; x < std::min<LONG>(part.right, kWidth); ++x) {
                second[static_cast<size_t>(y) * kWidth + x] = next[static_cast<size_t>(y) * kWidth + x];
            }
        }
    }
    window.Present(next, parts);
    EXPECT_TRUE(window.Shows(second));
}

constexpr char kOtherMemoryLine[] =
    "Window layer: the X server maps other memory than this program's under its shared memory segment (it runs in "
    "another IPC namespace); frames go as plain images";

// The server shares the test's IPC namespace: each way it offers serves, and
// nothing is logged.
TEST(XFrameTest, EachWayTheServerOffersShowsTheFramesPixels) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        Connection connection;
        SharedMemoryWays ways;
        FrameMemory memory;
        std::string line;  // the one line logged; empty: none
    } cases[] = {
        {"Unix socket", {}, Connection::kUnixSocket, SharedMemoryWays::kAll, FrameMemory::kHandedOver, ""},
        {"Unix socket, the memfd way off", {}, Connection::kUnixSocket, SharedMemoryWays::kNoMemfd,
         FrameMemory::kCheckedSegment, ""},
        // A descriptor cannot cross TCP, and the server can't tell the
        // user of a TCP client, whom the segment's mode (0600) then refuses.
        {"TCP", ServerOptions(Connection::kTcp), Connection::kTcp, SharedMemoryWays::kAll, FrameMemory::kPlain,
         "Window layer: the X server gives this program no shared memory (it refused X_ShmAttach of MIT-SHM (130.1): "
         "BadAccess (attempt to access private resource denied)); frames go as plain images"},
        {"no MIT-SHM", {"-extension", "MIT-SHM"}, Connection::kUnixSocket, SharedMemoryWays::kAll, FrameMemory::kPlain,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qvtest::XvfbDisplay server(c.options);
        ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
        XFrame::ForgetTheServerForTest(c.ways);
        const KeptLines lines;
        TestWindow window(DisplayName(c.connection, server.Number()));
        ASSERT_NE(window.X(), nullptr);
        PresentsTwoFrames(window);
        EXPECT_STREQ(MemoryName(window.Frame().Memory()), MemoryName(c.memory));
        EXPECT_EQ(lines.Lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

// A local socket whose far end passes no descriptors (a proxy between the
// program and the server): the server refuses the memfd's attachment, which
// comes without its descriptor, quietly, and the checked SysV way serves.
TEST(XFrameTest, AMemfdTheServerNeverGetsLeavesTheCheckedSegment) {
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    const ByteRelay relay(server.Number());
    ASSERT_FALSE(relay.Name().empty()) << "no free display number";
    XFrame::ForgetTheServerForTest(SharedMemoryWays::kAll);
    const KeptLines lines;
    TestWindow window(relay.Name());
    ASSERT_NE(window.X(), nullptr);
    PresentsTwoFrames(window);
    EXPECT_STREQ(MemoryName(window.Frame().Memory()), MemoryName(FrameMemory::kCheckedSegment));
    EXPECT_EQ(lines.Lines(), std::vector<std::string>{});
}

// The server runs in an IPC namespace of its own, whose segments of the ids
// this program's get hold the marker (or are too small for a frame): a
// memfd still reaches it; a SysV segment fails its check (or the server
// refuses the check's put), the program says so once and sends plain
// images. The server shows the frame's own pixels in every case.
TEST(XFrameTest, AServerInAnotherIpcNamespaceShowsTheFramesPixels) {
    const struct {
        const char* name;
        size_t markerSize;
        Connection connection;
        SharedMemoryWays ways;
        FrameMemory memory;
        std::string line;  // the one line logged, a prefix of it; empty: none
    } cases[] = {
        {"Unix socket", kLargeMarker, Connection::kUnixSocket, SharedMemoryWays::kAll, FrameMemory::kHandedOver, ""},
        {"Unix socket, the memfd way off", kLargeMarker, Connection::kUnixSocket, SharedMemoryWays::kNoMemfd,
         FrameMemory::kPlain, kOtherMemoryLine},
        {"Unix socket, the memfd way off, a small segment", kSmallMarker, Connection::kUnixSocket,
         SharedMemoryWays::kNoMemfd, FrameMemory::kPlain,
         "Window layer: the X server gives this program no shared memory (it refused X_ShmPutImage of MIT-SHM "
         "(130.3): "},
        // A container with the host's network and X socket but not its IPC.
        {"TCP", kLargeMarker, Connection::kTcp, SharedMemoryWays::kAll, FrameMemory::kPlain, kOtherMemoryLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ServerInOtherIpcNamespace server(c.markerSize, c.connection);
        if (!server.Refusal().empty()) GTEST_SKIP() << server.Refusal();
        ASSERT_TRUE(server.ShowsTheFault());
        // This program in a fresh namespace of its own: its first segments
        // get the ids of the server's marked ones.
        const OwnIpcNamespace program;
        ASSERT_EQ(program.Refusal(), "");
        XFrame::ForgetTheServerForTest(c.ways);
        const KeptLines lines;
        TestWindow window(server.Name());
        ASSERT_NE(window.X(), nullptr);
        PresentsTwoFrames(window);
        EXPECT_STREQ(MemoryName(window.Frame().Memory()), MemoryName(c.memory));
        const std::vector<std::string> logged = lines.Lines();
        if (c.line.empty()) {
            EXPECT_EQ(logged, std::vector<std::string>{});
        } else {
            ASSERT_EQ(logged.size(), 1u) << testing::PrintToString(logged);
            EXPECT_EQ(logged[0].rfind(c.line, 0), 0u) << logged[0];
        }
    }
}

// The server refuses a put from a window's shared memory after it took the
// memory (here: the segment detached behind the frame's back): that frame
// and the later ones go as plain images, and one line says so.
TEST(XFrameTest, APutTheServerRefusesTurnsTheWindowToPlainImages) {
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    for (const auto& [ways, memory] : {std::pair{SharedMemoryWays::kAll, FrameMemory::kHandedOver},
                                       std::pair{SharedMemoryWays::kNoMemfd, FrameMemory::kCheckedSegment}}) {
        SCOPED_TRACE(MemoryName(memory));
        XFrame::ForgetTheServerForTest(ways);
        const KeptLines lines;
        TestWindow window(server.Name());
        ASSERT_NE(window.X(), nullptr);
        window.Present(Picture(1));
        ASSERT_STREQ(MemoryName(window.Frame().Memory()), MemoryName(memory));
        XShmSegmentInfo taken{};
        taken.shmseg = window.Frame().SharedSegment();
        XShmDetach(window.X(), &taken);
        for (const uint32_t seed : {2u, 3u}) {
            window.Present(Picture(seed));
            EXPECT_TRUE(window.Shows(Picture(seed))) << "frame " << seed;
            EXPECT_STREQ(MemoryName(window.Frame().Memory()), MemoryName(FrameMemory::kPlain));
        }
        const std::vector<std::string> logged = lines.Lines();
        ASSERT_EQ(logged.size(), 1u) << testing::PrintToString(logged);
        EXPECT_EQ(logged[0].rfind("Window layer: the X server refused a frame from shared memory (X_ShmPutImage of "
                                  "MIT-SHM (130.3): BadShmSeg",
                                  0),
                  0u)
            << logged[0];
    }
}

// Paints a part of the window over with black from the test's connection,
// as a window that covered it and went leaves it on a server without
// backing store.
void LoseArea(Display* display, Window window, const RECT& area) {
    const GC gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, 0);
    XFillRectangle(display, window, gc, area.left, area.top, static_cast<unsigned>(area.right - area.left),
                   static_cast<unsigned>(area.bottom - area.top));
    XFreeGC(display, gc);
    XSync(display, False);
}

// An area the server lost is put again from the frame the object holds, on
// each way: after a whole frame, after a frame of a new size of which only a
// part was drawn (a fresh image holds the whole frame), and after a refused
// put turned the window to plain images (the pixels stay).
TEST(XFrameTest, AnAreaTheServerLostIsSentAgainFromTheHeldFrame) {
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    // Overlapping areas that together cover the window.
    const std::vector<RECT> lost = {
        {0, 0, kWidth, kHeight / 2}, {kWidth / 3, kHeight / 3, kWidth, kHeight}, {0, kHeight / 2, kWidth / 3 + 1, kHeight}};
    for (const auto& [ways, memory] : {std::pair{SharedMemoryWays::kAll, FrameMemory::kHandedOver},
                                       std::pair{SharedMemoryWays::kNoMemfd, FrameMemory::kCheckedSegment},
                                       std::pair{SharedMemoryWays::kNone, FrameMemory::kPlain}}) {
        SCOPED_TRACE(MemoryName(memory));
        XFrame::ForgetTheServerForTest(ways);
        const KeptLines lines;
        TestWindow window(server.Name());
        ASSERT_NE(window.X(), nullptr);
        const Window xwindow = window.Id();
        const std::vector<uint32_t> first = Picture(1);
        window.Present(first);
        ASSERT_STREQ(MemoryName(window.Frame().Memory()), MemoryName(memory));
        LoseArea(window.X(), xwindow, {0, 0, kWidth, kHeight});
        window.Frame().Resend(lost);
        XSync(window.X(), False);
        EXPECT_TRUE(window.Shows(first)) << "after a whole frame";

        // A new size: the layer draws its surface afresh, but says only a
        // part of it was drawn.
        const std::vector<uint32_t> second = Picture(2);
        window.Frame().Present(reinterpret_cast<const unsigned char*>(second.data()), kWidth, kHeight - 1, kWidth * 4,
                               {{0, 0, 8, 8}});
        window.Present(second, {{0, kHeight - 1, kWidth, kHeight}});
        LoseArea(window.X(), xwindow, {0, 0, kWidth, kHeight});
        window.Frame().Resend(lost);
        XSync(window.X(), False);
        EXPECT_TRUE(window.Shows(second)) << "after a new size of which a part was drawn";

        if (memory == FrameMemory::kPlain) continue;
        XShmSegmentInfo taken{};
        taken.shmseg = window.Frame().SharedSegment();
        XShmDetach(window.X(), &taken);
        LoseArea(window.X(), xwindow, {0, 0, kWidth, kHeight});
        window.Frame().Resend(lost);
        XSync(window.X(), False);
        EXPECT_STREQ(MemoryName(window.Frame().Memory()), MemoryName(FrameMemory::kPlain));
        EXPECT_TRUE(window.Shows(second)) << "after the server refused a put from shared memory";
    }
}

// Another client destroys a window between the frame's look at it and the
// SysV segment's check: the check still answers for the server, nothing
// says the server gives no shared memory, and a later window of the same
// program keeps the checked segment.
TEST(XFrameTest, AWindowDestroyedBeforeTheSegmentCheckLeavesLaterWindowsOnSharedMemory) {
    const qvtest::XvfbDisplay server;
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    const KeptLines lines;
    {
        TestWindow doomed(server.Name());
        ASSERT_NE(doomed.X(), nullptr);
        const Window xwindow = doomed.Id();
        // The layer's own window, as the back end notes SDL's.
        qvui::NoteOwnWindow(xwindow);
        // The frame learns the window with plain images, then the window
        // goes, and the next size tries the segment.
        XFrame::ForgetTheServerForTest(SharedMemoryWays::kNone);
        doomed.Present(Picture(1));
        XFrame::ForgetTheServerForTest(SharedMemoryWays::kNoMemfd);
        Display* other = XOpenDisplay(server.Name().c_str());
        ASSERT_NE(other, nullptr);
        XDestroyWindow(other, xwindow);
        XCloseDisplay(other);
        XSync(doomed.X(), False);
        const std::vector<uint32_t> pixels = Picture(2);
        doomed.Frame().Present(reinterpret_cast<const unsigned char*>(pixels.data()), kWidth - 1, kHeight, kWidth * 4,
                               {{0, 0, kWidth - 1, kHeight}});
    }
    TestWindow later(server.Name());
    ASSERT_NE(later.X(), nullptr);
    PresentsTwoFrames(later);
    EXPECT_STREQ(MemoryName(later.Frame().Memory()), MemoryName(FrameMemory::kCheckedSegment));
    EXPECT_EQ(lines.Lines(), std::vector<std::string>{});
}

// Over TCP no descriptor can reach the server: that is found out once for
// the run, so a frame of a new size costs its put and nothing more (no
// round trip asking MIT-SHM's version again).
TEST(XFrameTest, TheServerIsAskedForItsSharedMemoryVersionOnceARun) {
    const qvtest::XvfbDisplay server(ServerOptions(Connection::kTcp));
    ASSERT_GE(server.Number(), 0) << "Xvfb did not start";
    XFrame::ForgetTheServerForTest(SharedMemoryWays::kAll);
    const KeptLines lines;
    TestWindow window(DisplayName(Connection::kTcp, server.Number()));
    ASSERT_NE(window.X(), nullptr);
    const std::vector<uint32_t> pixels = Picture(1);
    const auto present = [&](int size) {
        window.Frame().Present(reinterpret_cast<const unsigned char*>(pixels.data()), kWidth - size, kHeight - size,
                               kWidth * 4, {{0, 0, 4, 4}});
    };
    present(0);
    ASSERT_STREQ(MemoryName(window.Frame().Memory()), MemoryName(FrameMemory::kPlain));
    constexpr int kSizes = 10;
    const unsigned long before = NextRequest(window.X());
    for (int size = 1; size <= kSizes; ++size) present(size);
    // One PutImage a frame.
    EXPECT_EQ(NextRequest(window.X()) - before, static_cast<unsigned long>(kSizes));
}

// The newest snapshot of the program's dialog in the folder; empty when
// none is there yet.
std::string NewestSnapshot(const std::string& folder) {
    std::string newest;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // <program>-<pid>-<title>-NNNN.png: one run's names sort by counter.
            if (name.find("-Courier-") != std::string::npos && name > newest) newest = name;
        }
        ::closedir(dir);
    }
    return newest.empty() ? newest : folder + "/" + newest;
}

// A program showing the report dialog fixture on `display` with the SDL2
// back end, in an IPC namespace of its own (unshare --ipc), writing its
// window's snapshots into `snapshots`; its input is a pipe, whose close
// ends it.
class ProgramInOwnIpcNamespace {
public:
    ProgramInOwnIpcNamespace(const std::string& display, const qvtest::TempDir& dir) : m_dir(dir) {
        // Under LeakSanitizer the program's own suppressions (fontconfig's
        // caches, SDL's D-Bus connection) are used, not listed.
        std::vector<std::string> variables = {"QV_UI_BACKEND=sdl", "DISPLAY=" + display,
                                              "QV_UI_SNAPSHOT_DIR=" + dir.Path(), "LSAN_OPTIONS=print_suppressions=0"};
        for (char** variable = environ; *variable; ++variable) {
            const std::string entry = *variable;
            const std::string name = entry.substr(0, entry.find('='));
            const bool ours = name == "QV_UI_BACKEND" || name == "DISPLAY" || name == "QV_UI_SNAPSHOT_DIR" ||
                              name == "LSAN_OPTIONS";
            if (!ours) variables.push_back(entry);
        }
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, dir.File("errors").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::vector<std::string> words = {"unshare", "--ipc", "--", QV_UI_SCRIPT_PROGRAM};
        std::vector<char*> argv = qvtest::ArgumentVector(words);
        std::vector<char*> envp = qvtest::ArgumentVector(variables);
        const qvtest::ChildSignals signals;
        if (::posix_spawnp(&m_pid, "unshare", &actions, signals.Attributes(), argv.data(), envp.data()) != 0) m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        m_input = input[1];
    }
    ~ProgramInOwnIpcNamespace() {
        if (m_input >= 0) ::close(m_input);
        if (m_pid > 0 && !Ended()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &m_status, 0);
        }
    }
    ProgramInOwnIpcNamespace(const ProgramInOwnIpcNamespace&) = delete;
    ProgramInOwnIpcNamespace& operator=(const ProgramInOwnIpcNamespace&) = delete;

    pid_t Pid() const { return m_pid; }
    // Closes its input and waits for its end; its exit code, -1 when it
    // did not end by itself within the bound.
    int End() {
        ::close(m_input);
        m_input = -1;
        if (!qvtest::WaitFor([&] { return Ended(); }, std::chrono::seconds(60))) return -1;
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }
    std::string Errors() const { return m_dir.Read("errors"); }

private:
    bool Ended() {
        if (m_ended) return true;
        m_ended = ::waitpid(m_pid, &m_status, WNOHANG) == m_pid;
        return m_ended;
    }

    const qvtest::TempDir& m_dir;
    pid_t m_pid = 0;
    int m_input = -1;
    bool m_ended = false;
    int m_status = 0;
};

// A program in a container that shares the X server's socket but not its
// IPC namespace, the server's holding the marker under the id of the
// program's segment: its dialog on the server is the dialog it drew (its
// snapshot, what a plain display shows), over a Unix socket (a memfd) and
// over TCP (the segment's check fails: plain images, and one line).
TEST(XFrameTest, ADialogInAnotherIpcNamespaceShowsItsOwnPixels) {
    const struct {
        const char* name;
        Connection connection;
        std::string errors;
    } cases[] = {
        {"Unix socket", Connection::kUnixSocket, ""},
        {"TCP", Connection::kTcp, std::string(kOtherMemoryLine) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ServerInOtherIpcNamespace server(kLargeMarker, c.connection);
        if (!server.Refusal().empty()) GTEST_SKIP() << server.Refusal();
        ASSERT_TRUE(server.ShowsTheFault());
        qvtest::TempDir dir;
        ProgramInOwnIpcNamespace program(server.Name(), dir);
        ASSERT_GT(program.Pid(), 0) << "unshare did not start";
        ::testing::AssertionResult drawn = ::testing::AssertionFailure() << "no snapshot of the dialog";
        uitest::XPicture picture;
        qvtest::WaitFor(
            [&] {
                const std::string snapshot = NewestSnapshot(dir.Path());
                if (snapshot.empty()) return false;
                if (!uitest::ReadXWindow(server.LocalName(), "Courier", &picture)) {
                    drawn = ::testing::AssertionFailure() << "the X server shows no window titled Courier";
                    return false;
                }
                drawn = uitest::PixelsMatchPng(picture.pixels, picture.width, picture.height, snapshot);
                return static_cast<bool>(drawn);
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(drawn) << "; standard error: " << program.Errors();
        EXPECT_EQ(program.End(), 0);
        EXPECT_EQ(program.Errors(), c.errors);
    }
}

}  // namespace
