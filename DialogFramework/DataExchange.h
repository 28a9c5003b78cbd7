#pragma once
// Data exchange: a dialog's DoDataExchange binds its member wrappers to the
// dialog's controls and moves text between members and edit fields.

#include "DialogFramework/Dialog.h"
#include "DialogFramework/String.h"

#include <cstddef>
#include <vector>

namespace Casement {

// Attaches `control` to the dialog's child `id`, unless the wrapper already
// has a window; a child without a window is passed over. Throws
// CDataExchangeException when the wrapper cannot attach the window.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

// Moves text between `text` and the dialog's child `id`: into `text` when the
// exchange saves, else to the control when the two differ.
void DDX_Text(CDataExchange* dx, int id, CString& text);

// The answer of CLSIDFromString for a text that is not a class id.
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);

// Reads a class id written "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (hex
// digits of either case): S_OK, or CO_E_CLASSSTRING with the null id.
HRESULT CLSIDFromString(LPCWSTR text, CLSID* clsid);

// One record of a dialog's initialisation data (RT_DLGINIT).
struct DlgInitRecord {
    WORD id;
    WORD message;
    const BYTE* data;  // `length` bytes inside the data read
    DWORD length;
    // For the control messages: the persisted state after the counted text
    // (the whole data when it is shorter than the count).
    const BYTE* state;
    DWORD stateLength;
};

// Whether `message` is one of the five records that create a control.
bool IsControlInitMessage(WORD message);

// Reads the records of `size` bytes of initialisation data up to a control id
// of 0 or the end of the data. False when a record's header or data runs past
// the size (the records read before it are kept).
bool ReadDialogInitData(const BYTE* data, size_t size, std::vector<DlgInitRecord>* records);

}  // namespace Casement
