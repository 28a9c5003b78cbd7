#pragma once
// The boundary between Gatehouse and the interface library (Portico): the
// 21 functions Portico exports, the command record and the callback object.
//
// Portico defines these functions; Gatehouse never links them but looks
// them up by name in "libPortico.so" at their first call (PorticoImports.h),
// so they have C linkage and plain names. Both sides are built with the same
// compiler against the same shared C++ run-time library, so standard
// strings cross the boundary by reference: strings Portico fills
// (IFnGetUserNameAndPassword) are released by Gatehouse.
//
// Threads: every function is called on Gatehouse's main thread, the thread
// that calls IFnShowUI; commands come back on the same thread, from inside
// IFnShowUI's dialog loop.
//
// Ownership: Gatehouse owns the texts it passes and its callback object,
// which it keeps alive while the dialog runs. Portico owns the command text
// of each ExeParams, valid only during the callback.
//
// Wide strings hold UTF-16 code units, one per element.

#include <cstdint>
#include <string>

// One command from the dialog: its text ("Tick", "Log|Error|text", ...)
// and the result byte the receiver writes (Portico reads it only for
// "OnClose" and "BrowseStaticError").
struct ExeParams {
    const char* command = nullptr;
    uint8_t result = 0;
};

// A callback object: user data handed back unchanged and a plain function.
template <typename Signature>
struct Delegate;

template <typename Argument>
struct Delegate<Argument&> {
    void* userData = nullptr;
    void (*function)(void* userData, Argument* argument) = nullptr;

    void operator()(Argument& argument) const { function(userData, &argument); }
};

extern "C" {

// A message box saying the launcher already runs.
void IFnAlreadyRunning();
// Loads the language file "<folder>/<fileName>.lang" and starts the browser
// engine when it does not run.
void IFnInitialize(const std::string& fileName, const std::string& folder);
// Runs the launcher dialog; returns when it has ended. Commands reach
// `callback` while it runs.
void IFnShowUI(const std::string& skinFile, int osCode, bool is64BitSystem, const std::string& userNameRegistryKey,
               const std::string& agreementUrl, const std::string& newsUrl, bool autoPlay,
               Delegate<ExeParams&>* callback);
// One pass of the browser engine's loop.
void IFnTick();
// Stops the browser engine and ends the dialog.
void IFnPostQuitMessage();
void IFnHideWindow();
// False when the system is too old for the browser.
bool IFnGotoPage(const std::string& url, bool force);
void IFnReloadBrowserLocale(const std::string& oldHome, const std::string& newHome, const std::string& oldCode,
                            const std::string& newCode);
void IFnReloadUILocale();
void IFnShowLoginControls();
void IFnShowProgressControls();
void IFnShowLoginBar(bool show);
void IFnGetUserNameAndPassword(std::wstring& userName, std::wstring& password);
void IFnReadyToPlay();
void IFnReportTotalProgress(unsigned position);
void IFnReportFileProgress(const char* fileName, unsigned position, bool scanning);
void IFnConnectToLogin();
void IFnPatchingPatchClient();
void IFnLaunchingNewPatchClient();
void IFnLaunchingGameClient(bool validating);
void IFnHomeButtonFocus();

}  // extern "C"
