/*
 * Turns the runtime's set of buttons into a message box type, shows the box without an owner
 * window and translates the pressed button's id back into an answer.
 */
#include "Platform/WinCompat/ui/AskUserWithMessageBox.h"

#include "Platform/WinCompat/ui/WinUser.h"

AskAnswer AskUserWithMessageBox(const char* text, const char* caption, AskButtons buttons) {
    // The starting value also serves kOk and a value outside the enumeration: one button, without
    // the system-modal flag.
    UINT type = MB_OK;
    switch (buttons) {
    case AskButtons::kYesNo: type = MB_YESNO | MB_SYSTEMMODAL; break;
    case AskButtons::kAbortRetryIgnore: type = MB_ABORTRETRYIGNORE | MB_SYSTEMMODAL; break;
    case AskButtons::kOk: break;
    }
    const int answer = MessageBoxA(nullptr, text, caption, type);
    switch (answer) {
    case IDOK: return AskAnswer::kOk;
    case IDCANCEL: return AskAnswer::kCancel;
    case IDABORT: return AskAnswer::kAbort;
    case IDRETRY: return AskAnswer::kRetry;
    case IDIGNORE: return AskAnswer::kIgnore;
    case IDYES: return AskAnswer::kYes;
    case IDNO: return AskAnswer::kNo;
    default:
        // No answer (a quit message ended the box): the box's default button.
        return buttons == AskButtons::kYesNo ? AskAnswer::kYes
               : buttons == AskButtons::kAbortRetryIgnore ? AskAnswer::kAbort
                                                          : AskAnswer::kOk;
    }
}
