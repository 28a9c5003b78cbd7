/*
 * Builds and tears down objects of run-time types in raw storage. Allocate and Free pair the
 * storage with Construct and Destruct, which also work alone on storage the caller owns.
 */
#include "Core/Common/ObjectProperty/TypeProxy.h"

#include <cstring>
#include <new>

#include "Core/Common/ObjectProperty/PropertyClass.h"
#include "Platform/QVCommon/libLog/Log.h"

TypeProxy::TypeProxy(const char* name, uint32_t size, bool isPointer, bool declaredOnly)
    : Type(name, size, isPointer, declaredOnly) {
    // Registered in this constructor's body because only here do virtual calls reach TypeProxy's
    // overrides.
    EnterRegistry();
}

void* TypeProxy::Allocate() {
    const size_t size = GetSize();
    void* memory = ::operator new(size == 0 ? 1 : size, std::nothrow);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, size);
    if (!Construct(memory)) {
        QV_LOG(LL_Error, "TypeProxy", "TypeProxy::Allocate", "Failed to construct TypeProxy (%s)", GetName().c_str());
        // Storage without its object is no object: it is not handed out.
        ::operator delete(memory);
        return nullptr;
    }
    return memory;
}

void TypeProxy::Free(void* value) {
    if (value == nullptr) return;
    // The storage is released even when Destruct fails, so a type without a property list only
    // costs a log entry.
    if (!Destruct(value)) {
        QV_LOG(LL_Error, "TypeProxy", "TypeProxy::Free", "Failed to destruct TypeProxy (%s)", GetName().c_str());
    }
    ::operator delete(value);
}

bool TypeProxy::Construct(void* value) {
    if (GetPropertyList() == nullptr || value == nullptr) return false;
    // These types get no proxy object; from Allocate, a pointer value is therefore simply null.
    if (IsPointer() || IsDeclaredOnly()) return true;
    // In a smaller block the placement new below would write past its end.
    if (GetSize() < sizeof(PropertyClassProxy)) return false;
    new (value) PropertyClassProxy(this);
    return true;
}

bool TypeProxy::Destruct(void* value) {
    if (GetPropertyList() == nullptr || value == nullptr) return false;
    if (IsPointer() || IsDeclaredOnly()) return true;
    static_cast<PropertyClassProxy*>(value)->~PropertyClassProxy();
    return true;
}
