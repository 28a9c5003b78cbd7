#pragma once
// PageHost's application: one switch for every process, the resource
// handler, and the render side's work: the page script object, "patcher:"
// navigations as commands, focus reports.

#include "PageHost/QVCEFResourceHandler.h"
#include "Platform/BrowserEngine/CefV8.h"

class QVCEFAppRenderer : public CefApp, public CefRenderProcessHandler {
public:
    QVCEFAppRenderer() : m_resourceHandler(new QVCEFResourceHandler) {}

    void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) override;
    CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() override { return m_resourceHandler; }
    CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }

    // Registers the script extension, once per process.
    void OnWebKitInitialized() override;
    // A URL beginning with "patcher:" (case-sensitive) becomes a
    // "PatcherCommand" with the rest of the URL, and is cancelled.
    bool OnBeforeNavigation(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                            cef_navigation_type_t navigationType, bool isRedirect) override;
    // "FocusChanged" with whether an editable element has the focus.
    void OnFocusedNodeChanged(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                              CefRefPtr<CefDOMNode> node) override;

private:
    CefRefPtr<QVCEFResourceHandler> m_resourceHandler;
};
