#pragma once
// The getters of registered types.
//
// TypeSerialized<T>::Instance gives T's working type: the one registered
// under TypeName<T>, or a new TypeSerialized<T> that takes the name over
// from a placeholder. TypeDeclared<T>::Instance gives whatever type holds
// the name, or a placeholder that allocates nothing and that the first
// working type displaces.
//
// Both getters register the built-in types before they look anything up,
// and create under the registration lock, so each type is made once whatever
// the threads; later calls are one atomic load. The getters keep plain
// pointers: types live until the process ends.
//
// A working type allocates with `new T()` (nothing for a class that cannot be
// made so, such as an abstract one), frees with `delete` and reads and
// writes through TypeEncoding<T> when it is specialised (the built-in types);
// otherwise reading and writing log and fail.

#include <atomic>
#include <new>
#include <type_traits>

#include "Core/Common/ObjectProperty/BuiltInTypes.h"
#include "Core/Common/ObjectProperty/Type.h"

// Types whose values point at other values: plain pointers and shared
// pointers.
template <class T>
struct TypeIsPointer : std::is_pointer<T> {};
template <class T>
struct TypeIsPointer<SharedPointer<T>> : std::true_type {};

template <class T>
class TypeSerialized final : public Type {
public:
    static Type* Instance();

    explicit TypeSerialized(const char* name)
        : Type(name, static_cast<uint32_t>(sizeof(T)), TypeIsPointer<T>::value, false) {
        EnterRegistry();
    }

    bool IsReplaceable() const override { return false; }

    // An abstract class (the base of a reflected family) allocates nothing.
    void* Allocate() override {
        if (TypeAllocator* allocator = GetAllocator()) return allocator->Allocate();
        if constexpr (std::is_default_constructible_v<T>) {
            return new (std::nothrow) T();
        } else {
            return nullptr;
        }
    }
    void Free(void* value) override {
        if (TypeAllocator* allocator = GetAllocator()) {
            allocator->Free(value);
            return;
        }
        delete static_cast<T*>(value);
    }
    bool Construct(void* value) override {
        if constexpr (std::is_default_constructible_v<T>) {
            if (value) new (value) T();
            return true;
        } else {
            return Type::Construct(value);
        }
    }
    bool Destruct(void* value) override {
        if (value) static_cast<T*>(value)->~T();
        return true;
    }
    bool Read(BitIterator& iterator, void* value) override {
        if constexpr (TypeEncoding<T>::kDefined) {
            return TypeEncoding<T>::Read(iterator, *static_cast<T*>(value));
        } else {
            return Type::Read(iterator, value);
        }
    }
    bool Write(BitIterator& iterator, const void* value) override {
        if constexpr (TypeEncoding<T>::kDefined) {
            return TypeEncoding<T>::Write(iterator, *static_cast<const T*>(value));
        } else {
            return Type::Write(iterator, value);
        }
    }
};

// A type known by name only.
template <class T>
class TypeDeclared final : public Type {
public:
    static Type* Instance();

    explicit TypeDeclared(const char* name) : Type(name, static_cast<uint32_t>(sizeof(T)), false, true) {
        EnterRegistry();
    }

    bool IsReplaceable() const override { return true; }
    void* Allocate() override { return nullptr; }
    void Free(void*) override {}
    bool Construct(void*) override { return false; }
    bool Destruct(void*) override { return false; }
};

template <class T>
Type* TypeSerialized<T>::Instance() {
    static std::atomic<Type*> remembered{nullptr};
    static bool lookedUp = false;  // under the registration lock
    Type* type = remembered.load(std::memory_order_acquire);
    if (type && !type->IsReplaceable()) return type;
    RegistrationGuard guard;
    if (!lookedUp) {
        lookedUp = true;
        remembered.store(Type::Find(TypeName<T>()), std::memory_order_release);
    }
    type = remembered.load(std::memory_order_acquire);
    if (type && !type->IsReplaceable()) return type;
    type = new (std::nothrow) TypeSerialized<T>(TypeName<T>());
    if (type) remembered.store(type, std::memory_order_release);
    return type;
}

template <class T>
Type* TypeDeclared<T>::Instance() {
    static std::atomic<Type*> remembered{nullptr};
    Type* type = remembered.load(std::memory_order_acquire);
    if (type) return type;
    RegistrationGuard guard;
    type = remembered.load(std::memory_order_acquire);
    if (type) return type;
    type = Type::Find(TypeName<T>());
    if (!type) type = new (std::nothrow) TypeDeclared<T>(TypeName<T>());
    remembered.store(type, std::memory_order_release);
    return type;
}
