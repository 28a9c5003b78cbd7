#pragma once
// Serves the page script object's native function sendMessage(name, list):
// a process message of that name, with the list's elements as its
// arguments, to the browser process.

#include "Platform/BrowserEngine/CefV8.h"

// The extension's name and its script text, installed in every page.
extern const char kQvappExtensionName[];
extern const char kQvappExtensionCode[];

class QVCEFJavascriptExtension : public CefV8Handler {
public:
    // Sends nothing and sets "Invalid method arguments" for a call that is
    // not sendMessage with a non-empty string name and at most one list, or
    // whose list nests deeper than kMaxListDepth. Always true.
    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override;
    // The page runs the same checks before the call leaves it, so a bad
    // call raises in the page; it also finds cycles there.
    CefString GetPageCheck(const CefString& name) override;
};
