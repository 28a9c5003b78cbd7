#include "Portico/AboutDlg.h"

#include <string>

#include "DialogFramework/DataExchange.h"
#include "Platform/WinCompat/ui/WinUser.h"
#include "Portico/PatchClientUIRsrcApp.h"
#include "Portico/SkinKit.h"

namespace {

constexpr UINT kProductNameText = 119;  // the product's name and web address
constexpr UINT kMakerNameText = 120;    // the maker's name and web address

}  // namespace

CAboutDlg::CAboutDlg(SkinKit* kit) : CDialog(kTemplate), m_kit(kit) {}

void CAboutDlg::DoDataExchange(Casement::CDataExchange* dx) {
    Casement::DDX_Control(dx, kMakerText, m_makerText);
    Casement::DDX_Control(dx, kProductText, m_productText);
}

BOOL CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (m_kit) m_kit->ExcludeWnd(GetHwnd());
    // Each text only when it is found: a missing one leaves the template's.
    std::wstring text;
    if (theApp.GetLocalizedString(kMakerNameText, text)) SetWindowTextW(m_makerText, text.c_str());
    if (theApp.GetLocalizedString(kProductNameText, text)) SetWindowTextW(m_productText, text.c_str());
    return TRUE;
}
