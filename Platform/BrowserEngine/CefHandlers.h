#pragma once
// The interfaces the application implements: the application object with
// its process handlers, and the client with its handlers. The engine calls
// them; every operation has a default that leaves the engine's behaviour as
// it is, so an application overrides only what it answers.
//
// Threads: unless an operation says otherwise, the engine calls it on the UI
// thread (the thread that called cef_initialize), from inside cef_initialize,
// CefBrowserHost::CreateBrowserSync or cef_do_message_loop_work. Calls marked
// "IO thread" come from the engine's IO thread while the UI thread may be
// busy or blocked.

#include <map>

#include "Platform/BrowserEngine/CefBase.h"

class CefBrowser;
class CefFrame;
class CefProcessMessage;
class CefListValue;

// The switches an application adds to the engine's command line.
class CefCommandLine : public virtual CefBaseRefCounted {
public:
    // A switch name without its leading dashes; the value may be empty.
    void AppendSwitch(const CefString& name) { AppendSwitchWithValue(name, CefString()); }
    void AppendSwitchWithValue(const CefString& name, const CefString& value);
    bool HasSwitch(const CefString& name) const;
    CefString GetSwitchValue(const CefString& name) const;
    // "--name" or "--name=value", in the order appended.
    std::vector<std::string> GetArguments() const;

private:
    std::vector<std::pair<CefString, CefString>> m_switches;
};

class CefResourceBundleHandler : public virtual CefBaseRefCounted {
public:
    virtual bool GetLocalizedString(int /*stringId*/, CefString& /*text*/) { return false; }
    virtual bool GetDataResource(int /*resourceId*/, void*& /*data*/, size_t& /*size*/) { return false; }
};

class CefBrowserProcessHandler : public virtual CefBaseRefCounted {
public:
    // Runs once, inside cef_initialize, when the engine is ready for browsers.
    virtual void OnContextInitialized() {}
    virtual void OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> /*commandLine*/) {}
};

class CefDOMNode;
class CefRequest;

enum cef_navigation_type_t {
    NAVIGATION_LINK_CLICKED = 0,
    NAVIGATION_FORM_SUBMITTED,
    NAVIGATION_BACK_FORWARD,
    NAVIGATION_RELOAD,
    NAVIGATION_FORM_RESUBMITTED,
    NAVIGATION_OTHER,
};
using CefRenderProcessHandlerNavigationType = cef_navigation_type_t;

// The render side's handler (CefV8.h). Its operations run on the render
// side's one thread, in the order the browser side reported the events.
class CefRenderProcessHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnRenderThreadCreated(CefRefPtr<CefListValue> /*extraInfo*/) {}
    virtual void OnWebKitInitialized() {}
    virtual void OnBrowserCreated(CefRefPtr<CefBrowser>) {}
    virtual void OnBrowserDestroyed(CefRefPtr<CefBrowser>) {}
    // A document navigation of any frame, before the browser side's
    // OnBeforeBrowse; true cancels it. The browser side waits for the
    // answer up to 1 s, then lets the navigation go on.
    virtual bool OnBeforeNavigation(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                    cef_navigation_type_t, bool /*isRedirect*/) {
        return false;
    }
    // The focused element changed; `node` is null when none has the focus.
    virtual void OnFocusedNodeChanged(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefDOMNode> /*node*/) {}
    virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage>) {
        return false;
    }
};

class CefApp : public virtual CefBaseRefCounted {
public:
    // The browser process's own switches go on the engine's command line;
    // `processType` is empty there.
    virtual void OnBeforeCommandLineProcessing(const CefString& /*processType*/,
                                               CefRefPtr<CefCommandLine> /*commandLine*/) {}
    virtual CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() { return nullptr; }
    virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
    virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
};

// A request as the request handler sees it. The hook may change its headers
// (they are sent as set back); the other fields are read-only there.
class CefRequest : public virtual CefBaseRefCounted {
public:
    using HeaderMap = std::multimap<CefString, CefString>;

    CefString GetURL() const { return m_url; }
    void SetURL(const CefString& url) { m_url = url; }
    CefString GetMethod() const { return m_method; }
    void SetMethod(const CefString& method) { m_method = method; }
    void GetHeaderMap(HeaderMap& headers) const { headers = m_headers; }
    void SetHeaderMap(const HeaderMap& headers) { m_headers = headers; }
    cef_resource_type_t GetResourceType() const { return m_type; }
    void SetResourceType(cef_resource_type_t type) { m_type = type; }

private:
    CefString m_url;
    CefString m_method;
    HeaderMap m_headers;
    cef_resource_type_t m_type = RT_SUB_RESOURCE;
};

// Answers a page's dialog once; a dialog nobody answers is dismissed.
class CefJSDialogCallback : public virtual CefBaseRefCounted {
public:
    virtual void Continue(bool success, const CefString& userInput) = 0;
};

class CefMenuModel : public virtual CefBaseRefCounted {
public:
    virtual bool Clear() = 0;
};

class CefContextMenuParams : public virtual CefBaseRefCounted {};

class CefDisplayHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnAddressChange(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& /*url*/) {}
    virtual void OnTitleChange(CefRefPtr<CefBrowser>, const CefString& /*title*/) {}
};

class CefLifeSpanHandler : public virtual CefBaseRefCounted {
public:
    // True keeps the pop-up from being created.
    virtual bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString& /*targetUrl*/,
                               const CefString& /*targetFrameName*/) {
        return false;
    }
    virtual void OnAfterCreated(CefRefPtr<CefBrowser>) {}
    virtual bool DoClose(CefRefPtr<CefBrowser>) { return false; }
    // The last call about a browser.
    virtual void OnBeforeClose(CefRefPtr<CefBrowser>) {}
};

class CefLoadHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnLoadingStateChange(CefRefPtr<CefBrowser>, bool /*isLoading*/, bool /*canGoBack*/,
                                      bool /*canGoForward*/) {}
    // Comes before the loading-stopped change of the same load.
    virtual void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_errorcode_t /*errorCode*/,
                             const CefString& /*errorText*/, const CefString& /*failedUrl*/) {}
};

class CefRenderHandler : public virtual CefBaseRefCounted {
public:
    virtual bool GetRootScreenRect(CefRefPtr<CefBrowser>, CefRect& /*rect*/) { return false; }
    // The view's size; asked at creation and after WasResized.
    virtual bool GetViewRect(CefRefPtr<CefBrowser>, CefRect& /*rect*/) = 0;
    virtual bool GetScreenPoint(CefRefPtr<CefBrowser>, int /*viewX*/, int /*viewY*/, int& /*screenX*/,
                                int& /*screenY*/) {
        return false;
    }
    virtual bool GetScreenInfo(CefRefPtr<CefBrowser>, CefScreenInfo& /*info*/) { return false; }
    virtual void OnPopupShow(CefRefPtr<CefBrowser>, bool /*show*/) {}
    virtual void OnPopupSize(CefRefPtr<CefBrowser>, const CefRect& /*rect*/) {}
    // `buffer` holds width x height pixels, 4 bytes each in the order B, G,
    // R, A, straight alpha, rows top-down without padding. A view's buffer
    // (PET_VIEW) stays valid and unchanged until the browser's next PET_VIEW
    // paint has returned, or its OnBeforeClose has (while nothing closes it,
    // as long as the browser object lives), so a client may keep it instead
    // of copying it; a pop-up's is valid only during the call.
    virtual void OnPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList& /*dirtyRects*/,
                         const void* /*buffer*/, int /*width*/, int /*height*/) {}
    virtual void OnCursorChange(CefRefPtr<CefBrowser>, CefCursorHandle, cef_cursor_type_t) {}
};

class CefRequestHandler : public virtual CefBaseRefCounted {
public:
    // True cancels the navigation.
    virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                bool /*isRedirect*/) {
        return false;
    }
    // IO thread. True cancels the request; headers set back on the request
    // are sent.
    virtual bool OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>) {
        return false;
    }
};

class CefContextMenuHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                                     CefRefPtr<CefMenuModel>) {}
};

class CefKeyboardHandler : public virtual CefBaseRefCounted {
public:
    // Before a key event reaches the page; true keeps it from the page.
    virtual bool OnPreKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent&, void* /*osEvent*/,
                               bool* /*isKeyboardShortcut*/) {
        return false;
    }
};

class CefJSDialogHandler : public virtual CefBaseRefCounted {
public:
    // True: the callback answers (now or later). False with `suppressMessage`
    // set, or false alone: the dialog is dismissed.
    virtual bool OnJSDialog(CefRefPtr<CefBrowser>, const CefString& /*originUrl*/, cef_jsdialog_type_t,
                            const CefString& /*messageText*/, const CefString& /*defaultPromptText*/,
                            CefRefPtr<CefJSDialogCallback>, bool& /*suppressMessage*/) {
        return false;
    }
    virtual bool OnBeforeUnloadDialog(CefRefPtr<CefBrowser>, const CefString& /*messageText*/, bool /*isReload*/,
                                      CefRefPtr<CefJSDialogCallback>) {
        return false;
    }
};

class CefClient : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() { return nullptr; }
    virtual CefRefPtr<CefDisplayHandler> GetDisplayHandler() { return nullptr; }
    virtual CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() { return nullptr; }
    virtual CefRefPtr<CefKeyboardHandler> GetKeyboardHandler() { return nullptr; }
    virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
    virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
    virtual CefRefPtr<CefRenderHandler> GetRenderHandler() { return nullptr; }
    virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
    // A message from the render side; true when handled.
    virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage>) {
        return false;
    }
};
