/*
 * Builds and reads script values as reference-counted tagged objects. The kind is fixed at
 * creation and decides which field means anything: booleans and numbers share one double, while
 * strings and arrays have their own storage. Getters test the kind first and fall back to a
 * neutral value on a mismatch.
 */
#include "Platform/BrowserEngine/CefV8.h"

#include <cmath>
#include <limits>

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined() { return new CefV8Value(Kind::Undefined); }
CefRefPtr<CefV8Value> CefV8Value::CreateNull() { return new CefV8Value(Kind::Null); }
CefRefPtr<CefV8Value> CefV8Value::CreateObject() { return new CefV8Value(Kind::Object); }

CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value) {
    CefRefPtr<CefV8Value> result = new CefV8Value(Kind::Bool);
    result->m_number = value ? 1.0 : 0.0;
    return result;
}

// A double holds each int32_t exactly, so CreateInt(5) and CreateDouble(5.0) give
// indistinguishable values.
CefRefPtr<CefV8Value> CefV8Value::CreateInt(int32_t value) { return CreateDouble(value); }

CefRefPtr<CefV8Value> CefV8Value::CreateDouble(double value) {
    CefRefPtr<CefV8Value> result = new CefV8Value(Kind::Number);
    result->m_number = value;
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value) {
    CefRefPtr<CefV8Value> result = new CefV8Value(Kind::String);
    result->m_text = value;
    return result;
}

CefRefPtr<CefV8Value> CefV8Value::CreateArray(int length) {
    CefRefPtr<CefV8Value> result = new CefV8Value(Kind::Array);
    for (int i = 0; i < length; ++i) result->m_elements.push_back(CreateUndefined());
    return result;
}

bool CefV8Value::IsInt() const {
    // 3.0 passes; 3.5, NaN and 2147483648 fail. Negative zero compares equal to 0.0, so only its
    // sign bit reveals it.
    return m_kind == Kind::Number && std::isfinite(m_number) && std::trunc(m_number) == m_number &&
           m_number >= std::numeric_limits<int32_t>::min() && m_number <= std::numeric_limits<int32_t>::max() &&
           !(m_number == 0.0 && std::signbit(m_number));
}

bool CefV8Value::IsUInt() const {
    return m_kind == Kind::Number && std::isfinite(m_number) && std::trunc(m_number) == m_number &&
           m_number >= 0 && m_number <= std::numeric_limits<uint32_t>::max() && !std::signbit(m_number);
}

// Testing first keeps the cast in range, where it is defined; 2.5 gives 0, not 2.
int32_t CefV8Value::GetIntValue() const { return IsInt() ? static_cast<int32_t>(m_number) : 0; }
uint32_t CefV8Value::GetUIntValue() const { return IsUInt() ? static_cast<uint32_t>(m_number) : 0; }

CefRefPtr<CefV8Value> CefV8Value::GetValue(int index) const {
    // Other kinds have no elements, so they end here too.
    if (index < 0 || static_cast<size_t>(index) >= m_elements.size()) return CreateUndefined();
    return m_elements[static_cast<size_t>(index)];
}

bool CefV8Value::SetValue(int index, CefRefPtr<CefV8Value> value) {
    if (m_kind != Kind::Array || index < 0 || !value) return false;
    while (m_elements.size() <= static_cast<size_t>(index)) m_elements.push_back(CreateUndefined());
    // Setting index 3 in a one-element array first adds undefined at 1 to 3, then replaces the
    // last.
    m_elements[static_cast<size_t>(index)] = std::move(value);
    return true;
}
