#pragma once
// Dialogs: a window made from a dialog template, run modally through the
// framework's own loop or modelessly.
//
// The dialog window is always created modeless; the modal loop disables the
// parent, pumps every window of the thread, sends the dialog the idle message
// (UWM_IDLE, lParam the idle count) whenever the queue is empty, and ends at
// EndDialog or at the quit message (which it puts back for an outer loop).
// An idle handler answering non-zero is asked again at once while nothing
// else arrives: the launcher's periodic work runs there. After DoModal the
// hidden dialog window is destroyed without any handler of the wrapper
// seeing it. All calls run on the dialog's thread.
//
// Templates are read within their size: a template cut short or damaged
// fails like a missing one (DoModal returns -1 with the parent enabled again,
// DoModeless reports "Failed to create dialog" and returns null).

#include "DialogFramework/MessageMap.h"
#include "DialogFramework/Wnd.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Casement {

// A test's hold at a moment of a modal loop's start: "modal-loop" at its
// entry, "first-idle" at its first idle pass, before the dialog first shows.
// Null (the default) holds nowhere.
using ModalLoopHold = void (*)(const char* moment);
void SetModalLoopHold(ModalLoopHold hold);

// The idle message a modal loop sends to its dialog.
inline constexpr UINT UWM_IDLE = 0x036A;
// Sent to every child of a dialog before its data exchange at WM_INITDIALOG.
inline constexpr UINT UWM_INITIALUPDATE = 0x0364;

// Data exchange between a dialog's members and its controls.
class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
    int m_idLastControl = 0;          // the id the last exchange handled
    BOOL m_bEditLastControl = FALSE;  // whether that control was an edit
};

// Thrown by an exchange that fails; UpdateData answers FALSE.
class CDataExchangeException : public CException {};

// What the preprocessing of a template found.
struct TemplatePreprocess {
    // A copy of the template without its ActiveX items, or empty when it has none.
    std::vector<BYTE> stripped;
    // One entry per item of the template: 0 when kept, the removed item's
    // address; then -1. With no ActiveX item, entry 0 is -1.
    std::vector<intptr_t> items;
    // The given template's layout and end, for reading its removed items.
    bool extended = false;
    const BYTE* end = nullptr;
};

// Preprocesses a template (standard or extended layout) of `size` bytes.
// False when the template runs past its size anywhere.
bool PreprocessTemplate(const BYTE* dialogTemplate, size_t size, TemplatePreprocess* result);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId);
    // A dialog from an in-memory template of `size` bytes (the caller's).
    CDialog(const BYTE* dialogTemplate, size_t size);
    ~CDialog() override;

    static const MessageMap* GetThisMessageMap();
    const MessageMap* GetMessageMap() const override { return GetThisMessageMap(); }
    HWND Create(CWnd* parent = nullptr) override;
    BOOL PreTranslateMessage(MSG* msg) override;

    virtual BOOL AttachItem(UINT id, CWnd* control);
    virtual INT_PTR DoModal();
    virtual HWND DoModeless();
    virtual void SetDlgParent(CWnd* parent);
    virtual void EndDialog(INT_PTR result);
    virtual void OnCancel();
    virtual BOOL OnInitDialog();
    virtual void OnOK();

    // In-memory initialisation data of `size` bytes (the caller's) used in
    // place of the RT_DLGINIT resource named as the template.
    void SetInitData(const BYTE* data, size_t size)
    {
        m_lpInitData = data;
        m_initDataSize = size;
    }
    // Creates the ActiveX controls the initialisation data's control records
    // name, each in the place of the template's next ActiveX item. TRUE when
    // there is nothing to create; FALSE when a record runs past the data,
    // when there are more control records than ActiveX items, or when a host
    // window cannot be made.
    BOOL CreateControlsFromInitData(const BYTE* data, size_t size, const TemplatePreprocess* creation);

    HWND CreateFromTemplate();
    INT_PTR RunModalLoop();
    LRESULT HandleInitDialog(WPARAM wParam, LPARAM lParam);
    static INT_PTR InitialDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

protected:
    LPCWSTR m_lpszTemplateName = nullptr;
    const BYTE* m_lpTemplate = nullptr;
    size_t m_templateSize = 0;
    const BYTE* m_lpInitData = nullptr;
    size_t m_initDataSize = 0;
    HWND m_hParent = nullptr;
    INT_PTR m_nResult = 0;
    TemplatePreprocess* m_pCreation = nullptr;

private:
    void ForwardOK() { OnOK(); }
    void ForwardCancel() { OnCancel(); }
};

}  // namespace Casement
