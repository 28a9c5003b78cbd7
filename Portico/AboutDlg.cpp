#include "Portico/AboutDlg.h"

#include <string>

#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/PatchClientUIRsrcApp.h"
#include "Portico/SkinKit.h"

CAboutDlg::CAboutDlg(SkinKit* kit) : CDialog(kTemplate), m_kit(kit) {}

BOOL CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (m_kit) m_kit->ExcludeWnd(GetHwnd());
    // Each text only when it is found: a missing one leaves the template's.
    std::wstring text;
    if (theApp.GetLocalizedString(120, text)) SetDlgItemTextW(GetHwnd(), kMakerText, text.c_str());
    if (theApp.GetLocalizedString(119, text)) SetDlgItemTextW(GetHwnd(), kProductText, text.c_str());
    return TRUE;
}
