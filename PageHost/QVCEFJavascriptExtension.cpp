/*
 * Carries a page's sendMessage call to the browser process as a message named by the first
 * argument. The extension script wraps the native function in qvapp, GetPageCheck supplies the
 * script that tests the call in the page, and Execute tests the arriving values again before
 * V8ArrayToList fills the message.
 */
#include "PageHost/QVCEFJavascriptExtension.h"

#include "PageHost/V8Lists.h"
#include "Platform/BrowserEngine/CefBrowser.h"

const char kQvappExtensionName[] = "v8/qvapp";
const char kQvappExtensionCode[] =
    "var qvapp;if(!qvapp){   qvapp = {};   qvapp.sendMessage = function(name, arguments)   {      native function "
    "sendMessage();      return sendMessage(name, arguments);   };}";

namespace {

// The script below throws the same text, so a page sees one error wherever its call is refused.
// Its limit of 64 repeats kMaxListDepth, and the two have to change together.
constexpr wchar_t kInvalidArguments[] = L"Invalid method arguments";

// Mirrors Execute's checks on the page's own values; a cycle counts as too
// deep. `a` is the call's arguments.
constexpr char kSendMessageCheck[] =
    "(function (a) {"
    " var bad = new Error('Invalid method arguments');"
    " if (a.length < 1 || a.length > 2 || typeof a[0] !== 'string' || a[0].length === 0) throw bad;"
    " if (a.length < 2 || !Array.isArray(a[1])) return;"
    " var open = [];"
    " (function walk(v, level) {"
    "  if (level > 64 || open.indexOf(v) >= 0) throw bad;"
    "  open.push(v);"
    "  for (var i = 0; i < v.length; i++) if (Array.isArray(v[i])) walk(v[i], level + 1);"
    "  open.pop();"
    " })(a[1], 1);"
    "})";

}  // namespace

bool QVCEFJavascriptExtension::Execute(const CefString& name, CefRefPtr<CefV8Value> /*object*/,
                                       const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& /*retval*/,
                                       CefString& exception) {
    bool accepted = name == CefString(L"sendMessage") && (arguments.size() == 1 || arguments.size() == 2) &&
                    arguments[0] && arguments[0]->IsString();
    CefRefPtr<CefBrowser> browser;
    if (accepted) {
        CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
        if (context) browser = context->GetBrowser();
        accepted = browser && !arguments[0]->GetStringValue().empty();
    }
    if (accepted) {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(arguments[0]->GetStringValue());
        // A second argument that is no array is accepted and dropped: sendMessage('B', 'text')
        // goes out with an empty list.
        if (arguments.size() == 2 && arguments[1] && arguments[1]->IsArray()) {
            accepted = V8ArrayToList(arguments[1], message->GetArgumentList());
        }
        // A refused list may already have filled part of the message, so nothing is sent unless
        // the copy succeeded.
        if (accepted) browser->SendProcessMessage(PID_BROWSER, message);
    }
    if (!accepted) exception = CefString(kInvalidArguments);
    // True means the call was handled; a refusal reaches the page through `exception`.
    return true;
}

CefString QVCEFJavascriptExtension::GetPageCheck(const CefString& name) {
    return name == CefString(L"sendMessage") ? CefString(kSendMessageCheck) : CefString();
}
