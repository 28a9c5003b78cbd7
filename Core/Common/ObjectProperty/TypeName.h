#pragma once
// TypeName<T>: the registered name of a C++ type.
//
// Names travel in stored streams as their HashStringId, so each one is the
// exact text the system has always used, never what typeid gives on this
// platform. A type states its base name once, with QV_DECLARE_TYPE_NAME (or
// the declaration macro of a reflected class or enumeration that expands to
// it); pointers, SharedPointer<T>, std::vector<T> and std::list<T> compose
// theirs from it:
//
//   class PropertyClass            "class PropertyClass"
//   PropertyClass*                 "class PropertyClass*"
//   SharedPointer<MountRecord>     "class SharedPointer<class MountRecord>"
//   std::list<LocaleMapping>       "class std::list<class LocaleMapping,class std::allocator<class LocaleMapping> >"
//
// Template arguments are joined by "," without blanks, and two closing '>'
// are kept apart by a blank. A type without a declared name does not
// compile. Each name is built once, into a function-local static, and its
// characters stay valid until the process ends; any thread may ask.

#include <list>
#include <string>
#include <vector>

template <class T>
class SharedPointer;

// Specialised per type; Make returns the name.
template <class T>
struct TypeNameTraits;

template <class T>
const char* TypeName() {
    static const std::string name = TypeNameTraits<T>::Make();
    return name.c_str();
}

// "<head><arguments joined by ','>", with a blank before the final '>' when
// the last argument ends in one.
std::string ComposeTemplateTypeName(const char* head, std::initializer_list<std::string> arguments);

// The bit-level encoding of T: specialisations (the built-in types) set
// kDefined and define
//   static bool Read(BitIterator&, T&);
//   static bool Write(BitIterator&, const T&);
template <class T>
struct TypeEncoding {
    static constexpr bool kDefined = false;
};

#define QV_DECLARE_TYPE_NAME(Type, Name)            \
    template <>                                    \
    struct TypeNameTraits<Type> {                  \
        static std::string Make() { return Name; } \
    }

template <class T>
struct TypeNameTraits<T*> {
    static std::string Make() { return std::string(TypeName<T>()) + "*"; }
};

template <class T>
struct TypeNameTraits<SharedPointer<T>> {
    static std::string Make() { return ComposeTemplateTypeName("class SharedPointer", {TypeName<T>()}); }
};

template <class T>
struct TypeNameTraits<std::vector<T>> {
    static std::string Make() {
        return ComposeTemplateTypeName(
            "class std::vector",
            {TypeName<T>(), ComposeTemplateTypeName("class std::allocator", {TypeName<T>()})});
    }
};

template <class T>
struct TypeNameTraits<std::list<T>> {
    static std::string Make() {
        return ComposeTemplateTypeName(
            "class std::list",
            {TypeName<T>(), ComposeTemplateTypeName("class std::allocator", {TypeName<T>()})});
    }
};
