/*
 * Forwards calls to the interface library through pointers looked up at run time, so the program
 * can start without it. A wrapper names its function by enumerator; Guarded or Unguarded asks
 * Resolve for the address and casts it to the type declared in the header, and the wrapper calls
 * it or skips the call. The two differ in how they treat a failure: Unguarded only logs it, while
 * Guarded also shows a box and returns the reason. The wrappers share one binding, which has no
 * lock and so relies on calls coming from one thread. SetLibraryName resets that binding, and the
 * next call loads again.
 */
#include "Launcher/PorticoImports.h"

#include "Core/Common/Debug/AskUser.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libLog/Log.h"

#include <cstdio>

namespace PorticoImport {

namespace {

constexpr char kCategory[] = "PATCH_CLIENT";
constexpr char kPlace[] = "CPatchInterface::BindPortico";
// The guarded calls' message holds at most 511 characters.
constexpr size_t kMessageSize = 512;

// Values index both kNames and Binding::functions, so they must run from 0 without gaps, with
// kFunctionCount last as the array size.
enum Function {
    kAlreadyRunning,
    kInitialize,
    kShowUI,
    kTick,
    kPostQuitMessage,
    kHideWindow,
    kGotoPage,
    kReloadBrowserLocale,
    kReloadUILocale,
    kShowLoginControls,
    kShowProgressControls,
    kShowLoginBar,
    kGetUserNameAndPassword,
    kReadyToPlay,
    kReportTotalProgress,
    kReportFileProgress,
    kConnectToLogin,
    kPatchingPatchClient,
    kLaunchingNewPatchClient,
    kLaunchingGameClient,
    kHomeButtonFocus,
    kFunctionCount,
};

// The order must match Function: kGotoPage is 6, so the seventh name is "IFnGotoPage". A surplus
// name fails to compile, but a swapped pair compiles and would call a function through the wrong
// type.
constexpr const char* kNames[kFunctionCount] = {
    "IFnAlreadyRunning",     "IFnInitialize",         "IFnShowUI",
    "IFnTick",               "IFnPostQuitMessage",    "IFnHideWindow",
    "IFnGotoPage",           "IFnReloadBrowserLocale", "IFnReloadUILocale",
    "IFnShowLoginControls",  "IFnShowProgressControls", "IFnShowLoginBar",
    "IFnGetUserNameAndPassword", "IFnReadyToPlay",   "IFnReportTotalProgress",
    "IFnReportFileProgress", "IFnConnectToLogin",     "IFnPatchingPatchClient",
    "IFnLaunchingNewPatchClient", "IFnLaunchingGameClient", "IFnHomeButtonFocus",
};

// A null library means not loaded yet, and a null entry in functions means not looked up yet or
// not found. Non-null entries point into library, so they may not outlive it.
struct Binding {
    std::string libraryName = ProgramNames::kPortico;
    QV_OS::ModuleHandle library = nullptr;
    void* functions[kFunctionCount] = {};
    // The operation name of the last guarded call; it keeps its value.
    const char* operation = "";
};

// A local static is built at its first use, so the binding is ready even for a caller that runs
// during static initialization.
Binding& TheBinding() {
    static Binding binding;
    return binding;
}

// The function's address: loads the library on first need, looks the
// function up once. Null with the reason when either is missing.
void* Resolve(Function function, GuardedResult* failure) {
    Binding& binding = TheBinding();
    // After the first success a call costs only this test. Failures are not remembered: a missing
    // library or function is tried again at each call, so it can still be picked up later.
    if (binding.functions[function] != nullptr) return binding.functions[function];
    if (binding.library == nullptr) {
        binding.library = QV_OS::LoadLibrary(binding.libraryName.c_str());
        if (binding.library == nullptr) {
            *failure = GuardedResult::kLibraryMissing;
            return nullptr;
        }
    }
    binding.functions[function] = QV_OS::GetProcAddress(binding.library, kNames[function]);
    // Only a failure writes to *failure, so callers set it to kCalled beforehand. The library
    // stays loaded here, as its other functions may still resolve.
    if (binding.functions[function] == nullptr) *failure = GuardedResult::kFunctionMissing;
    return binding.functions[function];
}

// Signature cannot be deduced and must be given. The cast is unchecked: the type comes from the
// header's declaration, which has to agree with what the library was built with.
template <typename Signature>
Signature* Unguarded(Function function) {
    GuardedResult failure = GuardedResult::kCalled;
    void* address = Resolve(function, &failure);
    if (address == nullptr) {
        const std::string& library = TheBinding().libraryName;
        if (failure == GuardedResult::kLibraryMissing) {
            QV_LOG(LL_Error, kCategory, kPlace, "%s skipped: Dll %s was not found", kNames[function], library.c_str());
        } else {
            QV_LOG(LL_Error, kCategory, kPlace, "%s skipped: Function %s was not found in %s", kNames[function],
                   kNames[function], library.c_str());
        }
    }
    return reinterpret_cast<Signature*>(address);
}

// Resolves a guarded call after setting the operation name; on failure shows
// and logs the box's text. Null when the call is to be skipped.
template <typename Signature>
Signature* Guarded(Function function, const char* operation, GuardedResult* result) {
    Binding& binding = TheBinding();
    // Only the pointer is kept, so operation must outlive the call; the wrappers pass string
    // literals.
    binding.operation = operation;
    *result = GuardedResult::kCalled;
    void* address = Resolve(function, result);
    if (address != nullptr) return reinterpret_cast<Signature*>(address);
    char text[kMessageSize];
    if (*result == GuardedResult::kLibraryMissing) {
        // A long library name is cut to fit the buffer, and snprintf still ends the text with a
        // zero.
        std::snprintf(text, sizeof(text), "%s: Dll %s was not found", binding.operation, binding.libraryName.c_str());
    } else {
        std::snprintf(text, sizeof(text), "%s: Function %s was not found in %s", binding.operation, kNames[function],
                      binding.libraryName.c_str());
    }
    // The text goes in as an argument, not as the format, because a percent sign in the library
    // name would otherwise be read as a conversion.
    QV_LOG(LL_Error, kCategory, kPlace, "%s", text);
    AskUser(text, "ERROR", AskButtons::kOk);
    return nullptr;
}

}  // namespace

// The leading :: in decltype picks the library's function rather than this wrapper of the same
// name. decltype does not evaluate its operand, so no link dependency arises. The result needs no
// initial value, since Guarded sets it before resolving; kCalled says that the call was made, not
// that it succeeded inside the library.
GuardedResult IFnAlreadyRunning() {
    GuardedResult result;
    if (auto* call = Guarded<decltype(::IFnAlreadyRunning)>(kAlreadyRunning, "Already Running", &result)) call();
    return result;
}

GuardedResult IFnInitialize(const std::string& fileName, const std::string& folder) {
    GuardedResult result;
    if (auto* call = Guarded<decltype(::IFnInitialize)>(kInitialize, "Initialize", &result)) call(fileName, folder);
    return result;
}

// When the function cannot be resolved this returns at once, without a dialog and without a single
// callback, and the caller sees no difference in the return.
void IFnShowUI(const std::string& skinFile, int osCode, bool is64BitSystem, const std::string& userNameRegistryKey,
               const std::string& agreementUrl, const std::string& newsUrl, bool autoPlay,
               Delegate<ExeParams&>* callback) {
    if (auto* call = Unguarded<decltype(::IFnShowUI)>(kShowUI)) {
        call(skinFile, osCode, is64BitSystem, userNameRegistryKey, agreementUrl, newsUrl, autoPlay, callback);
    }
}

void IFnTick() {
    if (auto* call = Unguarded<decltype(::IFnTick)>(kTick)) call();
}

void IFnPostQuitMessage() {
    if (auto* call = Unguarded<decltype(::IFnPostQuitMessage)>(kPostQuitMessage)) call();
}

void IFnHideWindow() {
    if (auto* call = Unguarded<decltype(::IFnHideWindow)>(kHideWindow)) call();
}

// False also covers a function that could not be resolved, so the result alone does not tell that
// apart from a refusal by the library.
bool IFnGotoPage(const std::string& url, bool force) {
    auto* call = Unguarded<decltype(::IFnGotoPage)>(kGotoPage);
    return call != nullptr && call(url, force);
}

void IFnReloadBrowserLocale(const std::string& oldHome, const std::string& newHome, const std::string& oldCode,
                            const std::string& newCode) {
    if (auto* call = Unguarded<decltype(::IFnReloadBrowserLocale)>(kReloadBrowserLocale)) {
        call(oldHome, newHome, oldCode, newCode);
    }
}

void IFnReloadUILocale() {
    if (auto* call = Unguarded<decltype(::IFnReloadUILocale)>(kReloadUILocale)) call();
}

void IFnShowLoginControls() {
    if (auto* call = Unguarded<decltype(::IFnShowLoginControls)>(kShowLoginControls)) call();
}

void IFnShowProgressControls() {
    if (auto* call = Unguarded<decltype(::IFnShowProgressControls)>(kShowProgressControls)) call();
}

void IFnShowLoginBar(bool show) {
    if (auto* call = Unguarded<decltype(::IFnShowLoginBar)>(kShowLoginBar)) call(show);
}

// If the call is skipped, both strings keep what the caller put in them.
void IFnGetUserNameAndPassword(std::wstring& userName, std::wstring& password) {
    if (auto* call = Unguarded<decltype(::IFnGetUserNameAndPassword)>(kGetUserNameAndPassword)) {
        call(userName, password);
    }
}

void IFnReadyToPlay() {
    if (auto* call = Unguarded<decltype(::IFnReadyToPlay)>(kReadyToPlay)) call();
}

void IFnReportTotalProgress(unsigned position) {
    if (auto* call = Unguarded<decltype(::IFnReportTotalProgress)>(kReportTotalProgress)) call(position);
}

void IFnReportFileProgress(const char* fileName, unsigned position, bool scanning) {
    if (auto* call = Unguarded<decltype(::IFnReportFileProgress)>(kReportFileProgress)) {
        call(fileName, position, scanning);
    }
}

void IFnConnectToLogin() {
    if (auto* call = Unguarded<decltype(::IFnConnectToLogin)>(kConnectToLogin)) call();
}

void IFnPatchingPatchClient() {
    if (auto* call = Unguarded<decltype(::IFnPatchingPatchClient)>(kPatchingPatchClient)) call();
}

void IFnLaunchingNewPatchClient() {
    if (auto* call = Unguarded<decltype(::IFnLaunchingNewPatchClient)>(kLaunchingNewPatchClient)) call();
}

void IFnLaunchingGameClient(bool validating) {
    if (auto* call = Unguarded<decltype(::IFnLaunchingGameClient)>(kLaunchingGameClient)) call(validating);
}

void IFnHomeButtonFocus() {
    if (auto* call = Unguarded<decltype(::IFnHomeButtonFocus)>(kHomeButtonFocus)) call();
}

// Must not run while a library function is still active, for example from the callback inside
// IFnShowUI, because the code to return to may be unloaded. Nothing is loaded here, so a wrong
// name shows up only at the next call.
void SetLibraryName(const std::string& name) {
    Binding& binding = TheBinding();
    QV_OS::FreeLibrary(binding.library);
    binding.library = nullptr;
    // Cached addresses belong to the library just released. Left in place, they would pass
    // Resolve's first test and be called without the new library ever being loaded.
    for (void*& function : binding.functions) function = nullptr;
    binding.libraryName = name;
}

// Returns a reference to the live name, so a caller that holds on to it sees later changes by
// SetLibraryName; copy it to keep the old name.
const std::string& GetLibraryName() { return TheBinding().libraryName; }

}  // namespace PorticoImport
