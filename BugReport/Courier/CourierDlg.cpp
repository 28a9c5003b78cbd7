/*
 * Runs the report dialog from filling its controls to a finished upload. DoDataExchange ties the
 * template's controls to the members, OnInitDialog replaces the template's texts, and OnSend
 * checks the input before SubmitReport does the slow work on the same thread. The stages of a send
 * report through ShowStatus, which also drains the message queue, so window messages are handled
 * in the middle of a send. Their order matters: the settings are saved first, then the package is
 * built, opened and uploaded, and only after that are the dumps deleted.
 */
#include "BugReport/Courier/CourierDlg.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "BugReport/Courier/AboutDlg.h"
#include "BugReport/Courier/CourierApp.h"
#include "BugReport/Dossier/DossierExports.h"
#include "Core/Common/Utility/Encoding.h"
#include "DialogFramework/DataExchange.h"
#include "DialogFramework/File.h"
#include "DialogFramework/Gdi.h"
#include "DialogFramework/MessageMap.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"

namespace {

constexpr int kIconResource = 128;
constexpr int kIniBuffer = 1024;
constexpr char kPackageName[] = "BugReport.wad";

// Control ids of template 102.
constexpr int kDescription = 1000;
constexpr int kStatus = 1001;
constexpr int kEmail = 1002;
constexpr int kProgress = 1003;
constexpr int kTicket = 1004;
constexpr int kAccount = 1011;
// The order matters to DoDataExchange, which binds entries 0 to 2 before the progress bar and the
// status line, and 3 to 7 after them.
constexpr int kStaticIds[8] = {1012, 1013, 1014, 1006, 1007, 1008, 1009, 1010};

// Texts set at start-up: control id and text id; 0 is the dialog's title.
struct ControlText {
    int control;
    UINT text;
};
constexpr ControlText kControlTexts[] = {
    {1006, 105},     {1007, 106}, {1008, 107}, {1009, 108}, {1010, 109}, {IDOK, 111},
    {IDCANCEL, 110}, {1012, 112}, {1013, 113}, {1014, 114}, {0, 102},
};

// Every waiting message, through the application's pre-translation.
void PumpMessages() {
    MSG msg;
    // PeekMessageW returns at once on an empty queue, so the loop ends instead of waiting for
    // more. The dialog's own handlers can run from here, inside whatever call is showing a status.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (!theApp.PreTranslateMessage(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

std::string Narrow(const Casement::CString& text) { return ToNarrow(text.GetString()); }

}  // namespace

namespace courier {

std::wstring FlagsText(bool crash) {
    return std::wstring(L"SentFromCourier") + (crash ? L"|ClientCrash" : L"|RunManually");
}

void ReadReportFileLists(const std::string& gameFolder, std::vector<std::string>* patterns,
                         std::vector<std::string>* names) {
    // Caps the configured count: 20000 becomes 10000, while zero or a negative count skips the
    // loop and adds nothing to either list.
    const int count = std::min(GetINIInt("FileCount", "0"), kMaxReportFiles);
    // One pattern buffer for all entries: an entry without a value keeps
    // the pattern before it.
    char pattern[kIniBuffer] = {};
    char name[kIniBuffer] = {};
    for (int i = 0; i < count; ++i) {
        GetINIFile(pattern, gameFolder.c_str(), i);
        GetINIFileName(name, i);
        patterns->push_back(pattern);
        names->push_back(name);
    }
}

}  // namespace courier

CCourierDlg::CCourierDlg(const std::wstring& gameFolder, const std::wstring& revision, bool crash)
    : CDialog(kTemplate), m_gameFolder(gameFolder), m_revision(revision), m_crash(crash) {
    // The saved values go into the members that DoDataExchange binds to the edit fields, so they
    // have to be read before the first exchange.
    m_email = Casement::CString(theApp.ReadSetting(L"Email"));
    m_account = Casement::CString(theApp.ReadSetting(L"Account"));
    m_icon = ::LoadIconW(theApp.GetResourceHandle(), MAKEINTRESOURCEW(kIconResource));
}

CCourierDlg::~CCourierDlg() = default;

const Casement::MessageMap* CCourierDlg::GetThisMessageMap() {
    static const Casement::MessageMapEntry entries[] = {
        Casement::Entry::Message<30, &CCourierDlg::OnSysCommand>(WM_SYSCOMMAND),
        Casement::Entry::Message<19, &CCourierDlg::OnPaint>(WM_PAINT),
        Casement::Entry::Message<29, &CCourierDlg::OnQueryDragIcon>(WM_QUERYDRAGICON),
        Casement::Entry::Command<56, &CCourierDlg::OnSend>(BN_CLICKED, IDOK, IDOK),
        Casement::Entry::Command<56, &CDialog::OnCancel>(BN_CLICKED, IDCANCEL, IDCANCEL),
        Casement::Entry::End(),
    };
    static const Casement::MessageMap map{&CDialog::GetThisMessageMap, entries};
    return &map;
}

// OnSend reaches this through UpdateData(TRUE) to fetch the typed text. kStatus is bound twice, as
// text to m_status and as a control to m_statusLine, whose window ShowStatusList writes to
// directly.
void CCourierDlg::DoDataExchange(Casement::CDataExchange* dx) {
    Casement::DDX_Text(dx, kDescription, m_description);
    Casement::DDX_Text(dx, kStatus, m_status);
    Casement::DDX_Text(dx, kEmail, m_email);
    Casement::DDX_Text(dx, kTicket, m_ticket);
    Casement::DDX_Text(dx, kAccount, m_account);
    for (int i = 0; i < 3; ++i) Casement::DDX_Control(dx, kStaticIds[i], m_statics[i]);
    Casement::DDX_Control(dx, kProgress, m_progress);
    Casement::DDX_Control(dx, kStatus, m_statusLine);
    for (int i = 3; i < 8; ++i) Casement::DDX_Control(dx, kStaticIds[i], m_statics[i]);
    Casement::DDX_Control(dx, IDOK, m_send);
    Casement::DDX_Control(dx, IDCANCEL, m_cancel);
}

BOOL CCourierDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (HMENU menu = ::GetSystemMenu(m_hWnd, FALSE)) {
        Casement::CString about;
        about.LoadString(101);
        // Without a text for the item the menu gets neither the separator nor the command.
        if (!about.GetString().empty()) {
            ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuW(menu, MF_STRING, kAboutCommand, about);
        }
    }
    // A text the language file and the string table lack leaves the
    // template's.
    std::wstring text;
    for (const ControlText& item : kControlTexts) {
        if (!theApp.GetLocalizedString(item.text, text)) continue;
        ::SetWindowTextW(item.control ? ::GetDlgItem(m_hWnd, item.control) : m_hWnd, text.c_str());
    }
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
    ::ShowWindow(m_hWnd, SW_SHOW);
    ::MessageBeep(MB_ICONEXCLAMATION);
    // TRUE leaves the initial keyboard focus to the dialog manager.
    return TRUE;
}

void CCourierDlg::OnSysCommand(WPARAM id, LPARAM) {
    // The system uses the low four bits of a WM_SYSCOMMAND id itself, so they are masked off: 0x13
    // becomes 0x10, which is kAboutCommand (16). A new command id must therefore be a multiple of
    // 16.
    if ((id & 0xFFF0) == kAboutCommand) {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    Default();
}

void CCourierDlg::OnPaint() {
    // The icon is drawn by hand only while the window is minimized.
    if (!::IsIconic(m_hWnd)) {
        Default();
        return;
    }
    Casement::CPaintDC dc(this);
    ::SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetHDC()), 0);
    const int iconWidth = ::GetSystemMetrics(SM_CXICON);
    const int iconHeight = ::GetSystemMetrics(SM_CYICON);
    RECT client{};
    ::GetClientRect(m_hWnd, &client);
    // Adding 1 before halving rounds an odd remainder up: a client width of 101 and an icon width
    // of 32 give (101 - 32 + 1) / 2 = 35.
    const int x = (client.right - client.left - iconWidth + 1) / 2;
    const int y = (client.bottom - client.top - iconHeight + 1) / 2;
    ::DrawIcon(dc.GetHDC(), x, y, m_icon);
}

LRESULT CCourierDlg::OnQueryDragIcon() { return reinterpret_cast<LRESULT>(m_icon); }

void CCourierDlg::ShowStatusList(bool showBox, UINT id, const LPCWSTR* inserts, size_t count) {
    std::wstring format;
    theApp.GetLocalizedString(id, format);
    Casement::CString text;
    text.FormatMessageList(format.c_str(), inserts, count);
    ::SetWindowTextW(m_statusLine.GetHwnd() ? m_statusLine.GetHwnd() : ::GetDlgItem(m_hWnd, kStatus), text);
    // SubmitReport goes on to long work on this thread, so without this the new text might not be
    // painted until the Send handler returned.
    PumpMessages();
    if (showBox) ::MessageBoxW(nullptr, text, theApp.m_pszAppName, MB_OK);
}

void CCourierDlg::OnSend() {
    // Has to come first: the checks below read the members, which hold the typed text only after
    // this exchange.
    if (!UpdateData(TRUE)) return;
    const std::wstring& email = m_email.GetString();
    const std::wstring& account = m_account.GetString();
    if (email.empty() && account.empty()) {
        theApp.ShowMessageById(3028);
        return;
    }
    // Searching from index 1 demands at least one character before an '@': "a@b" passes, "@b" is
    // refused. An empty address is accepted here because the check above has made sure of an
    // account name.
    if (!email.empty() && email.find(L'@', 1) == std::wstring::npos) {
        theApp.ShowMessageById(3032);
        return;
    }
    if (account.find(L'@') != std::wstring::npos) {
        theApp.ShowMessageById(3033);
        return;
    }
    ::EnableWindow(m_send.GetHwnd(), FALSE);
    // Send stays disabled around this call because ShowStatus pumps messages; a second click would
    // otherwise start another OnSend inside this one.
    const bool sent = SubmitReport();
    ::EnableWindow(m_send.GetHwnd(), TRUE);
    if (!sent) return;
    theApp.ShowMessageById(3029);
    OnOK();
}

bool CCourierDlg::SubmitReport() {
    ShowStatus(false, 3030);
    // Saved ahead of the steps that can end the send, so a failed build or upload does not lose
    // what the player typed.
    theApp.WriteSetting(L"Email", m_email);
    theApp.WriteSetting(L"Account", m_account);

    wchar_t product[kIniBuffer] = {};
    wchar_t host[kIniBuffer] = {};
    wchar_t url[kIniBuffer] = {};
    GetINIString(product, L"Product", L"Tamber");
    GetINIString(host, L"ServerAddress", kDefaultServerAddress);
    GetINIString(url, L"ServerURL", L"/report_bug.pcgi");

    GetSecurityInfo();
    // A failure here is shown in a box but does not end the send; the package is still built.
    if (!CreateDXDiagLog()) ShowStatus(true, 3031);

    // The package lies in the current folder, where CreateBugReport saves it.
    char folder[PATH_MAX] = {};
    m_packagePath = ToWide(std::string(::getcwd(folder, sizeof folder) ? folder : ".") + "/" + kPackageName);
    const Casement::CString packagePath(m_packagePath);
    ShowStatus(false, 3002, packagePath);
    if (!BuildReportFile()) {
        ShowStatus(true, 3003, packagePath);
        return false;
    }
    ShowStatus(false, 3026, packagePath);
    Casement::CFile package;
    // Opening the package first catches an unreadable file before the upload begins. It is held
    // open until the upload has ended and closed on either outcome.
    if (!package.Open(packagePath, Casement::CFile::OpenRead | Casement::CFile::ShareDenyWrite)) {
        ShowStatus(true, 3005, packagePath);
        return false;
    }

    const Casement::CString flags(courier::FlagsText(m_crash));
    // The prefix goes into the member, not the edit field: "123" becomes "Ticket:123" here, and
    // the next OnSend reads "123" from the field again, so a retry does not prefix it twice.
    if (!m_ticket.GetString().empty()) m_ticket = Casement::CString(L"Ticket:" + m_ticket.GetString());

    // The record holds bare pointers into these strings, so they must stay alive and unchanged
    // until SendBugReportData returns. Passing a temporary's c_str() instead would leave a
    // dangling pointer.
    const std::string productText = ToNarrow(product);
    const std::string version = ToNarrow(m_revision);
    const std::string email = Narrow(m_email);
    const std::string account = Narrow(m_account);
    const std::string addlInfo = Narrow(m_ticket);
    const std::string flagsText = Narrow(flags);
    const std::string description = Narrow(m_description);
    BugData record{};
    record.Product = productText.c_str();
    record.Version = version.c_str();
    record.Email = email.c_str();
    record.Account = account.c_str();
    record.AddlInfo = addlInfo.c_str();
    record.Flags = flagsText.c_str();
    record.BugDesc = description.c_str();
    // A bare file name rather than a path, so the current folder must not change between the build
    // and the upload.
    record.Attachment = kPackageName;

    ShowStatus(false, 3001);
    const std::string hostText = ToNarrow(host);
    const std::string urlText = ToNarrow(url);
    // A report that did not arrive keeps its dumps, and the player hears so.
    if (!SendBugReportData(record, hostText.c_str(), urlText.c_str())) {
        package.Close();
        ShowStatus(true, 3034);
        return false;
    }
    // Reached only after the upload reported success, since each failure above returns first.
    DeleteOldDumps();
    package.Close();
    return true;
}

bool CCourierDlg::BuildReportFile() {
    const std::string gameFolder = ToNarrow(m_gameFolder);
    std::vector<std::string> patterns;
    std::vector<std::string> names;
    // The two lists run in parallel: patterns[i] and names[i] describe the same entry.
    courier::ReadReportFileLists(gameFolder, &patterns, &names);
    return CreateBugReport(kPackageName, patterns, names, ToNarrow(m_revision), gameFolder);
}
