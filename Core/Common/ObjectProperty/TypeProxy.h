#pragma once
// TypeProxy: the Type of a class defined at run time. Its objects are
// PropertyClassProxy objects whose member storage lies in the same
// allocation, at the offsets of the properties of the Type's PropertyList.
//
// The definer makes the Type (shared through SharedPointer<Type>), a
// PropertyList for it (parent PropertyClass's list) and the properties, each
// at an offset past sizeof(PropertyClassProxy); the Type's size covers them
// all. A proxy Type holds its name only until a working type of that name
// comes (it is replaceable).
//
// Failure: Construct and Destruct fail without a list; Allocate gives null
// (after the log entry "Failed to construct TypeProxy (%s)") when the object
// cannot be built, for example a size too small for the object.

#include "Core/Common/ObjectProperty/Type.h"

class TypeProxy final : public Type {
public:
    TypeProxy(const char* name, uint32_t size, bool isPointer = false, bool declaredOnly = false);

    bool IsReplaceable() const override { return true; }
    // Zero-filled storage of the Type's size with a PropertyClassProxy built in it.
    void* Allocate() override;
    void Free(void* value) override;
    bool Construct(void* value) override;
    bool Destruct(void* value) override;
};
