/*
 * Binds the dialog to its template and gives it an empty message map, so CDialog's map handles
 * everything.
 */
#include "BugReport/Courier/AboutDlg.h"

CAboutDlg::CAboutDlg() : CDialog(kTemplate) {}

const Casement::MessageMap* CAboutDlg::GetThisMessageMap() {
    static const Casement::MessageMapEntry entries[] = {
        Casement::Entry::End(),
    };
    static const Casement::MessageMap map{&Casement::CDialog::GetThisMessageMap, entries};
    return &map;
}
