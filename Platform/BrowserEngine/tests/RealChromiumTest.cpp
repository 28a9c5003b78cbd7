// The engine with the real Chromium, on pages served from 127.0.0.1. Each
// test starts its own engine and checks that shutdown leaves no Chromium
// process and no profile folder behind.

#include "Platform/BrowserEngine/tests/RealChromiumFixture.h"

#include <optional>

namespace qvbrowser {
namespace {


const char kBoxesPage[] = R"(<!doctype html>
<html style="background:transparent"><head><style>
html, body { margin: 0; background: transparent; }
div { position: absolute; }
#red { left: 10px; top: 10px; width: 50px; height: 40px; background: #ff0000; }
#blue { left: 100px; top: 50px; width: 30px; height: 30px; background: #0000ff; }
body.moved #red { left: 200px; top: 100px; }
</style></head><body>
<div id="red"></div><div id="blue"></div>
<script>
window.addEventListener('hashchange', () => { document.body.className = 'moved'; document.title = 'moved'; });
document.title = 'boxes';
</script></body></html>)";

const char kFieldPage[] = R"(<!doctype html>
<html><head><title>ready</title><style>
body { margin: 0; height: 3000px; }
input { position: absolute; left: 20px; top: 300px; width: 200px; height: 30px; }
</style></head><body>
<input id="field">
<script>
const field = document.getElementById('field');
field.addEventListener('input', () => { document.title = 'value ' + field.value; });
window.addEventListener('scroll', () => { document.title = 'scroll ' + window.scrollY; });
</script></body></html>)";

class RealChromiumTest : public RealChromiumFixture<> {
protected:
    void SetUp() override {
        RealChromiumFixture::SetUp();
        Page("boxes.html", kBoxesPage);
        Page("field.html", kFieldPage);
    }
};

TEST_F(RealChromiumTest, PaintsATransparentPageAndWhatChangesOnIt) {
    const std::string url = m_server.Url("/boxes.html");
    Open(url);
    // The title alone can arrive before the frame is painted, so the wait also asks for an opaque
    // red pixel at (12, 12), which lies inside the red box.
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title boxes") && m_client->Pixel(12, 12) == 0xFFFF0000u; }));
    // 800x536 is the view RecordingClient reports until SetView changes it.
    const CefRect size = m_client->FrameSize();
    ASSERT_EQ(size, CefRect(0, 0, 800, 536));
    int red = 0, blue = 0, clear = 0, other = 0;
    for (int y = 0; y < 536; ++y) {
        for (int x = 0; x < 800; ++x) {
            const uint32_t pixel = m_client->Pixel(x, y);
            // Ranges are half open: left 10 and width 50 cover x from 10 to 59.
            const bool inRed = x >= 10 && x < 60 && y >= 10 && y < 50;
            const bool inBlue = x >= 100 && x < 130 && y >= 50 && y < 80;
            if (inRed && pixel == 0xFFFF0000u) {
                ++red;
            } else if (inBlue && pixel == 0xFF0000FFu) {
                ++blue;
            } else if (!inRed && !inBlue && (pixel >> 24) == 0) {
                ++clear;
            } else {
                // Counts a wrong colour inside a box as well as anything not fully transparent
                // outside both, so one stray or blended pixel fails the test.
                ++other;
            }
        }
    }
    EXPECT_EQ(red, 50 * 40);
    EXPECT_EQ(blue, 30 * 30);
    EXPECT_EQ(other, 0);
    // 428800 pixels less 2000 red and 900 blue leaves 425900 clear ones.
    EXPECT_EQ(clear, 800 * 536 - 50 * 40 - 30 * 30);

    // Moving the red box repaints its old and its new place, nothing more.
    const size_t paintsBefore = m_client->Starting("paint ").size();
    // Only the fragment differs, so the document stays loaded and its hashchange handler moves the
    // box.
    m_browser->GetMainFrame()->LoadURL(url + "#moved");
    // Both places are checked because the new box could show before the old one is cleared.
    ASSERT_TRUE(PumpUntil([&] { return m_client->Pixel(202, 102) == 0xFFFF0000u && (m_client->Pixel(12, 12) >> 24) == 0; }));
    // The box around both places: old (10,10) to (60,50) and new (200,100) to (250,140) give 240
    // wide and 130 high.
    EXPECT_EQ(DirtySince(paintsBefore), CefRect(10, 10, 240, 130));
    EXPECT_TRUE(m_client->Has("address " + url + "#moved"));

    // SetView only changes the answer GetViewRect gives; WasResized is what makes the browser ask
    // for it again.
    m_client->SetView(640, 480);
    m_browser->GetHost()->WasResized();
    ASSERT_TRUE(PumpUntil([&] { return m_client->FrameSize() == CefRect(0, 0, 640, 480); }));
    const auto paints = m_client->Starting("paint ");
    // The space after the height ends the number, so a longer height such as 4800 would not match.
    EXPECT_EQ(paints.back().rfind("paint 640x480 ", 0), 0u) << paints.back();
}

TEST_F(RealChromiumTest, TypesIntoAFieldAndScrollsWithTheWheel) {
    Open(m_server.Url("/field.html"));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title ready") && m_client->Has("loaded"); }));
    CefRefPtr<CefBrowserHost> host = m_browser->GetHost();
    // The field covers x 20 to 219 and y 300 to 329, so this is its middle; the click gives it the
    // focus the keys need.
    const CefMouseEvent inField{120, 315, 0};
    host->SendMouseMoveEvent(inField, false);
    host->SendMouseClickEvent({120, 315, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, false, 1);
    host->SendMouseClickEvent(inField, MBT_LEFT, true, 1);
    for (char16_t c : std::u16string(u"abc")) {
        CefKeyEvent key;
        // A CHAR event inserts text by itself, so no key down or key up is sent around it.
        key.type = KEYEVENT_CHAR;
        key.windows_key_code = c;
        key.character = c;
        host->SendKeyEvent(key);
    }
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title value abc"); }));
    CefKeyEvent backspace;
    backspace.windows_key_code = 8;
    // Backspace is an editing key rather than text, so it goes as a raw key down and a key up.
    backspace.type = KEYEVENT_RAWKEYDOWN;
    host->SendKeyEvent(backspace);
    backspace.type = KEYEVENT_KEYUP;
    host->SendKeyEvent(backspace);
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title value ab"); }));

    // A negative delta scrolls down. The page's 3000 px body leaves room for the full 120, and the
    // wait accepts intermediate positions on the way.
    host->SendMouseWheelEvent({400, 100, 0}, 0, -120);
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title scroll 120"); }));
    EXPECT_TRUE(m_client->Starting("title scroll -").empty());
}

TEST_F(RealChromiumTest, ReportsTheCursorUnderTheMouse) {
    Page("cursors.html", R"html(<!doctype html><title>cursors</title><style>
body { margin: 0; } div { position: absolute; left: 0; width: 200px; height: 100px; }
</style><div style="top: 0; cursor: pointer"></div><div style="top: 200px; cursor: text"></div>)html");
    Open(m_server.Url("/cursors.html"));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title cursors") && m_client->Has("loaded"); }));
    CefRefPtr<CefBrowserHost> host = m_browser->GetHost();
    struct Case {
        int y;
        const char* cursor;
    };
    // y 50 and 60 hit the first box (0 to 99), 250 the second (200 to 299) and 400 neither.
    // Neighbouring cases differ in cursor, so each move must cause a new report; the last one
    // checks the way back to the first box.
    for (const Case& c : {Case{50, "cursor 1"}, Case{250, "cursor 2"}, Case{400, "cursor 0"}, Case{60, "cursor 1"}}) {
        SCOPED_TRACE(c.y);
        const size_t before = m_client->Starting("cursor ").size();
        host->SendMouseMoveEvent({100, c.y, 0}, false);
        ASSERT_TRUE(PumpUntil([&] { return m_client->Starting("cursor ").size() > before; }));
        EXPECT_EQ(m_client->Starting("cursor ").back(), c.cursor);
    }
    // One report per move and none besides, not even before the first move.
    EXPECT_EQ(m_client->Starting("cursor ").size(), 4u);
}

TEST_F(RealChromiumTest, ReportsRefusedConnectionsAndLoadsErrorStatuses) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/";
    Open(refused);
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("loaded"); }));
    const auto calls = m_client->Calls();
    // -102 is Chromium's net error for a refused connection.
    const auto error = std::find(calls.begin(), calls.end(), "error -102 " + refused);
    ASSERT_NE(error, calls.end());
    // The list was copied after "loaded" came, so both entries are in it and their order can be
    // compared.
    EXPECT_LT(error, std::find(calls.begin(), calls.end(), "loaded"));
    EXPECT_TRUE(m_client->Has("address " + refused)) << "an error page reports the failed address";

    // Without this the "loaded" of the refused page would already satisfy the next wait.
    m_client->Clear();
    const std::string missing = m_server.Url("/missing.html");
    m_browser->GetMainFrame()->LoadURL(missing);
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("address " + missing) && m_client->Has("loaded"); }));
    // A server that answers with an error status has still answered, so no load error is reported.
    EXPECT_TRUE(m_client->Starting("error").empty());
    EXPECT_EQ(m_server.RequestCount("/missing.html"), 1u);
}

// A TMPDIR so long that Chromium's single-instance socket in the profile
// would not fit a socket's path: the profile goes to /tmp instead, and the
// engine starts and shows pages as it does elsewhere.
class RealChromiumLongTmpTest : public RealChromiumTest {
protected:
    // TMPDIR must be changed before the base SetUp runs. The old value is saved first, so TearDown
    // can restore it even when creating the folder fails. The 60 letters make the path too long
    // wherever m_tmp itself lies.
    void SetUp() override {
        if (const char* tmp = std::getenv("TMPDIR")) m_oldTmp = tmp;
        const std::string longTmp = m_tmp.Path() + "/" + std::string(60, 't');
        ASSERT_TRUE(std::filesystem::create_directory(longTmp));
        ::setenv("TMPDIR", longTmp.c_str(), 1);
        RealChromiumTest::SetUp();
    }

    // The base class finishes under the same TMPDIR it started with; only then is the old value
    // put back. The environment belongs to the whole process, so a leftover value would reach
    // later tests.
    void TearDown() override {
        RealChromiumTest::TearDown();
        if (m_oldTmp) {
            ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    qvtest::TempDir m_tmp;
    // Empty when TMPDIR was not set, which is kept apart from a TMPDIR set to an empty string.
    std::optional<std::string> m_oldTmp;
};

TEST_F(RealChromiumLongTmpTest, ATemporaryFolderTooLongForChromiumsSocketGivesWayToTmp) {
    EXPECT_EQ(m_profile.rfind("/tmp/qv-chromium-", 0), 0u) << m_profile;
    Open(m_server.Url("/boxes.html"));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title boxes") && m_client->Pixel(12, 12) == 0xFFFF0000u; }));
}

}  // namespace
}  // namespace qvbrowser
