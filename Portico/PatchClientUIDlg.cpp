/*
 * Runs the launcher's window through its agreement, login and progress states and passes the
 * user's actions on as text commands. Buttons, idle messages and log lines all leave through
 * SendLauncherCommand, which calls the one registered callback; methods such as
 * ShowProgressControls, ReadyToPlay and ReportFileProgress let a caller move the window on.
 * m_state decides what the two shared buttons say and do. Pages load one at a time: GotoPage
 * navigates or queues, and OnDocumentComplete takes up the queue. The user name is read from the
 * registry at the start and written back when the window is destroyed.
 */
#include "Portico/PatchClientUIDlg.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "DialogFramework/DataExchange.h"
#include "DialogFramework/String.h"
#include "Platform/BrowserEngine/WaitEnd.h"
#include "Platform/WinCompat/shell/ShellApi.h"
#include "Platform/WinCompat/ui/UiLayer.h"
#include "Platform/WinCompat/ui/WinGdi.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/AboutDlg.h"
#include "Portico/BrowserHost.h"
#include "Portico/PatchClientUIRsrcApp.h"
#include "Portico/SkinKit.h"
#include "Portico/UserNameRegistry.h"

namespace {

// Used for both steps of LogToLauncher; a longer message is cut to 8191 bytes and its terminator.
constexpr size_t kLogBufferBytes = 8192;
// File names on the file bar keep at most this many of their last characters.
constexpr size_t kShownNameCharacters = 25;

// Built-in texts (the string table's ids; a language file may replace each).
constexpr UINT kAboutMenuText = 101;                // "&About Tamberlyn..."
constexpr UINT kLoginButtonText = 102;              // "Login"
constexpr UINT kScanningPrefixText = 104;           // "Scanning :"
constexpr UINT kPatchingPrefixText = 105;           // "Patching :"
constexpr UINT kLoggingInText = 106;                // "Logging in..."
constexpr UINT kConnectingToPatchServerText = 107;  // "Connecting to Patch Server..."
constexpr UINT kDownloadCompleteText = 108;         // "Download Complete!"
constexpr UINT kLaunchingNewPatchClientText = 109;  // "Launching New Patch Client..."
constexpr UINT kPlayButtonText = 110;               // "PLAY!"
constexpr UINT kSettingsButtonText = 111;           // "Settings"
constexpr UINT kUserNamePlaceholderText = 112;      // "Username..."
constexpr UINT kPasswordPlaceholderText = 113;      // "Password..."
constexpr UINT kLoadingText = 114;                  // "Loading..."
constexpr UINT kRememberUserNameText = 115;         // "Remember Username"
constexpr UINT kTotalProgressText = 116;            // "Total Progress"
constexpr UINT kAcceptButtonText = 121;             // "Accept"
constexpr UINT kDeclineButtonText = 122;            // "Decline"
constexpr UINT kSystemTooOldText = 123;             // the error text of a system too old for the browser
constexpr UINT kNewsLinkText = 127;                 // "View the latest news"
constexpr UINT kValidatingCompleteText = 129;       // "Validating Complete!"
constexpr UINT kPagesUnavailableText = 130;         // "The launcher's pages can't be shown."

// The last version code of the 9x systems, which get no skinning kit.
constexpr int kLastWindows9xVersionCode = 103;

// One callback for the whole process, held by pointer and not owned: the delegate has to stay
// alive as long as it is set here.
Delegate<ExeParams&>* g_callback = nullptr;

// One control of the run-time layout: its offsets from the client
// rectangle's edges. Each coordinate is taken from the left (or top) edge,
// or from the right (or bottom) edge when `fromRight` (`fromBottom`) is set;
// a control with `heightLess` covers the client's width and its height less
// `heightLess` (the page area).
struct Placement {
    int id;
    int x;
    bool fromRight;
    // May be negative: the picture starts 5 above the client's top edge.
    int y;
    bool fromBottom;
    int width;
    int height;
    int heightLess;
};

// The strip left free below the page area. The buttons, fields and bars start at most 54 above the
// bottom edge, so they fit inside it.
constexpr int kPageHeightLess = 64;

// The two bars lie over the login fields: the file bar starts at 136 like the user name field, and
// the total bar at 372 crosses the password field, which spans 311 to 471. Whoever shows one set
// must hide the other.
constexpr Placement kLayout[] = {
    {CPatchClientUIDlg::kSettingsButton, 10, false, 48, true, 110, 39, 0},
    {CPatchClientUIDlg::kLoginButton, 152, true, 54, true, 142, 50, 0},
    {CPatchClientUIDlg::kUserNameField, 136, false, 47, true, 160, 37, 0},
    {CPatchClientUIDlg::kPasswordField, 311, false, 47, true, 160, 37, 0},
    {CPatchClientUIDlg::kRememberCheck, 482, false, 51, true, 41, 41, 0},
    {CPatchClientUIDlg::kRememberLabel, 526, false, 45, true, 80, 37, 0},
    {CPatchClientUIDlg::kFileBar, 136, false, 47, true, 216, 37, 0},
    {CPatchClientUIDlg::kTotalBar, 372, false, 47, true, 216, 37, 0},
    {CPatchClientUIDlg::kBrowserView, 0, false, 0, false, 0, 0, kPageHeightLess},
    {CPatchClientUIDlg::kLoadingLabel, 0, false, 0, false, 0, 0, kPageHeightLess},
    {CPatchClientUIDlg::kErrorPanel, 0, false, 0, false, 0, 0, kPageHeightLess},
    {CPatchClientUIDlg::kPictureLabel, 186, false, -5, false, 404, 240, 0},
    {CPatchClientUIDlg::kErrorIcon, 200, false, 275, false, 32, 32, 0},
    {CPatchClientUIDlg::kErrorText, 238, false, 275, false, 300, 96, 0},
    {CPatchClientUIDlg::kNewsLink, 0, false, 0, false, 0, 0, kPageHeightLess},
};

void Show(HWND control, bool show) { ::ShowWindow(control, show ? SW_SHOW : SW_HIDE); }

bool IsChecked(HWND checkBox) { return ::SendMessageW(checkBox, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// Reads through GetText, so a placeholder counts as empty and is never taken for a name or
// password.
std::wstring TypedText(EditWithOverlay& field) {
    std::wstring text;
    field.GetText(text);
    return text;
}

// Takes an unsigned byte, so the bytes of a UTF-8 sequence (0x80 and up) fall outside each range
// and get encoded.
bool IsUnreservedInPath(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

// An absolute local path as a file: URL, every byte but the unreserved
// ones and '/' percent-encoded; any other text unchanged.
std::string PageAddress(const std::string& url) {
    // Only a leading slash marks a local path. An empty text must stay empty, since GotoPage tests
    // for that after the conversion.
    if (url.empty() || url[0] != '/') return url;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string address = "file://";
    for (const unsigned char c : url) {
        if (IsUnreservedInPath(c)) {
            address += static_cast<char>(c);
        } else {
            address += '%';
            address += kHex[c >> 4];
            address += kHex[c & 0xF];
        }
    }
    return address;
}

}  // namespace

void SetLauncherCallback(Delegate<ExeParams&>* callback) { g_callback = callback; }

Delegate<ExeParams&>* GetLauncherCallback() { return g_callback; }

// Null strings count as empty. No window exists yet, so the fonts, the skin and the icon are only
// prepared here; OnInitDialog brings them to the window and its controls.
CPatchClientUIDlg::CPatchClientUIDlg(const char* skinFile, int osVersionCode, bool is64BitWindows,
                                     const char* userNameKey, const char* agreementUrl, const char* newsUrl,
                                     bool autoPlay)
    : CDialog(kTemplate),
      m_userNameKey(userNameKey ? static_cast<LPCWSTR>(Casement::CA2W(userNameKey)) : L""),
      m_agreementUrl(agreementUrl ? agreementUrl : ""),
      m_newsUrl(newsUrl ? newsUrl : ""),
      m_kit(std::make_unique<SkinKit>()),
      m_osVersionCode(osVersionCode),
      m_is64BitWindows(is64BitWindows),
      m_autoPlay(autoPlay) {
    const HINSTANCE module = Casement::GetApp()->GetResourceHandle();
    LoadLauncherFonts(m_fonts, module);
    // Older systems (and the compatibility layer's codes 0 and 1) never try
    // the kit.
    if (m_osVersionCode > kLastWindows9xVersionCode && m_kit->LoadSkinKit() == 1) {
        m_kit->LoadSkinFromFile(skinFile ? skinFile : "");
        m_kit->ApplySkin();
    }
    m_rememberedUserName.clear();
    m_hIcon = ::LoadIconW(module, MAKEINTRESOURCEW(kIcon));
}

CPatchClientUIDlg::~CPatchClientUIDlg() {
    // DeInitDecoration, then the kit's library is freed.
    m_kit->Unload();
}

const Casement::MessageMap* CPatchClientUIDlg::GetThisMessageMap() {
    using Casement::Entry;
    using Self = CPatchClientUIDlg;
    // The edit fields handle their focus notifications themselves by reflection, so only their
    // EN_UPDATE has entries here.
    static const Casement::MessageMapEntry entries[] = {
        Entry::Message<14, &Self::OnKickIdle>(Casement::UWM_IDLE),
        Entry::Message<16, &Self::OnSysCommand>(WM_SYSCOMMAND),
        Entry::Message<19, &Self::OnPaint>(WM_PAINT),
        Entry::Message<29, &Self::OnQueryDragIcon>(WM_QUERYDRAGICON),
        Entry::Message<19, &Self::OnClose>(WM_CLOSE),
        Entry::Message<19, &Self::OnDestroy>(WM_DESTROY),
        Entry::Message<14, &Self::OnMouseWheel>(WM_MOUSEWHEEL),
        Entry::Command<56, &Self::OnRememberCheck>(BN_CLICKED, kRememberCheck, kRememberCheck),
        Entry::Command<56, &Self::OnRememberLabel>(BN_CLICKED, kRememberLabel, kRememberLabel),
        Entry::Command<56, &Self::OnLoginButton>(BN_CLICKED, kLoginButton, kLoginButton),
        Entry::Command<56, &Self::OnHomeButton>(BN_CLICKED, kHomeButton, kHomeButton),
        Entry::Command<56, &Self::OnSettingsButton>(BN_CLICKED, kSettingsButton, kSettingsButton),
        Entry::Command<56, &Self::OnRegisterButton>(BN_CLICKED, kRegisterButton, kRegisterButton),
        Entry::Command<56, &Self::OnAccountButton>(BN_CLICKED, kAccountButton, kAccountButton),
        Entry::Command<56, &Self::OnQuitButton>(BN_CLICKED, kQuitButton, kQuitButton),
        Entry::Command<56, &Self::OnUserNameUpdate>(EN_UPDATE, kUserNameField, kUserNameField),
        Entry::Command<56, &Self::OnPasswordUpdate>(EN_UPDATE, kPasswordField, kPasswordField),
        Entry::Command<56, &Self::OnNewsLink>(BN_CLICKED, kNewsLink, kNewsLink),
        Entry::End(),
    };
    // The base dialog's map is chained, so a message without an entry above is looked up there.
    static const Casement::MessageMap map{&CDialog::GetThisMessageMap, entries};
    return &map;
}

// Ties each wrapper to its control in the template. The other methods pass the wrappers to Win32
// as window handles, so a control used through one needs its line here. The home, register,
// account and quit buttons have none, because only their clicks are used.
void CPatchClientUIDlg::DoDataExchange(Casement::CDataExchange* dx) {
    Casement::DDX_Control(dx, kSettingsButton, m_settingsButton);
    Casement::DDX_Control(dx, kLoginButton, m_loginButton);
    Casement::DDX_Control(dx, kUserNameField, m_userNameField);
    Casement::DDX_Control(dx, kPasswordField, m_passwordField);
    Casement::DDX_Control(dx, kFileBar, m_fileBar);
    Casement::DDX_Control(dx, kTotalBar, m_totalBar);
    Casement::DDX_Control(dx, kRememberCheck, m_rememberCheck);
    Casement::DDX_Control(dx, kBrowserView, m_browserView);
    Casement::DDX_Control(dx, kLoadingLabel, m_loadingLabel);
    Casement::DDX_Control(dx, kNewsLink, m_newsLink);
    Casement::DDX_Control(dx, kPictureLabel, m_pictureLabel);
    Casement::DDX_Control(dx, kRememberLabel, m_rememberLabel);
    Casement::DDX_Control(dx, kErrorText, m_errorText);
    Casement::DDX_Control(dx, kErrorIcon, m_errorIcon);
    Casement::DDX_Control(dx, kErrorPanel, m_errorPanel);
}

// ---- Initialisation ----------------------------------------------------------------

BOOL CPatchClientUIDlg::OnInitDialog() {
    // Goes out before the window is set up. "InitDialog" follows below when there is no agreement;
    // otherwise it waits until OnLoginButton accepts the agreement.
    SendLauncherCommand("PreInitDialog");
    // Must come before the first navigation, which ShowAgreementControls may start, so that the
    // page's events arrive here.
    m_browserView.SetEvents(this);

    if (HMENU menu = ::GetSystemMenu(m_hWnd, /*revert=*/FALSE)) {
        std::wstring about;
        // The separator is added only together with a text, so a missing or empty one leaves the
        // system menu as it was.
        if (theApp.GetLocalizedString(kAboutMenuText, about) && !about.empty()) {
            ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuW(menu, MF_STRING, kAboutCommand, about.c_str());
        }
    }
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    ::SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    // Has to run before a state is chosen: ShowLoginControls takes the name and the check mark
    // that this sets.
    ReadRememberedUserName();

    ::SetWindowPos(m_hWnd, HWND_TOP, 0, 0, 800, 600, SWP_NOMOVE);
    // Called whether or not the kit loaded, like most kit calls in this class, so the kit's
    // methods have to stay callable without its library.
    m_kit->SetCustomSkinWnd(m_hWnd, L"MainBackground");

    if (!m_agreementUrl.empty()) {
        ShowAgreementControls();
    } else {
        ShowLoginControls();
        m_staticPageDone = true;
        qvbrowser::HoldIfAskedAt("first-page");
        SendLauncherCommand("InitDialog");
    }

    // Comes after the window got its size, since the positions derive from the client rectangle.
    // Hidden controls are placed too, so a later change of state only has to show them.
    PlaceControls();

    // The fonts made in the constructor are applied only together with the kit; without it the
    // controls keep the template's font.
    if (m_kit->IsLoaded()) {
        m_fileBar.SetTextColor(255, 234, 0);
        m_totalBar.SetTextColor(255, 234, 0);
        m_kit->SetCustomSkinWnd(m_settingsButton, L"FancyButton");
        m_kit->UpdateWnd(m_settingsButton);
        m_kit->SetDecorationMode(1);
        ApplyDwmAttribute(m_hWnd);
        ApplyFonts();
    } else {
        // Without the kit the check box looks like an ordinary one.
        const LONG_PTR style = ::GetWindowLongW(m_rememberCheck, GWL_STYLE);
        ::SetWindowLongW(m_rememberCheck, GWL_STYLE, style & ~static_cast<LONG_PTR>(BS_PUSHLIKE));
    }
    // A quit request that waits now, or comes before the window first
    // shows, reaches OnSysCommand from the dialog's loop (CloseUnseen).
    qvbrowser::HoldIfAskedAt("window");
    // The focus was placed by the state; the dialog manager keeps off it.
    return FALSE;
}

// Loads the saved name and, when the key opens, also sets the control texts, the logo and the
// window title. Both ways out put the password field in password mode.
void CPatchClientUIDlg::ReadRememberedUserName() {
    const LONG opened = OpenUserNameKey(m_regKey, m_userNameKey);
    if (opened != 0) {
        LogToLauncher("Error", "Error in trying to access the user name registry. Code: %#lx",
                      static_cast<unsigned long>(opened));
        // Code 2 leads to creating the key with an empty name, so that SaveUserName, which opens
        // the key but never creates it, can succeed later.
        if (opened == 2) {
            if (CreateUserNameKey(m_regKey, m_userNameKey) != 0) {
                LogToLauncher("Error",
                              "User name registry entry could not be created.The user may not be having "
                              "administrative privileges");
            } else {
                SetUserNameValue(m_userNameKey, L"");
                m_regKey.Close();
            }
        } else if (opened == 5) {
            LogToLauncher("Error",
                          "User Name registry entries could not be accessed.The user may not be having "
                          "administrative privileges");
        }
        // The controls keep the template's texts until the next language
        // reload. The password field still takes its password mode: the
        // template gives it the password style, which only that mode lifts
        // while the placeholder shows, so a reload would otherwise show the
        // placeholder as asterisks.
        m_passwordField.SetPasswordMode();
        return;
    }

    // The count goes in as the buffer's size in characters. If the query fails, the name stays
    // empty, as the constructor left it.
    wchar_t buffer[kUserNameCharacters] = {};
    DWORD characters = kUserNameCharacters;
    if (QueryUserNameValue(buffer, &characters, m_regKey) == 0) m_rememberedUserName = buffer;
    m_regKey.Close();
    m_userNameField.SetText(m_rememberedUserName);

    ApplyControlTexts();

    if (m_logo.LoadBitmap(kLogoBitmap))
        ::SendMessageW(m_pictureLabel, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(m_logo.GetHandle()));
    m_passwordField.SetPasswordMode();
    ::SetWindowTextW(m_hWnd, L"Tamberlyn");
    // The check mark is not stored by itself. It follows from the name, because SaveUserName
    // writes an empty one when the box is unchecked.
    if (!m_rememberedUserName.empty()) ::SendMessageW(m_rememberCheck, BM_SETCHECK, BST_CHECKED, 0);
}

void CPatchClientUIDlg::PlaceControls() {
    RECT client = {};
    ::GetClientRect(m_hWnd, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    for (const Placement& p : kLayout) {
        // In a client 784 wide, the Login button, 152 from the right, gets x = 784 - 152 = 632;
        // being 142 wide it ends at 774, ten short of the edge.
        const int x = p.fromRight ? client.right - p.x : client.left + p.x;
        const int y = p.fromBottom ? client.bottom - p.y : client.top + p.y;
        const int w = p.heightLess ? width : p.width;
        // A client 561 high gives the page area 561 - 64 = 497.
        const int h = p.heightLess ? height - p.heightLess : p.height;
        ::SetWindowPos(::GetDlgItem(m_hWnd, p.id), nullptr, x, y, w, h, SWP_NOZORDER);
    }
}

void CPatchClientUIDlg::ApplyFonts() {
    // WM_SETFONT hands over no ownership: the fonts in m_fonts must outlive the controls that draw
    // with them.
    const auto setFont = [](HWND control, HFONT font) {
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), /*redraw=*/TRUE);
    };
    setFont(m_fileBar, m_fonts.input);
    setFont(m_totalBar, m_fonts.input);
    setFont(m_userNameField, m_fonts.input);
    setFont(m_passwordField, m_fonts.input);
    setFont(m_rememberLabel, m_fonts.label);
    setFont(m_settingsButton, m_fonts.button);
    setFont(m_loginButton, m_fonts.title);
}

// ---- States ------------------------------------------------------------------------

void CPatchClientUIDlg::ShowAgreementControls() {
    ::InvalidateRect(m_hWnd, nullptr, /*erase=*/TRUE);
    ::UpdateWindow(m_hWnd);
    m_state = kAgreementState;
    // The loading text stays up until OnDocumentComplete replaces it with the page.
    Show(m_loadingLabel, true);
    for (HWND hidden :
         {m_newsLink.GetHwnd(), m_pictureLabel.GetHwnd(), m_fileBar.GetHwnd(), m_totalBar.GetHwnd(),
          m_userNameField.GetHwnd(), m_passwordField.GetHwnd(), m_rememberLabel.GetHwnd(), m_rememberCheck.GetHwnd()})
        Show(hidden, false);
    Show(m_loginButton, true);
    Show(m_settingsButton, true);
    SetLocalizedText(m_loginButton, kAcceptButtonText);
    SetLocalizedText(m_settingsButton, kDeclineButtonText);
    // Not forced, so the agreement page is queued when another page is still loading.
    if (!m_agreementUrl.empty()) GotoPage(m_agreementUrl, /*force=*/false);
}

void CPatchClientUIDlg::ShowLoginControls() {
    // Set before the layout, because changing the fields' texts sends EN_UPDATE, and OnFieldUpdate
    // looks at the state to decide whether the button concerns it.
    m_state = kLoginState;
    LayoutLoginControls();
    // With a remembered name only the password is missing, so the focus goes there. Otherwise it
    // goes to the check box, since focusing the user name field would clear its placeholder.
    if (IsChecked(m_rememberCheck) && !TypedText(m_userNameField).empty())
        ::SetFocus(m_passwordField);
    else
        ::SetFocus(m_rememberCheck);
}

void CPatchClientUIDlg::LayoutLoginControls() {
    if (!IsTooOldForBrowser()) {
        Show(m_loadingLabel, true);
        Show(m_newsLink, false);
        Show(m_pictureLabel, false);
    } else {
        Show(m_loadingLabel, false);
        // Where no browser can run, the first layout shows the picture and the news link; each
        // later one shows the error panel with its text and icon instead.
        if (!m_firstLoginLayoutDone) {
            m_firstLoginLayoutDone = true;
            Show(m_newsLink, true);
            Show(m_pictureLabel, true);
        } else {
            Show(m_newsLink, false);
            Show(m_errorPanel, true);
            Show(m_errorText, true);
            Show(m_errorIcon, true);
        }
    }
    Show(m_fileBar, false);
    Show(m_totalBar, false);
    for (HWND shown : {m_userNameField.GetHwnd(), m_passwordField.GetHwnd(), m_rememberLabel.GetHwnd(),
                       m_rememberCheck.GetHwnd(), m_loginButton.GetHwnd(), m_settingsButton.GetHwnd()})
        Show(shown, true);
    // The box decides, not the stored name: unchecked, the field returns to its placeholder.
    m_userNameField.SetText(IsChecked(m_rememberCheck) ? m_rememberedUserName : std::wstring());
    ShowLoginInputs(/*show=*/true);
    // The password is dropped on each return to the login view. With it empty, the Login button
    // must start disabled; OnFieldUpdate enables it once both fields hold text.
    m_passwordField.SetText(std::wstring());
    SetLocalizedText(m_loginButton, kLoginButtonText);
    SetLocalizedText(m_settingsButton, kSettingsButtonText);
    ::EnableWindow(m_loginButton, FALSE);
    Show(m_loginButton, true);
    ::EnableWindow(m_rememberCheck, TRUE);
    m_kit->SetCustomSkinWnd(m_hWnd, L"MainBackground");
}

// Hiding also disables the two fields, so neither the keyboard nor the focus can reach them while
// the bars lie in their place.
void CPatchClientUIDlg::ShowLoginInputs(bool show) {
    for (HWND field : {m_userNameField.GetHwnd(), m_passwordField.GetHwnd()}) {
        Show(field, show);
        ::EnableWindow(field, show ? TRUE : FALSE);
    }
    Show(m_rememberCheck, show);
    Show(m_rememberLabel, show);
    // The skin parts are assigned again on each showing; hiding needs none of that.
    if (!show) return;
    m_kit->SetCustomSkinWnd(m_userNameField, L"CustomEdit");
    m_kit->SetCustomSkinWnd(m_passwordField, L"CustomEdit");
    m_kit->SetCustomSkinWnd(m_rememberCheck, L"LargeCheckboxButton");
    m_kit->SetCustomSkinWnd(m_rememberLabel, L"RememberUserLabel");
    for (HWND control :
         {m_userNameField.GetHwnd(), m_passwordField.GetHwnd(), m_rememberCheck.GetHwnd(), m_rememberLabel.GetHwnd()})
        m_kit->UpdateWnd(control);
}

void CPatchClientUIDlg::ShowProgressControls() {
    // A repeated call must not set running bars back to 0 or disable a PLAY! button that
    // ReadyToPlay has already enabled.
    if (m_state == kProgressState) return;
    m_state = kProgressState;
    Show(m_loadingLabel, false);
    ShowLoginInputs(/*show=*/false);
    ::EnableWindow(m_rememberCheck, FALSE);
    // Hiding and disabling leave a field's text alone, so the name can still be read here.
    // LayoutLoginControls fills the field from it if the login view returns.
    m_rememberedUserName = IsChecked(m_rememberCheck) ? TypedText(m_userNameField) : std::wstring();
    // PLAY! starts disabled; ReadyToPlay switches it on.
    SetLocalizedText(m_loginButton, kPlayButtonText);
    SetLocalizedText(m_settingsButton, kSettingsButtonText);
    ::EnableWindow(m_loginButton, FALSE);
    Show(m_loginButton, true);
    // The report methods pass their positions straight to the bars, so callers have to give them
    // on this scale of 0 to 100.
    for (HWND bar : {m_fileBar.GetHwnd(), m_totalBar.GetHwnd()}) {
        ::SendMessageW(bar, PBM_SETPOS, 0, 0);
        ::SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
        Show(bar, true);
    }
    m_kit->SetCustomSkinWnd(m_hWnd, L"MainBackground");
    m_kit->SetCustomSkinWnd(m_totalBar, L"GreenProgress");
    m_kit->UpdateWnd(m_fileBar);
    m_kit->UpdateWnd(m_totalBar);
}

// Changes visibility only: the state, the texts and the enabled flags stay. The bars are hidden
// for either value of the argument.
void CPatchClientUIDlg::ShowLoginBar(bool show) {
    for (HWND control : {m_settingsButton.GetHwnd(), m_loginButton.GetHwnd(), m_userNameField.GetHwnd(),
                         m_passwordField.GetHwnd(), m_rememberCheck.GetHwnd(), m_rememberLabel.GetHwnd()})
        Show(control, show);
    Show(m_fileBar, false);
    Show(m_totalBar, false);
}

void CPatchClientUIDlg::ReloadLocalizedTexts() {
    ApplyControlTexts();
    // Each bar text in turn, so the file bar ends with the launching text and
    // the total bar with the download's end.
    SetBarText(m_fileBar, kLoggingInText);
    SetBarText(m_fileBar, kConnectingToPatchServerText);
    SetBarText(m_fileBar, kLaunchingNewPatchClientText);
    SetBarText(m_totalBar, kDownloadCompleteText);
    // ApplyControlTexts leaves the two shared buttons out because their texts depend on the state.
    // Each case must match what the method entering that state sets.
    switch (m_state) {
        case kAgreementState:
            SetLocalizedText(m_loginButton, kAcceptButtonText);
            SetLocalizedText(m_settingsButton, kDeclineButtonText);
            break;
        case kLoginState:
            SetLocalizedText(m_loginButton, kLoginButtonText);
            SetLocalizedText(m_settingsButton, kSettingsButtonText);
            break;
        case kProgressState:
            SetLocalizedText(m_loginButton, kPlayButtonText);
            SetLocalizedText(m_settingsButton, kSettingsButtonText);
            break;
        default:
            break;
    }
}

void CPatchClientUIDlg::ApplyControlTexts() {
    std::wstring text;
    // A failed lookup skips the control, which then keeps its present text; SetLocalizedText and
    // SetBarText follow the same rule.
    if (theApp.GetLocalizedString(kUserNamePlaceholderText, text)) m_userNameField.SetOverlayText(text);
    if (theApp.GetLocalizedString(kPasswordPlaceholderText, text)) m_passwordField.SetOverlayText(text);
    ApplyLoadingText();
    SetLocalizedText(m_newsLink, kNewsLinkText);
    SetLocalizedText(m_rememberLabel, kRememberUserNameText);
    SetBarText(m_totalBar, kTotalProgressText);
    SetLocalizedText(m_errorText, kSystemTooOldText);
}

void CPatchClientUIDlg::ApplyLoadingText() {
    // Choosing by the flag lets a language change keep the notice about unavailable pages instead
    // of going back to the loading text.
    SetLocalizedText(m_loadingLabel, m_pagesUnavailable ? kPagesUnavailableText : kLoadingText);
}

void CPatchClientUIDlg::SetLocalizedText(HWND control, UINT id) {
    std::wstring text;
    if (theApp.GetLocalizedString(id, text)) ::SetWindowTextW(control, text.c_str());
}

void CPatchClientUIDlg::SetBarText(BarWithOverlay& bar, UINT id) {
    std::wstring text;
    if (!theApp.GetLocalizedString(id, text)) return;
    bar.SetOverlayText(text);
    RedrawBar(bar);
}

// Paints before it returns, so a new text appears even when the callback then keeps the thread
// busy and no paint message gets through.
void CPatchClientUIDlg::RedrawBar(BarWithOverlay& bar) {
    ::RedrawWindow(bar, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

// ---- Buttons, fields and keys ------------------------------------------------------

void CPatchClientUIDlg::OnLoginButton() {
    switch (m_state) {
        case kAgreementState:
            // Here the command goes out before the login view is built, the reverse of
            // OnInitDialog, so a state that its handler sets is replaced by the login state on the
            // next line.
            SendLauncherCommand("InitDialog");
            ShowLoginControls();
            break;
        case kLoginState:
            m_fallbackDone = false;
            // The launcher may become ready without the progress view ever showing, so the login
            // state has to offer "Play" as well.
            SendLauncherCommand(m_readyToPlay ? "Play" : "Login");
            break;
        case kProgressState:
            m_fallbackDone = false;
            // Before ReadyToPlay a press in this state, such as Enter in a field, sends nothing.
            if (m_readyToPlay) SendLauncherCommand("Play");
            break;
        default:
            break;
    }
}

void CPatchClientUIDlg::OnSettingsButton() {
    switch (m_state) {
        case kAgreementState:
            // The agreement was declined: the dialog ends, Gatehouse hears nothing.
            ::PostQuitMessage(0);
            break;
        case kLoginState:
        case kProgressState:
            SendLauncherCommand("ClickConfig");
            break;
        default:
            break;
    }
}

void CPatchClientUIDlg::ReadyToPlay() {
    ::EnableWindow(m_loginButton, TRUE);
    // Must be set before the automatic press, because OnLoginButton chooses by this flag: without
    // it the login state would send "Login" and the progress state nothing at all.
    m_readyToPlay = true;
    if (m_autoPlay) OnLoginButton();
}

void CPatchClientUIDlg::OnUserNameUpdate() { OnFieldUpdate(m_userNameField, m_passwordField); }

void CPatchClientUIDlg::OnPasswordUpdate() { OnFieldUpdate(m_passwordField, m_userNameField); }

// Removes blanks from a field as they are typed or pasted and keeps the Login button in step with
// both fields. It serves either field, with the other one passed as its partner.
void CPatchClientUIDlg::OnFieldUpdate(EditWithOverlay& field, EditWithOverlay& other) {
    // A placeholder reads as empty here, so its own blanks are never stripped and it never counts
    // as input.
    std::wstring text = TypedText(field);
    const size_t typed = text.size();
    std::erase(text, L' ');
    if (text.size() != typed) {
        // Setting the text sends EN_UPDATE again, which finds no blank.
        ::SetWindowTextW(field, text.c_str());
        const auto length = static_cast<uintptr_t>(text.size());
        ::SendMessageW(field, EM_SETSEL, length & 0xFFFF, static_cast<LPARAM>(length >> 16));
        // The caret at the end with nothing selected, so typing goes on.
        ::SendMessageW(field, EM_SETSEL, length, static_cast<LPARAM>(length));
        if (text.empty()) ::SendMessageW(field, EM_SCROLLCARET, 0, 0);
    }
    // Only the login state's button waits for the fields: Accept (agreement)
    // and PLAY! (progress) must not be switched off by a text set while
    // their fields are hidden, such as the placeholders of a language change.
    if (m_state != kLoginState) return;
    // One empty field is enough to disable the button, while enabling needs both. When only this
    // field is filled, nothing changes: the button has been off since the other one was emptied or
    // the view was laid out.
    if (text.empty())
        ::EnableWindow(m_loginButton, FALSE);
    else if (!TypedText(other).empty())
        ::EnableWindow(m_loginButton, TRUE);
}

void CPatchClientUIDlg::OnRememberCheck() {
    // Changes only the name in memory; the registry is written by SaveUserName.
    m_rememberedUserName = IsChecked(m_rememberCheck) ? TypedText(m_userNameField) : std::wstring();
}

void CPatchClientUIDlg::OnRememberLabel() {
    ::SendMessageW(m_rememberCheck, BM_SETCHECK, IsChecked(m_rememberCheck) ? BST_UNCHECKED : BST_CHECKED, 0);
    // BM_SETCHECK sends no BN_CLICKED, so the check box's handler has to be called by hand.
    OnRememberCheck();
}

// Sees messages before they are dispatched: TRUE ends a message here, FALSE lets it go on to its
// window.
BOOL CPatchClientUIDlg::PreTranslateMessage(MSG* msg) {
    // The browser view's own messages pass untouched, so that pages keep their wheel and keys.
    if (msg->hwnd == m_browserView.GetHwnd()) return FALSE;
    if (msg->message == WM_MOUSEWHEEL) return TRUE;
    const WPARAM key = msg->wParam;
    // Swallowing Escape keeps the dialog manager from turning it into a cancel that would end the
    // dialog.
    if (key == VK_ESCAPE || key == VK_MENU) return TRUE;
    const bool keyDown = msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN;
    // Space is not consumed, unlike Enter below, so the control with the focus still receives it.
    if (key == VK_SPACE && m_readyToPlay && keyDown) OnLoginButton();
    if (key == VK_RETURN) {
        const bool enabledLogin = msg->hwnd == m_loginButton.GetHwnd() && ::IsWindowEnabled(m_loginButton);
        const bool field = msg->hwnd == m_userNameField.GetHwnd() || msg->hwnd == m_passwordField.GetHwnd();
        // Only the key-down acts, but the key-up is consumed as well. Enter therefore never
        // reaches the dialog manager, which would press the default button or send IDOK.
        if ((field || enabledLogin || m_readyToPlay) && keyDown) OnLoginButton();
        return TRUE;
    }
    return CDialog::PreTranslateMessage(msg);
}

// ---- The remembered user name ------------------------------------------------------

void CPatchClientUIDlg::GetUserNameAndPassword(std::wstring& userName, std::wstring& password) {
    // Handing out the login data also saves the name at once, so it is kept even if the program
    // never gets to destroy its window properly.
    userName = TypedText(m_userNameField);
    m_rememberedUserName = IsChecked(m_rememberCheck) ? userName : std::wstring();
    password = TypedText(m_passwordField);
    SaveUserName();
}

void CPatchClientUIDlg::SaveUserName() {
    // Opening the key serves as a test of access here: the value itself is written through the
    // key's name, and the handle is closed again at the end.
    if (OpenUserNameKey(m_regKey, m_userNameKey) != 0) {
        LogToLauncher("Error",
                      "User name registry entry could not be created.The user may not be having administrative "
                      "privileges");
        return;
    }
    // The box and the field can be read only while both are windows; once they are gone the stored
    // name is left as it is.
    if (::IsWindow(m_rememberCheck) && ::IsWindow(m_userNameField)) {
        if (IsChecked(m_rememberCheck)) {
            m_rememberedUserName = TypedText(m_userNameField);
            SetUserNameValue(m_userNameKey, m_rememberedUserName);
        } else {
            // An unchecked box erases the stored name, which also leaves the box unchecked at the
            // next start.
            SetUserNameValue(m_userNameKey, L"");
        }
    }
    m_regKey.Close();
}

// ---- Progress texts ----------------------------------------------------------------

void CPatchClientUIDlg::ConnectToLogin() { SetBarText(m_fileBar, kLoggingInText); }

void CPatchClientUIDlg::PatchingPatchClient() { SetBarText(m_fileBar, kConnectingToPatchServerText); }

void CPatchClientUIDlg::LaunchingNewPatchClient() { SetBarText(m_fileBar, kLaunchingNewPatchClientText); }

void CPatchClientUIDlg::LaunchingGameClient(bool validating) {
    SetBarText(m_totalBar, validating ? kValidatingCompleteText : kDownloadCompleteText);
    // Emptied directly, because SetBarText takes only text ids and skips a text it can't find.
    m_fileBar.SetOverlayText(std::wstring());
    RedrawBar(m_fileBar);
}

void CPatchClientUIDlg::ReportFileProgress(const char* fileName, unsigned position, bool scanning) {
    // The converter is a temporary whose text goes away with it, so the name is copied into a
    // string within the same statement.
    const std::wstring name = static_cast<LPCWSTR>(Casement::CA2W(fileName ? fileName : ""));
    std::wstring text;
    theApp.GetLocalizedString(scanning ? kScanningPrefixText : kPatchingPrefixText, text);
    // A name of 25 characters is shown whole. One of 30 is cut at 30 - 25 = 5, so an ellipsis and
    // its characters 6 to 30 appear.
    if (name.size() <= kShownNameCharacters)
        text += L" " + name;
    else
        text += L" ..." + name.substr(name.size() - kShownNameCharacters);
    m_fileBar.SetOverlayText(text);
    // Setting the position repaints the bar with its text at once, so the
    // new text needs no repaint of its own: the window shows the same and
    // the patcher's hottest call paints once.
    ::SendMessageW(m_fileBar, PBM_SETPOS, position, 0);
}

void CPatchClientUIDlg::ReportTotalProgress(unsigned position) { ::SendMessageW(m_totalBar, PBM_SETPOS, position, 0); }

// ---- Pages -------------------------------------------------------------------------

bool CPatchClientUIDlg::GotoPage(const std::string& url, bool force) {
    // False means only that this system can't show pages; a page that was queued, or that found no
    // browser, still gives true.
    if (IsTooOldForBrowser()) return false;
    const std::string address = PageAddress(url);
    // The queue holds a single address. When B and then C are asked for while A loads, C follows A
    // and B is never shown. A forced call goes ahead despite a running navigation, but not without
    // a browser window.
    if ((!force && m_navigating) || !::IsWindow(m_browserView.GetHwnd())) {
        LogToLauncher("Status", "Setting next URL %s", address.c_str());
        m_queuedUrl = address;
        return true;
    }
    if (force && address.empty()) {
        LogToLauncher("Status", "No URL, error set!");
        // While this is set, OnDocumentComplete leaves the loading text and the browser view as
        // they are.
        m_noUrlError = true;
        m_navigating = false;
        return true;
    }
    // Set before the navigation starts, so an unforced request made during it is queued instead of
    // starting a second one inside the first.
    m_navigating = true;
    LogToLauncher("Status", "CPatchClientUIDlg::GotoPage() Navigate(%s)", address.c_str());
    m_currentUrl = address;
    NavigateView(address);
    return true;
}

void CPatchClientUIDlg::NavigateView(const std::string& url) {
    NavigateBrowserView(m_browserView, url);
    // Without an instance no browser will ever report this page as loaded or failed, so the
    // failure has to be recorded here.
    if (m_browserView.Instance() == nullptr) OnNoBrowser(url);
}

void CPatchClientUIDlg::OnNoBrowser(const std::string& url) {
    m_unshownCause = BrowserEngineDownReason();
    if (m_unshownCause.empty()) m_unshownCause = "the browser engine made no browser for it";
    // A non-empty address is the signal on which OnKickIdle reports the failure at the next idle
    // message.
    m_unshownUrl = url;
    LogToLauncher("Error", "The web page %s can't be shown: %s", url.c_str(), m_unshownCause.c_str());
    // The notice is set on the first failure only and stays until a page completes.
    if (!m_pagesUnavailable) {
        m_pagesUnavailable = true;
        ApplyLoadingText();
    }
}

void CPatchClientUIDlg::OnDocumentComplete(const std::string& url) {
    LogToLauncher("Status", "Web page %s document has completed loading", url.c_str());
    // A completed page shows that the engine works, so the label goes back to its loading text for
    // later navigations.
    if (m_pagesUnavailable) {
        m_pagesUnavailable = false;
        ApplyLoadingText();
    }
    if (!m_noUrlError) {
        Show(m_loadingLabel, false);
        Show(m_browserView, true);
    }
    if (!m_queuedUrl.empty()) {
        m_navigating = true;
        LogToLauncher("Status", "CPatchClientUIDlg::OnDocumentComplete() Navigate(%s)", m_queuedUrl.c_str());
        m_currentUrl = m_queuedUrl;
        // Emptied before the navigation, so that an address queued while it starts is not wiped
        // afterwards.
        m_queuedUrl.clear();
        NavigateView(m_currentUrl);
    } else {
        // Only an empty queue makes the view count as idle, after which GotoPage navigates at
        // once.
        m_navigating = false;
    }
}

// ---- Commands ----------------------------------------------------------------------

BYTE CPatchClientUIDlg::SendLauncherCommand(const char* command) {
    // The call is synchronous: the handler has finished when this method returns and may call back
    // into the dialog meanwhile, so callers settle their own state first. Without a callback the
    // answer is 0, the same as from a handler that leaves the result alone.
    Delegate<ExeParams&>* callback = g_callback;
    if (!callback || !callback->function) return 0;
    ExeParams params;
    params.command = command;
    params.result = 0;
    (*callback)(params);
    return params.result;
}

void CPatchClientUIDlg::LogToLauncher(const char* level, const char* format, ...) {
    // The level and the caller's format make the format of the second step.
    char logFormat[kLogBufferBytes] = {};
    // With level "Error" and format "Code: %#lx" the second step works on "Log|Error|Code: %#lx".
    // Both parts are read as format text there, so varying text such as an address must be passed
    // as an argument, never as the level or the format.
    std::snprintf(logFormat, sizeof logFormat, "Log|%s|%s", level, format);
    char text[kLogBufferBytes] = {};
    va_list arguments;
    va_start(arguments, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(text, sizeof text, logFormat, arguments);
#pragma GCC diagnostic pop
    va_end(arguments);
    SendLauncherCommand(text);
}

// ---- Messages ----------------------------------------------------------------------

LRESULT CPatchClientUIDlg::OnKickIdle(WPARAM, LPARAM) {
    // A page that got no browser failed to load, reported here as the engine
    // reports a failed load: from its loop, never inside the navigation.
    if (!m_unshownUrl.empty()) {
        // Taken out and cleared before the report, so the failure is reported once and a
        // navigation started from OnNavigationFailed can record an address of its own.
        const std::string url = std::move(m_unshownUrl);
        m_unshownUrl.clear();
        OnNavigationFailed(url, m_unshownCause);
    }
    // Gatehouse's whole loop runs from here: more idle messages are wanted.
    SendLauncherCommand("Tick");
    return TRUE;
}

// Ends the dialog before it was ever shown. The answer 1 allows that at once; otherwise the
// callback gets time to finish, up to kUnseenCloseBoundMs.
void CPatchClientUIDlg::CloseUnseen() {
    UiTakeQuitRequest();
    if (SendLauncherCommand("OnClose") != 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnseenCloseBoundMs);
        MSG quit;
        // WM_QUIT is only looked for and stays in the queue, where the message loop still has to
        // find it. The ticks are sent by hand, because no idle message arrives while this loop
        // holds the thread.
        while (!::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) &&
               std::chrono::steady_clock::now() < deadline) {
            SendLauncherCommand("Tick");
        }
    }
    EndDialog(IDCANCEL);
}

void CPatchClientUIDlg::OnSysCommand(WPARAM command, LPARAM) {
    // Windows uses the low four bits of a system command itself, so they are masked off before
    // comparing. kAboutCommand must have those bits zero, or its menu entry would never match.
    if ((command & 0xFFF0) == SC_CLOSE && !::IsWindowVisible(m_hWnd)) {
        // A quit request before the window first shows: closed unseen.
        CloseUnseen();
    } else if ((command & 0xFFF0) == kAboutCommand) {
        // The kit is only lent: it stays owned by this dialog, which outlasts the modal box.
        CAboutDlg about(m_kit.get());
        about.DoModal();
    } else {
        // Closing a visible window goes through here as well; the default handling turns it into
        // WM_CLOSE, which OnClose answers.
        Default();
    }
}

void CPatchClientUIDlg::OnPaint() {
    if (!::IsIconic(m_hWnd)) {
        Default();
        return;
    }
    PAINTSTRUCT paint = {};
    // BeginPaint marks the window as painted, so it can't be left out: without it WM_PAINT would
    // keep coming.
    HDC dc = ::BeginPaint(m_hWnd, &paint);
    ::SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client = {};
    ::GetClientRect(m_hWnd, &client);
    // Centres the icon, with 1 added to round up: a client 37 wide and an icon of 32 give (37 - 32
    // + 1) / 2 = 3.
    const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
    ::DrawIcon(dc, x, y, m_hIcon);
    ::EndPaint(m_hWnd, &paint);
}

LRESULT CPatchClientUIDlg::OnQueryDragIcon() { return reinterpret_cast<LRESULT>(m_hIcon); }

void CPatchClientUIDlg::OnClose() {
    // The callback decides: only the answer 1 lets the default handling close the window.
    if (SendLauncherCommand("OnClose") == 1) Default();
}

void CPatchClientUIDlg::Destroy() {
    // Without a window of its own the wrapper is past its modal loop; a
    // window it still holds gets WM_DESTROY, which saves the name.
    if (!m_hWnd && ::IsWindow(m_rememberCheck) && ::IsWindow(m_userNameField)) SaveUserName();
    CDialog::Destroy();
}

void CPatchClientUIDlg::OnDestroy() {
    // Runs before the default handling, while the child controls still exist and can be read; a
    // parent gets WM_DESTROY before its children do.
    SaveUserName();
    Default();
}

LRESULT CPatchClientUIDlg::OnMouseWheel(WPARAM, LPARAM) {
    // Refreshes the skin of whichever set is visible, the fields or the bars. The result is 0 when
    // something was refreshed and 1 when neither set shows.
    if (::IsWindowVisible(m_userNameField) || ::IsWindowVisible(m_passwordField)) {
        m_kit->UpdateWnd(m_userNameField);
        m_kit->UpdateWnd(m_passwordField);
        return 0;
    }
    if (::IsWindowVisible(m_fileBar) || ::IsWindowVisible(m_totalBar)) {
        m_kit->UpdateWnd(m_fileBar);
        m_kit->UpdateWnd(m_totalBar);
        return 0;
    }
    return 1;
}

// This handler and the three after it pass their command on in any state and ignore the answer.
void CPatchClientUIDlg::OnHomeButton() { SendLauncherCommand("ClickHome"); }

void CPatchClientUIDlg::OnRegisterButton() { SendLauncherCommand("ClickRegister"); }

void CPatchClientUIDlg::OnAccountButton() { SendLauncherCommand("ClickAccount"); }

void CPatchClientUIDlg::OnQuitButton() { SendLauncherCommand("Quit"); }

void CPatchClientUIDlg::OnNewsLink() {
    ::ShellExecuteA(nullptr, "open", m_newsUrl.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}
