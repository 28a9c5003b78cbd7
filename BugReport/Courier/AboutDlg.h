#pragma once
// Courier's About box (template 100): the icon, the program's name and
// version, and OK. Opened modally from the report dialog's system menu.

#include "DialogFramework/Dialog.h"

class CAboutDlg : public Casement::CDialog {
public:
    static constexpr UINT kTemplate = 100;

    CAboutDlg();

    static const Casement::MessageMap* GetThisMessageMap();
    const Casement::MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }
};
