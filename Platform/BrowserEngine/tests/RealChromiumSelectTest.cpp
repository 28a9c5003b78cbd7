// A page's drop-down list with the real Chromium: the start-up script's own
// list reaches the client as the pop-up widget, and the keys and presses in
// it choose through the page.

#include "Platform/BrowserEngine/tests/RealChromiumFixture.h"

namespace qvbrowser {
namespace {

// Records the pop-up widget's show, place and picture.
class PopupClient : public qvtest::RecordingClient {
public:
    void OnPopupShow(CefRefPtr<CefBrowser>, bool show) override { Record(show ? "popup shown" : "popup hidden"); }
    void OnPopupSize(CefRefPtr<CefBrowser>, const CefRect& r) override {
        Record("popup at " + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
               std::to_string(r.height));
    }
    void OnPaint(CefRefPtr<CefBrowser> browser, PaintElementType type, const RectList& dirty, const void* buffer,
                 int width, int height) override {
        if (type != PET_POPUP) {
            RecordingClient::OnPaint(browser, type, dirty, buffer, width, height);
            return;
        }
        Record("popup paint " + std::to_string(width) + "x" + std::to_string(height));
    }
};

const char kSelectPage[] = R"(<!doctype html>
<html><head><title>ready</title><style>
body { margin: 0; font: 14px sans-serif; }
select { position: absolute; left: 40px; top: 60px; width: 160px; height: 24px; }
#below { position: absolute; left: 0; top: 300px; width: 400px; height: 100px; }
</style></head><body>
<select id="pick"><option>one</option><option>two</option><option>three</option><option>four</option>
<option>five</option></select>
<div id="below"></div>
<script>
let changes = 0, clicks = 0;
const pick = document.getElementById('pick');
const show = () => { document.title = pick.value + ' changes ' + changes + ' clicks ' + clicks; };
pick.addEventListener('change', () => { ++changes; show(); });
document.getElementById('below').addEventListener('click', () => { ++clicks; show(); });
</script></body></html>)";

class RealChromiumSelectTest : public RealChromiumFixture<PopupClient> {
protected:
    void SetUp() override {
        RealChromiumFixture::SetUp();
        Page("select.html", kSelectPage);
    }
    void Click(int x, int y) {
        CefRefPtr<CefBrowserHost> host = m_browser->GetHost();
        host->SendMouseMoveEvent({x, y, 0}, false);
        host->SendMouseClickEvent({x, y, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, false, 1);
        host->SendMouseClickEvent({x, y, 0}, MBT_LEFT, true, 1);
    }
    void Key(int code) {
        CefKeyEvent key;
        key.windows_key_code = code;
        key.type = KEYEVENT_RAWKEYDOWN;
        m_browser->GetHost()->SendKeyEvent(key);
        key.type = KEYEVENT_KEYUP;
        m_browser->GetHost()->SendKeyEvent(key);
    }
    // Opens the list with a press on the select and waits for its picture.
    void OpenList() {
        const size_t shown = m_client->Starting("popup shown").size();
        Click(100, 72);
        ASSERT_TRUE(PumpUntil([&] { return m_client->Starting("popup shown").size() > shown; }));
        ASSERT_TRUE(PumpUntil([&] { return !m_client->Starting("popup paint ").empty(); }));
    }
    bool Hidden(size_t before) {
        return PumpUntil([&] { return m_client->Starting("popup hidden").size() > before; });
    }
};

TEST_F(RealChromiumSelectTest, TheListOpensAtTheSelectAndChoosesThroughThePage) {
    Open(m_server.Url("/select.html"));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title ready") && m_client->Has("loaded"); }));

    // Open: the list lies below the select, as wide as it, one row per option.
    OpenList();
    const std::vector<std::string> places = m_client->Starting("popup at ");
    ASSERT_FALSE(places.empty());
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_EQ(std::sscanf(places.back().c_str(), "popup at %d,%d,%d,%d", &x, &y, &width, &height), 4);
    EXPECT_EQ(x, 40);
    EXPECT_EQ(y, 84);
    EXPECT_EQ(width, 160);
    EXPECT_EQ((height - 2) % 5, 0);
    EXPECT_EQ(m_client->Starting("popup paint ").back(),
              "popup paint " + std::to_string(width) + "x" + std::to_string(height));

    // Down, Down, Enter: the third option, one change.
    Key(40);
    Key(40);
    size_t hidden = m_client->Starting("popup hidden").size();
    Key(13);
    ASSERT_TRUE(Hidden(hidden));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title three changes 1 clicks 0"); }));

    // Escape closes the list without a change.
    OpenList();
    Key(40);
    hidden = m_client->Starting("popup hidden").size();
    Key(27);
    ASSERT_TRUE(Hidden(hidden));

    // A press outside closes it; the press goes no further.
    OpenList();
    hidden = m_client->Starting("popup hidden").size();
    Click(200, 350);
    ASSERT_TRUE(Hidden(hidden));

    // A press on an option chooses it.
    OpenList();
    const int row = (height - 2) / 5;
    hidden = m_client->Starting("popup hidden").size();
    Click(60, y + 1 + row / 2);
    ASSERT_TRUE(Hidden(hidden));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title one changes 2 clicks 0"); }));
    // Neither Escape nor the press outside changed the value or reached the page.
    EXPECT_EQ(m_client->Starting("title ").size(), 3u);
}

// Sixty options near the bottom of a view of 800x536: more than fit.
const char kLongSelectPage[] = R"(<!doctype html>
<html><head><title>ready</title><style>
body { margin: 0; font: 14px sans-serif; }
select { position: absolute; left: 40px; top: 400px; width: 160px; height: 24px; font: 14px sans-serif; }
</style></head><body><select id="pick"></select>
<script>
const pick = document.getElementById('pick');
for (let i = 0; i < 60; i++) pick.add(new Option('o' + i));
pick.addEventListener('change', () => { document.title = 'chose ' + pick.value; });
</script></body></html>)";

// A list longer than the view lies inside it, shows the rows that fit, and
// keeps the highlight among them: keys and presses choose past the first
// screen.
TEST_F(RealChromiumSelectTest, AListLongerThanTheViewStaysInsideItAndScrollsWithTheHighlight) {
    Page("long.html", kLongSelectPage);
    Open(m_server.Url("/long.html"));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title ready") && m_client->Has("loaded"); }));
    const auto open = [&] {
        const size_t shown = m_client->Starting("popup shown").size();
        Click(100, 412);
        return PumpUntil([&] { return m_client->Starting("popup shown").size() > shown; });
    };
    ASSERT_TRUE(open());
    ASSERT_TRUE(PumpUntil([&] { return !m_client->Starting("popup paint ").empty(); }));
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_EQ(std::sscanf(m_client->Starting("popup at ").back().c_str(), "popup at %d,%d,%d,%d", &x, &y, &width,
                          &height),
              4);
    // No room below the select nor above it: as low as the list fits, with
    // as many rows of 20 pixels (14 px text) as the view holds.
    EXPECT_EQ(x, 40);
    EXPECT_EQ(y + height, 536);
    EXPECT_EQ(height, (534 / 20) * 20 + 2);

    // Forty steps down pass the rows shown; Enter chooses the forty-first.
    for (int i = 0; i < 40; ++i) Key(40);
    size_t hidden = m_client->Starting("popup hidden").size();
    Key(13);
    ASSERT_TRUE(Hidden(hidden));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title chose o40"); }));

    // Open again: the chosen option is the last row shown, so the first row
    // is the one (height - 2) / 20 - 1 above it.
    ASSERT_TRUE(open());
    const int rows = (height - 2) / 20;
    hidden = m_client->Starting("popup hidden").size();
    Click(60, y + 1 + 10);
    ASSERT_TRUE(Hidden(hidden));
    const std::string expected = "title chose o" + std::to_string(40 - rows + 1);
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has(expected); })) << expected;
}

}  // namespace
}  // namespace qvbrowser
