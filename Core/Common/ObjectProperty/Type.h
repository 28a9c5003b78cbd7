#pragma once
// Type: one registered kind of value (name, name hash, id, byte size) with
// the operations that allocate, construct, destroy, read and write a value of
// it at bit level.
//
// The registry finds a type by name, by name hash (what binary streams carry)
// or by id (what converters key on). The first type to claim a name hash
// keeps it unless it is replaceable (a placeholder or a run-time class): a
// replaceable holder is displaced by the next type of that hash, a working
// type never is. Every constructed type takes the next id, also one left
// unreachable by name. Types are created on first use by the getters of
// TypeSerialized.h and live until the process ends.
//
// Registration runs on whatever thread first uses a type. The by-hash and
// by-id tables and the id counter share one lock, held only while a table
// changes or is read; the getters serialise their own creation under the
// object model's registration lock (RegistrationGuard), which is recursive
// because a getter registers the built-in types first and they call getters.
// Lookups return plain pointers: types are never destroyed while in use.
//
// Failure: the base operations log (category "Type", LL_Error) and return
// false; lookups give null or -1.

#include <cstdint>
#include <string>

#include "Core/Common/ObjectProperty/TypeName.h"
#include "Core/Common/Utility/SharedPointer/SharedObject.h"

class BitIterator;
class PropertyList;

// Hands out and takes back values of a type in place of its own Allocate
// and Free. A type owns its allocator.
class TypeAllocator {
public:
    virtual ~TypeAllocator() = default;
    virtual void* Allocate() = 0;
    virtual void Free(void* value) = 0;
};

// Shared through SharedPointer<Type> (the built-in list holds the built-ins).
class Type : public SharedObject {
public:
    // Stores the name, its hash, the size and the flags; the type is
    // registered and numbered by EnterRegistry.
    Type(const char* name, uint32_t size, bool isPointer, bool declaredOnly);
    virtual ~Type();
    Type(const Type&) = delete;
    Type& operator=(const Type&) = delete;

    // May a later type of the same name hash take over the registry entry?
    virtual bool IsReplaceable() const = 0;
    // A new default-initialised value on the heap; null when memory runs out.
    virtual void* Allocate() = 0;
    // Destroys and releases a value made by Allocate.
    virtual void Free(void* value) = 0;
    virtual bool Construct(void* value);
    virtual bool Destruct(void* value);
    virtual bool Read(BitIterator& iterator, void* value);
    virtual bool Write(BitIterator& iterator, const void* value);

    int32_t GetId() const { return m_id; }
    const std::string& GetName() const { return m_name; }
    uint32_t GetNameHash() const { return m_nameHash; }
    uint32_t GetSize() const { return m_size; }
    bool IsPointer() const { return m_isPointer; }
    bool IsDeclaredOnly() const { return m_declaredOnly; }
    // True while this type holds the by-hash entry of its name hash.
    bool IsRegistered() const;

    PropertyList* GetPropertyList() const { return m_propertyList; }
    void SetPropertyList(PropertyList* list) { m_propertyList = list; }
    Type* GetSaveLink() const { return m_saveLink; }
    void SetSaveLink(Type* type) { m_saveLink = type; }
    Type* GetLoadLink() const { return m_loadLink; }
    void SetLoadLink(Type* type) { m_loadLink = type; }
    TypeAllocator* GetAllocator() const { return m_allocator; }
    // Takes ownership; the previous allocator is deleted.
    void SetAllocator(TypeAllocator* allocator);

    // Lookups; each registers the built-in types first.
    static Type* Find(const char* name);
    static int32_t FindId(const char* name);
    static Type* FindByHash(uint32_t hash);
    static Type* FindById(int32_t id);
    // Names that loaders may meet unregistered without complaint.
    static bool IsSkippedName(const char* name);
    static bool IsSkippedName(uint32_t hash);

protected:
    // Enters the type in the registry. The most-derived constructor calls it
    // last, so that no other thread can reach a half-built type.
    void EnterRegistry();

private:
    friend class TypeRegistry;
    void LeaveRegistry();

    int32_t m_id = -1;
    std::string m_name;
    uint32_t m_nameHash = 0;
    bool m_registered = false;  // guarded by the registry's lock
    uint32_t m_size = 0;
    bool m_isPointer = false;
    bool m_declaredOnly = false;
    PropertyList* m_propertyList = nullptr;
    Type* m_saveLink = nullptr;
    Type* m_loadLink = nullptr;
    TypeAllocator* m_allocator = nullptr;
};

// The object model's registration lock: held (recursively) while a getter
// creates a type or a converter and while the built-ins register, so that
// each is created once whatever the threads.
class RegistrationGuard {
public:
    RegistrationGuard();
    ~RegistrationGuard();
    RegistrationGuard(const RegistrationGuard&) = delete;
    RegistrationGuard& operator=(const RegistrationGuard&) = delete;
};

// Registers the built-in types once per process (ids 0 to 52 when nothing
// registered before). Any thread; a call made while another thread registers
// waits for it, a call from inside the registration returns at once.
void RegisterBuiltInTypes();

// The id of T's registered type, -1 when it has none; computed on each call.
template <class T>
int32_t TypeId() {
    return Type::FindId(TypeName<T>());
}
