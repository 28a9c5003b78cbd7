#pragma once
// The runtime's questions (Core/Common/Debug/AskUser.h) as message boxes:
// install it with SetAskUserFunction so that assertion questions, the
// diagnostic channel's boxes and the crash prompt reach a person.

#include "Core/Common/Debug/AskUser.h"

// OK → MB_OK; Yes/No → MB_YESNO and Abort/Retry/Ignore → MB_ABORTRETRYIGNORE,
// both system-modal; no icon.
AskAnswer AskUserWithMessageBox(const char* text, const char* caption, AskButtons buttons);
