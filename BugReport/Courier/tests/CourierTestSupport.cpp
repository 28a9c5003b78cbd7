/*
 * Lets a test act inside Courier's modal dialog and see what was shown. WhileShown starts a timer
 * and runs a body that blocks in the dialog; OnShown then hands the visible dialog to the test's
 * callback, while ObserveBox notes each message box and presses its OK button. Callbacks reach
 * their data through file-level state, so only one such run can be active at a time. SetUp and
 * TearDown redirect and restore the process-wide settings, and ReportFields takes a multipart
 * report body apart.
 */
#include "BugReport/Courier/tests/CourierTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "BugReport/Courier/CourierDlg.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Testing/ReportServer/ReportServer.h"

namespace couriertest {

namespace {

std::function<void(HWND)> g_whileShown;
HWND g_dialog = nullptr;

void OnShown(HWND, UINT, UINT_PTR id, DWORD) {
    // The timer may come due while the dialog is still being made.
    HWND dialog = GetActiveWindow();
    // Returning without killing the timer means the next tick tries again.
    if (!dialog || !IsWindowVisible(dialog)) return;
    // Stopped before the callback runs: the callback may open a message box, whose message loop
    // would deliver the timer again and run the callback a second time.
    KillTimer(nullptr, id);
    // Set before the callback, because ObserveBox looks up the Send button through it if the
    // callback brings up a box.
    g_dialog = dialog;
    if (g_whileShown) g_whileShown(dialog);
}

BOOL CollectText(HWND child, LPARAM lParam) {
    wchar_t className[32] = {};
    GetClassNameW(child, className, 32);
    wchar_t text[1024] = {};
    GetWindowTextW(child, text, 1024);
    // The last non-empty static text wins; a static without text, such as an icon, is passed over.
    if (std::wstring(className) == L"Static" && text[0]) *reinterpret_cast<std::wstring*>(lParam) = text;
    return TRUE;
}

void ObserveBox(HWND box) {
    Box seen;
    wchar_t caption[128] = {};
    GetWindowTextW(box, caption, 128);
    seen.caption = caption;
    EnumChildWindows(box, &CollectText, reinterpret_cast<LPARAM>(&seen.text));
    seen.sendEnabled = g_dialog && IsWindowEnabled(GetDlgItem(g_dialog, IDOK));
    SeenBoxes().push_back(seen);
    // Posted, so the click waits in the queue for the box's message loop.
    PostMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
}

std::map<HWND, std::pair<WNDPROC, std::vector<std::wstring>>>& Recorded() {
    static std::map<HWND, std::pair<WNDPROC, std::vector<std::wstring>>> recorded;
    return recorded;
}

LRESULT RecordText(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Relies on TextRecorder having stored the window's original procedure under this handle, as
    // the message is forwarded to it below.
    auto& entry = Recorded()[hwnd];
    if (message == WM_SETTEXT) entry.second.push_back(lParam ? reinterpret_cast<const wchar_t*>(lParam) : L"");
    return CallWindowProcW(entry.first, hwnd, message, wParam, lParam);
}

}  // namespace

std::vector<Box>& SeenBoxes() {
    static std::vector<Box> boxes;
    return boxes;
}

void CourierFixture::SetUp() {
    char folder[PATH_MAX] = {};
    ASSERT_NE(getcwd(folder, sizeof folder), nullptr);
    m_previousFolder = folder;
    ASSERT_EQ(mkdir(ProgramFolder().c_str(), 0700), 0);
    // Keeps the settings written by a test inside its temporary folder.
    setenv("QV_REGISTRY_DIR", m_dir.File("registry").c_str(), 1);
    theApp.SetProgramPath(ProgramFolder() + "/Courier");
    m_previousObserver = UiSetMessageBoxObserver(&ObserveBox);
    SeenBoxes().clear();
    g_dialog = nullptr;
}

void CourierFixture::TearDown() {
    UiSetMessageBoxObserver(m_previousObserver);
    unsetenv("QV_REGISTRY_DIR");
    theApp.SetArguments({});
    // theApp outlives the test, so its loaded texts would otherwise carry over into the next one.
    theApp.Texts().clear();
    ASSERT_EQ(chdir(m_previousFolder.c_str()), 0);
}

std::string CourierFixture::Write(const std::string& name, const std::string& contents) {
    const std::string path = m_dir.File(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Binary mode keeps "\r\n" as written. The temporary stream closes at the end of the
    // statement, so the contents are on file before Write returns.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

void CourierFixture::InstallEnglishTexts() {
    std::ifstream in(std::string(QV_COURIER_DATA_DIR) + "/en-US/Courier.lang", std::ios::binary);
    ASSERT_TRUE(in.good());
    Write("bin/en-US/Courier.lang", std::string(std::istreambuf_iterator<char>(in), {}));
}

bool CourierFixture::Start(std::vector<std::string> arguments) {
    theApp.SetArguments(std::move(arguments));
    return theApp.Startup();
}

template <typename Body>
auto CourierFixture::WhileShown(const std::function<void(HWND)>& whileShown, Body body) {
    g_whileShown = whileShown;
    SetTimer(nullptr, 0, 0, &OnShown);
    const auto result = body();
    g_whileShown = nullptr;
    g_dialog = nullptr;
    // Takes over the boxes seen since the list was last cleared, so a box shown during an earlier
    // Start is included.
    m_boxes = SeenBoxes();
    SeenBoxes().clear();
    return result;
}

// Start must have run first, since the dialog is built from its result.
INT_PTR CourierFixture::RunDialog(const std::function<void(HWND)>& whileShown) {
    return WhileShown(whileShown, [] {
        const CourierStartup& startup = theApp.StartupResult();
        CCourierDlg dialog(startup.gameFolder, startup.revision, startup.crash);
        return dialog.DoModal();
    });
}

int CourierFixture::RunApplication(std::vector<std::string> arguments, const std::function<void(HWND)>& whileShown) {
    theApp.SetArguments(std::move(arguments));
    return WhileShown(whileShown, [] { return theApp.Run(); });
}

void CourierFixture::SetField(HWND dialog, int id, const std::wstring& text) {
    SetDlgItemTextW(dialog, id, text.c_str());
}

std::wstring CourierFixture::Field(HWND dialog, int id) {
    wchar_t text[1024] = {};
    GetDlgItemTextW(dialog, id, text, 1024);
    return text;
}

void CourierFixture::PressSend(HWND dialog) {
    // Sent rather than posted, so the dialog has handled the press when this returns.
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
}

// Use one recorder per window at a time: a second would store RecordText as the original
// procedure, and forwarding would call itself.
TextRecorder::TextRecorder(HWND window) : m_window(window) {
    auto& entry = Recorded()[window];
    entry.second.clear();
    entry.first =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RecordText)));
}

TextRecorder::~TextRecorder() {
    // The window may already be destroyed; its recorded texts stay in the map either way.
    if (IsWindow(m_window))
        SetWindowLongPtrW(m_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Recorded()[m_window].first));
}

const std::vector<std::wstring>& TextRecorder::Texts() const { return Recorded()[m_window].second; }

std::map<std::string, std::string> ReportFields(const std::string& contentType, const std::string& body) {
    std::map<std::string, std::string> fields;
    const std::string marker = "boundary=";
    const size_t at = contentType.find(marker);
    if (at == std::string::npos) return fields;
    for (const std::string& part : ReportServer::SplitParts(body, contentType.substr(at + marker.size()))) {
        const size_t nameAt = part.find("name=\"");
        const size_t headEnd = part.find("\r\n\r\n");
        if (nameAt == std::string::npos || headEnd == std::string::npos) continue;
        const size_t nameEnd = part.find('"', nameAt + 6);
        // The 6 skips the characters of name=" itself. The search also matches inside filename=",
        // so the name has to come first in the part's header.
        const std::string name = part.substr(nameAt + 6, nameEnd - nameAt - 6);
        const size_t fileAt = part.find("filename=\"");
        // A match beyond the header belongs to the value. A real file part yields its file name,
        // not its contents.
        if (fileAt != std::string::npos && fileAt < headEnd) {
            fields[name] = part.substr(fileAt + 10, part.find('"', fileAt + 10) - fileAt - 10);
            continue;
        }
        std::string value = part.substr(headEnd + 4);
        // Drops the one line end that belongs to the following boundary, so "a\r\n\r\n" keeps its
        // own and becomes "a\r\n". A repeated field name overwrites the earlier value.
        if (value.size() >= 2 && value.compare(value.size() - 2, 2, "\r\n") == 0) value.resize(value.size() - 2);
        fields[name] = value;
    }
    return fields;
}

}  // namespace couriertest
