#pragma once
// Gatehouse's binding to the interface library: each of Portico's 21
// functions (PorticoExports.h) called by its plain name.
//
// The first call of any of them loads "libPortico.so" (program folder
// first); each function is looked up once and then called directly. Two
// calls are guarded: IFnAlreadyRunning and IFnInitialize set the operation
// name ("Already Running", "Initialize") and, when the library or the
// function is missing, show "<operation>: Dll <library> was not found" or
// "<operation>: Function <name> was not found in <library>" in a box with
// the caption "ERROR" (AskUser), log it and skip the call. Every other call
// that can't be resolved logs an ERRO line (category "PATCH_CLIENT") and
// does nothing; IFnGotoPage then returns false.
//
// A fault inside Portico is not caught: it reaches the crash filter.
//
// Threads: the main thread only; nothing here is locked.

#include <string>

#include "Launcher/PorticoExports.h"

namespace PorticoImport {

// What a guarded call did.
enum class GuardedResult {
    kCalled,
    kLibraryMissing,
    kFunctionMissing,
};

GuardedResult IFnAlreadyRunning();
GuardedResult IFnInitialize(const std::string& fileName, const std::string& folder);

// The other calls, each of the type of Portico's function of that name.
decltype(::IFnShowUI) IFnShowUI;
decltype(::IFnTick) IFnTick;
decltype(::IFnPostQuitMessage) IFnPostQuitMessage;
decltype(::IFnHideWindow) IFnHideWindow;
decltype(::IFnGotoPage) IFnGotoPage;
decltype(::IFnReloadBrowserLocale) IFnReloadBrowserLocale;
decltype(::IFnReloadUILocale) IFnReloadUILocale;
decltype(::IFnShowLoginControls) IFnShowLoginControls;
decltype(::IFnShowProgressControls) IFnShowProgressControls;
decltype(::IFnShowLoginBar) IFnShowLoginBar;
decltype(::IFnGetUserNameAndPassword) IFnGetUserNameAndPassword;
decltype(::IFnReadyToPlay) IFnReadyToPlay;
decltype(::IFnReportTotalProgress) IFnReportTotalProgress;
decltype(::IFnReportFileProgress) IFnReportFileProgress;
decltype(::IFnConnectToLogin) IFnConnectToLogin;
decltype(::IFnPatchingPatchClient) IFnPatchingPatchClient;
decltype(::IFnLaunchingNewPatchClient) IFnLaunchingNewPatchClient;
decltype(::IFnLaunchingGameClient) IFnLaunchingGameClient;
decltype(::IFnHomeButtonFocus) IFnHomeButtonFocus;

// The library the binding loads (default "libPortico.so"). Setting it
// forgets every bound function and unloads the library loaded before; tests
// point it at the scripted stand-in or at a missing file.
void SetLibraryName(const std::string& name);
const std::string& GetLibraryName();

}  // namespace PorticoImport
