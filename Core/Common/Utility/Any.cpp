/*
 * Builds and throws the exception for a typed access that fails.
 */
#include "Core/Common/Utility/Any.h"

BadCast::BadCast(std::string text) : m_text(std::move(text)) {}

BadCast::~BadCast() = default;

void Any::ThrowBadCast() { throw BadCast("Any::operator TYPE&() - Invalid Typecast"); }
