#pragma once
// Asking the user a question in a message box.
//
// Every place of the runtime that would show a message box (a failed
// assertion, a diagnostic channel with the message-box flag, the crash
// filter's report prompt) asks through AskUser, so that one replaceable
// function decides how the question reaches a person. The window layer
// installs its own function once it exists; tests install one that records
// the question and gives a chosen answer.
//
// The default function writes "caption: text" to the standard error stream
// and answers with the box's default (first) button, as a user without a
// display would: OK, Abort, or Yes.
//
// Threads: AskUser may be called from any thread, the crash filter's watcher
// thread included. The installed function is read and replaced atomically;
// a function must stay callable for as long as it is installed.

// The buttons of a box. The first button is the default one.
enum class AskButtons {
    kOk,                 // OK
    kAbortRetryIgnore,   // Abort, Retry, Ignore
    kYesNo,              // Yes, No
};

// The answer: the button that was pressed. The numbers are the system's
// message-box results, so that code comparing them reads as it always did.
enum class AskAnswer {
    kOk = 1,
    kCancel = 2,
    kAbort = 3,
    kRetry = 4,
    kIgnore = 5,
    kYes = 6,
    kNo = 7,
};

// A function that asks: the text, the caption and the buttons; returns the
// button pressed. Texts are UTF-8.
using AskUserFunction = AskAnswer (*)(const char* text, const char* caption, AskButtons buttons);

// Asks through the installed function.
AskAnswer AskUser(const char* text, const char* caption, AskButtons buttons);

// Installs a function (null restores the default) and returns the one that
// was installed before (never null).
AskUserFunction SetAskUserFunction(AskUserFunction function);

// The default function: writes to standard error and answers the default button.
AskAnswer AskUserOnStandardError(const char* text, const char* caption, AskButtons buttons);
