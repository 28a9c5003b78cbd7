#pragma once
// The class registry: one process-wide identity record per class name, with
// a link to the parent class's record, so that code can ask at run time
// whether an object is of a class or derived from it, and cast down only
// when it is.
//
// Records are keyed by the 31-bit djb2 hash of the name; two names with the
// same hash share one record (the later registration wins). A record lives
// until the process ends and never moves: registering a name again rewrites
// the record in place. Records can't be copied.
//
// A class family takes part with two things: each class has a static getter
// returning its record, written with RegisterClassOnce so the record is made
// once, on first use, from any thread:
//
//     RegisteredClass* FileDisk::StaticClass() {
//         return RegisterClassOnce<FileDisk>("FileDisk", FileAbstract::StaticClass());
//     }
//
// and the family names an object's dynamic class through an overload
// `const RegisteredClass* DynamicClassOf(const Base*)` (calling its first
// virtual operation). DynamicCast then checks before it casts. A family may
// add `const RegisteredClass* CastFallbackClass(const Base*)`: an object of
// that class (or derived from it) passes a cast to any class of the family;
// the pointer it yields is no real T, so only the family's base (virtual)
// operations may be called through it.
//
// Threads: Register and the lookups hold the registry's lock; any thread may
// call them. IsA reads the parent links without it.

#include <cstdint>
#include <string>

class RegisteredClass {
public:
    RegisteredClass() = default;
    RegisteredClass(const RegisteredClass&) = delete;
    RegisteredClass& operator=(const RegisteredClass&) = delete;

    // With `exact`, true only for the same class (same hash); otherwise true
    // for that class or any class it derives from.
    bool IsA(const RegisteredClass* other, bool exact = false) const;

    const std::string& GetName() const { return m_name; }
    uint32_t GetHash() const { return m_hash; }
    RegisteredClass* GetParent() const { return m_parent; }
    uint32_t GetParentHash() const { return m_parentHash; }

private:
    friend class ClassRegistry;

    std::string m_name;
    uint32_t m_hash = 0;
    RegisteredClass* m_parent = nullptr;
    uint32_t m_parentHash = 0;
};

class ClassRegistry {
public:
    // Finds or adds the record of the name's hash and sets its name, parent
    // (null for a root class) and the parent's hash. The same name again
    // returns the same record with the parent given last.
    static RegisteredClass* Register(const char* name, RegisteredClass* parent);
    static RegisteredClass* Register(const std::string& name, RegisteredClass* parent);

    // Null when nothing is registered under the hash (or the name's hash).
    static RegisteredClass* FindByHash(uint32_t hash);
    static RegisteredClass* Find(const char* name);
    static RegisteredClass* Find(const std::string& name);

    // The registry's key of a name: djb2 over signed characters, 31 bits;
    // 0 for an empty name.
    static uint32_t HashName(const std::string& name);
};

// The record of class `Class`, registered on the first call (from whichever
// thread comes first; the others wait for it) and returned ever after.
template <class Class>
RegisteredClass* RegisterClassOnce(const char* name, RegisteredClass* parent) {
    static RegisteredClass* const record = ClassRegistry::Register(name, parent);
    return record;
}

// Verified down-cast: a null source gives a null destination and true; an
// object whose dynamic class is T or derives from it (or passes the family's
// fallback class) is stored in `destination` and gives true; otherwise the
// result is false and `destination` is left alone.
template <class T, class Source>
bool DynamicCast(T*& destination, Source* source) {
    if (source == nullptr) {
        destination = nullptr;
        return true;
    }
    const RegisteredClass* dynamicClass = DynamicClassOf(source);
    if (dynamicClass == nullptr) return false;
    if (dynamicClass->IsA(T::StaticClass(), false)) {
        destination = static_cast<T*>(source);
        return true;
    }
    if constexpr (requires(const T* t) { CastFallbackClass(t); }) {
        if (dynamicClass->IsA(CastFallbackClass(static_cast<const T*>(nullptr)), false)) {
            // The object is no T: the pointer carries its address, and only the
            // family's base operations may be called through it.
            destination = reinterpret_cast<T*>(source);
            return true;
        }
    }
    return false;
}
