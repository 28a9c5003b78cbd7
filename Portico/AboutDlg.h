#pragma once
// The About box (template 100): the product's text (119) and the maker's
// (120) in the window's language, and an OK button. Run modally from the
// launcher window's system menu; it asks the skinning kit, when there is
// one, to leave it undecorated.

#include "DialogFramework/Controls.h"
#include "DialogFramework/Dialog.h"

class SkinKit;

class CAboutDlg : public Casement::CDialog {
public:
    static constexpr UINT kTemplate = 100;
    static constexpr int kMakerText = 2001;
    static constexpr int kProductText = 2002;

    // `kit` may be null; it must outlive the dialog.
    explicit CAboutDlg(SkinKit* kit);

    void DoDataExchange(Casement::CDataExchange* dx) override;
    BOOL OnInitDialog() override;

private:
    Casement::CStatic m_makerText;
    Casement::CStatic m_productText;
    SkinKit* m_kit;
};
