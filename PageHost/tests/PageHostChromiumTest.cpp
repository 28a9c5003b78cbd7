// PageHost under the real Chromium: one page runs the script object's
// table of calls, a cross-site sub-frame calls too and is redirected to a
// "patcher:" address, focus moves between elements; then PageHost is
// killed and the page goes on without it.

#include <signal.h>

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "Platform/BrowserEngine/tests/RealChromiumFixture.h"

namespace qvbrowser {
namespace {

// Lists as text; strings outside ASCII as their UTF-16 units.
std::string Describe(const CefListValue& list) {
    std::ostringstream out;
    // 17 significant digits are enough to tell any two doubles apart, so rounding cannot hide a
    // changed value.
    out << std::setprecision(17) << "[";
    for (size_t i = 0; i < list.GetSize(); ++i) {
        if (i) out << ",";
        switch (list.GetType(i)) {
            case VTYPE_BOOL: out << (list.GetBool(i) ? "b:true" : "b:false"); break;
            case VTYPE_INT: out << "i:" << list.GetInt(i); break;
            case VTYPE_DOUBLE: out << "d:" << list.GetDouble(i); break;
            case VTYPE_STRING: {
                out << "s:";
                const std::wstring text = list.GetString(i).ToWString();
                for (wchar_t unit : text) {
                    if (unit < 0x80) out << static_cast<char>(unit);
                    else out << "\\u" << std::hex << std::setw(4) << std::setfill('0') << static_cast<uint32_t>(unit) << std::dec;
                }
                break;
            }
            case VTYPE_LIST: out << Describe(*list.GetList(i)); break;
            default: out << "null"; break;
        }
    }
    out << "]";
    return out.str();
}

// Records each process message as one line, "msg NAME [list]", which the tests then look up by its
// text or its beginning. A message that did not come from the render process begins with "wrong
// source" instead, so it cannot pass for an expected one.
class MessageClient : public qvtest::RecordingClient {
public:
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId source,
                                  CefRefPtr<CefProcessMessage> message) override {
        Record(std::string(source == PID_RENDERER ? "msg " : "wrong source ") + message->GetName().ToString() + " " +
               Describe(*message->GetArgumentList()));
        return true;
    }
};

class PageHostChromiumTest : public RealChromiumFixture<MessageClient> {
protected:
    void SetUp() override {
        // Set before the base SetUp runs, so the fixture already knows the program when it sets
        // itself up.
        m_subprocess = QV_PAGEHOST_PROGRAM;
        RealChromiumFixture<MessageClient>::SetUp();
    }
};

// Each attempt notes 'undefined' or the error text, and call R sends the eleven results back,
// which makes the refused calls visible too. R also lists the window's own names beginning with
// "qv", to show that qvapp is the only one. The hashchange listener lets the test steer the loaded
// page through its address: "#i", "#p" and "#t" move the focus, "#go" opens "patcher:". The
// tabindex is what lets the paragraph take the focus.
constexpr char kMainPage[] = R"(<!doctype html><html><body>
<input id="i"><p id="p" tabindex="-1">text</p><textarea id="t"></textarea>
<script>
const results = [];
const attempt = (...args) => {
  try {
    const value = qvapp.sendMessage(...args);
    results.push(value === undefined ? 'undefined' : 'value');
  } catch (e) { results.push(e.message); }
};
attempt('PatcherCommand', ['t']);
attempt('A');
attempt('B', 'text');
attempt('', []);
attempt(5, []);
attempt('C', []);
attempt('D', [1, 2.5, true, 't', null, {}, [3, ['s']]]);
const cycle = []; cycle.push(cycle);
attempt('E', cycle);
let deep = []; for (let i = 0; i < 100000; i++) deep = [deep];
attempt('F', deep);
attempt('G', [2147483647, 2147483648, -2147483648, -0, NaN, Infinity, 1e21, new String('s'), undefined, , 'end']);
attempt('H', ['\u00fc\u{1F600}\ud800']);
const natives = Object.keys(window).filter((k) => k.startsWith('qv'));
attempt('R', [results.join('|'), natives.join(',')]);
window.addEventListener('hashchange', () => {
  const step = location.hash.slice(1);
  if (step === 'go') location.href = 'patcher:';
  else document.getElementById(step).focus();
});
</script></body></html>)";

TEST_F(PageHostChromiumTest, PagesCallThroughTheScriptObjectAndPatcherAddressesBecomeCommands) {
    // Calls with an array that holds itself and with one nested 100000 deep, far beyond the limit
    // of 64, then reports both errors in a single message. Its last step goes to an address that
    // the server redirects to "patcher:x".
    Page("sub.html", R"(<!doctype html><script>
const cycle = []; cycle.push(cycle);
let deep = []; for (let i = 0; i < 100000; i++) deep = [deep];
const raised = [];
for (const list of [cycle, deep]) {
  try { qvapp.sendMessage('S', list); } catch (e) { raised.push(e.message); }
}
qvapp.sendMessage('S', ['sub', ...raised]);
location.href = '/to-patcher';
</script>)");
    m_server.SetFault("/to-patcher", qvtest::HttpFault::Redirect("patcher:x"));
    // The frame is addressed through the name localhost, which makes it cross-site to the main
    // page.
    Page("main.html", std::string(kMainPage) + "<iframe src=\"http://localhost:" + std::to_string(m_server.Port()) +
                          "/sub.html\"></iframe>");
    // PageHost's switch reached Chromium's command line through its hello.
    const auto& arguments = m_engine->Arguments();
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--disable-gpu-shader-disk-cache"), arguments.end());
    Open(m_server.Url("/main.html"));

    // The refused calls (an empty name, the number 5, E and F) have no line here and show up only
    // in R. In G, 2147483648 and -0 arrive as doubles because an int cannot hold them, while the
    // String object, undefined and the hole each become null and keep their places. In H the
    // surrogate pair and the lone surrogate both arrive unchanged.
    const std::vector<std::string> mainFrame = {
        "msg PatcherCommand [s:t]",
        "msg A []",
        "msg B []",
        "msg C []",
        "msg D [i:1,d:2.5,b:true,s:t,null,null,[i:3,[s:s]]]",
        "msg G [i:2147483647,d:2147483648,i:-2147483648,d:-0,d:nan,d:inf,d:1e+21,null,null,null,s:end]",
        "msg H [s:\\u00fc\\ud83d\\ude00\\ud800]",
        "msg R [s:undefined|undefined|undefined|Invalid method arguments|Invalid method arguments|undefined|undefined|"
        "Invalid method arguments|Invalid method arguments|undefined|undefined,s:qvapp]",
    };
    // The main frame's messages, in order; the sub-frame's come in between.
    auto mainFrameHeard = [&] {
        // Drops the sub-frame's two messages by their content, as the record does not say which
        // frame sent a message.
        std::vector<std::string> heard;
        for (const std::string& call : m_client->Starting("msg ")) {
            if (call.rfind("msg S ", 0) != 0 && call != "msg PatcherCommand [s:x]") heard.push_back(call);
        }
        return heard;
    };
    // The two frames run independently, so the wait covers the main frame's messages, the
    // sub-frame's report and the redirected command in whatever order they come.
    ASSERT_TRUE(PumpUntil([&] {
        return mainFrameHeard().size() >= mainFrame.size() &&
               m_client->Has("msg S [s:sub,s:Invalid method arguments,s:Invalid method arguments]") && m_client->Has("msg PatcherCommand [s:x]");
    }));
    const std::vector<std::string> heard = mainFrameHeard();
    EXPECT_EQ(heard, mainFrame);
    EXPECT_EQ(m_client->Starting("msg S ").size(), 1u);  // the cyclic and the deep call sent nothing
    EXPECT_TRUE(m_client->Starting("wrong source").empty());

    // Focus from an input to a paragraph, then into a text area.
    int step = 0;
    // `step` is the number of focus reports already heard, so each wait asks for one more than
    // before. Only the fragment of the address changes, which keeps the page loaded and its script
    // from running again.
    for (const auto& [element, report] : {std::pair{"i", "msg FocusChanged [b:true]"},
                                          std::pair{"p", "msg FocusChanged [b:false]"},
                                          std::pair{"t", "msg FocusChanged [b:true]"}}) {
        SCOPED_TRACE(element);
        m_browser->GetMainFrame()->LoadURL(m_server.Url("/main.html") + "#" + element);
        ASSERT_TRUE(PumpUntil([&] { return m_client->Starting("msg FocusChanged").size() > static_cast<size_t>(step); }));
        EXPECT_EQ(m_client->Starting("msg FocusChanged").back(), report);
        ++step;
    }
    // Three moves give exactly three reports: leaving an element for another sends no report of
    // its own.
    EXPECT_EQ(m_client->Starting("msg FocusChanged").size(), 3u);

    // "patcher:" alone: an empty command, and the page stays.
    m_client->Clear();
    m_browser->GetMainFrame()->LoadURL(m_server.Url("/main.html") + "#go");
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("msg PatcherCommand [s:]"); }));
    // The cancelled navigation must not show up as an address of the page either.
    for (const std::string& address : m_client->Starting("address ")) EXPECT_EQ(address.find("patcher:"), std::string::npos);
}

TEST_F(PageHostChromiumTest, AKilledPageHostLeavesPagesWithoutCommands) {
    // The title comes after the script, so a page with its title listens.
    Page("page.html", R"(<!doctype html><script>
window.addEventListener('hashchange', () => {
  const text = location.hash.slice(1);
  qvapp.sendMessage('PatcherCommand', [text]);
  document.title = text;
});
</script><title>one</title>)");
    Open(m_server.Url("/page.html"));
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title one"); }));
    // A command that arrives before the kill proves that the path works, so its absence afterwards
    // has a meaning.
    m_browser->GetMainFrame()->LoadURL(m_server.Url("/page.html") + "#before");
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("msg PatcherCommand [s:before]"); }));

    const int pageHost = m_engine->Render()->ProcessId();
    // Checked before the kill because kill() with 0 or a negative number signals a whole group of
    // processes.
    ASSERT_GT(pageHost, 0);
    ASSERT_EQ(::kill(pageHost, SIGKILL), 0);
    // Waits until the engine has noticed the loss; otherwise the next navigation could run while
    // the connection still counts as open.
    ASSERT_TRUE(PumpUntil([&] { return m_engine->Render()->IsClosed(); }));

    // The page goes on: its title changes, its command goes nowhere.
    m_browser->GetMainFrame()->LoadURL(m_server.Url("/page.html") + "#after");
    // The page sets its title after calling sendMessage, so the new title shows that the call
    // returned without raising an error. Only then is it certain that the command was attempted,
    // and the check below can look for its absence.
    ASSERT_TRUE(PumpUntil([&] { return m_client->Has("title after"); }));
    EXPECT_FALSE(m_client->Has("msg PatcherCommand [s:after]"));
}

}  // namespace
}  // namespace qvbrowser
