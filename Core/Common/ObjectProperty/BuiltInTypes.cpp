#include "Core/Common/ObjectProperty/TypeSerialized.h"

// The built-in types, in the order that fixes their ids.
void RegisterBuiltInTypeList() {}
