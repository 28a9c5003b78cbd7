#pragma once
// Process messages and their list values: what the browser side and the
// render side send each other.
//
// A list holds null, bool, int, double, UTF-16 text and nested lists. Lists
// are not thread-safe: one thread fills a message, then hands it over.
// SetList keeps the given list (later changes to it show through) and
// refuses a list that holds this one; Copy copies the whole nesting. Reading an index that is out of range or of
// another type gives the type's zero value (an empty list for GetList).

#include <variant>

#include "Platform/BrowserEngine/CefBase.h"

enum cef_value_type_t {
    VTYPE_INVALID = 0,
    VTYPE_NULL,
    VTYPE_BOOL,
    VTYPE_INT,
    VTYPE_DOUBLE,
    VTYPE_STRING,
    VTYPE_LIST,
};
using CefValueType = cef_value_type_t;

class CefListValue : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefListValue> Create() { return new CefListValue; }

    bool IsValid() const { return true; }
    CefRefPtr<CefListValue> Copy() const;
    // Grows with nulls or cuts.
    bool SetSize(size_t size);
    size_t GetSize() const { return m_values.size(); }
    bool Clear();
    bool Remove(size_t index);
    CefValueType GetType(size_t index) const;

    bool GetBool(size_t index) const;
    int GetInt(size_t index) const;
    double GetDouble(size_t index) const;
    CefString GetString(size_t index) const;
    CefRefPtr<CefListValue> GetList(size_t index) const;

    // Setting past the end grows the list with nulls.
    bool SetNull(size_t index);
    bool SetBool(size_t index, bool value);
    bool SetInt(size_t index, int value);
    bool SetDouble(size_t index, double value);
    bool SetString(size_t index, const CefString& value);
    bool SetList(size_t index, CefRefPtr<CefListValue> value);

private:
    struct Null {};
    using Value = std::variant<Null, bool, int, double, CefString, CefRefPtr<CefListValue>>;
    bool Set(size_t index, Value value);
    std::vector<Value> m_values;
};

class CefProcessMessage : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefProcessMessage> Create(const CefString& name) { return new CefProcessMessage(name); }

    bool IsValid() const { return true; }
    CefString GetName() const { return m_name; }
    CefRefPtr<CefListValue> GetArgumentList() const { return m_arguments; }
    CefRefPtr<CefProcessMessage> Copy() const;

private:
    explicit CefProcessMessage(const CefString& name) : m_name(name), m_arguments(CefListValue::Create()) {}
    CefString m_name;
    CefRefPtr<CefListValue> m_arguments;
};
