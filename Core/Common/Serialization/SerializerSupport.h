#pragma once
// What the serialisers share inside this folder: the Types at the ends of a
// class Type's save and load links, the PropertyClass part of an embedded
// element, and the count of nested objects of one save or load.

#include "Core/Common/ObjectProperty/PropertyClass.h"
#include "Core/Common/ObjectProperty/TypeSerialized.h"

namespace serializer_detail {

// The class Type that a saver names: the end of the save links.
inline Type* SavedType(Type* type) {
    for (int guard = 0; type && type->GetSaveLink() && guard < 64; ++guard) type = type->GetSaveLink();
    return type;
}

// The class Type that a loader makes: the end of the load links.
inline Type* LoadedType(Type* type) {
    for (int guard = 0; type && type->GetLoadLink() && guard < 64; ++guard) type = type->GetLoadLink();
    return type;
}

inline Type* ObjectPointerType() { return TypeSerialized<PropertyClass*>::Instance(); }

// The PropertyClass part of an embedded element.
inline PropertyClass* EmbeddedObject(void* element, Type* type) {
    return reinterpret_cast<PropertyClass*>(static_cast<char*>(element) + type->GetPropertyList()->GetBaseOffset());
}

// Counts the nesting of one save or load step.
class DepthScope {
public:
    explicit DepthScope(int& depth) : m_depth(depth) { ++m_depth; }
    ~DepthScope() { --m_depth; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

private:
    int& m_depth;
};

}  // namespace serializer_detail
