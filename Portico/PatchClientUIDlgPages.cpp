// The launcher dialog's side of its pages: page commands, load failures,
// new windows and the pages' language reload. Not built yet: each call is
// logged and otherwise ignored, so the dialog runs without the fallback
// pages until this unit is written.
#include "Portico/PatchClientUIDlg.h"

void CPatchClientUIDlg::OnPageCommand(const std::wstring&) { LogToLauncher("Status", "Page command ignored"); }

void CPatchClientUIDlg::OnNavigationFailed(const std::string& url, const std::string&) {
    LogToLauncher("Status", "The navigation to web page %s has failed", url.c_str());
}

void CPatchClientUIDlg::OnNewWindow(const std::string&) { LogToLauncher("Status", "New window ignored"); }

void CPatchClientUIDlg::ReloadBrowserLocale(const std::string&, const std::string&, const std::string&,
                                            const std::string&) {
    GotoPage(m_currentUrl, true);
}
