/*
 * Keeps list elements in a vector of variants, where the active alternative is the element's type.
 * The typed setters end in Set, which grows the list as needed, and the getters go through At,
 * whose null answer for a wrong index or type lets them fall back to a zero value. SetList keeps
 * the nesting free of cycles, and Copy and Holds depend on that, because both recurse into nested
 * lists without a depth limit. A process message is a name with one such list.
 */
#include "Platform/BrowserEngine/CefValues.h"

CefRefPtr<CefListValue> CefListValue::Copy() const {
    CefRefPtr<CefListValue> copy = Create();
    copy->m_values.reserve(m_values.size());
    for (const Value& value : m_values) {
        if (const auto* list = std::get_if<CefRefPtr<CefListValue>>(&value)) {
            // Nested lists are duplicated rather than shared; a null reference would become an
            // empty list, as in GetList.
            copy->m_values.emplace_back(*list ? (*list)->Copy() : Create());
        } else {
            copy->m_values.push_back(value);
        }
    }
    return copy;
}

bool CefListValue::SetSize(size_t size) {
    m_values.resize(size, Null{});
    return true;
}

bool CefListValue::Clear() {
    m_values.clear();
    return true;
}

bool CefListValue::Remove(size_t index) {
    if (index >= m_values.size()) return false;
    m_values.erase(m_values.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

CefValueType CefListValue::GetType(size_t index) const {
    if (index >= m_values.size()) return VTYPE_INVALID;
    // The order matches the alternatives of Value, since index() picks the entry: a double is
    // alternative 3 and gives VTYPE_DOUBLE. A change to one order needs the same change in the
    // other.
    static constexpr CefValueType kTypes[] = {VTYPE_NULL, VTYPE_BOOL, VTYPE_INT, VTYPE_DOUBLE, VTYPE_STRING, VTYPE_LIST};
    return kTypes[m_values[index].index()];
}

namespace {

template <class T, class Values>
const T* At(const Values& values, size_t index) {
    return index < values.size() ? std::get_if<T>(&values[index]) : nullptr;
}

}  // namespace

bool CefListValue::GetBool(size_t index) const {
    const bool* value = At<bool>(m_values, index);
    return value != nullptr && *value;
}

int CefListValue::GetInt(size_t index) const {
    const int* value = At<int>(m_values, index);
    return value != nullptr ? *value : 0;
}

double CefListValue::GetDouble(size_t index) const {
    const double* value = At<double>(m_values, index);
    return value != nullptr ? *value : 0.0;
}

CefString CefListValue::GetString(size_t index) const {
    const CefString* value = At<CefString>(m_values, index);
    return value != nullptr ? *value : CefString();
}

CefRefPtr<CefListValue> CefListValue::GetList(size_t index) const {
    const CefRefPtr<CefListValue>* value = At<CefRefPtr<CefListValue>>(m_values, index);
    // The fallback list is not stored here, so writing to it leaves this list unchanged.
    return value != nullptr && *value ? *value : Create();
}

bool CefListValue::Set(size_t index, Value value) {
    // Setting index 3 in a list of one element makes the size 4, with nulls at 1 and 2.
    if (index >= m_values.size()) m_values.resize(index + 1, Null{});
    m_values[index] = std::move(value);
    return true;
}

bool CefListValue::SetNull(size_t index) { return Set(index, Null{}); }
bool CefListValue::SetBool(size_t index, bool value) { return Set(index, value); }
bool CefListValue::SetInt(size_t index, int value) { return Set(index, value); }
bool CefListValue::SetDouble(size_t index, double value) { return Set(index, value); }
bool CefListValue::SetString(size_t index, const CefString& value) { return Set(index, value); }

namespace {

// Searches depth first and compares addresses, so an equal but separate list does not match.
bool Holds(const CefListValue& list, const CefListValue* wanted) {
    for (size_t i = 0; i < list.GetSize(); ++i) {
        if (list.GetType(i) != VTYPE_LIST) continue;
        CefRefPtr<CefListValue> inner = list.GetList(i);
        if (inner.get() == wanted || Holds(*inner, wanted)) return true;
    }
    return false;
}

}  // namespace

bool CefListValue::SetList(size_t index, CefRefPtr<CefListValue> value) {
    // A list never holds itself, directly or further down: copies and
    // readers of the nesting would never end.
    if (!value || value.get() == this || Holds(*value, this)) return false;
    return Set(index, std::move(value));
}

CefRefPtr<CefProcessMessage> CefProcessMessage::Copy() const {
    CefRefPtr<CefProcessMessage> copy = Create(m_name);
    copy->m_arguments = m_arguments->Copy();
    return copy;
}
