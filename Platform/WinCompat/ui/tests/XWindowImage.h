#pragma once
// What an X server shows of a program's window, for tests of programs they
// started on an X server of their own: the pixels of a mapped top-level
// window found by its title, read with a connection of the test's own and
// turned into opaque ARGB (0xAARRGGBB) from whatever visual and depth the
// window has. PixelsMatchPng (Golden.h) compares them with the picture the
// program wrote of the same window. And that window destroyed from the
// test's connection, as another X client (`xdotool windowclose`) would,
// or every new top-level window destroyed as it is made.
// And the ways a player's desktop makes the server lose the window's pixels.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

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

// The newest snapshot QV_UI_SNAPSHOT_DIR's `folder` holds of a window titled
// `title` (<program>-<pid>-<title>-NNNN.png), of the process whose names
// start with `process` ("<program>-<pid>-") when given; empty when there
// is none.
std::string NewestSnapshot(const std::string& folder, const std::string& title, const std::string& process = "");

// Whether the server shows the window titled `title` as the program's
// newest snapshot of it in `folder` shows it (one look: tests wait on it).
::testing::AssertionResult ShowsItsSnapshot(const std::string& display, const std::string& title,
                                            const std::string& folder, const std::string& process = "");

// How the X server loses what it showed of a window.
enum class Loss {
    kCoveredAndUncovered,  // another client's window covers it whole, then goes
    kUnmappedAndMapped,    // minimised and restored
    kShrunkAndGrown,       // made a quarter of its size, then its size again
};
inline constexpr Loss kLosses[] = {Loss::kCoveredAndUncovered, Loss::kUnmappedAndMapped, Loss::kShrunkAndGrown};
const char* LossName(Loss loss);

// Makes the server lose the pixels of the mapped top-level window titled
// `title` on `display`, from the test's connection, and waits for the
// server to have done it; false when no such window was found.
bool LoseXWindowPixels(const std::string& display, const std::string& title, Loss loss);

// The ways a program's frames reach the server, as a test forces them: the
// options of its X server and the variables of the program's environment.
struct FrameWay {
    const char* name;
    std::vector<std::string> serverOptions;
    std::vector<std::string> variables;
};
std::vector<FrameWay> FrameWays();

// Another X client that destroys each top-level window made on a display
// as soon as the X server says it is made (its CreateNotify, which the
// client asks of the root window): mostly before its maker has chosen the
// window's events, so its maker hears of the destruction only by asking.
// A thread of its own reads the events; the destructor stops it and closes
// the connection. Its own refusals (a window its maker destroyed first) are
// ignored.
class WindowsDestroyedAsMade {
public:
    explicit WindowsDestroyedAsMade(const std::string& display);
    ~WindowsDestroyedAsMade();
    WindowsDestroyedAsMade(const WindowsDestroyedAsMade&) = delete;
    WindowsDestroyedAsMade& operator=(const WindowsDestroyedAsMade&) = delete;

    // Whether it watches the display (the connection opened).
    bool Watching() const { return m_display != nullptr; }
    // How many windows it destroyed so far, and when the first one was.
    int Destroyed() const { return m_destroyed.load(); }
    std::chrono::steady_clock::time_point First() const;

private:
    void Run();

    _XDisplay* m_display = nullptr;
    int m_stop = -1;  // an eventfd
    std::atomic<int> m_destroyed{0};
    std::atomic<std::chrono::steady_clock::rep> m_first{0};
    std::thread m_thread;
};

}  // namespace uitest
