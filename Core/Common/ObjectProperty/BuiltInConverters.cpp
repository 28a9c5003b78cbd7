#include "Core/Common/ObjectProperty/TypeCopy.h"

// The built-in converters, in the registration order that decides every
// multi-step path.
void RegisterBuiltInConverterList() {}
void ReleaseBuiltInConverterList() {}
