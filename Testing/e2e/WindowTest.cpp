// The launcher's real window on the sample realm: Gatehouse, libPortico.so,
// PageHost and Chromium on the headless back end. Nothing is typed or
// clicked: the realm's first page signs in by itself, and automatic play
// presses Play. The window's PNGs (the window layer's snapshots) stay in the
// build's test output, one folder per test.

#include "Platform/WinCompat/ui/tests/XWindowImage.h"
#include "Testing/SampleRealm/SampleRealm.h"
#include "Testing/Support/HeldOpening.h"
#include "Testing/Support/ScopedVariables.h"
#include "Testing/Support/Lines.h"
#include "Testing/Support/TempDir.h"
#include "Testing/Support/WaitFor.h"
#include "Testing/Support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using samplerealm::Outcome;
using samplerealm::SampleRealm;

constexpr auto kRoadTimeout = std::chrono::seconds(300);

// Header colours of the pages (the band across the top of the page area).
struct Rgb {
    int r, g, b;
};
constexpr Rgb kNewPage{0x1f, 0x4e, 0x8c};
constexpr Rgb kLocalErrorPage{0xa0, 0x28, 0x28};

using qvtest::ReadAll;

// The launcher's PNGs in `folder`, in the order they were written.
std::vector<std::string> Snapshots(const std::string& folder) {
    std::vector<std::pair<long long, std::string>> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("Gatehouse-", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) {
                continue;
            }
            struct stat st {};
            if (stat((folder + "/" + name).c_str(), &st) != 0) continue;
            found.emplace_back(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, folder + "/" + name);
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& entry : found) paths.push_back(entry.second);
    return paths;
}

// A rectangle of the window, from (left, top) to (right, bottom), exclusive.
struct Area {
    int left, top, right, bottom;
};

// The pixels of `areas` in a PNG, one after the other; false when it can't
// be read.
bool PixelsOf(const std::string& png, const std::vector<Area>& areas, std::vector<uint32_t>* pixels) {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
    bool read = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    pixels->clear();
    for (const Area& area : areas) {
        if (!read || area.right > cairo_image_surface_get_width(surface) ||
            area.bottom > cairo_image_surface_get_height(surface)) {
            read = false;
            break;
        }
        cairo_surface_flush(surface);
        for (int y = area.top; y < area.bottom; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface) +
                                                                y * cairo_image_surface_get_stride(surface));
            pixels->insert(pixels->end(), row + area.left, row + area.right);
        }
    }
    cairo_surface_destroy(surface);
    return read;
}

// The colour of one pixel of a PNG; false when it can't be read (a file
// still being written reads as damaged).
bool PixelAt(const std::string& png, int x, int y, Rgb* colour) {
    std::vector<uint32_t> pixels;
    if (!PixelsOf(png, {{x, y, x + 1, y + 1}}, &pixels)) return false;
    const uint32_t pixel = pixels.front();
    *colour = Rgb{static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
                  static_cast<int>(pixel & 0xFF)};
    return true;
}

bool Near(const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) <= 6 && std::abs(a.g - b.g) <= 6 && std::abs(a.b - b.b) <= 6;
}

// Whether a snapshot's page header (right of the title) has `colour`.
bool ShowsHeader(const std::string& png, const Rgb& colour) {
    Rgb pixel{};
    return PixelAt(png, 780, 8, &pixel) && Near(pixel, colour);
}

// The first snapshot whose page header has `colour`; empty when none has.
std::string FirstShowing(const std::string& folder, const Rgb& colour) {
    for (const std::string& png : Snapshots(folder)) {
        if (ShowsHeader(png, colour)) return png;
    }
    return {};
}

// The first snapshot of the progress state: the file bar's right edge and
// the total bar's left edge are drawn where the login state has the
// password field's white inside.
std::string FirstWithBothBars(const std::string& folder) {
    for (const std::string& png : Snapshots(folder)) {
        Rgb fileEdge{}, totalEdge{};
        if (PixelAt(png, 351, 570, &fileEdge) && PixelAt(png, 372, 570, &totalEdge) && fileEdge.r < 0xD0 &&
            totalEdge.r < 0xD0) {
            return png;
        }
    }
    return {};
}

// Whether a PNG has a pixel in `area` whose three channels all satisfy
// `channel`; false when it can't be read.
bool HasPixel(const std::string& png, const Area& area, bool (*channel)(uint32_t value)) {
    std::vector<uint32_t> pixels;
    if (!PixelsOf(png, {area}, &pixels)) return false;
    return std::any_of(pixels.begin(), pixels.end(), [&](uint32_t p) {
        return channel((p >> 16) & 0xFF) && channel((p >> 8) & 0xFF) && channel(p & 0xFF);
    });
}

// Whether a PNG has a dark pixel (text) in an area.
bool HasDarkPixel(const std::string& png, const Area& area) {
    return HasPixel(png, area, [](uint32_t value) { return value < 0x60; });
}

// Whether a PNG has a light pixel (text on a dark page) in an area.
bool HasLightPixel(const std::string& png, const Area& area) {
    return HasPixel(png, area, [](uint32_t value) { return value > 0xC0; });
}

// The first snapshot whose page-area label is wider than "Loading...": it
// has text left of where "Loading..." stands, centred at the top of the page
// area (the label says the pages can't be shown); empty when none is.
std::string FirstSayingThePagesCantBeShown(const std::string& folder) {
    for (const std::string& png : Snapshots(folder)) {
        if (HasDarkPixel(png, {300, 0, 340, 24})) return png;
    }
    return {};
}

// The index of the first line from `from` on that holds every text of
// `parts`, or lines.size().
size_t Find(const std::vector<std::string>& lines, size_t from, const std::vector<std::string>& parts) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& part) { return lines[i].find(part) != std::string::npos; })) {
            return i;
        }
    }
    return lines.size();
}

// True when lines holding each group of texts come in this order.
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::vector<std::string>>& groups) {
    size_t at = 0;
    for (const auto& parts : groups) {
        at = Find(lines, at, parts);
        if (at == lines.size()) return false;
        ++at;
    }
    return true;
}

// An X server of the test's own for the SDL2 back end: Xvfb on a display
// number it picks itself, stopped with the object.
class Xvfb {
public:
    ~Xvfb() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    // The display's name (":<n>"), empty when Xvfb did not come up.
    std::string Start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return {};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // Without GLX, as qvtest::XvfbDisplay runs it: its start does not
        // wait on busy processors.
        const char* argv[] = {"Xvfb",   "-displayfd",  "3",        "-extension", "GLX", "-screen",
                              "0",      "1024x768x24", "-nolisten", "tcp",       nullptr};
        const int failed = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        // Xvfb writes its display number once it listens; a loaded machine
        // may take a while to start it, and a signal may interrupt a wait.
        std::string number;
        pollfd fd{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        char c = 0;
        while (failed == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const int ready = poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready != 1) break;
            const ssize_t got = read(fds[0], &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (failed != 0) m_pid = 0;
        return number.empty() ? std::string() : ":" + number;
    }

private:
    pid_t m_pid = 0;
};

// Whether a process has ended (gone, or a zombie waiting to be collected).
bool Ended(int pid) {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_snapshots = std::string(QV_E2E_OUTPUT_DIR) + "/" + name;
        std::error_code ignored;
        std::filesystem::remove_all(m_snapshots, ignored);
        std::filesystem::create_directories(m_snapshots);
        setenv("QV_UI_SNAPSHOT_DIR", m_snapshots.c_str(), 1);
        setenv("QV_UI_BACKEND", "headless", 1);
        m_options.folder = m_folder.Path();
        m_options.window = true;
        m_options.timeout = kRoadTimeout;
    }
    void TearDown() override { unsetenv("QV_UI_SNAPSHOT_DIR"); }

    std::string Log(const char* bank) const { return ReadAll(m_folder.File(std::string("game/PatchClient/") + bank + "/Gatehouse.Log.txt")); }

    qvtest::TempDir m_folder;
    samplerealm::Options m_options;
    std::string m_snapshots;
};

TEST_F(WindowTest, TheRealmsFirstPageSignsInAndAutomaticPlayStartsTheGame) {
    SampleRealm realm(m_options);
    std::string error;
    ASSERT_TRUE(realm.Start(&error)) << error;
    // Timed on the way (not checked): Kickoff's start to the first page's
    // request and to the first PNG that shows it (PNGs come at most once a
    // second).
    const auto started = std::chrono::steady_clock::now();
    const int kickoff = realm.StartKickoff();
    ASSERT_NE(kickoff, 0);
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    double requested = -1, shown = -1, lastLook = -1;
    qvtest::PumpUntil(
        [&] { realm.Pump(); },
        [&] {
            if (requested < 0 && !realm.PagesRequested().empty()) requested = since();
            // The PNGs are read ten times a second at most.
            const double now = since();
            if (shown < 0 && now - lastLook >= 0.1) {
                lastLook = now;
                if (!FirstShowing(m_snapshots, kNewPage).empty()) shown = now;
            }
            return shown >= 0 || !realm.Running();
        },
        kRoadTimeout);
    const Outcome outcome = realm.Follow({kickoff});
    ASSERT_TRUE(outcome.gameSignalled) << Log("BankA") << Log("BankB");
    EXPECT_FALSE(outcome.timedOut);

    // The first launcher's first page is the realm's "New", whose demo
    // account filled the fields and pressed Login: the only way in, since
    // nothing is typed. The restarted launcher goes to the patching page
    // first. Its browser loads that page only while the launcher runs, and
    // automatic play ends the launcher once the small game patch is done,
    // which on a loaded machine comes before Chromium has started: so the
    // launcher's step is what is checked, not the page's request.
    const std::vector<std::string> pages = realm.PagesRequested();
    const auto isNew = std::find(pages.begin(), pages.end(), "/New");
    ASSERT_NE(isNew, pages.end()) << testing::PrintToString(pages);
    const std::vector<std::string> firstB = qvtest::Lines(Log("BankB"));
    EXPECT_TRUE(InOrder(firstB, {{"GotoPage(http://127.0.0.1:", "/New/patching?"}})) << Log("BankB");
    const std::vector<std::string> game = qvtest::Lines(ReadAll(realm.GameRecord()));
    const auto user = std::find(game.begin(), game.end(), "arg=..4242");
    ASSERT_EQ(game.end() - user, 3) << testing::PrintToString(game);
    EXPECT_EQ(user[2], "arg=demo");

    // The restarted launcher patches the game with both bars moving, and
    // automatic play starts the game (the game signalled above).
    const std::vector<std::string> bankB = qvtest::Lines(Log("BankB"));
    EXPECT_TRUE(InOrder(bankB, {{"OnReportFileProgressToUI() m_currentState='File/"},
                                {"OnReportTotalProgressToUI() m_totalProgress="},
                                {"OnReportTotalProgressToUI() m_totalProgress=100"}}))
        << Log("BankB");
    const std::string progress = FirstWithBothBars(m_snapshots);
    EXPECT_FALSE(progress.empty()) << "no snapshot in " << m_snapshots << " shows both bars";

    // What the player saw: the realm's first page in the window.
    const std::string first = FirstShowing(m_snapshots, kNewPage);
    ASSERT_FALSE(first.empty()) << "no snapshot in " << m_snapshots << " shows the realm's first page";
    std::printf("First page requested %.2f s and shown %.2f s after Kickoff started; PNGs in %s\n", requested, shown,
                m_snapshots.c_str());

    // Again on the install, which has logged in before: the launcher's first
    // page is the news page, which signs the account in as "New" did.
    const size_t pagesBefore = pages.size();
    const Outcome again = realm.RunKickoff();
    ASSERT_TRUE(again.gameSignalled) << Log("BankB");
    EXPECT_EQ(again.launcherBanks, std::vector<std::string>{"BankB"});
    const std::vector<std::string> allPages = realm.PagesRequested();
    const std::vector<std::string> later(allPages.begin() + static_cast<long>(pagesBefore), allPages.end());
    EXPECT_NE(std::find(later.begin(), later.end(), "/"), later.end()) << testing::PrintToString(later);
    EXPECT_EQ(std::find(later.begin(), later.end(), "/New"), later.end()) << testing::PrintToString(later);
    const std::vector<std::string> secondB = qvtest::Lines(Log("BankB"));
    EXPECT_TRUE(InOrder(secondB, {{"NeverLoggedIn 0"},
                                  {"PatchClient::VerifyUser calling AuthenticateUser"},
                                  {"Launching game client."}}))
        << Log("BankB");
}

TEST_F(WindowTest, WithThePagesDownTheFallbackEndsOnTheLocalErrorPage) {
    SampleRealm realm(m_options);
    std::string error;
    ASSERT_TRUE(realm.Start(&error)) << error;
    realm.StopPages();
    ASSERT_NE(realm.StartKickoff(), 0);
    // The page shows a moment before the launcher logs that it loaded: the
    // road ends once both are there.
    std::string shown;
    const bool showing = qvtest::PumpUntil(
        [&] { realm.Pump(); },
        [&] {
            if ((shown = FirstShowing(m_snapshots, kLocalErrorPage)).empty()) return false;
            const std::vector<std::string> lines = qvtest::Lines(Log("BankA"));
            return Find(lines, 0, {"Web page", "/web/en-US/error.html", "document has completed loading"}) != lines.size();
        },
        kRoadTimeout);
    realm.KillRoad();
    ASSERT_TRUE(showing) << "the local error page never showed" << Log("BankA");

    // Without an agreement page the sequence is retry, fallback, static
    // error: each step follows a failed load, and the local error page,
    // shown once the launcher is ready, loads.
    const std::vector<std::string> bankA = qvtest::Lines(Log("BankA"));
    EXPECT_TRUE(InOrder(bankA, {{"The navigation to web page", "/New", "has failed"},
                                {"The navigation to web page", "/New", "has failed"},
                                {"command='BrowseFallBack'"},
                                {"The navigation to web page", "/news", "has failed"},
                                {"command='BrowseStaticError'"},
                                {"Web page", "/web/en-US/error.html", "document has completed loading"}}))
        << Log("BankA");
    EXPECT_EQ(Find(bankA, 0, {"command='BrowseStatic'"}), bankA.size());
    EXPECT_EQ(Find(bankA, 0, {"command='BrowseFirewall'"}), bankA.size());
}

// The launcher's texts in the window's bottom strip: the Settings button,
// the check box's label and the Login button.
const std::vector<Area> kLauncherTexts = {{10, 550, 120, 592}, {520, 552, 640, 592}, {648, 546, 790, 594}};
// Where the Settings button's text stands in either language, inside its
// frame and focus rectangle; and the check box's label.
constexpr Area kSettingsText{24, 562, 106, 580};
constexpr Area kRememberLabel{526, 555, 606, 592};
// Inside the user-name and the password field, within their borders.
constexpr Area kUserNameInside{138, 555, 294, 588};
constexpr Area kPasswordInside{313, 555, 469, 588};
// Left in the Settings button, where "Einstellungen" has text and "Settings"
// none.
constexpr Area kSettingsLeft{16, 560, 34, 582};
// In the local error page's first line, right of where "The launcher could
// not load the realm's pages." ends: the German line reaches it.
constexpr Area kGermanLineEnd{395, 104, 440, 124};
// The last words of that English line, "realm's pages.": the page's body is
// painted (the German line runs through here too).
constexpr Area kEnglishLineEnd{340, 104, 385, 124};

// The realm's copy of "realm.js" gets this chooser: each new line of
// "/choice.txt" is a language code the page chooses through its own
// "patcher:SetLanguage," link (one made for a code the page has no link
// for). Once the page server is gone, the page loads itself again, which
// fails.
constexpr char kChooser[] = R"(
(function () {
  var chosen = 0;
  function choose(code) {
    var link = document.querySelector('a[href="patcher:SetLanguage,' + code + '"]');
    if (!link) {
      link = document.createElement("a");
      link.href = "patcher:SetLanguage," + code;
      document.body.appendChild(link);
    }
    link.click();
  }
  function ask() {
    fetch("/choice.txt", {cache: "no-store"}).then(function (answer) {
      return answer.ok ? answer.text() : "";
    }).then(function (text) {
      var codes = text.split("\n").filter(function (line) { return line.length > 0; });
      while (chosen < codes.length) choose(codes[chosen++]);
      setTimeout(ask, 100);
    }, function () { location.reload(); });
  }
  window.addEventListener("load", ask);
})();
)";

// A language chosen on the realm's page in the real window: the launcher's
// texts and its local pages follow it, and English after German shows the
// English texts again, for "en-US" and "en-GB" alike. The window's pixels
// say which texts it shows: German ones are wider in the Settings button,
// and English ones are the pixels the window showed before any change.
TEST_F(WindowTest, TheLanguageChosenOnThePageGivesItsTextsAndLocalPagesAndEnglishComesBack) {
    m_options.signIn = false;
    SampleRealm realm(m_options);
    std::string error;
    ASSERT_TRUE(realm.Start(&error)) << error;
    {
        std::ofstream script(realm.Pages() + "/realm.js", std::ios::app);
        script << kChooser;
    }
    // Written whole (a temporary renamed over it): the page server may read
    // it meanwhile.
    std::string chosen;
    const auto writeChoices = [&] {
        const std::string path = realm.Pages() + "/choice.txt";
        std::ofstream(path + ".new") << chosen;
        std::filesystem::rename(path + ".new", path);
    };
    writeChoices();
    const std::string langTxt = realm.Game() + "/Lang.txt";
    const auto log = [&] { return qvtest::Lines(Log("BankA")); };
    const auto until = [&](const std::function<bool()>& done) {
        return qvtest::PumpUntil([&] { realm.Pump(); }, done, kRoadTimeout);
    };
    // The first snapshot from index `from` on for which `test` holds. Each
    // wait below tests everything it then asserts of the snapshot: the
    // window paints in steps (the page's header before its body, say), so a
    // snapshot picked by one mark may lack another.
    using Test = std::function<bool(const std::string&)>;
    const auto snapshotWhere = [&](size_t from, const Test& test) {
        const std::vector<std::string> pngs = Snapshots(m_snapshots);
        for (size_t i = from; i < pngs.size(); ++i) {
            if (test(pngs[i])) return pngs[i];
        }
        return std::string();
    };
    std::vector<uint32_t> english;
    const auto showsEnglish = [&](const std::string& png) {
        std::vector<uint32_t> pixels;
        return PixelsOf(png, kLauncherTexts, &pixels) && pixels == english;
    };
    // The fields' placeholders as a snapshot shows them. "Password..." and
    // "Passwort..." have 11 characters each, so placeholders hidden behind
    // the password character would give one picture in both languages.
    struct Fields {
        std::vector<uint32_t> userName, password;
    };
    const auto readFields = [](const std::string& png, Fields* fields) {
        return PixelsOf(png, {kUserNameInside}, &fields->userName) && PixelsOf(png, {kPasswordInside}, &fields->password);
    };
    const auto fieldsOf = [&](const std::string& png) {
        Fields fields;
        EXPECT_TRUE(readFields(png, &fields)) << png;
        for (const Area& field : {kUserNameInside, kPasswordInside})
            EXPECT_TRUE(HasDarkPixel(png, field)) << png;
        return fields;
    };
    const auto expectOtherPlaceholders = [&](const Fields& a, const Fields& b, const std::string& png) {
        EXPECT_NE(a.userName, b.userName) << png;
        EXPECT_NE(a.password, b.password) << png;
    };
    const auto showsGerman = [&](const std::string& png) {
        return HasDarkPixel(png, kSettingsLeft);
    };
    // A snapshot in one language (`language` holds) whose fields show their
    // placeholders, other ones than `other`'s when it is given: what
    // fieldsOf and expectOtherPlaceholders then assert of it.
    const auto withPlaceholders = [&](const Test& language, const Fields* other) -> Test {
        return [readFields, language, other](const std::string& png) {
            Fields fields;
            return language(png) && readFields(png, &fields) && HasDarkPixel(png, kUserNameInside) &&
                   HasDarkPixel(png, kPasswordInside) &&
                   (other == nullptr || (fields.userName != other->userName && fields.password != other->password));
        };
    };
    // The page chooses `code`; the launcher logs the change and a later
    // snapshot satisfies `shows`.
    size_t changes = 0;
    const auto choose = [&](const std::string& code, const Test& shows) {
        const size_t from = Snapshots(m_snapshots).size();
        chosen += code + "\n";
        writeChoices();
        ++changes;
        std::string shown;
        const bool done = until([&] {
            const std::vector<std::string> lines = log();
            return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                       return line.find("Changing locale to") != std::string::npos;
                   })) == changes &&
                   !(shown = snapshotWhere(from, shows)).empty();
        });
        EXPECT_TRUE(done) << "the window never showed the texts of " << code << "\n" << Log("BankA");
        return shown;
    };
    // The page server stops; the page's next question fails, it loads
    // itself again, and the fallback ends on the local error page, in a
    // snapshot for which `shows` holds too.
    const auto localErrorPage = [&](const std::string& code, const Test& shows) {
        const std::string page = "/web/" + code + "/error.html";
        const size_t from = Snapshots(m_snapshots).size();
        realm.StopPages();
        std::string shown;
        const bool done = until([&] {
            const std::vector<std::string> lines = log();
            return Find(lines, 0, {"Web page", page, "document has completed loading"}) != lines.size() &&
                   !(shown = snapshotWhere(from, [&](const std::string& png) {
                         return ShowsHeader(png, kLocalErrorPage) && shows(png);
                     })).empty();
        });
        EXPECT_TRUE(done) << "the local page " << page << " never showed\n" << Log("BankA");
        return shown;
    };

    // English at first: the window's texts, once drawn, are taken as the
    // English ones.
    ASSERT_NE(realm.StartKickoff(), 0);
    std::string first;
    ASSERT_TRUE(until([&] {
        return !(first = snapshotWhere(0, [](const std::string& png) {
                     return ShowsHeader(png, kNewPage) && HasDarkPixel(png, kSettingsText) &&
                            HasDarkPixel(png, kRememberLabel);
                 })).empty() &&
               PixelsOf(first, kLauncherTexts, &english);
    })) << Log("BankA");
    EXPECT_FALSE(showsGerman(first));
    EXPECT_FALSE(std::filesystem::exists(langTxt));
    // "Deutsch", "English", "Deutsch": the texts follow each change, the
    // placeholders too.
    std::string shown = choose("de-DE", withPlaceholders(showsGerman, nullptr));
    ASSERT_FALSE(shown.empty());
    const Fields germanFields = fieldsOf(shown);
    EXPECT_EQ(ReadAll(langTxt), "de");
    shown = choose("en-US", withPlaceholders(showsEnglish, &germanFields));
    ASSERT_FALSE(shown.empty());
    const Fields englishFields = fieldsOf(shown);
    expectOtherPlaceholders(englishFields, germanFields, shown);
    EXPECT_FALSE(std::filesystem::exists(langTxt));
    shown = choose("de-DE", withPlaceholders(showsGerman, &englishFields));
    ASSERT_FALSE(shown.empty());
    expectOtherPlaceholders(fieldsOf(shown), englishFields, shown);
    // The German local page, once the realm's pages are gone: its first line
    // drawn to its end.
    const auto germanLine = [](const std::string& png) { return HasLightPixel(png, kGermanLineEnd); };
    const std::string german = localErrorPage("de", germanLine);
    EXPECT_TRUE(HasLightPixel(german, kGermanLineEnd)) << german;
    realm.KillRoad();

    // The next start is German; "en" gives "en-GB": the English texts again
    // and the English local page.
    ASSERT_TRUE(realm.StartPages());
    chosen.clear();
    writeChoices();
    changes = 0;
    const size_t before = Snapshots(m_snapshots).size();
    ASSERT_NE(realm.StartKickoff(), 0);
    ASSERT_TRUE(until([&] {
        return !(shown = snapshotWhere(before, withPlaceholders(showsGerman, &englishFields))).empty();
    })) << Log("BankA");
    expectOtherPlaceholders(fieldsOf(shown), englishFields, shown);
    EXPECT_FALSE(choose("en", showsEnglish).empty());
    EXPECT_EQ(ReadAll(langTxt), "en-GB");
    // The English local page: its first line drawn to its end, and no
    // further.
    const auto englishLine = [](const std::string& png) { return HasLightPixel(png, kEnglishLineEnd); };
    const std::string englishPage = localErrorPage("en-GB", englishLine);
    EXPECT_FALSE(HasLightPixel(englishPage, kGermanLineEnd)) << englishPage;
    realm.KillRoad();
}

// A Chromium that can't be run, and one that ends at once: the window does
// not stay at "Loading...". The log has an error line that names the program
// and why it failed, each page fails at once and the fallback steps follow,
// and the page area says the pages can't be shown.
TEST_F(WindowTest, WithoutChromiumThePageAreaSaysThePagesCantBeShownAndTheLogSaysWhy) {
    struct Case {
        const char* name;
        const char* script;  // the program's text; none: no program at all
        std::vector<std::string> why;
    };
    const std::vector<Case> cases = {
        {"missing", nullptr, {") can't be run: No such file or directory"}},
        {"ends-at-once", "#!/bin/sh\nexit 3\n", {") did not answer (", "; it ended with exit code 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir folder;
        const std::string program = folder.Path() + "/chromium";
        if (c.script != nullptr) {
            folder.Write("chromium", c.script);
            ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        }
        const std::string snapshots = m_snapshots + "/" + c.name;
        std::filesystem::create_directories(snapshots);
        setenv("QV_UI_SNAPSHOT_DIR", snapshots.c_str(), 1);
        setenv("QV_CHROMIUM", program.c_str(), 1);
        samplerealm::Options options = m_options;
        options.folder = folder.Path() + "/realm";
        std::filesystem::create_directories(options.folder);
        SampleRealm realm(options);
        std::string error;
        const bool started = realm.Start(&error) && realm.StartKickoff() != 0;
        unsetenv("QV_CHROMIUM");
        ASSERT_TRUE(started) << error;
        const auto log = [&] {
            return ReadAll(options.folder + "/game/PatchClient/BankA/Gatehouse.Log.txt");
        };
        const bool said = qvtest::PumpUntil(
            [&] { realm.Pump(); },
            [&] {
                const std::vector<std::string> lines = qvtest::Lines(log());
                return Find(lines, 0, {"command='BrowseFallBack'"}) != lines.size() &&
                       !FirstSayingThePagesCantBeShown(snapshots).empty();
            },
            kRoadTimeout);
        realm.KillRoad();
        ASSERT_TRUE(said) << "no snapshot in " << snapshots << " says the pages can't be shown" << log();

        std::vector<std::string> failed = {"ERRO", "The web page", "/New",
                                           "can't be shown: the browser engine did not start: Chromium (" + program};
        failed.insert(failed.end(), c.why.begin(), c.why.end());
        EXPECT_TRUE(InOrder(qvtest::Lines(log()), {failed,
                                                   {"The navigation to web page", "/New", "has failed"},
                                                   failed,
                                                   {"The navigation to web page", "/New", "has failed"},
                                                   {"command='BrowseFallBack'"}}))
            << log();
    }
}

TEST_F(WindowTest, ASecondStartAtReadyAsksTheFirstLauncherToShowItsWindow) {
    SampleRealm realm(m_options);
    std::string error;
    ASSERT_TRUE(realm.Start(&error)) << error;
    // The game has run before: no automatic play, so the launcher waits at
    // ready.
    m_folder.Write("game/Bin/state.dat", "lobby");
    ASSERT_NE(realm.StartKickoff(), 0);
    const auto logged = [&](const char* bank, const std::string& text) {
        return Log(bank).find(text) != std::string::npos;
    };
    // Ready, and the first bank's launcher, which restarted from the other
    // bank, has ended: else the second start could find that one, still
    // ending, and ask it instead.
    const auto firstBankEnded = [&] {
        const std::vector<samplerealm::Ended>& ended = realm.EndedSoFar();
        return std::any_of(ended.begin(), ended.end(), [](const samplerealm::Ended& e) { return e.name == "Gatehouse"; });
    };
    ASSERT_TRUE(qvtest::PumpUntil([&] { realm.Pump(); },
                                  [&] { return logged("BankB", "Patch completed.") && firstBankEnded(); },
                                  kRoadTimeout))
        << Log("BankA") << Log("BankB");
    // A second start (no switches) ends at once; the first launcher shows
    // its window.
    const int second = realm.StartKickoff();
    ASSERT_NE(second, 0);
    const bool raised = qvtest::PumpUntil(
        [&] { realm.Pump(); },
        [&] {
            return logged("BankB", "Another launcher asked to show this one: 1 window(s) raised, 0 of them restored "
                                   "from minimised; the topmost has the focus");
        },
        kRoadTimeout);
    EXPECT_TRUE(raised) << Log("BankB");
    EXPECT_TRUE(realm.Running());  // the first launcher still waits at ready
    EXPECT_FALSE(std::filesystem::exists(realm.Folder() + "/records/game.signalled"));
    realm.KillRoad();
}

// How many files of the many-file build nginx served since its log's line
// `served`.
long ManyServed(const SampleRealm& realm, size_t served) {
    const std::vector<std::string> paths = realm.PathsSince(served);
    return std::count_if(paths.begin(), paths.end(),
                         [](const std::string& p) { return p.find("/Data/Many/") != std::string::npos; });
}

// A road started and followed into the middle of the game patch.
struct MidPatch {
    int kickoff = 0;
    int launcher = 0;   // the one launcher running then, or 0
    size_t served = 0;  // nginx's log lines before the road
    std::string why;    // why there is no launcher
};

// Starts the realm and Kickoff, and waits until the road is in the middle
// of the game patch (`filesDown` of its 2000 files down).
MidPatch StartUntilMidPatch(SampleRealm& realm, long filesDown = 20) {
    MidPatch road;
    if (!realm.Start(&road.why)) return road;
    road.served = realm.AccessLogLines();
    road.kickoff = realm.StartKickoff();
    if (road.kickoff == 0) {
        road.why = "Kickoff did not start";
        return road;
    }
    qvtest::PumpUntil([&] { realm.Pump(); },
                      [&] { return ManyServed(realm, road.served) >= filesDown || !realm.Running(); }, kRoadTimeout);
    const std::vector<int> launchers = realm.RunningLaunchers();
    if (launchers.size() == 1 && ManyServed(realm, road.served) < 2000) {
        road.launcher = launchers[0];
    } else {
        road.why = std::to_string(launchers.size()) + " launchers running, " +
                   std::to_string(ManyServed(realm, road.served)) + " files down";
    }
    return road;
}

// A road over the many-file build, its realm and install in `folder`.
samplerealm::Options ManyFileRoad(const samplerealm::Options& base, const std::string& folder) {
    samplerealm::Options options = base;
    options.folder = folder;
    options.description = QV_MANY_DESCRIPTION;
    return options;
}

// The next road over the install in `folder` that one left: it completes,
// here with the scripted player (the realm puts the stand-in back into the
// banks), and every file of the latest build is whole.
void NextRoadCompletes(const samplerealm::Options& base, const std::string& folder) {
    samplerealm::Options scripted = ManyFileRoad(base, folder);
    scripted.window = false;
    SampleRealm next(scripted);
    std::string error;
    ASSERT_TRUE(next.Start(&error)) << error;
    const Outcome good = next.RunKickoff();
    EXPECT_TRUE(good.gameSignalled) << ReadAll(folder + "/game/PatchClient/BankA/Gatehouse.Log.txt");
    for (const SampleRealm::Expected& file : next.LatestFiles()) {
        if (file.fileType == 5) continue;
        EXPECT_EQ(SampleRealm::Crc(ReadAll(file.path)), SampleRealm::Crc(file.bytes)) << file.path;
    }
}

// The environment of a road whose launcher shows its SDL2 window on
// `display`, for the object's life; headless again after it. The road's
// programs may end normally under LeakSanitizer, so its suppressions name
// the caches that fontconfig, Cairo and SDL's D-Bus connection keep for a
// process's life. The display's opening is not what these roads check: on a
// loaded machine the X server may answer a launcher's opening later than the
// layer's 5 s, so it gets a bound of a minute.
class SdlRoadEnvironment {
public:
    explicit SdlRoadEnvironment(const std::string& display) {
        const std::string suppressions =
            m_dir.Write("lsan.txt", "leak:libfontconfig.so\nleak:libcairo.so\nleak:libdbus-1.so\n");
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QV_UI_BACKEND", "sdl", 1);
        setenv("QV_UI_DISPLAY_WAIT", "60", 1);
        setenv("LSAN_OPTIONS", ("print_suppressions=0:suppressions=" + suppressions).c_str(), 1);
    }
    ~SdlRoadEnvironment() {
        unsetenv("DISPLAY");
        unsetenv("QV_UI_DISPLAY_WAIT");
        unsetenv("LSAN_OPTIONS");
        setenv("QV_UI_BACKEND", "headless", 1);
    }
    SdlRoadEnvironment(const SdlRoadEnvironment&) = delete;
    SdlRoadEnvironment& operator=(const SdlRoadEnvironment&) = delete;

private:
    qvtest::TempDir m_dir;
};


// Whatever the X server loses of the launcher's window at ready (another
// window covers it and goes, it is unmapped and mapped, it shrinks and
// grows), the server shows the window as the launcher drew it again, on
// each way its frames go.
TEST_F(WindowTest, ItsWindowShowsItsFrameAgainAfterTheServerLosesIt) {
    for (const uitest::FrameWay& way : uitest::FrameWays()) {
        SCOPED_TRACE(way.name);
        std::vector<std::string> options = {"-screen", "0", "1024x768x24"};
        options.insert(options.end(), way.serverOptions.begin(), way.serverOptions.end());
        const qvtest::XvfbDisplay xvfb(options);
        const std::string display = xvfb.Name();
        ASSERT_GE(xvfb.Number(), 0) << "Xvfb did not start";
        const qvtest::TempDir folder;
        const qvtest::TempDir snapshots;
        std::vector<std::string> variables = way.variables;
        variables.push_back("QV_UI_SNAPSHOT_DIR=" + snapshots.Path());
        {
            const qvtest::ScopedVariables set(variables, "QV_UI_SNAPSHOT_DIR=" + m_snapshots);
            const SdlRoadEnvironment environment(display);
            samplerealm::Options road = m_options;
            road.folder = folder.Path();
            SampleRealm realm(road);
            std::string error;
            ASSERT_TRUE(realm.Start(&error)) << error;
            // The game has run before: no automatic play, so the launcher
            // waits at ready, its window at rest.
            folder.Write("game/Bin/state.dat", "lobby");
            ASSERT_NE(realm.StartKickoff(), 0);
            const auto log = [&] { return ReadAll(folder.File("game/PatchClient/BankB/Gatehouse.Log.txt")); };
            std::string process;
            ::testing::AssertionResult shown = ::testing::AssertionFailure() << "the launcher never got ready";
            const auto showsItsWindow = [&] {
                const std::vector<int> launchers = realm.RunningLaunchers();
                if (log().find("Patch completed.") == std::string::npos || launchers.size() != 1) return false;
                process = "Gatehouse-" + std::to_string(launchers[0]) + "-";
                return static_cast<bool>(shown = uitest::ShowsItsSnapshot(display, "Tamberlyn", snapshots.Path(), process));
            };
            qvtest::PumpUntil([&] { realm.Pump(); }, showsItsWindow, kRoadTimeout);
            ASSERT_TRUE(shown) << "before any loss; " << log();
            for (const uitest::Loss loss : uitest::kLosses) {
                SCOPED_TRACE(uitest::LossName(loss));
                ASSERT_TRUE(uitest::LoseXWindowPixels(display, "Tamberlyn", loss));
                qvtest::PumpUntil([&] { realm.Pump(); }, showsItsWindow, qvtest::kShownAgainWithin);
                EXPECT_TRUE(shown);
            }
            realm.KillRoad();
        }
    }
}

std::vector<std::string> ChromiumLeftBehind(const std::string& tmp);

// nginx's pace for a road whose patch must still run when the test acts,
// however long the test's waits before that take: nginx sends an answer at
// most this many bytes in each second begun since its request came, and a
// file of the many-file build (64 KiB and its headers) is more than one such
// second's bytes and less than two, so each answer ends past the turn of a
// second. The launcher fetches one file at a time, so 2000 files take more
// than half an hour, far past the test's longest wait before its signal (the
// second start's box, 300 s, and its end, 30 s); the first few come within
// seconds.
constexpr uint64_t kMidPatchRate = 40000;
// Files down before the test acts: the patch is under way.
constexpr long kFewFilesDown = 3;

// SIGTERM, SIGINT or SIGHUP to a launcher in the middle of the game patch,
// with the SDL2 window on an X server of its own: the window closes as its
// close box would, the launcher ends through its close path and says why,
// leaves no Chromium behind, and the next road completes over the install
// it left. With `box`, a second start's "already running" box is closed by
// SIGTERM first. nginx is paced (kMidPatchRate) so that the patch is still
// under way when the signal comes.
void SignalMidPatch(const samplerealm::Options& base, const std::string& snapshots, int signal, bool box) {
    Xvfb xvfb;
    const std::string display = xvfb.Start();
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    qvtest::TempDir folder;
    {
        const SdlRoadEnvironment environment(display);
        SCOPED_TRACE("signal " + std::to_string(signal));
        samplerealm::Options paced = ManyFileRoad(base, folder.Path());
        paced.fileRate = kMidPatchRate;
        SampleRealm realm(paced);
        // What a failure needs: whether each bank's log is there, its size
        // and its text, and the names of the window's PNGs.
        const auto diagnosis = [&] {
            std::string text;
            for (const char* bank : {"BankA", "BankB"}) {
                std::string log;
                const bool there = folder.Read(std::string("game/PatchClient/") + bank + "/Gatehouse.Log.txt", &log);
                text += std::string("\n--- ") + bank + "'s log: " +
                        (there ? std::to_string(log.size()) + " bytes\n" + log : "missing\n");
            }
            text += "--- PNGs:";
            std::error_code unread;
            for (const auto& entry : std::filesystem::directory_iterator(snapshots, unread)) {
                text += "\n" + entry.path().filename().string();
            }
            return text + "\n";
        };
        const MidPatch road = StartUntilMidPatch(realm, kFewFilesDown);
        ASSERT_NE(road.launcher, 0) << road.why << diagnosis();
        const int kickoff = road.kickoff;
        const int launcher = road.launcher;
        const auto downloaded = [&] { return ManyServed(realm, road.served); };

        if (box) {
            // A second start shows the "already running" box, a window
            // titled "Error", and waits. A second launcher that got past
            // would show its own window instead.
            ASSERT_NE(realm.StartKickoff(), 0);
            int second = 0;
            ASSERT_TRUE(qvtest::PumpUntil(
                [&] { realm.Pump(); },
                [&] {
                    for (int pid : realm.RunningLaunchers()) {
                        const std::string prefix = "Gatehouse-" + std::to_string(pid) + "-Error-";
                        const std::vector<std::string> pngs = Snapshots(snapshots);
                        if (pid != launcher && std::any_of(pngs.begin(), pngs.end(), [&](const std::string& png) {
                                return png.find("/" + prefix) != std::string::npos;
                            })) {
                            second = pid;
                        }
                    }
                    return second != 0;
                },
                kRoadTimeout))
                << "the second launcher's box never showed" << diagnosis();
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_EQ(kill(second, SIGTERM), 0);
            EXPECT_TRUE(qvtest::PumpUntil([&] { realm.Pump(); }, [&] { return Ended(second); }, std::chrono::seconds(30)));
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
            std::printf("The \"already running\" box closed %.2f s after SIGTERM\n", took);
            std::fflush(stdout);
        }

        const long downBefore = downloaded();
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(launcher, signal), 0);
        EXPECT_LT(downBefore, 2000) << "the patch ended before the signal" << diagnosis();
        EXPECT_TRUE(qvtest::PumpUntil([&] { realm.Pump(); }, [&] { return Ended(launcher); }, std::chrono::seconds(30)));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        std::printf("The launcher ended %.2f s after signal %d, %ld of 2000 files down at the signal, %ld at the end\n",
                    took, signal, downBefore, static_cast<long>(downloaded()));
        std::fflush(stdout);
        const Outcome stopped = realm.Follow({kickoff});
        EXPECT_FALSE(stopped.gameSignalled);
        // The first launcher's log, whole: its login and its patch, the
        // signal once, and no hole a second launcher's truncation leaves.
        std::string log;
        ASSERT_TRUE(folder.Read("game/PatchClient/BankA/Gatehouse.Log.txt", &log)) << diagnosis();
        const std::vector<std::string> lines = qvtest::Lines(log);
        const std::string signalLine = "Signal " + std::to_string(signal) + " asks the launcher to quit";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(signalLine) != std::string::npos; }),
                  1)
            << diagnosis();
        EXPECT_EQ(log.find('\0'), std::string::npos) << diagnosis();
        for (const char* line : {"User login successful", "Patch the game.", "PatchClient::Stop"}) {
            EXPECT_NE(log.find(line), std::string::npos) << line << diagnosis();
        }
        for (const samplerealm::Ended& ended : stopped.ended) {
            if (ended.pid == launcher) {
                EXPECT_EQ(ended.code, 1);
            }
        }
        EXPECT_EQ(ChromiumLeftBehind(folder.File("records/tmp")), std::vector<std::string>{});
    }
    // The install it left is whole: the next road completes it.
    NextRoadCompletes(base, folder.Path());
}

TEST_F(WindowTest, SigtermMidPatchClosesTheSdlWindowAndTheBoxAndTheNextRoadCompletes) {
    SignalMidPatch(m_options, m_snapshots, SIGTERM, true);
}

TEST_F(WindowTest, SigintMidPatchClosesTheSdlWindowAndTheNextRoadCompletes) {
    SignalMidPatch(m_options, m_snapshots, SIGINT, false);
}

// The hangup (a session that ends, an operator's kill -HUP) is a quit
// request as SIGTERM is.
TEST_F(WindowTest, SighupMidPatchClosesTheSdlWindowAndTheNextRoadCompletes) {
    SignalMidPatch(m_options, m_snapshots, SIGHUP, false);
}

// Processes of this user whose command line holds `text`.
std::vector<std::string> ProcessesNaming(const std::string& text) {
    std::vector<std::string> found;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            std::string line = ReadAll(std::string("/proc/") + entry->d_name + "/cmdline");
            std::replace(line.begin(), line.end(), '\0', ' ');
            if (line.find(text) != std::string::npos) found.push_back(std::string(entry->d_name) + ": " + line);
        }
        closedir(proc);
    }
    return found;
}

// The Chromium processes and profiles an engine left in `tmp`, its
// temporary folder: each process whose command line names it, and each
// entry of it.
std::vector<std::string> ChromiumLeftBehind(const std::string& tmp) {
    std::vector<std::string> left = ProcessesNaming(tmp);
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        left.push_back(entry.path().filename().string());
    }
    return left;
}

// What a launcher ended in the middle of the game patch left.
struct EndedMidPatch {
    std::string display;              // its X server's name
    double seconds = -1;              // from the ending step to its end
    std::string log;                  // its log
    std::vector<std::string> errors;  // the road's standard error, without Kickoff's lines
};

// A road over the many-file build in `folder` with the launcher's SDL2
// window on an X server of the test's own, followed into the middle of the
// game patch; then `end` (tried at each pump of the road until it returns
// true), named `what` in the line of the time it took, and the wait for the
// launcher's end. The launcher ends with 1, the game never starts, and
// neither Chromium nor its profile stays behind.
void EndMidPatch(const samplerealm::Options& base, const std::string& folder, const char* what,
                 const std::function<bool(qvtest::XvfbDisplay&)>& end, EndedMidPatch* result) {
    qvtest::XvfbDisplay xvfb({"-screen", "0", "1024x768x24"});
    result->display = xvfb.Name();
    ASSERT_FALSE(result->display.empty()) << "Xvfb did not start";
    const SdlRoadEnvironment environment(result->display);
    samplerealm::Options options = ManyFileRoad(base, folder);
    options.errors = folder + "/road.err";
    // Paced as the signals' road is, so the patch still runs when `end` acts.
    options.fileRate = kMidPatchRate;
    SampleRealm realm(options);
    const auto logOf = [&] { return ReadAll(folder + "/game/PatchClient/BankA/Gatehouse.Log.txt"); };
    const MidPatch road = StartUntilMidPatch(realm, kFewFilesDown);
    ASSERT_NE(road.launcher, 0) << road.why << "; " << logOf();
    const int launcher = road.launcher;

    std::chrono::steady_clock::time_point sent;
    long downBefore = 0;
    ASSERT_TRUE(qvtest::PumpUntil(
        [&] { realm.Pump(); },
        [&] {
            downBefore = ManyServed(realm, road.served);
            sent = std::chrono::steady_clock::now();
            return end(xvfb);
        },
        kRoadTimeout))
        << what << " never happened; " << logOf();
    EXPECT_LT(downBefore, 2000) << "the patch ended before " << what;
    EXPECT_TRUE(qvtest::PumpUntil([&] { realm.Pump(); }, [&] { return Ended(launcher); }, std::chrono::seconds(60)));
    result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::printf("The launcher ended %.3f s after %s, %ld of 2000 files down then, %ld at the end\n", result->seconds,
                what, downBefore, ManyServed(realm, road.served));
    std::fflush(stdout);
    const Outcome stopped = realm.Follow({road.kickoff});
    EXPECT_FALSE(stopped.gameSignalled);
    const auto ended = std::find_if(stopped.ended.begin(), stopped.ended.end(),
                                    [&](const samplerealm::Ended& e) { return e.pid == launcher; });
    ASSERT_NE(ended, stopped.ended.end());
    EXPECT_EQ(ended->code, 1);
    result->log = logOf();
    result->errors = qvtest::Lines(ReadAll(folder + "/road.err"));
    std::erase_if(result->errors, [](const std::string& l) { return l.rfind("PatchClientLauncher: ", 0) == 0; });
    EXPECT_EQ(ChromiumLeftBehind(folder + "/records/tmp"), std::vector<std::string>{});
}

// The X server ends under the launcher's SDL2 window in the middle of the
// game patch: the launcher ends within a second with status 1 and one line
// on standard error, which its log holds as well, and leaves neither
// Chromium nor its profile behind; the next road completes over the install
// it left.
TEST_F(WindowTest, ALostXServerMidPatchEndsTheLauncherAtOnceAndTheNextRoadCompletes) {
    qvtest::TempDir folder;
    EndedMidPatch ended;
    EndMidPatch(m_options, folder.Path(), "its X server was killed",
                [](qvtest::XvfbDisplay& xvfb) {
                    xvfb.Kill();
                    return true;
                },
                &ended);
    if (HasFatalFailure()) return;
    // Within a second, with room for a loaded machine.
    EXPECT_LT(ended.seconds, 5.0);
    const std::string line =
        "Window layer: the connection to the display '" + ended.display + "' was lost; the program ends";
    // Kickoff's own line, then the launcher's one.
    EXPECT_EQ(ended.errors, std::vector<std::string>{line});
    EXPECT_NE(ended.log.find(line), std::string::npos) << ended.log;
    NextRoadCompletes(m_options, folder.Path());
}

// Another X client destroys the launcher's SDL2 window in the middle of the
// game patch (`xdotool windowclose`): the window is closed for good, as its
// close box closes it. The launcher stops the patch, ends with 1 within the
// bound, its log saying why and holding no refusal of the X server; it
// leaves neither Chromium nor its profile nor the install's lock behind, so
// the next start runs and completes the road over the install it left.
TEST_F(WindowTest, ItsWindowDestroyedByAnotherClientMidPatchClosesTheLauncherAndTheNextRoadCompletes) {
    qvtest::TempDir folder;
    EndedMidPatch ended;
    EndMidPatch(m_options, folder.Path(), "its window was destroyed",
                [](qvtest::XvfbDisplay& xvfb) { return uitest::DestroyXWindow(xvfb.Name(), "Tamberlyn"); }, &ended);
    if (HasFatalFailure()) return;
    EXPECT_LT(ended.seconds, std::chrono::duration<double>(qvtest::kQuitEndsWithin).count());
    EXPECT_NE(ended.log.find("Window layer: the window 'Tamberlyn' was destroyed by another X client; the program "
                             "closes it"),
              std::string::npos)
        << ended.log;
    EXPECT_EQ(ended.log.find("the X server refused"), std::string::npos) << ended.log;
    // The line goes to its log only: the launcher writes nothing on standard
    // error.
    EXPECT_EQ(ended.errors, std::vector<std::string>{});
    NextRoadCompletes(m_options, folder.Path());
}

// Descriptors: Kickoff is given one more than the standard three, as a
// terminal, a desktop or a service may leave one. While the road runs, the
// descriptors of every process of the road are listed: none but Kickoff
// holds that file; the restarted launcher holds the install's lock handed on
// at 3, PageHost its channel at 3, Chromium its pipes at 3 and 4.
TEST_F(WindowTest, TheRoadsProgramsGetOnlyTheDescriptorsHandedToThem) {
    SampleRealm realm(m_options);
    std::string error;
    ASSERT_TRUE(realm.Start(&error)) << error;
    const std::string given = m_folder.Write("given", "");
    const int opened = open(given.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    const int extra = fcntl(opened, F_DUPFD, 40);  // inherited by Kickoff, and only by it
    close(opened);
    ASSERT_GE(extra, 40);
    const int kickoff = realm.StartKickoff();
    close(extra);
    ASSERT_NE(kickoff, 0);

    // Every descriptor of each program, seen at any moment of the road:
    // "<program> <number> <what it is>". Kickoff's own hold on the file is
    // kept apart.
    std::set<std::string> holders;
    std::set<std::string> seen;
    bool kickoffHolds = false;
    const auto look = [&] {
        DIR* table = opendir("/proc");
        if (table == nullptr) return;
        while (const dirent* entry = readdir(table)) {
            const int pid = std::atoi(entry->d_name);
            if (pid <= 0 || pid == getpid()) continue;
            const std::string folder = std::string("/proc/") + entry->d_name;
            std::error_code ignored;
            std::string program = std::filesystem::read_symlink(folder + "/exe", ignored).filename();
            if (program.empty()) continue;
            // A child of Kickoff's holds the file too until the child's start
            // closes it just before the child's program replaces Kickoff's:
            // only such a child is left out.
            const std::string stat = ReadAll(folder + "/stat");
            const size_t close = stat.rfind(')');
            const int parent = close == std::string::npos ? 0 : std::atoi(stat.c_str() + std::min(close + 4, stat.size()));
            if (pid != kickoff && program == "Kickoff" && parent == kickoff) continue;
            // Chromium's helpers get what Chromium gives them: only its own
            // descriptors at 3 and 4 are listed below.
            const bool helper = program.rfind("chrom", 0) == 0 &&
                                ReadAll(folder + "/cmdline").find("--type=") != std::string::npos;
            DIR* descriptors = opendir((folder + "/fd").c_str());
            if (descriptors == nullptr) continue;
            while (const dirent* fd = readdir(descriptors)) {
                if (fd->d_name[0] == '.') continue;
                const std::string target = std::filesystem::read_symlink(folder + "/fd/" + fd->d_name, ignored);
                if (target == given) {
                    if (pid == kickoff) {
                        kickoffHolds = true;
                    } else {
                        holders.insert(program + " " + fd->d_name);
                    }
                }
                if (!helper && (std::strcmp(fd->d_name, "3") == 0 || std::strcmp(fd->d_name, "4") == 0)) {
                    const std::string kind = target.rfind("socket:", 0) == 0 ? "socket"
                                             : target.rfind("pipe:", 0) == 0 ? "pipe"
                                                                             : target;
                    seen.insert(program + " " + fd->d_name + " " + kind);
                }
            }
            closedir(descriptors);
        }
        closedir(table);
    };
    // Kickoff holds the file given to it as long as it runs; it runs at least
    // until its launcher has started.
    look();
    auto lastLook = std::chrono::steady_clock::now();
    qvtest::PumpUntil(
        [&] {
            realm.Pump();
            if (std::chrono::steady_clock::now() - lastLook >= std::chrono::milliseconds(20)) {
                lastLook = std::chrono::steady_clock::now();
                look();
            }
        },
        [&] { return !realm.Running(); }, kRoadTimeout);
    const Outcome outcome = realm.Follow({kickoff});
    ASSERT_TRUE(outcome.gameSignalled) << Log("BankA") << Log("BankB");
    EXPECT_TRUE(kickoffHolds) << "the file never reached Kickoff";
    EXPECT_EQ(holders, std::set<std::string>{}) << "the file given to Kickoff reached them";
    const std::string lock = m_folder.File("game/Gatehouse.lock");
    for (const std::string& handed :
         {"Gatehouse 3 " + lock, std::string("PageHost 3 socket"), std::string("chromium 3 pipe"),
          std::string("chromium 4 pipe")}) {
        EXPECT_EQ(seen.count(handed), 1u) << handed << " not seen in\n" << testing::PrintToString(seen);
    }
}

}  // namespace

namespace {

// Whether nobody holds the install's lock (a new start would be admitted).
bool InstallLockFree(const std::string& game) {
    const int fd = open((game + "/Gatehouse.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool free = fcntl(fd, F_OFD_SETLK, &lock) == 0;
    close(fd);
    return free;
}

// A quit request (SIGTERM, and the hangup) at each named moment of the
// launcher's start, before its window shows (held there by QV_LAUNCHER_HOLD
// until the signal comes), the last ones inside the dialog's loop, at its
// entry and at its first idle pass: the launcher ends with 1 within the
// suite's bound through its close path ("PatchClient::Stop" in its log),
// never shows its window, and leaves no Chromium, no profile and no lock
// behind.
TEST_F(WindowTest, ASignalBeforeTheWindowShowsEndsTheLauncherThroughItsClosePath) {
    std::vector<std::pair<const char*, int>> rows;
    for (const int signal : {SIGTERM, SIGHUP}) {
        for (const char* moment : {"engine", "chromium", "first-page", "window", "modal-loop", "first-idle"}) {
            rows.emplace_back(moment, signal);
        }
    }
    for (const auto& [moment, signal] : rows) {
        SCOPED_TRACE(std::string(moment) + ", signal " + std::to_string(signal));
        qvtest::TempDir folder;
        samplerealm::Options options = m_options;
        options.folder = folder.Path();
        options.errors = folder.File("road.err");
        setenv("QV_LAUNCHER_HOLD", moment, 1);
        SampleRealm realm(options);
        std::string why;
        ASSERT_TRUE(realm.Start(&why)) << why;
        const int kickoff = realm.StartKickoff();
        ASSERT_NE(kickoff, 0);
        const std::string held = std::string("Held at ") + moment;
        int launcher = 0;
        const bool reached = qvtest::PumpUntil([&] { realm.Pump(); },
                                               [&] {
                                                   const std::vector<int> running = realm.RunningLaunchers();
                                                   if (running.size() == 1 &&
                                                       ReadAll(options.errors).find(held) != std::string::npos) {
                                                       launcher = running[0];
                                                   }
                                                   return launcher != 0 || !realm.Running();
                                               },
                                               kRoadTimeout);
        unsetenv("QV_LAUNCHER_HOLD");
        ASSERT_TRUE(reached && launcher != 0) << ReadAll(options.errors) << Log("BankA");
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(launcher, signal), 0);
        EXPECT_TRUE(qvtest::PumpUntil([&] { realm.Pump(); }, [&] { return Ended(launcher); }, std::chrono::seconds(60)));
        const auto took = std::chrono::steady_clock::now() - sent;
        std::printf("Held at %s: the launcher ended %.3f s after signal %d\n", moment,
                    std::chrono::duration<double>(took).count(), signal);
        std::fflush(stdout);
        EXPECT_LT(took, qvtest::kQuitEndsWithin);
        const Outcome stopped = realm.Follow({kickoff});
        const auto ended = std::find_if(stopped.ended.begin(), stopped.ended.end(),
                                        [&](const samplerealm::Ended& e) { return e.pid == launcher; });
        ASSERT_NE(ended, stopped.ended.end());
        EXPECT_EQ(ended->code, 1);
        const std::string log = ReadAll(folder.File("game/PatchClient/BankA/Gatehouse.Log.txt"));
        const std::string asked = "Signal " + std::to_string(signal) + " asks the launcher to quit";
        for (const std::string& line : {asked, std::string("PatchClient::Stop")}) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
        const std::vector<std::string> pngs = Snapshots(m_snapshots);
        EXPECT_TRUE(std::none_of(pngs.begin(), pngs.end(),
                                 [&](const std::string& png) {
                                     return png.find("Gatehouse-" + std::to_string(launcher) + "-") != std::string::npos;
                                 }))
            << "the window showed";
        EXPECT_EQ(ChromiumLeftBehind(folder.File("records/tmp")), std::vector<std::string>{});
        EXPECT_TRUE(InstallLockFree(folder.File("game")));
    }
}

// Another X client destroys each window made on the launcher's display as
// soon as it is made, mostly before the launcher has chosen its events: the
// launcher's window is closed as its close box closes it, and the launcher
// ends within the bound of the destruction, its log saying why and holding
// no refusal of the X server; it leaves neither Chromium nor its profile
// nor the install's lock behind, so the next road completes.
TEST_F(WindowTest, ItsWindowDestroyedAsItIsMadeClosesTheLauncherAndTheNextRoadCompletes) {
    qvtest::TempDir folder;
    qvtest::XvfbDisplay xvfb({"-screen", "0", "1024x768x24"});
    ASSERT_FALSE(xvfb.Name().empty()) << "Xvfb did not start";
    const uitest::WindowsDestroyedAsMade destroyer(xvfb.Name());
    ASSERT_TRUE(destroyer.Watching());
    const auto logOf = [&] { return ReadAll(folder.Path() + "/game/PatchClient/BankA/Gatehouse.Log.txt"); };
    samplerealm::Options options = ManyFileRoad(m_options, folder.Path());
    options.errors = folder.Path() + "/road.err";
    {
        const SdlRoadEnvironment environment(xvfb.Name());
        SampleRealm realm(options);
        std::string why;
        ASSERT_TRUE(realm.Start(&why)) << why;
        const int kickoff = realm.StartKickoff();
        ASSERT_NE(kickoff, 0) << "Kickoff did not start";
        ASSERT_TRUE(qvtest::PumpUntil([&] { realm.Pump(); },
                                      [&] { return destroyer.Destroyed() > 0 || !realm.Running(); }, kRoadTimeout));
        ASSERT_GT(destroyer.Destroyed(), 0) << "no window was made; " << logOf();
        EXPECT_TRUE(qvtest::PumpUntil([&] { realm.Pump(); }, [&] { return realm.RunningLaunchers().empty(); },
                                      std::chrono::seconds(60)));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - destroyer.First()).count();
        std::printf("The launcher ended %.3f s after its window was destroyed as it was made\n", seconds);
        std::fflush(stdout);
        const Outcome outcome = realm.Follow({kickoff});
        EXPECT_FALSE(outcome.gameSignalled);
        EXPECT_LT(seconds, std::chrono::duration<double>(qvtest::kQuitEndsWithin).count());
    }
    const std::string log = logOf();
    EXPECT_NE(log.find("Window layer: the window 'Tamberlyn' was destroyed by another X client; the program "
                       "closes it"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("the X server refused"), std::string::npos) << log;
    EXPECT_EQ(ChromiumLeftBehind(folder.Path() + "/records/tmp"), std::vector<std::string>{});
    NextRoadCompletes(m_options, folder.Path());
}

}  // namespace
