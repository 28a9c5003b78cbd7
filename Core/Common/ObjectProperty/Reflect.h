#pragma once
// The macro family by which a class becomes reflected.
//
// In the class (the macro leaves the section public):
//
//     class Probe : public PropertyClass {
//         QV_REFLECTED_CLASS(Probe);
//         int m_n = 0;
//         std::vector<std::string> m_names;
//         SharedPointer<Inner> m_inner;
//     };
//     QV_DECLARE_TYPE_NAME(Probe, "class Probe");   // namespace scope
//
// In one source file:
//
//     QV_REFLECT_BEGIN(Probe, PropertyClass)
//         QV_PROPERTY(m_n);
//         QV_PROPERTY(m_names);
//         QV_PROPERTY_FLAGS(m_inner, PF_Default | PF_ChangeTracked);
//     QV_REFLECT_END()
//
// The storage kind follows the member's C++ type: std::vector<E> is a
// "Vector", std::list<E> a "List", E[N] a "Static" of N elements, anything
// else a "Static" of one. The element may be a registered value type, a
// reflected class (embedded), a pointer or SharedPointer to one, or an
// enumeration declared with QV_DECLARE_TYPE_NAME (its options follow with
// QV_ENUM_OPTION). Between BEGIN and END, `list` is the class's PropertyList
// for the list-level calls (SetMutator, AddAlternateTypeHash, ...).
//
// The list is built on the first StaticPropertyList (or GetPropertyList),
// never at static initialisation; building it builds the lists of the
// reflected classes its members hold. A class is found by its stream hash
// only once its list exists: a loader that may meet a class only behind a
// base pointer calls that class's StaticPropertyList first.

#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/Common/ObjectProperty/PropertyClass.h"
#include "Core/Common/ObjectProperty/TypeSerialized.h"

namespace reflect_detail {

// ---- Converters of a reflected class ----------------------------------------

template <class T>
bool UpCast(PropertyClass*& destination, T* const& source) {
    destination = source;
    return true;
}

template <class T>
bool DownCast(T*& destination, PropertyClass* const& source) {
    return DynamicCast(destination, source);
}

// PropertyClass* into itself: a non-null source must be a reflected object.
inline bool CheckedCopy(PropertyClass*& destination, PropertyClass* const& source) {
    if (source != nullptr && !source->GetClass()->IsA(PropertyClass::StaticClass())) return false;
    destination = source;
    return true;
}

template <class T>
bool SharedToRaw(PropertyClass*& destination, const SharedPointer<T>& source) {
    destination = source.get();
    return true;
}

template <class T>
bool RawToShared(SharedPointer<T>& destination, PropertyClass* const& source) {
    T* object = nullptr;
    if (!DynamicCast(object, source)) return false;
    try {
        destination = SharedPointer<T>(object);
    } catch (const AlreadyDestroyed&) {
        return false;
    }
    return true;
}

template <class T>
bool SharedUp(SharedPointer<PropertyClass>& destination, const SharedPointer<T>& source) {
    destination = source;
    return true;
}

template <class T>
bool SharedDown(SharedPointer<T>& destination, const SharedPointer<PropertyClass>& source) {
    T* object = nullptr;
    if (!DynamicCast(object, source.get())) return false;
    destination = SharedPointer<T>(source, object);
    return true;
}

// Keeps the converters between T's pointer forms and PropertyClass's.
template <class T>
void KeepClassConverters(PropertyList* list) {
    if constexpr (std::is_same_v<T, PropertyClass>) {
        list->AddTypeCopy(TypeCopyFunction<T*, T*, &CheckedCopy>::Instance());
    } else {
        list->AddTypeCopy(TypeCopyT<T*, T*>::Instance());
    }
    list->AddTypeCopy(TypeCopyT<SharedPointer<T>, SharedPointer<T>>::Instance());
    if constexpr (!std::is_same_v<T, PropertyClass>) {
        list->AddTypeCopy(TypeCopyFunction<PropertyClass*, T*, &UpCast<T>>::Instance());
        list->AddTypeCopy(TypeCopyFunction<T*, PropertyClass*, &DownCast<T>>::Instance());
        list->AddTypeCopy(TypeCopyFunction<SharedPointer<PropertyClass>, SharedPointer<T>, &SharedUp<T>>::Instance());
        list->AddTypeCopy(TypeCopyFunction<SharedPointer<T>, SharedPointer<PropertyClass>, &SharedDown<T>>::Instance());
    }
    list->AddTypeCopy(TypeCopyFunction<PropertyClass*, SharedPointer<T>, &SharedToRaw<T>>::Instance());
    list->AddTypeCopy(TypeCopyFunction<SharedPointer<T>, PropertyClass*, &RawToShared<T>>::Instance());
    if constexpr (std::is_copy_assignable_v<T> && !std::is_same_v<T, PropertyClass>) {
        list->AddTypeCopy(TypeCopyT<T, T>::Instance());
    }
}

// ---- Offsets from the PropertyClass part -------------------------------------

// Pointer arithmetic on storage that holds no object: nothing is read
// through it (reflected classes have no virtual bases), so the sanitiser's
// object checks are off here.
template <class T>
__attribute__((no_sanitize("undefined"))) T* Layout() {
    alignas(T) static unsigned char storage[sizeof(T)];
    return reinterpret_cast<T*>(storage);
}

template <class T>
__attribute__((no_sanitize("undefined"))) int32_t BaseOffset() {
    T* object = Layout<T>();
    return static_cast<int32_t>(reinterpret_cast<char*>(static_cast<PropertyClass*>(object)) -
                                reinterpret_cast<char*>(object));
}

template <class T, class Owner, class M>
__attribute__((no_sanitize("undefined"))) int32_t MemberOffset(M Owner::*member) {
    T* object = Layout<T>();
    return static_cast<int32_t>(reinterpret_cast<char*>(&(object->*member)) -
                                reinterpret_cast<char*>(static_cast<PropertyClass*>(object)));
}

// ---- Enumerations ----------------------------------------------------------

// The Type of an enumeration: 4 bytes, or, when the iterator has flag 0x4,
// the name of its option as text. Options come from the enumeration
// properties of that Type.
class EnumTypeBase : public Type {
public:
    EnumTypeBase(const char* name) : Type(name, 4, false, false) {}
    bool IsReplaceable() const override { return false; }
    bool Read(BitIterator& iterator, void* value) override;
    bool Write(BitIterator& iterator, const void* value) override;

    // Through the options of the properties of this Type.
    bool ValueOfName(const std::string& name, int32_t& value) const;
    bool NameOfValue(int32_t value, std::string& name) const;
};

template <class E>
class EnumType final : public EnumTypeBase {
public:
    static_assert(sizeof(E) == 4, "an enumeration property is 4 bytes");

    static Type* Instance() {
        static std::atomic<Type*> remembered{nullptr};
        Type* type = remembered.load(std::memory_order_acquire);
        if (type) return type;
        RegistrationGuard guard;
        type = remembered.load(std::memory_order_acquire);
        if (type) return type;
        type = Type::Find(TypeName<E>());
        if (type == nullptr || type->IsReplaceable()) type = new (std::nothrow) EnumType(TypeName<E>());
        remembered.store(type, std::memory_order_release);
        return type;
    }

    explicit EnumType(const char* name) : EnumTypeBase(name) { EnterRegistry(); }
    void* Allocate() override { return new (std::nothrow) E(); }
    void Free(void* value) override { delete static_cast<E*>(value); }
    bool Construct(void* value) override {
        if (value) new (value) E();
        return true;
    }
    bool Destruct(void*) override { return true; }

    // A stored value may come from outside (raw stream bytes) and lie beyond
    // the enumeration's range, where reading it as the enumeration is
    // undefined: the storage is read and written as its four bytes.
    static bool FromInt(E& destination, const int& source) {
        std::memcpy(&destination, &source, sizeof destination);
        return true;
    }
    static bool ToInt(int& destination, const E& source) {
        std::memcpy(&destination, &source, sizeof source);
        return true;
    }
    static bool FromText(E& destination, const std::string& source) {
        int32_t value = 0;
        if (!static_cast<EnumTypeBase*>(Instance())->ValueOfName(source, value)) return false;
        std::memcpy(&destination, &value, sizeof destination);
        return true;
    }
    static bool ToText(std::string& destination, const E& source) {
        int32_t value = 0;
        std::memcpy(&value, &source, sizeof source);
        return static_cast<EnumTypeBase*>(Instance())->NameOfValue(value, destination);
    }
};

// ---- Member Types and containers --------------------------------------------

template <class E>
inline constexpr bool kIsReflected = std::is_base_of_v<PropertyClass, E>;

// The Type of one element, kept with the list together with what it needs.
template <class E>
struct ElementType {
    static Type* Get(PropertyList* list) {
        Type* type = TypeSerialized<E>::Instance();
        list->AddType(type, false);
        list->AddTypeCopy(TypeCopyT<E, E>::Instance());
        return type;
    }
    static constexpr uint32_t kFlags = 0;
};

template <class E>
    requires kIsReflected<E>
struct ElementType<E> {
    static Type* Get(PropertyList* list) {
        E::StaticPropertyList();
        Type* type = TypeSerialized<E>::Instance();
        list->AddType(type, false);
        return type;
    }
    static constexpr uint32_t kFlags = 0;
};

template <class E>
    requires kIsReflected<E>
struct ElementType<E*> {
    static Type* Get(PropertyList* list) {
        E::StaticPropertyList();
        Type* type = TypeSerialized<E*>::Instance();
        list->AddType(type, false);
        return type;
    }
    static constexpr uint32_t kFlags = 0;
};

template <class E>
    requires kIsReflected<E>
struct ElementType<SharedPointer<E>> {
    static Type* Get(PropertyList* list) {
        E::StaticPropertyList();
        Type* type = TypeSerialized<SharedPointer<E>>::Instance();
        list->AddType(type, false);
        return type;
    }
    static constexpr uint32_t kFlags = 0;
};

template <class E>
    requires std::is_enum_v<E>
struct ElementType<E> {
    static Type* Get(PropertyList* list) {
        Type* type = EnumType<E>::Instance();
        list->AddType(type, false);
        list->AddTypeCopy(TypeCopyFunction<E, int, &EnumType<E>::FromInt>::Instance());
        list->AddTypeCopy(TypeCopyFunction<int, E, &EnumType<E>::ToInt>::Instance());
        list->AddTypeCopy(TypeCopyFunction<E, std::string, &EnumType<E>::FromText>::Instance());
        list->AddTypeCopy(TypeCopyFunction<std::string, E, &EnumType<E>::ToText>::Instance());
        list->AddTypeCopy(TypeCopyT<E, E>::Instance());
        return type;
    }
    static constexpr uint32_t kFlags = PF_Enumeration;
};

// The element type and the container of a member.
template <class M>
struct MemberKind {
    using Element = M;
    static Property::Container* Make(Type* type) { return new Property::StaticContainer(1, type->GetSize()); }
};

template <class E, size_t N>
struct MemberKind<E[N]> {
    using Element = E;
    static Property::Container* Make(Type* type) {
        return new Property::StaticContainer(static_cast<int32_t>(N), type->GetSize());
    }
};

template <class E>
struct MemberKind<std::vector<E>> {
    using Element = E;
    static Property::Container* Make(Type*) { return new VectorContainer<E>(); }
};

template <class E>
struct MemberKind<std::list<E>> {
    using Element = E;
    static Property::Container* Make(Type*) { return new ListContainer<E>(); }
};

// Adds the members of `Class` to its list.
template <class Class>
class PropertyDeclarer {
public:
    explicit PropertyDeclarer(PropertyList* list) : m_list(list) {}

    template <class Owner, class M>
    Property* Add(const char* name, M Owner::*member, uint32_t flags = PF_Default, const char* note = nullptr) {
        static_assert(std::is_base_of_v<Owner, Class>, "the member belongs to another class");
        using Kind = MemberKind<M>;
        using Element = ElementType<typename Kind::Element>;
        Type* type = Element::Get(m_list);
        if (type == nullptr) return nullptr;
        auto* property =
            new Property(Kind::Make(type), name, MemberOffset<Class>(member), type, flags | Element::kFlags, note);
        if constexpr (Element::kFlags & PF_Enumeration) Property::RegisterByTypeName(property);
        return m_list->AddProperty(property);
    }

private:
    PropertyList* m_list;
};

// The list of T, bound to T's Types, with T's converters; not yet filled.
template <class T>
PropertyList* MakeClassList(PropertyList* parent) {
    RegistrationGuard guard;
    Type* classType = TypeSerialized<T>::Instance();
    Type* pointerType = TypeSerialized<T*>::Instance();
    auto* list = new PropertyList(classType, pointerType, parent, BaseOffset<T>(), false);
    list->AddType(TypeSerialized<SharedPointer<T>>::Instance(), true);
    KeepClassConverters<T>(list);
    return list;
}

}  // namespace reflect_detail

// In the class body: declares the class's record, list and their virtual
// getters. Leaves the section public.
#define QV_REFLECTED_CLASS(Class)                                \
public:                                                          \
    static RegisteredClass* StaticClass();                       \
    static PropertyList* StaticPropertyList();                   \
    RegisteredClass* GetClass() const override;                  \
    PropertyList* GetPropertyList() const override

// In one source file: defines them and opens the member declarations.
#define QV_REFLECT_BEGIN(Class, Parent)                                                                     \
    RegisteredClass* Class::StaticClass() { return RegisterClassOnce<Class>(#Class, Parent::StaticClass()); } \
    RegisteredClass* Class::GetClass() const { return StaticClass(); }                                      \
    PropertyList* Class::GetPropertyList() const { return StaticPropertyList(); }                          \
    PropertyList* Class::StaticPropertyList() {                                                             \
        using ThisClass = Class;                                                                            \
        PropertyList* const parentList = Parent::StaticPropertyList();                                     \
        static PropertyList* const list = reflect_detail::MakeClassList<Class>(parentList);                 \
        if (list->IsComplete()) return list;                                                                \
        RegistrationGuard reflectGuard;                                                                     \
        if (list->IsInitialised()) return list;                                                             \
        list->Begin();                                                                                      \
        reflect_detail::PropertyDeclarer<Class> declare(list);

// A member with flags 7, or with the flags (and note) given.
#define QV_PROPERTY(member) declare.Add(#member, &ThisClass::member)
#define QV_PROPERTY_FLAGS(member, flags) declare.Add(#member, &ThisClass::member, (flags))
#define QV_PROPERTY_NOTE(member, flags, note) declare.Add(#member, &ThisClass::member, (flags), (note))
// A named value of an enumeration member: QV_ENUM_OPTION(m_type, DISK, "DISK").
#define QV_ENUM_OPTION(member, value, name) \
    list->AddOption(#member, std::to_string(static_cast<int>(value)).c_str(), (name))

#define QV_REFLECT_END()                     \
    (void)declare;                           \
    static_assert(sizeof(ThisClass) > 0);    \
    list->MarkComplete();                    \
    return list;                             \
    }
