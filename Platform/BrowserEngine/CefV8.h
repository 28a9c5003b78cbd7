#pragma once
// The render side's script values, contexts, handlers and DOM nodes, and the
// sub-process entry.
//
// Pages run in Chromium's own renderers, so a script value here is a copy
// of what a page passed to a native function: the page's values arrive
// encoded (see TaggedPayload.h) and are rebuilt as CefV8Value trees on the
// render side's thread. Kinds: undefined, null, bool, int, double, string,
// array, and "object" for every other kind a page can pass (objects,
// functions, dates, boxed values), which carries nothing. Values are for the
// render side's one thread.

#include <cstdint>
#include <vector>

#include "Platform/BrowserEngine/CefBrowser.h"

class CefV8Value;
using CefV8ValueList = std::vector<CefRefPtr<CefV8Value>>;

class CefV8Value : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefV8Value> CreateUndefined();
    static CefRefPtr<CefV8Value> CreateNull();
    static CefRefPtr<CefV8Value> CreateBool(bool value);
    static CefRefPtr<CefV8Value> CreateInt(int32_t value);
    static CefRefPtr<CefV8Value> CreateDouble(double value);
    static CefRefPtr<CefV8Value> CreateString(const CefString& value);
    // An array of `length` undefined elements.
    static CefRefPtr<CefV8Value> CreateArray(int length);
    static CefRefPtr<CefV8Value> CreateObject();

    bool IsValid() const { return true; }
    bool IsUndefined() const { return m_kind == Kind::Undefined; }
    bool IsNull() const { return m_kind == Kind::Null; }
    bool IsBool() const { return m_kind == Kind::Bool; }
    // A number that is a 32-bit integer (not -0), however it was made.
    bool IsInt() const;
    bool IsUInt() const;
    // Any number.
    bool IsDouble() const { return m_kind == Kind::Number; }
    bool IsString() const { return m_kind == Kind::String; }
    bool IsArray() const { return m_kind == Kind::Array; }
    bool IsObject() const { return m_kind == Kind::Array || m_kind == Kind::Object; }
    bool IsFunction() const { return false; }
    bool IsDate() const { return false; }

    bool GetBoolValue() const { return m_kind == Kind::Bool && m_number != 0; }
    int32_t GetIntValue() const;
    uint32_t GetUIntValue() const;
    double GetDoubleValue() const { return m_kind == Kind::Number ? m_number : 0.0; }
    CefString GetStringValue() const { return m_kind == Kind::String ? m_text : CefString(); }

    // 0 for anything but an array.
    int GetArrayLength() const { return static_cast<int>(m_elements.size()); }
    // Undefined for an index out of range.
    CefRefPtr<CefV8Value> GetValue(int index) const;
    // Grows the array with undefined elements; false for anything but an
    // array or for a negative index.
    bool SetValue(int index, CefRefPtr<CefV8Value> value);

private:
    enum class Kind { Undefined, Null, Bool, Number, String, Array, Object };
    explicit CefV8Value(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    double m_number = 0.0;
    CefString m_text;
    std::vector<CefRefPtr<CefV8Value>> m_elements;
};

// The page a native function was called from: current only while the
// render side runs a handler for it.
class CefV8Context : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefV8Context> GetCurrentContext();
    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    virtual CefRefPtr<CefFrame> GetFrame() = 0;
};

// Serves the native functions an extension declares.
class CefV8Handler : public virtual CefBaseRefCounted {
public:
    // A page's call of `name`. A page's call never waits for it: the return
    // value is not passed back, and an exception set here is logged only.
    virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                         CefRefPtr<CefV8Value>& retval, CefString& exception) = 0;
    // A script the page runs before a call of `name` is sent: an expression
    // giving a function of the call's arguments (an array). Whatever it
    // throws is raised in the page and nothing is sent. Empty: no check.
    virtual CefString GetPageCheck(const CefString& /*name*/) { return CefString(); }
};

class CefDOMNode : public virtual CefBaseRefCounted {
public:
    explicit CefDOMNode(bool editable) : m_editable(editable) {}
    // A text area, a text-entry input neither read-only nor disabled, or
    // content the page made editable.
    bool IsEditable() const { return m_editable; }

private:
    bool m_editable;
};

// Installs `code` in every page of every browser, present and later; each
// `native function NAME();` in it is served by `handler`. Render side only
// (false elsewhere, and for an empty name or code).
bool CefRegisterExtension(const CefString& extensionName, const CefString& code, CefRefPtr<CefV8Handler> handler);

// The sub-process entry. Without "--type=" on the command line this is the
// browser process: returns -1 at once. Otherwise it sends its hello (with
// the switches `application` appends) over descriptor 3, runs the render
// side there until the channel closes, and returns 0.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* windowsSandboxInfo);
