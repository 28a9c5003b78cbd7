/*
 * Drives Courier's dialog and checks what the user sees against what the report server receives.
 * The send tests start a local server, publish its port in QV_REPORT_PORT and lay out a small
 * program folder. Their helper then fills the fields inside RunDialog's callback, presses the
 * button and leaves the outcome in the dialog's result, m_boxes, the server's request list and the
 * folder. Start comes before the dialog runs. The other tests cover the About box, the minimised
 * icon and golden pictures; there, timers act on modal windows, because the call that opens one
 * returns only after it closes.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BugReport/Courier/CourierApp.h"
#include "BugReport/Courier/CourierDlg.h"
#include "BugReport/Courier/tests/CourierTestSupport.h"
#include "Core/Common/Utility/Encoding.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Platform/WinCompat/ui/tests/Golden.h"
#include "Testing/ReportServer/ReportServer.h"

namespace {

using couriertest::CourierFixture;
using couriertest::TextRecorder;

// Control ids of the dialog. They have to match its resource, since the tests find the fields and
// the status line by these numbers alone.
constexpr int kDescription = 1000;
constexpr int kStatusLine = 1001;
constexpr int kEmail = 1002;
constexpr int kTicket = 1004;
constexpr int kAccount = 1011;

// A failure of stat counts as absence, and a directory counts as present, which matters where a
// test puts a directory in a file's place.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Gives each send test its own server and a program folder holding one log, one dump and a
// revision.
class CourierSendTest : public CourierFixture {
protected:
    // The server has to be listening before its port is published. A failed ASSERT here makes
    // GoogleTest skip the test body, so no report is sent to a port that was never set.
    void SetUp() override {
        CourierFixture::SetUp();
        ASSERT_TRUE(m_server.Start());
        setenv("QV_REPORT_PORT", std::to_string(m_server.Port()).c_str(), 1);
        // The address is the loopback one and the port comes from the environment, so reports
        // reach m_server. The single pattern, *.log, matches the game.log written next.
        Write("bin/Courier.ini", "[Courier]\nServerAddress=127.0.0.1\nFileCount=1\nFile0=*.log\nFile0Name=Logs\n");
        Write("bin/game.log", "the game's log\n");
        Write("bin/crash.dmp", "a crash dump");
        // The report carries this as its Version, without the line break: "1.2.3\n" arrives as
        // "1.2.3".
        Write("bin/revision.dat", "1.2.3\n");
    }
    // The environment belongs to the whole test process, so the port is removed before other tests
    // can inherit it.
    void TearDown() override {
        unsetenv("QV_REPORT_PORT");
        CourierFixture::TearDown();
    }

    // The cases initialise this by position: email, account, ticket, description. Reordering the
    // members would silently move values to other fields, as all four have the same type.
    struct Fields {
        std::wstring email, account, ticket, description;
    };
    // Fills the fields and presses Send; when the dialog is still open
    // afterwards, `stillOpen` runs and Cancel closes it.
    INT_PTR Send(const Fields& fields, std::vector<std::wstring>* statusTexts = nullptr,
                 const std::function<void(HWND)>& stillOpen = nullptr) {
        // The result is that of the dialog: IDOK when a send closed it, IDCANCEL when the Cancel
        // posted below did.
        return RunDialog([&](HWND dialog) {
            SetField(dialog, kEmail, fields.email);
            SetField(dialog, kAccount, fields.account);
            SetField(dialog, kTicket, fields.ticket);
            SetField(dialog, kDescription, fields.description);
            {
                // Attached only now, so that filling the fields is over before recording starts.
                // The texts are copied out inside this scope, while the recorder still exists, and
                // cover this one press of Send.
                TextRecorder status(GetDlgItem(dialog, kStatusLine));
                PressSend(dialog);
                if (statusTexts) *statusTexts = status.Texts();
            }
            INT_PTR result = 0;
            if (UiDialogEnded(dialog, &result)) return;
            if (stillOpen) stillOpen(dialog);
            // Asked a second time because stillOpen may have ended the dialog itself, as a retry
            // that succeeds does. Cancel is posted only to a dialog that is still running.
            if (!UiDialogEnded(dialog, &result)) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        });
    }
    // Decodes the newest request into its form fields. With no request the map is empty, and a
    // caller's at() would then throw, so callers check the request count or the result first.
    std::map<std::string, std::string> LastReport() {
        const std::vector<ReportServer::Request> requests = m_server.Requests();
        if (requests.empty()) return {};
        std::string contentType;
        for (const std::string& header : requests.back().headers) {
            // "Content-Type: " is 14 characters long, so substr(14) leaves just the value. The
            // comparison is case-sensitive.
            if (header.rfind("Content-Type: ", 0) == 0) contentType = header.substr(14);
        }
        return couriertest::ReportFields(contentType, requests.back().body);
    }
    std::wstring PackagePath() const { return ToWide(ProgramFolder() + "/BugReport.wad"); }

    ReportServer m_server;
};

// One Start serves all the cases, each in a dialog run of its own. The table pins the rules: an
// account login is enough without an email, an account with an @ is refused even beside a good
// email, and an email needs an @ after its first character. So "@x" is refused, while "@a@b"
// passes on its second @.
TEST_F(CourierSendTest, FieldsAreCheckedBeforeSending) {
    InstallEnglishTexts();
    ASSERT_TRUE(Start());
    const std::wstring invalid = L"Please enter a valid email address.";
    const std::wstring noAt = L"Please enter a valid email address, such as name@example.com.";
    const std::wstring accountAt = L"Please enter your account login name, not an email address.";
    struct Case {
        Fields fields;
        std::wstring box;      // the validation box, or empty when the report goes
        const char* addlInfo;  // what the server got
    } cases[] = {
        {{L"", L"", L"", L"d"}, invalid, nullptr},
        {{L"@x", L"", L"", L"d"}, noAt, nullptr},
        {{L"x", L"", L"", L"d"}, noAt, nullptr},
        {{L"a@b", L"", L"", L"d"}, L"", ""},
        {{L"@a@b", L"", L"", L"d"}, L"", ""},
        {{L"", L"a@b", L"", L"d"}, accountAt, nullptr},
        {{L"a@b", L"a@b", L"", L"d"}, accountAt, nullptr},
        {{L"", L"acct", L"123456-654321", L"d"}, L"", "Ticket:123456-654321"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToNarrow(c.fields.email + L" / " + c.fields.account));
        // The server keeps its requests across the cases, so each case compares with the count
        // before it. The first accepted case goes from 0 to 1, the next from 1 to 2.
        const size_t before = m_server.Requests().size();
        const INT_PTR result = Send(c.fields);
        ASSERT_FALSE(m_boxes.empty());
        if (!c.box.empty()) {
            // A refused report leaves the dialog open, so it is the helper's own Cancel that ends
            // it.
            EXPECT_EQ(result, IDCANCEL);
            ASSERT_EQ(m_boxes.size(), 1u);
            EXPECT_EQ(m_boxes[0].text, c.box);
            EXPECT_EQ(m_boxes[0].caption, L"Error");
            EXPECT_EQ(m_server.Requests().size(), before);
            continue;
        }
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(m_boxes.back().text, L"Bug has been reported, thank you.");
        ASSERT_EQ(m_server.Requests().size(), before + 1);
        const auto report = LastReport();
        EXPECT_EQ(report.at("Email"), ToNarrow(c.fields.email));
        EXPECT_EQ(report.at("Account"), ToNarrow(c.fields.account));
        EXPECT_EQ(report.at("AddlInfo"), c.addlInfo);
    }
}

// Without InstallEnglishTexts, the message for an address lacking a usable @ comes out empty,
// while the one for an empty address still has its text.
TEST_F(CourierSendTest, ValidationBoxesWithoutALanguageFileAreEmpty) {
    ASSERT_TRUE(Start());
    Send({L"@x", L"", L"", L"d"});
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, L"");
    Send({L"", L"", L"", L"d"});
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, L"Please enter a valid email address.");
}

TEST_F(CourierSendTest, ASentReportClosesTheDialogAndDeletesTheDumps) {
    InstallEnglishTexts();
    ASSERT_TRUE(Start());
    std::vector<std::wstring> status;
    EXPECT_EQ(Send({L"me@example.com", L"", L"", L"It crashed\r\nat the bridge"}, &status), IDOK);
    const std::wstring package = PackagePath();
    // The whole list is compared, so an added, dropped or reordered status text fails here.
    EXPECT_EQ(status,
              (std::vector<std::wstring>{L"Preparing bug report...", L"Creating bug report file: " + package + L"...",
                                         L"Opening bug report file: " + package + L"...", L"Sending Bug Report..."}));
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, L"Bug has been reported, thank you.");
    const auto report = LastReport();
    // Comparing the complete map also catches unexpected fields. Empty inputs are still sent, as
    // empty Account and AddlInfo values.
    EXPECT_EQ(report, (std::map<std::string, std::string>{{"Product", "Tamber"},
                                                          {"Version", "1.2.3"},
                                                          {"Email", "me@example.com"},
                                                          {"Account", ""},
                                                          {"AddlInfo", ""},
                                                          {"Flags", "SentFromCourier|RunManually"},
                                                          {"BugDesc", "It crashed\r\nat the bridge"},
                                                          {"Attachment", "BugReport.wad"},
                                                          {"submit", "Submit"}}));
    // Success removes the dump but leaves the package in the folder.
    EXPECT_TRUE(Exists(ProgramFolder() + "/BugReport.wad"));
    EXPECT_FALSE(Exists(ProgramFolder() + "/crash.dmp"));

    // The next run presets what was typed.
    std::wstring email, account;
    // The fields are read before Cancel is posted, while the dialog's controls still exist.
    RunDialog([&](HWND dialog) {
        email = Field(dialog, kEmail);
        account = Field(dialog, kAccount);
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(email, L"me@example.com");
    EXPECT_EQ(account, L"");
}

TEST_F(CourierSendTest, AFailedUploadKeepsTheDialogOpenAndTheDumps) {
    InstallEnglishTexts();
    // A port nobody listens on any more.
    auto closed = std::make_unique<ReportServer>();
    // Starting a server and then destroying it yields a port number that was just free, so a
    // connection to it should be refused rather than answered.
    ASSERT_TRUE(closed->Start());
    const std::string closedPort = std::to_string(closed->Port());
    closed.reset();
    // Each case arranges one way for the first upload to fail. The scripted 500 is used up by that
    // upload, so the retry gets the server's normal answer.
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"500", [&] { m_server.Script({{500}}); }},
        {"no server", [&] { setenv("QV_REPORT_PORT", closedPort.c_str(), 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("QV_REPORT_PORT", std::to_string(m_server.Port()).c_str(), 1);
        // Written again for each case, because the successful retry of the case before deleted it.
        Write("bin/crash.dmp", "a crash dump");
        ASSERT_TRUE(Start());
        // Arranged after Start and before Send. The port is looked up at each send, which is also
        // why restoring it in the callback lets the retry through.
        c.arrange();
        bool sendEnabled = false;
        bool dumpKept = false;
        INT_PTR retried = 0;
        std::vector<std::wstring> status;
        const INT_PTR result = Send({L"a@b", L"", L"", L"d"}, &status, [&](HWND dialog) {
            sendEnabled = IsWindowEnabled(GetDlgItem(dialog, IDOK));
            dumpKept = Exists(ProgramFolder() + "/crash.dmp");
            // Once the server takes reports again, Send succeeds.
            setenv("QV_REPORT_PORT", std::to_string(m_server.Port()).c_str(), 1);
            PressSend(dialog);
            UiDialogEnded(dialog, &retried);
        });
        // Both results are IDOK: the retry inside the callback ended the dialog, so the helper
        // posted no Cancel.
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(retried, IDOK);
        EXPECT_TRUE(sendEnabled);
        EXPECT_TRUE(dumpKept);
        ASSERT_EQ(m_boxes.size(), 2u);
        EXPECT_EQ(m_boxes[0].text, L"Failed to send bug report, please try again later...");
        // Send is disabled while the failure box shows and enabled again afterwards, as
        // sendEnabled recorded in the callback.
        EXPECT_FALSE(m_boxes[0].sendEnabled);
        EXPECT_EQ(m_boxes[1].text, L"Bug has been reported, thank you.");
        ASSERT_FALSE(status.empty());
        // The recorder covered only the first press, so the last text is the failure and not the
        // retry's progress.
        EXPECT_EQ(status.back(), L"Failed to send bug report, please try again later...");
        EXPECT_FALSE(Exists(ProgramFolder() + "/crash.dmp"));
    }
}

TEST_F(CourierSendTest, APackageThatCannotBeBuiltIsReported) {
    ASSERT_TRUE(Start());
    // A directory under the package's name makes creating the file fail, whatever rights the test
    // runs with.
    ASSERT_EQ(mkdir((ProgramFolder() + "/BugReport.wad").c_str(), 0700), 0);
    bool sendEnabled = false;
    EXPECT_EQ(Send({L"a@b", L"", L"", L"d"}, nullptr,
                   [&](HWND dialog) { sendEnabled = IsWindowEnabled(GetDlgItem(dialog, IDOK)); }),
              IDCANCEL);
    EXPECT_TRUE(sendEnabled);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, L"Failed to send bug report, please try again later...(Unable to create wad file: " +
                                   PackagePath() + L")");
    // The failure comes before the upload, so nothing reaches the server and the dump stays for
    // another try.
    EXPECT_TRUE(m_server.Requests().empty());
    EXPECT_TRUE(Exists(ProgramFolder() + "/crash.dmp"));
}

TEST_F(CourierSendTest, DisplayDiagnosticsThatFailAreShownAndTheReportStillGoes) {
    ASSERT_TRUE(Start());
    // The same trick blocks the diagnostics file. Unlike a package that cannot be built, this
    // costs one extra box and the upload goes on.
    ASSERT_EQ(mkdir((ProgramFolder() + "/dxdiag.xml").c_str(), 0700), 0);
    EXPECT_EQ(Send({L"a@b", L"", L"", L"d"}), IDOK);
    ASSERT_EQ(m_boxes.size(), 2u);
    EXPECT_EQ(m_boxes[0].text, L"");  // text 3031 comes only from a language file
    EXPECT_FALSE(m_boxes[0].sendEnabled);
    EXPECT_EQ(m_boxes[1].text, L"Bug has been reported, thank you.");
    EXPECT_EQ(m_server.Requests().size(), 1u);
}

class CourierDlgTest : public CourierFixture {};

TEST_F(CourierDlgTest, SystemMenuOpensTheAboutBox) {
    ASSERT_TRUE(Start());
    // A TIMERPROC is a plain function pointer, so its lambda cannot capture. What the callbacks
    // share with the test is therefore static and cleared by hand before use.
    static std::vector<std::wstring> s_about;
    s_about.clear();
    // Closes an About box once it shows, noting its title.
    static const TIMERPROC closeAbout = [](HWND, UINT, UINT_PTR, DWORD) {
        HWND active = GetActiveWindow();
        wchar_t title[64] = {};
        GetWindowTextW(active, title, 64);
        if (std::wstring(title) != L"About Courier" || !IsWindowVisible(active)) return;
        s_about.push_back(title);
        PostMessageW(GetDlgItem(active, IDOK), BM_CLICK, 0, 0);
    };
    // While the system menu's list shows: its picture, then Up and Enter.
    static bool s_listMatched = false;
    static bool s_gaveUp = false;
    // Runs from the menu's own message loop. "#32768" is the system's window class for menus, and
    // an open menu holds the mouse capture, which is how the list is found.
    static const TIMERPROC lookAtList = [](HWND, UINT, UINT_PTR id, DWORD) {
        HWND list = GetCapture();
        wchar_t className[16] = {};
        if (list) GetClassNameW(list, className, 16);
        if (std::wstring(className) != L"#32768" || !IsWindowVisible(list)) return;
        // Stopped before the picture and the keys, so that a later tick cannot repeat them.
        KillTimer(nullptr, id);
        RedrawWindow(list, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        s_listMatched = uitest::MatchesGolden(list, QV_COURIER_GOLDEN_DIR, "system-menu");
        UiInjectKey(VK_UP, true);
        UiInjectKey(VK_RETURN, true);
        UiInjectKey(VK_RETURN, false);
    };
    static const TIMERPROC giveUp = [](HWND, UINT, UINT_PTR, DWORD) { s_gaveUp = true; };
    std::vector<size_t> opened;
    RunDialog([&](HWND dialog) {
        const UINT_PTR timer = SetTimer(nullptr, 0, 1, closeAbout);
        // Windows reserves the low four bits of a WM_SYSCOMMAND value, so they are masked off
        // before comparing. 31 & 0xFFF0 is 16 and opens the box as 16 does; 32 stays 32 and must
        // not.
        for (WPARAM command : {16, 31, 32}) {
            s_about.clear();
            // Returns only once closeAbout has dismissed the box, so the count read next is final.
            // Without that timer this call would block.
            SendMessageW(dialog, WM_SYSCOMMAND, command, 0);
            opened.push_back(s_about.size());
        }
        // Alt+Space, with the focus in a field, shows the list with the
        // About item last; Up from the top reaches it.
        s_about.clear();
        s_listMatched = false;
        s_gaveUp = false;
        SetActiveWindow(dialog);
        const UINT_PTR looker = SetTimer(nullptr, 0, 1, lookAtList);
        // Bounds the wait at 30 seconds: if the list or the box never shows, the loop below ends
        // and the expectations fail instead of the test hanging.
        const UINT_PTR bound = SetTimer(nullptr, 0, 30000, giveUp);
        UiInjectKey(VK_LMENU, true);
        UiInjectKey(VK_SPACE, true);
        UiInjectKey(VK_SPACE, false);
        UiInjectKey(VK_LMENU, false);
        MSG msg;
        while (s_about.empty() && !s_gaveUp && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Needed when the list never showed; otherwise lookAtList has already stopped its own
        // timer.
        KillTimer(nullptr, looker);
        KillTimer(nullptr, bound);
        opened.push_back(s_about.size());
        KillTimer(nullptr, timer);
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(opened, (std::vector<size_t>{1, 1, 0, 1}));
    EXPECT_TRUE(s_listMatched);
}

// Minimised, the dialog's paint reads back here right after its own
// drawing, before its controls paint over the client area.
std::vector<WPARAM> g_iconErase;
// Globals, because a window procedure has no other way to hand its readings to the test, which
// clears them first.
std::vector<uint32_t> g_iconPixels;
std::vector<uint32_t> g_besidePixels;
WNDPROC g_previousProc = nullptr;

// Stands in front of the dialog's own procedure and forwards every message to it. The pixels are
// read after the forwarded WM_PAINT, once the icon has been drawn.
LRESULT RecordIconPaint(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ICONERASEBKGND) g_iconErase.push_back(wParam);
    const LRESULT result = CallWindowProcW(g_previousProc, hwnd, message, wParam, lParam);
    if (message == WM_PAINT && IsIconic(hwnd)) {
        RECT client{};
        GetClientRect(hwnd, &client);
        const int size = GetSystemMetrics(SM_CXICON);
        // Adding 1 rounds an odd remainder up: a client width of 160 with a 32-pixel icon gives
        // 129 / 2 = 64, a width of 161 gives 130 / 2 = 65.
        const int left = (client.right - size + 1) / 2;
        const int top = (client.bottom - GetSystemMetrics(SM_CYICON) + 1) / 2;
        UiReadPixels(hwnd, RECT{left, top, left + size, top + size}, &g_iconPixels);
        // A square of the same size, 40 pixels to the right. With a 32-pixel icon that leaves a
        // gap of 8, so a centred icon cannot reach into it.
        UiReadPixels(hwnd, RECT{left + 40, top, left + 40 + size, top + size}, &g_besidePixels);
    }
    return result;
}

TEST_F(CourierDlgTest, MinimisedItPaintsItsIconCentred) {
    ASSERT_TRUE(Start());
    g_iconErase.clear();
    g_iconPixels.clear();
    g_besidePixels.clear();
    HICON dragIcon = nullptr;
    HICON ownIcon = nullptr;
    RunDialog([&](HWND dialog) {
        g_previousProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(dialog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RecordIconPaint)));
        dragIcon = reinterpret_cast<HICON>(SendMessageW(dialog, WM_QUERYDRAGICON, 0, 0));
        ownIcon = reinterpret_cast<HICON>(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0));
        ShowWindow(dialog, SW_MINIMIZE);
        ASSERT_TRUE(IsIconic(dialog));
        // RDW_UPDATENOW paints before the call returns, while the dialog is still minimised. Left
        // to the queue, the paint could come after the restore and record nothing.
        RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
        ShowWindow(dialog, SW_RESTORE);
        // The dialog gets its own procedure back before it closes, so its teardown no longer
        // passes through the recorder.
        SetWindowLongPtrW(dialog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_previousProc));
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    ASSERT_FALSE(g_iconErase.empty());
    EXPECT_NE(g_iconErase[0], 0u);  // the paint device context
    EXPECT_NE(dragIcon, nullptr);
    EXPECT_EQ(dragIcon, ownIcon);
    ASSERT_EQ(g_iconPixels.size(), 32u * 32u);
    // The icon's red seal shows in the centred square and not beside it.
    const auto redPixels = [](const std::vector<uint32_t>& pixels) {
        size_t red = 0;
        for (uint32_t pixel : pixels) {
            // Pixels hold red in bits 16 to 23 and green in bits 8 to 15. 0xC82814 counts, with
            // red 200 and green 40; white does not, as its green is 255.
            if (((pixel >> 16) & 0xFF) > 150 && ((pixel >> 8) & 0xFF) < 80) ++red;
        }
        return red;
    };
    EXPECT_GT(redPixels(g_iconPixels), 20u);
    EXPECT_EQ(redPixels(g_besidePixels), 0u);
}

TEST_F(CourierDlgTest, Pictures) {
    ASSERT_TRUE(Start());
    static bool s_aboutMatched = false;
    // The initialiser above runs once per process, so a repeated run of the test would otherwise
    // start with the last result.
    s_aboutMatched = false;
    static const TIMERPROC pictureAbout = [](HWND, UINT, UINT_PTR, DWORD) {
        HWND active = GetActiveWindow();
        wchar_t title[64] = {};
        GetWindowTextW(active, title, 64);
        if (std::wstring(title) != L"About Courier" || !IsWindowVisible(active)) return;
        RedrawWindow(active, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        s_aboutMatched = uitest::MatchesGolden(active, QV_COURIER_GOLDEN_DIR, "about-box");
        PostMessageW(GetDlgItem(active, IDOK), BM_CLICK, 0, 0);
    };
    RunDialog([&](HWND dialog) {
        const UINT_PTR timer = SetTimer(nullptr, 0, 1, pictureAbout);
        // Blocks until pictureAbout has compared the box and clicked OK, so the timer must be
        // running first and can be stopped right after.
        SendMessageW(dialog, WM_SYSCOMMAND, CCourierDlg::kAboutCommand, 0);
        KillTimer(nullptr, timer);
        RECT client{};
        GetClientRect(dialog, &client);
        // Checked before the picture, so a changed layout size is reported as numbers and not only
        // as a mismatch.
        EXPECT_EQ(client.right, 721);
        EXPECT_EQ(client.bottom, 399);
        RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        EXPECT_TRUE(uitest::MatchesGolden(dialog, QV_COURIER_GOLDEN_DIR, "courier-dialog"));
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_TRUE(s_aboutMatched);
}

TEST_F(CourierSendTest, PictureAfterAFailedSend) {
    InstallEnglishTexts();
    ASSERT_TRUE(Start());
    m_server.Script({{500}});
    // The picture is taken in the callback, after the failure box is gone and before the helper
    // cancels, so it shows the filled fields with the failure state.
    Send({L"me@example.com", L"acct", L"123456-654321", L"It crashed."}, nullptr, [&](HWND dialog) {
        RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        EXPECT_TRUE(uitest::MatchesGolden(dialog, QV_COURIER_GOLDEN_DIR, "courier-send-failed"));
    });
    // With no retry, the failure box is the only one; a success box would make it two.
    ASSERT_EQ(m_boxes.size(), 1u);
}

}  // namespace
