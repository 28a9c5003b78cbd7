#pragma once
// The launcher window (template 102): an 800 by 600 dialog whose upper part
// shows the launcher's web pages through the off-screen browser view and
// whose bottom strip holds the Settings button, the user-name and password
// fields, the Remember Username check box, two progress bars and the
// Login/Play button.
//
// It has three states, each with its own visible controls: 1 agreement
// (Accept and Decline over the agreement page), 2 login (fields, check box,
// Login), 3 progress (both bars, PLAY!). Gatehouse drives the states, the
// bars and the pages through Portico's exports; the dialog turns clicks and
// keys into command texts ("Login", "Play", "ClickConfig", ...) sent through
// the callback object of the last IFnShowUI. The last user name is kept in
// the registry under the key Gatehouse names. On systems too old for the
// browser (version codes 100 to 109) no page is ever requested: the window
// shows the news link and the logo, later an error text.
//
// Threads: everything runs on the thread that runs the dialog, including
// the browser view's events and every export. Nothing is locked.
//
// Ownership: the dialog owns its controls' wrappers, the skinning kit
// binding and its fonts; the callback object is the caller's and must
// outlive the dialog. The page commands, load failures, new windows and the
// language reload of the pages live in PatchClientUIDlgPages.cpp.

#include <memory>
#include <string>

#include "DialogFramework/Controls.h"
#include "DialogFramework/Dialog.h"
#include "DialogFramework/Gdi.h"
#include "DialogFramework/RegKey.h"
#include "Launcher/PorticoExports.h"
#include "Portico/BarWithOverlay.h"
#include "Portico/CEFBrowser.h"
#include "Portico/EditWithOverlay.h"
#include "Portico/LauncherFonts.h"

class SkinKit;

// The callback object commands go to (the one the last IFnShowUI gave), or
// null: commands are then dropped and read as result 0.
void SetLauncherCallback(Delegate<ExeParams&>* callback);
Delegate<ExeParams&>* GetLauncherCallback();

class CPatchClientUIDlg : public Casement::CDialog, public CEFBrowserEvents {
public:
    static constexpr UINT kTemplate = 102;

    // Controls of template 102.
    enum ControlId : int {
        kQuitButton = 1005,
        kRegisterButton = 1007,
        kAccountButton = 1008,
        kHomeButton = 1010,
        kSettingsButton = 1011,
        kLoginButton = 1012,
        kUserNameField = 1014,
        kPasswordField = 1015,
        kRememberCheck = 1016,
        kFileBar = 1023,
        kTotalBar = 1025,
        kRememberLabel = 1033,
        kBrowserView = 1036,
        kLoadingLabel = 1037,
        kNewsLink = 1038,
        kPictureLabel = 2009,
        kErrorIcon = 2010,
        kErrorText = 2011,
        kErrorPanel = 2012,
    };

    // The About item of the system menu.
    static constexpr UINT kAboutCommand = 16;
    static constexpr UINT kIcon = 129;
    static constexpr UINT kLogoBitmap = 2002;

    enum State : int { kNoState = 0, kAgreementState = 1, kLoginState = 2, kProgressState = 3 };

    // The arguments of IFnShowUI but the callback. The registry key is a key
    // below HKEY_CURRENT_USER; an empty agreement URL starts in the login
    // state. Fonts are made and, above version code 103, the skinning kit
    // is loaded with the skin file.
    CPatchClientUIDlg(const char* skinFile, int osVersionCode, bool is64BitWindows, const char* userNameKey,
                      const char* agreementUrl, const char* newsUrl, bool autoPlay);
    ~CPatchClientUIDlg() override;

    static const Casement::MessageMap* GetThisMessageMap();
    const Casement::MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }

    BOOL OnInitDialog() override;
    // A modal run ends with the dialog's window destroyed after the wrapper
    // let go of it, so WM_DESTROY never reaches OnDestroy: the user name is
    // saved here instead, while the controls still exist.
    void Destroy() override;
    void DoDataExchange(Casement::CDataExchange* dx) override;
    // The launcher's keys before the dialog's own: Escape and Alt are
    // swallowed, Enter and (once ready) Space press Login.
    BOOL PreTranslateMessage(MSG* msg) override;

    // ---- States -------------------------------------------------------------------
    void ShowAgreementControls();
    void ShowLoginControls();
    void LayoutLoginControls();
    void ShowLoginInputs(bool show);
    // Does nothing when the dialog is in the progress state already.
    void ShowProgressControls();
    void ShowLoginBar(bool show);
    // Applies the localized texts to the controls again (language change).
    void ReloadLocalizedTexts();
    int GetState() const { return m_state; }

    // ---- Buttons, fields and the remembered name ----------------------------------
    void OnLoginButton();
    void OnSettingsButton();
    // Enables Login, marks the launcher ready and, with automatic play,
    // presses Login.
    void ReadyToPlay();
    bool IsReadyToPlay() const { return m_readyToPlay; }
    void OnUserNameUpdate();
    void OnPasswordUpdate();
    void OnRememberCheck();
    void OnRememberLabel();
    // The typed texts (empty for a field showing its placeholder); the
    // remembered name follows the check box and is written to the registry.
    void GetUserNameAndPassword(std::wstring& userName, std::wstring& password);
    void SaveUserName();
    const std::wstring& GetRememberedUserName() const { return m_rememberedUserName; }

    // ---- Progress texts -----------------------------------------------------------
    void ConnectToLogin();
    void PatchingPatchClient();
    void LaunchingNewPatchClient();
    void LaunchingGameClient(bool validating);
    // "Scanning :" or "Patching :" and the name (its last 25 characters
    // after " ..." when longer), and the file bar's position.
    void ReportFileProgress(const char* fileName, unsigned position, bool scanning);
    void ReportTotalProgress(unsigned position);

    // ---- Pages --------------------------------------------------------------------
    // False on a system too old for the browser; otherwise navigates, queues
    // the URL while a page loads, or marks a forced empty URL as an error.
    // An absolute local path becomes a file: URL.
    bool GotoPage(const std::string& url, bool force);
    void ReloadBrowserLocale(const std::string& a, const std::string& b, const std::string& c, const std::string& d);
    void OnPageCommand(const std::wstring& text) override;
    void OnDocumentComplete(const std::string& url) override;
    void OnNavigationFailed(const std::string& url, const std::string& statusText) override;
    void OnNewWindow(const std::string& url) override;
    const std::string& GetCurrentUrl() const { return m_currentUrl; }
    const std::string& GetQueuedUrl() const { return m_queuedUrl; }

    // ---- Commands -----------------------------------------------------------------
    // The receiver's result byte, or 0 when there is no callback object.
    BYTE SendLauncherCommand(const char* command);
    // Sends "Log|<level>|<text>", the text formatted from `format`.
    void LogToLauncher(const char* level, const char* format, ...) __attribute__((format(printf, 3, 4)));

protected:
    // A quit request that came while the dialog was made (the engine's
    // start, the first page) is served before the window ever shows: the
    // launcher hears OnClose as from the close box and is ticked until it
    // quits (kUnseenCloseBoundMs at most), then the dialog ends unseen.
    static constexpr unsigned kUnseenCloseBoundMs = 5000;
    void CloseUnseen();
    LRESULT OnKickIdle(WPARAM wParam, LPARAM lParam);
    void OnSysCommand(WPARAM command, LPARAM lParam);
    void OnPaint();
    LRESULT OnQueryDragIcon();
    void OnClose();
    void OnDestroy();
    LRESULT OnMouseWheel(WPARAM wParam, LPARAM lParam);
    void OnHomeButton();
    void OnRegisterButton();
    void OnAccountButton();
    void OnQuitButton();
    void OnNewsLink();

    // The placeholders, the labels, the total bar's and the error text, each
    // when found: at the start and at a language change.
    void ApplyControlTexts();
    // The page area's label: "Loading...", or, once a navigation got no
    // browser and until a page completes, that the pages can't be shown.
    void ApplyLoadingText();
    // A navigation to `url` got no browser (the engine is not running or
    // made none): an error line with the cause, the label says so, and the
    // next idle moment reports the load as failed, so the fallback steps
    // run as for any page that does not load.
    void OnNoBrowser(const std::string& url);
    // Navigates the view and checks that it has a browser.
    void NavigateView(const std::string& url);
    // Sets a control's text to localized text `id`, when it is found.
    void SetLocalizedText(HWND control, UINT id);
    // Sets a bar's overlay text to localized text `id`, when it is found,
    // and redraws the bar.
    void SetBarText(BarWithOverlay& bar, UINT id);
    static void RedrawBar(BarWithOverlay& bar);
    // The blanks of a field's typed text removed at once; Login follows
    // whether both fields hold a text.
    void OnFieldUpdate(EditWithOverlay& field, EditWithOverlay& other);
    void ReadRememberedUserName();
    void PlaceControls();
    void ApplyFonts();
    bool IsTooOldForBrowser() const { return m_osVersionCode >= 100 && m_osVersionCode <= 109; }

    // Members, in the order the launcher declares them.
    int m_state = kNoState;
    std::wstring m_userNameKey;
    std::string m_agreementUrl;
    std::string m_newsUrl;
    Casement::CRegKey m_regKey;
    HICON m_hIcon = nullptr;
    Casement::CBitmapButton m_settingsButton;
    Casement::CButton m_loginButton;
    EditWithOverlay m_userNameField;
    EditWithOverlay m_passwordField;
    BarWithOverlay m_fileBar;
    BarWithOverlay m_totalBar;
    Casement::CButton m_rememberCheck;
    Casement::CStatic m_loadingLabel;
    Casement::CStatic m_newsLink;
    Casement::CStatic m_rememberLabel;
    Casement::CStatic m_errorPanel;
    Casement::CStatic m_errorText;
    Casement::CStatic m_errorIcon;
    Casement::CBitmap m_logo;
    Casement::CStatic m_pictureLabel;
    CEFBrowser m_browserView;
    std::unique_ptr<SkinKit> m_kit;
    std::wstring m_rememberedUserName;
    LauncherFonts m_fonts;
    int m_osVersionCode = 0;
    bool m_is64BitWindows = false;
    bool m_firstLoginLayoutDone = false;
    bool m_retryDone = false;
    bool m_noUrlError = false;
    bool m_navigating = false;
    bool m_fallbackDone = false;
    bool m_staticPageDone = false;
    bool m_staticErrorDone = false;
    std::string m_currentUrl;
    std::string m_queuedUrl;
    // The pages can't be shown (a navigation got no browser); the URL and
    // cause of the last such navigation, reported as a failed load at the
    // next idle moment.
    bool m_pagesUnavailable = false;
    std::string m_unshownUrl;
    std::string m_unshownCause;
    bool m_readyToPlay = false;
    bool m_autoPlay = false;
};
