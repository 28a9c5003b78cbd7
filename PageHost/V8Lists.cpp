/*
 * Converts script arrays to message lists and back. V8ArrayToList and SetListValue call each
 * other, for an array and for its elements, and the level they pass on ends the recursion even for
 * an array that holds itself. ListToV8Array has no such limit and relies on lists being free of
 * cycles.
 */
#include "PageHost/V8Lists.h"

bool V8ArrayToList(CefRefPtr<CefV8Value> array, CefRefPtr<CefListValue> list, int level) {
    // The outermost array is level 1, so 64 nested arrays pass and the 65th makes every enclosing
    // call return false.
    if (level > kMaxListDepth) return false;
    const int length = array->GetArrayLength();
    if (length == 0) return true;
    // Sizing first gives each element its slot, so a kind that SetListValue skips stays null and
    // later elements keep their index.
    list->SetSize(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) {
        if (!SetListValue(list, i, array->GetValue(i), level)) return false;
    }
    return true;
}

bool SetListValue(CefRefPtr<CefListValue> list, int index, CefRefPtr<CefV8Value> value, int level) {
    const size_t slot = static_cast<size_t>(index);
    if (value->IsArray()) {
        CefRefPtr<CefListValue> inner = CefListValue::Create();
        if (!V8ArrayToList(value, inner, level + 1)) return false;
        list->SetList(slot, inner);
    } else if (value->IsString()) {
        list->SetString(slot, value->GetStringValue());
    } else if (value->IsBool()) {
        list->SetBool(slot, value->GetBoolValue());
    } else if (value->IsInt()) {
        // 2147483647 still lands here; 2147483648 does not fit and goes out as a double.
        list->SetInt(slot, value->GetIntValue());
    } else if (value->IsDouble()) {
        list->SetDouble(slot, value->GetDoubleValue());
    }
    return true;
}

void ListToV8Array(CefRefPtr<CefListValue> list, CefRefPtr<CefV8Value> array) {
    for (size_t i = 0; i < list->GetSize(); ++i) {
        CefRefPtr<CefV8Value> value;
        switch (list->GetType(i)) {
            case VTYPE_BOOL: value = CefV8Value::CreateBool(list->GetBool(i)); break;
            case VTYPE_INT: value = CefV8Value::CreateInt(list->GetInt(i)); break;
            case VTYPE_DOUBLE: value = CefV8Value::CreateDouble(list->GetDouble(i)); break;
            case VTYPE_STRING: value = CefV8Value::CreateString(list->GetString(i)); break;
            case VTYPE_LIST: {
                CefRefPtr<CefListValue> inner = list->GetList(i);
                value = CefV8Value::CreateArray(static_cast<int>(inner->GetSize()));
                ListToV8Array(inner, value);
                break;
            }
            default: value = CefV8Value::CreateNull(); break;
        }
        array->SetValue(static_cast<int>(i), value);
    }
}
