/*
 * Turns events on the render side into process messages for the browser process and installs the
 * page script object. A "patcher:" navigation or a focus change becomes one message, sent through
 * the browser it came from. The only state kept here is the flag that the extension is registered.
 */
#include "PageHost/QVCEFAppRenderer.h"

#include "PageHost/QVCEFJavascriptExtension.h"
#include "Platform/BrowserEngine/CefBrowser.h"

namespace {
// Read and written on the render side's one thread only.
bool g_extensionRegistered = false;
}  // namespace

void QVCEFAppRenderer::OnBeforeCommandLineProcessing(const CefString& /*processType*/,
                                                     CefRefPtr<CefCommandLine> commandLine) {
    commandLine->AppendSwitch("disable-gpu-shader-disk-cache");
}

void QVCEFAppRenderer::OnWebKitInitialized() {
    if (g_extensionRegistered) return;
    // The flag belongs to the process and not to the object, so a second QVCEFAppRenderer does not
    // register the extension again.
    g_extensionRegistered = true;
    CefRegisterExtension(kQvappExtensionName, CefString(std::string(kQvappExtensionCode)),
                         new QVCEFJavascriptExtension);
}

bool QVCEFAppRenderer::OnBeforeNavigation(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> /*frame*/,
                                          CefRefPtr<CefRequest> request, cef_navigation_type_t /*navigationType*/,
                                          bool /*isRedirect*/) {
    static const std::wstring kPrefix = L"patcher:";
    const std::wstring url = request->GetURL().ToWString();
    // "patcher:x" sends "x"; "patcher:" alone is long enough too and sends an empty command.
    if (url.size() < kPrefix.size() || url.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("PatcherCommand");
    message->GetArgumentList()->SetString(0, CefString(url.substr(kPrefix.size())));
    browser->SendProcessMessage(PID_BROWSER, message);
    return true;
}

void QVCEFAppRenderer::OnFocusedNodeChanged(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> /*frame*/,
                                            CefRefPtr<CefDOMNode> node) {
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("FocusChanged");
    // The node is null when nothing has the focus, which is reported as false.
    message->GetArgumentList()->SetBool(0, node && node->IsEditable());
    browser->SendProcessMessage(PID_BROWSER, message);
}
