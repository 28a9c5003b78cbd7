#include "Core/Common/ObjectProperty/tests/ReflectTestClasses.cpp"
