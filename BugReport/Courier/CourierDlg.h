#pragma once
// The report dialog (template 102): the player describes the problem, gives
// an e-mail address or an account name and, optionally, a support ticket,
// and presses Send. Send checks the fields, keeps e-mail and account for the
// next run, builds the report package, uploads it and, once the server has
// it, deletes the crash dumps and closes. A failed build, open or upload
// says so in the status line and a box, and the dialog stays open with Send
// enabled and the dumps kept.
//
// The work runs on the dialog's thread inside the Send handler; the status
// line is painted by pumping the queue after each change.

#include <string>
#include <vector>

#include "DialogFramework/Controls.h"
#include "DialogFramework/Dialog.h"
#include "DialogFramework/String.h"

class CCourierDlg : public Casement::CDialog {
public:
    static constexpr UINT kTemplate = 102;
    static constexpr UINT kAboutCommand = 16;

    CCourierDlg(const std::wstring& gameFolder, const std::wstring& revision, bool crash);
    ~CCourierDlg() override;

    static const Casement::MessageMap* GetThisMessageMap();
    const Casement::MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }
    void DoDataExchange(Casement::CDataExchange* dx) override;
    BOOL OnInitDialog() override;

    // The status line (and, with `showBox`, a box) with the text of `id`
    // formatted with the inserts %1, %2, ...
    template <typename... Inserts>
    void ShowStatus(bool showBox, UINT id, const Inserts&... inserts) {
        const LPCWSTR list[] = {static_cast<LPCWSTR>(inserts)..., nullptr};
        ShowStatusList(showBox, id, list, sizeof...(Inserts));
    }
    void ShowStatusList(bool showBox, UINT id, const LPCWSTR* inserts, size_t count);

    // Builds the package, uploads the report and deletes the dumps; false,
    // with the dumps kept, when the package or the upload failed.
    bool SubmitReport();
    // The package "BugReport.wad" from the files the report settings list.
    bool BuildReportFile();

    // Where the package lies: the current folder + "/BugReport.wad".
    const std::wstring& PackagePath() const { return m_packagePath; }
    // The upload's AddlInfo of the last send ("Ticket:..." or empty).
    const Casement::CString& Ticket() const { return m_ticket; }
    HICON Icon() const { return m_icon; }

    // The report server's host when "ServerAddress" is not set.
    static constexpr const wchar_t* kDefaultServerAddress = L"bugs.tamberlyn.invalid";

private:
    void OnSysCommand(WPARAM id, LPARAM lParam);
    void OnPaint();
    LRESULT OnQueryDragIcon();
    void OnSend();

    Casement::CString m_description;
    Casement::CString m_status;
    Casement::CString m_email;
    Casement::CString m_account;
    Casement::CString m_ticket;
    std::wstring m_gameFolder;
    std::wstring m_revision;
    std::wstring m_packagePath;
    Casement::CProgressCtrl m_progress;
    Casement::CStatic m_statusLine;
    Casement::CStatic m_statics[8];
    Casement::CButton m_send;
    Casement::CButton m_cancel;
    HICON m_icon = nullptr;
    bool m_crash = false;
};

namespace courier {

// The upload's flags: "SentFromCourier" and "|ClientCrash" after a crash,
// else "|RunManually".
std::wstring FlagsText(bool crash);

// The pattern and element-name lists of the report settings: "FileCount"
// entries, "File<i>" prefixed with the game folder (an entry without a value
// repeats the pattern before it, the first gives an empty one) and
// "File<i>Name". At most kMaxReportFiles entries are read.
inline constexpr int kMaxReportFiles = 10000;
void ReadReportFileLists(const std::string& gameFolder, std::vector<std::string>* patterns,
                         std::vector<std::string>* names);

}  // namespace courier
