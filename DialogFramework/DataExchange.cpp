#include "DialogFramework/DataExchange.h"

#include <vector>

namespace Casement {

void DDX_Control(CDataExchange* dx, int id, CWnd& control)
{
    if (control.GetHwnd()) return;
    dx->m_idLastControl = id;
    dx->m_bEditLastControl = FALSE;
    CWnd* found = CWnd::FromHandle(::GetDlgItem(dx->m_pDlgWnd->GetHwnd(), id));
    if (!found || !found->GetHwnd()) return;
    if (!control.Attach(found->GetHwnd())) throw CDataExchangeException();
}

void DDX_Text(CDataExchange* dx, int id, CString& text)
{
    CWnd* control = CWnd::FromHandle(::GetDlgItem(dx->m_pDlgWnd->GetHwnd(), id));
    dx->m_idLastControl = id;
    dx->m_bEditLastControl = TRUE;
    if (!control) return;
    const int length = ::GetWindowTextLengthW(*control);
    std::vector<WCHAR> buffer(static_cast<size_t>(length > 0 ? length : 0) + 1, 0);
    ::GetWindowTextW(*control, buffer.data(), static_cast<int>(buffer.size()));
    if (dx->m_bSaveAndValidate)
        text = CString(buffer.data());
    else if (text.GetString() != buffer.data())
        ::SetWindowTextW(*control, text);
}

}  // namespace Casement
