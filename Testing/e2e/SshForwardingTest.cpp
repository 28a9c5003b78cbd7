// The window through the real OpenSSH client and server, as a player runs
// it on another machine: Courier's dialog and the sample realm's road with
// the real window, started in an ssh session whose X11 forwarding reaches
// the player's X server, once untrusted (`ssh -o ForwardX11Trusted=no -X`)
// and once trusted (`ssh -Y`, and `ssh -X` where the client's configuration
// trusts, as Debian's does). The player's X server is an Xvfb that checks the
// cookie of the player's X authority file and never resets; sshd runs for
// the test alone (OpenSshServer). A session's command gets sshd's clean
// environment: what a program needs goes on its command line through `env`.
// What the player's screen shows is read back with a connection of the
// test's own.

// GoogleTest before Xlib, whose macros (None, Bool) would clash with it.
#include <gtest/gtest.h>

#include "Testing/Support/Lines.h"
#include "Testing/Support/OpenSshServer.h"
#include "Testing/Support/Program.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XauthorityFile.h"
#include "Testing/Support/XvfbDisplay.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

using qvtest::ReadAll;
using Clock = std::chrono::steady_clock;

// Generous for a loaded machine: a window's first frame, a program's end
// once asked, the road with Chromium.
constexpr std::chrono::seconds kWindowWait{60};
constexpr std::chrono::seconds kEndWait{30};
constexpr std::chrono::seconds kRoadTimeout{300};
// The screens of the player's display and of the local one: room for the
// launcher's 800x600 window, which a screen of its size would clip.
const std::vector<std::string> kScreen = {"-screen", "0", "1024x768x24"};
// The screen is read at most this often while a test waits on it.
constexpr std::chrono::milliseconds kLookEvery{100};

struct Forwarding {
    const char* name;
    qvtest::X11Forwarding kind;
};
constexpr Forwarding kForwardings[] = {
    {"untrusted: ssh -o ForwardX11Trusted=no -X", qvtest::X11Forwarding::kUntrusted},
    {"trusted: ssh -Y", qvtest::X11Forwarding::kTrusted},
};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The machine's sshd, else Debian's, unpacked by ./scripts/setup.
std::string Sshd() {
    for (const char* path : {"/usr/sbin/sshd", QV_UNPACKED_SSHD}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

// A program's absolute path, found on PATH; empty when it is not there.
std::string OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t from = 0; from <= folders.size();) {
        size_t to = folders.find(':', from);
        if (to == std::string::npos) to = folders.size();
        const std::string candidate = folders.substr(from, to - from) + "/" + name;
        if (candidate[0] == '/' && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return {};
}

// Xlib's default error handler ends the process; a window that goes while
// the test reads it is only a failed read.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// A mapped top-level window as the screen shows it: its title, place and
// pixels (0xRRGGBB, row by row).
struct Shown {
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

bool Uniform(const Shown& shown) {
    return std::all_of(shown.pixels.begin(), shown.pixels.end(), [&](uint32_t p) { return p == shown.pixels[0]; });
}

// A connection of the test's own to a display, with the cookie of the X
// authority file `authority` (none when empty).
class Screen {
public:
    explicit Screen(const std::string& display, const std::string& authority = "") {
        // Xlib reads XAUTHORITY as the display opens.
        const char* before = std::getenv("XAUTHORITY");
        const std::string kept = before != nullptr ? before : "";
        if (!authority.empty()) ::setenv("XAUTHORITY", authority.c_str(), 1);
        m_x = XOpenDisplay(display.c_str());
        if (authority.empty()) return;
        if (before != nullptr) {
            ::setenv("XAUTHORITY", kept.c_str(), 1);
        } else {
            ::unsetenv("XAUTHORITY");
        }
    }
    ~Screen() {
        if (m_x != nullptr) XCloseDisplay(m_x);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool Open() const { return m_x != nullptr; }

    // The mapped top-level windows, each with what the screen shows of it
    // (clipped to the screen).
    std::vector<Shown> Windows() const {
        std::vector<Shown> windows;
        if (m_x == nullptr) return windows;
        const Window root = DefaultRootWindow(m_x);
        XWindowAttributes screen{};
        Window parent = 0, rootReturn = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XGetWindowAttributes(m_x, root, &screen) ||
            !XQueryTree(m_x, root, &rootReturn, &parent, &children, &count)) {
            return windows;
        }
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(m_x, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            Shown shown;
            shown.x = std::max(attributes.x, 0);
            shown.y = std::max(attributes.y, 0);
            shown.width = std::min(attributes.x + attributes.width, screen.width) - shown.x;
            shown.height = std::min(attributes.y + attributes.height, screen.height) - shown.y;
            if (shown.width <= 0 || shown.height <= 0) continue;
            char* name = nullptr;
            if (XFetchName(m_x, children[i], &name) && name != nullptr) {
                shown.title = name;
                XFree(name);
            }
            XImage* image = XGetImage(m_x, root, shown.x, shown.y, static_cast<unsigned>(shown.width),
                                      static_cast<unsigned>(shown.height), AllPlanes, ZPixmap);
            if (image == nullptr) continue;
            for (int y = 0; y < shown.height; ++y) {
                for (int x = 0; x < shown.width; ++x) {
                    shown.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
                }
            }
            XDestroyImage(image);
            windows.push_back(std::move(shown));
        }
        if (children != nullptr) XFree(children);
        return windows;
    }

    // The window titled `title`; false when none is mapped.
    bool Find(const std::string& title, Shown* found) const {
        for (Shown& shown : Windows()) {
            if (shown.title == title) {
                *found = std::move(shown);
                return true;
            }
        }
        return false;
    }

    // Asks the window titled `title` to close, as its close box does
    // through a window manager (WM_DELETE_WINDOW).
    bool AskToClose(const std::string& title) const {
        if (m_x == nullptr) return false;
        const Window root = DefaultRootWindow(m_x);
        Window parent = 0, rootReturn = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(m_x, root, &rootReturn, &parent, &children, &count)) return false;
        bool asked = false;
        for (unsigned int i = 0; i < count && !asked; ++i) {
            char* name = nullptr;
            if (!XFetchName(m_x, children[i], &name) || name == nullptr) continue;
            const bool titled = title == name;
            XFree(name);
            if (!titled) continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = XInternAtom(m_x, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_x, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            asked = XSendEvent(m_x, children[i], False, NoEventMask, &event) != 0;
        }
        if (children != nullptr) XFree(children);
        XSync(m_x, False);
        return asked;
    }

private:
    Display* m_x = nullptr;
};

// A player's X server: Xvfb that takes only the cookie of the player's X
// authority file, and the environment the player runs ssh in.
class PlayersDisplay {
public:
    PlayersDisplay() {
        char cookie[16];
        if (::getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie)) return;
        m_cookie.assign(cookie, sizeof cookie);
        // The server takes every cookie of its file, whatever the number.
        const std::string serverAuthority =
            m_folder.Write("server.xauth", qvtest::XauthorityEntry(qvtest::kXauthFamilyLocal, qvtest::LocalHostName(),
                                                                   "0", "MIT-MAGIC-COOKIE-1", m_cookie));
        m_xvfb = std::make_unique<qvtest::XvfbDisplay>(
            std::vector<std::string>{"-auth", serverAuthority, kScreen[0], kScreen[1], kScreen[2]});
        if (m_xvfb->Number() >= 0) {
            m_authority = m_folder.Write("player.xauth", qvtest::LocalCookieEntry(m_xvfb->Number(), m_cookie));
        }
    }

    bool Running() const { return !m_authority.empty(); }
    std::string Name() const { return m_xvfb ? m_xvfb->Name() : std::string(); }
    const std::string& Authority() const { return m_authority; }
    // The player's shell: PATH, a temporary folder, the display and its
    // cookie.
    std::vector<std::string> Environment() const {
        const char* path = std::getenv("PATH");
        return {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"), "TMPDIR=" + m_folder.Path(),
                "DISPLAY=" + Name(), "XAUTHORITY=" + m_authority};
    }

private:
    qvtest::TempDir m_folder;
    std::string m_cookie;
    std::unique_ptr<qvtest::XvfbDisplay> m_xvfb;
    std::string m_authority;
};

// The environment of a program the test starts on the SDL back end: PATH,
// `temporary` as its TMPDIR, the display's bound, `variables`, and the
// sanitizers' settings this process runs with, LeakSanitizer leaving out
// what fontconfig, Cairo and SDL's D-Bus connection keep for the process's
// life. Each answer of the forwarded display passes sshd, ssh and Xvfb, on a
// machine that the road's other programs (Chromium among them) keep busy: a
// loaded machine can hold one past the default 5 s, so the programs get the
// bound of a slow forwarding, QV_UI_DISPLAY_WAIT=60.
std::vector<std::string> ProgramVariables(const std::string& temporary, const std::vector<std::string>& variables) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> all = {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
                                    "TMPDIR=" + temporary, "QV_UI_BACKEND=sdl", "QV_UI_DISPLAY_WAIT=60"};
    all.insert(all.end(), variables.begin(), variables.end());
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) all.push_back(std::string(name) + "=" + value);
    }
    const std::string suppressions = temporary + "/lsan.txt";
    if (FILE* file = std::fopen(suppressions.c_str(), "w")) {
        std::fputs("leak:libfontconfig.so\nleak:libcairo.so\nleak:libdbus-1.so\n", file);
        std::fclose(file);
    }
    all.push_back("LSAN_OPTIONS=print_suppressions=0:suppressions=" + suppressions);
    return all;
}

// The line the session's shell runs: the display sshd gave the session,
// then `argv` through `env` with `variables`, its standard error into
// `errors`, then its exit status.
std::string SessionCommand(const std::vector<std::string>& variables, const std::vector<std::string>& argv,
                           const std::string& errors) {
    std::string line = "printf 'qv-display %s\\n' \"$DISPLAY\"; env";
    for (const std::string& word : variables) line += " " + qvtest::ShellQuoted(word);
    for (const std::string& word : argv) line += " " + qvtest::ShellQuoted(word);
    return line + " 2>" + qvtest::ShellQuoted(errors) + "; printf 'qv-status %s\\n' \"$?\"";
}

// What follows `key` and a blank on a line of `output`; empty when no line
// has it.
std::string Reported(const std::string& output, const std::string& key) {
    for (const std::string& line : qvtest::Lines(output)) {
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

// The lines of a program's standard error or log that tell of an X error:
// Xlib's default handlers' reports, and the window layer's lines for a
// refused request and a lost connection.
std::vector<std::string> XErrorLines(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : qvtest::Lines(text)) {
        for (const char* mark : {"X Error", "X connection to", "XIO", "failed request", "the X server refused",
                                 "was lost; the program ends"}) {
            if (line.find(mark) != std::string::npos) {
                found.push_back(line);
                break;
            }
        }
    }
    return found;
}

// What a case runs against: a folder of its own, which outlives the server
// (whose end ends every program of its sessions), the server, the player's
// display and a connection of the test's own to it.
struct Forwarded {
    Forwarded(const std::string& sshd, const std::string& xauth)
        : server(sshd, xauth), screen(player.Name(), player.Authority()) {}

    // Why the case can't run; empty when it can.
    std::string Problem() const {
        if (!server.Failure().empty()) return server.Failure();
        if (!player.Running()) return "the player's Xvfb did not start";
        if (!screen.Open()) return "the player's display did not open";
        return {};
    }
    // The display a session gets.
    std::string Display() const { return "localhost:" + std::to_string(server.DisplayNumber()) + ".0"; }

    qvtest::TempDir folder;
    qvtest::OpenSshServer server;
    PlayersDisplay player;
    Screen screen;
};

// An ssh session of the player's: the client with the player's
// environment, its output and errors in the case's folder.
class Session {
public:
    Session(const Forwarded& forwarded, const Forwarding& forwarding, const std::string& command)
        : m_output(forwarded.folder.File("ssh.out")),
          m_errors(forwarded.folder.File("ssh.err")),
          m_sshd(forwarded.server),
          m_ssh(forwarded.server.ClientArguments(forwarding.kind, command), forwarded.player.Environment(), m_output,
                m_errors) {}

    qvtest::BackgroundProgram& Client() { return m_ssh; }

    // Waits until `drawn` holds (asked at most every kLookEvery, as it reads
    // the screen), the program whose standard error is `errors` reports an X
    // error, or the session ends; whether `drawn` held.
    bool WaitUntilDrawn(const std::string& errors, std::chrono::milliseconds timeout,
                        const std::function<bool()>& drawn) {
        bool held = false;
        auto lastLook = Clock::now() - kLookEvery;
        qvtest::WaitFor(
            [&] {
                if (Clock::now() - lastLook >= kLookEvery) {
                    lastLook = Clock::now();
                    held = drawn();
                }
                return held || !XErrorLines(ReadAll(errors)).empty() || m_ssh.Ended();
            },
            timeout);
        return held;
    }
    std::string Output() const { return ReadAll(m_output); }
    // The client's own errors, the output of the session so far and sshd's
    // log.
    std::string Describe() const {
        return "ssh's errors:\n" + ReadAll(m_errors) + "session's output:\n" + Output() + "sshd's log:\n" + m_sshd.Log();
    }

private:
    std::string m_output;
    std::string m_errors;
    const qvtest::OpenSshServer& m_sshd;
    qvtest::BackgroundProgram m_ssh;
};

class SshForwardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sshd = Sshd();
        if (m_sshd.empty()) {
            GTEST_SKIP() << "no sshd: neither /usr/sbin/sshd nor " << QV_UNPACKED_SSHD
                         << " (./scripts/setup unpacks Debian's openssh-server there)";
        }
        m_xauth = OnPath("xauth");
        ASSERT_FALSE(m_xauth.empty()) << "no xauth on PATH";
        ASSERT_FALSE(OnPath("ssh").empty()) << "no ssh on PATH (Debian's openssh-client)";
        XSetErrorHandler(IgnoreXError);
    }

    // Runs `body` once per forwarding, each against a server and a player's
    // display of its own; skips the test where sshd can't run.
    void ForEachForwarding(const std::function<void(const Forwarding&, const Forwarded&)>& body) {
        for (const Forwarding& forwarding : kForwardings) {
            SCOPED_TRACE(forwarding.name);
            const Forwarded forwarded(m_sshd, m_xauth);
            if (forwarded.server.Unavailable()) GTEST_SKIP() << "sshd can't run here: " << forwarded.server.Failure();
            ASSERT_EQ(forwarded.Problem(), "");
            body(forwarding, forwarded);
        }
    }

    std::string m_sshd;
    std::string m_xauth;
};

// Courier's dialog through each forwarding: drawn on the player's screen
// pixel for pixel as on a display of its own machine, no X error, and closed
// by its close box, it ends with a closed dialog's status (-1).
TEST_F(SshForwardingTest, CouriersDialogIsDrawnAsOnALocalDisplayAndEndsOnAClose) {
    // Courier on a local display, the picture the forwarded one must match.
    qvtest::XvfbDisplay local(kScreen);
    ASSERT_GE(local.Number(), 0) << "Xvfb did not start";
    qvtest::TempDir localFolder;
    qvtest::BackgroundProgram localCourier(
        {QV_COURIER},
        ProgramVariables(localFolder.Path(), {"DISPLAY=" + local.Name(), "QV_REGISTRY_DIR=" + localFolder.File("registry")}),
        localFolder.File("out"), localFolder.File("errors"));
    const Screen localScreen(local.Name());
    ASSERT_TRUE(localScreen.Open());
    Shown expected;
    ASSERT_TRUE(qvtest::WaitFor([&] { return localScreen.Find("Courier", &expected) && !Uniform(expected); },
                                kWindowWait))
        << "Courier's dialog never showed on the local display\n" << localFolder.Read("errors");

    ForEachForwarding([&](const Forwarding& forwarding, const Forwarded& forwarded) {
        const qvtest::TempDir& folder = forwarded.folder;
        const std::string errors = folder.File("courier.err");
        const auto started = Clock::now();
        Session session(forwarded, forwarding,
                        SessionCommand(ProgramVariables(folder.Path(), {"QV_REGISTRY_DIR=" + folder.File("registry")}),
                                       {QV_COURIER}, errors));

        // The dialog as on the local display.
        Shown seen;
        const bool drawn = session.WaitUntilDrawn(errors, kWindowWait, [&] {
            return forwarded.screen.Find("Courier", &seen) && seen.x == expected.x && seen.y == expected.y &&
                   seen.width == expected.width && seen.height == expected.height && seen.pixels == expected.pixels;
        });
        const double shownAfter = SecondsSince(started);
        EXPECT_EQ(Reported(session.Output(), "qv-display"), forwarded.Display()) << session.Describe();
        EXPECT_EQ(XErrorLines(ReadAll(errors)), std::vector<std::string>{}) << ReadAll(errors);
        if (!drawn) {
            ADD_FAILURE() << "Courier's dialog was not drawn on the player's screen as on the local display ("
                          << (seen.pixels.empty() ? "no window titled Courier" :
                              Uniform(seen) ? "one colour all over" : "other pixels")
                          << ") after " << shownAfter << " s\nCourier's errors:\n" << ReadAll(errors)
                          << session.Describe();
            return;
        }

        // Closed as by its close box, it ends with a closed dialog's status.
        const auto asked = Clock::now();
        EXPECT_TRUE(forwarded.screen.AskToClose("Courier"));
        EXPECT_TRUE(session.Client().Ended(kEndWait)) << "Courier did not end on a close\n" << session.Describe();
        EXPECT_EQ(Reported(session.Output(), "qv-status"), "255") << session.Describe() << ReadAll(errors);
        EXPECT_EQ(session.Client().ExitCode(), 0) << session.Describe();
        std::printf("| %s | drawn %.2f s after ssh started | ended %.2f s after the close | whole case %.2f s |\n",
                    forwarding.name, shownAfter, SecondsSince(asked), SecondsSince(started));
        std::fflush(stdout);
    });
    if (IsSkipped()) return;

    // The local dialog ends on a close as well, with the same status.
    EXPECT_TRUE(localScreen.AskToClose("Courier"));
    EXPECT_TRUE(localCourier.Ended(kEndWait));
    EXPECT_EQ(localCourier.ExitCode(), 255) << localFolder.Read("errors");
}

// The launcher's snapshots (the window layer's PNGs of its windows), decoded
// once each: a PNG still being written reads as damaged and is read again
// later.
class Snapshots {
public:
    explicit Snapshots(std::string folder) : m_folder(std::move(folder)) {}

    // Whether `shown` is, pixel for pixel, a window the launcher drew.
    bool Match(const Shown& shown) {
        Read();
        return std::any_of(m_read.begin(), m_read.end(), [&](const auto& entry) {
            return entry.second.width == shown.width && entry.second.height == shown.height &&
                   entry.second.pixels == shown.pixels;
        });
    }
    size_t Count() const { return m_read.size(); }

private:
    void Read() {
        DIR* dir = ::opendir(m_folder.c_str());
        if (dir == nullptr) return;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("Gatehouse-", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0 ||
                m_read.count(name) != 0) {
                continue;
            }
            cairo_surface_t* surface = cairo_image_surface_create_from_png((m_folder + "/" + name).c_str());
            if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
                Shown& picture = m_read[name];
                picture.width = cairo_image_surface_get_width(surface);
                picture.height = cairo_image_surface_get_height(surface);
                cairo_surface_flush(surface);
                for (int y = 0; y < picture.height; ++y) {
                    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface) +
                                                                        y * cairo_image_surface_get_stride(surface));
                    for (int x = 0; x < picture.width; ++x) picture.pixels.push_back(row[x] & 0xFFFFFF);
                }
            }
            cairo_surface_destroy(surface);
        }
        ::closedir(dir);
    }

    std::string m_folder;
    std::map<std::string, Shown> m_read;
};

// The sample realm's road with the real window (Gatehouse, Portico,
// PageHost, Chromium), run in the session as `SampleRealm <folder> --window`
// on the forwarded display: the launcher's window is drawn on the player's
// screen as the window layer drew it, no X error, and the road completes
// with the game started.
// The session's programs are a scheduling group of their own where the
// kernel groups by session; a kernel that stops running such a group
// beside busy loops of another fails this test at a bound (the README of
// this folder says when).
TEST_F(SshForwardingTest, TheRoadWithTheRealWindowCompletesAndItsWindowIsDrawn) {
    ForEachForwarding([&](const Forwarding& forwarding, const Forwarded& forwarded) {
        const qvtest::TempDir& folder = forwarded.folder;
        const std::string realm = folder.File("realm");
        const std::string snapshots = folder.File("snapshots");
        const std::string temporary = folder.File("tmp");
        for (const std::string& made : {realm, snapshots, temporary}) ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
        std::vector<std::string> variables = {"QV_UI_SNAPSHOT_DIR=" + snapshots};
        if (const char* chromium = std::getenv("QV_CHROMIUM")) variables.push_back(std::string("QV_CHROMIUM=") + chromium);
        const std::string errors = folder.File("realm.err");
        const auto started = Clock::now();
        // The realm's road may take as long as the test waits for it: on a
        // busy machine every frame and page through the forwarding is slow.
        const std::string roadSeconds = std::to_string(kRoadTimeout.count() - 30);
        Session session(forwarded, forwarding,
                        SessionCommand(ProgramVariables(temporary, variables),
                                       {QV_SAMPLEREALM, realm, "--window", "--timeout", roadSeconds}, errors));

        // A window on the player's screen that the launcher drew.
        Snapshots drawnByLauncher(snapshots);
        const bool drawn = session.WaitUntilDrawn(errors, kRoadTimeout, [&] {
            const std::vector<Shown> windows = forwarded.screen.Windows();
            return std::any_of(windows.begin(), windows.end(),
                               [&](const Shown& shown) { return !Uniform(shown) && drawnByLauncher.Match(shown); });
        });
        const double shownAfter = SecondsSince(started);
        const auto log = [&](const char* bank) {
            return ReadAll(realm + "/game/PatchClient/" + bank + "/Gatehouse.Log.txt");
        };
        const auto describe = [&] {
            return session.Describe() + "errors:\n" + ReadAll(errors) + "BankA's log:\n" + log("BankA") +
                   "BankB's log:\n" + log("BankB");
        };
        EXPECT_EQ(Reported(session.Output(), "qv-display"), forwarded.Display()) << session.Describe();
        if (!drawn) {
            ADD_FAILURE() << "no window on the player's screen was one the launcher drew ("
                          << drawnByLauncher.Count() << " snapshots) after " << shownAfter << " s\n" << describe();
            return;
        }
        const bool ended = session.Client().Ended(kRoadTimeout);
        const double endedAfter = SecondsSince(started);
        EXPECT_TRUE(ended) << "the road did not end\n" << describe();
        EXPECT_EQ(Reported(session.Output(), "qv-status"), "0") << describe();
        EXPECT_TRUE(std::ifstream(realm + "/records/game.signalled").good()) << "the game did not start\n" << describe();
        EXPECT_EQ(XErrorLines(ReadAll(errors) + log("BankA") + log("BankB")), std::vector<std::string>{}) << describe();
        std::printf("| %s | the launcher's window drawn %.2f s after ssh started | road ended %.2f s after |\n",
                    forwarding.name, shownAfter, endedAfter);
        std::fflush(stdout);
    });
}

}  // namespace
