/*
 * Keeps the process-wide registry that turns a type's name, name hash or id into its Type object,
 * and supplies the base operations types fall back on. A lookup by name hashes the text, makes
 * sure the built-in types are registered and then reads a registry table. Two locks are involved:
 * the recursive registration lock covers the whole built-in registration, while the registry's own
 * lock is taken for single table operations. A type enters the tables through EnterRegistry, and
 * its destructor takes it out again.
 */
#include "Core/Common/ObjectProperty/Type.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libLog/Log.h"

// Fills the built-in list (BuiltInTypes.cpp).
void RegisterBuiltInTypeList();

// Arguments are joined by commas without spaces, and a closing '>' is kept apart from one before
// it: head Map with int and List<int> gives "Map<int,List<int> >", and no arguments give "Map<>".
// Types are found by the hash of their name, so other spacing would give another hash.
std::string ComposeTemplateTypeName(const char* head, std::initializer_list<std::string> arguments) {
    std::string name = head;
    name += '<';
    bool first = true;
    for (const std::string& argument : arguments) {
        if (!first) name += ',';
        name += argument;
        first = false;
    }
    if (name.back() == '>') name += ' ';
    name += '>';
    return name;
}

// The by-hash and by-id tables, the skipped names and the id counter, under
// one lock that is held only while they are read or changed.
class TypeRegistry {
public:
    // The registry is never deleted, so a type destroyed during static destruction can still leave
    // it.
    static TypeRegistry& Get() {
        static TypeRegistry* registry = new TypeRegistry;
        return *registry;
    }

    void Enter(Type* type) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_byHash.find(type->m_nameHash);
        if (found == m_byHash.end()) {
            m_byHash.emplace(type->m_nameHash, type);
            type->m_registered = true;
        } else if (found->second->IsReplaceable()) {
            // The displaced type loses only its name: it stays in the by-id table, and the cleared
            // flag tells its later Leave to skip the by-hash table.
            found->second->m_registered = false;
            found->second = type;
            type->m_registered = true;
        }
        // Runs also when another type keeps the hash, so a type that lost the name is still found
        // by id. Ids start at 0 and are not reused after Leave.
        type->m_id = m_nextId++;
        m_byId.emplace(type->m_id, type);
    }

    // Does nothing for a type that never entered: its flag is false and its id is still -1, which
    // no entry has.
    void Leave(Type* type) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (type->m_registered) {
            auto found = m_byHash.find(type->m_nameHash);
            if (found != m_byHash.end() && found->second == type) m_byHash.erase(found);
            type->m_registered = false;
        }
        auto found = m_byId.find(type->m_id);
        if (found != m_byId.end() && found->second == type) m_byId.erase(found);
    }

    Type* ByHash(uint32_t hash) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_byHash.find(hash);
        return found == m_byHash.end() ? nullptr : found->second;
    }

    Type* ById(int32_t id) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_byId.find(id);
        return found == m_byId.end() ? nullptr : found->second;
    }

    bool IsSkipped(uint32_t hash) {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_skipped.count(hash) != 0;
    }

    // Needs the lock because Enter on another thread may clear the flag of a type it displaces.
    bool IsRegistered(const Type* type) {
        std::lock_guard<std::mutex> guard(m_lock);
        return type->m_registered;
    }

private:
    std::mutex m_lock;
    std::unordered_map<uint32_t, Type*> m_byHash;
    std::unordered_map<int32_t, Type*> m_byId;
    std::unordered_set<uint32_t> m_skipped;
    int32_t m_nextId = 0;
};

namespace {

std::recursive_mutex& RegistrationLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

std::atomic<bool> g_builtInsRegistered{false};
bool g_builtInsRegistering = false;  // under the registration lock

}  // namespace

RegistrationGuard::RegistrationGuard() { RegistrationLock().lock(); }
RegistrationGuard::~RegistrationGuard() { RegistrationLock().unlock(); }

void RegisterBuiltInTypes() {
    if (g_builtInsRegistered.load(std::memory_order_acquire)) return;
    RegistrationGuard guard;
    // Inside the registration (the getters it calls come back here), or
    // another thread finished it while this one waited for the lock.
    if (g_builtInsRegistering || g_builtInsRegistered.load(std::memory_order_acquire)) return;
    g_builtInsRegistering = true;
    RegisterBuiltInTypeList();
    g_builtInsRegistering = false;
    // Pairs with the acquire load at the top, so a thread that returns there without locking sees
    // everything the registration wrote.
    g_builtInsRegistered.store(true, std::memory_order_release);
}

// The hash is taken from m_name, which must therefore stay declared before m_nameHash: members are
// initialised in declaration order. A null name becomes an empty string.
Type::Type(const char* name, uint32_t size, bool isPointer, bool declaredOnly)
    : m_name(name ? name : ""),
      m_nameHash(static_cast<uint32_t>(HashStringId(m_name.c_str()))),
      m_size(size),
      m_isPointer(isPointer),
      m_declaredOnly(declaredOnly) {}

Type::~Type() {
    LeaveRegistry();
    delete m_allocator;
}

void Type::EnterRegistry() { TypeRegistry::Get().Enter(this); }
void Type::LeaveRegistry() { TypeRegistry::Get().Leave(this); }

bool Type::IsRegistered() const { return TypeRegistry::Get().IsRegistered(this); }

void Type::SetAllocator(TypeAllocator* allocator) {
    // Without this check, setting the current allocator again would delete it and keep the
    // dangling pointer.
    if (allocator == m_allocator) return;
    delete m_allocator;
    m_allocator = allocator;
}

bool Type::Construct(void*) {
    QV_LOG(LL_Error, "Type", "Type::Construct", "Type::Construct() not implemented for this type (%s)",
           m_name.c_str());
    return false;
}

bool Type::Destruct(void*) {
    QV_LOG(LL_Error, "Type", "Type::Destruct", "Type::Destruct() not implemented for this type (%s)",
           m_name.c_str());
    return false;
}

namespace {
void LogNoSerializer(const char* function, const std::string& name) {
    QV_LOG(LL_Error, "Type", function,
           "No type Serializer found for '%s'. You may be missing a TypeSerialized<YourType>::Instance() "
           "or should be using BEGIN_SERIALIZED_PROPERTY_LIST",
           name.c_str());
}
}  // namespace

bool Type::Read(BitIterator&, void*) {
    LogNoSerializer("Type::Read", m_name);
    return false;
}

bool Type::Write(BitIterator&, const void*) {
    LogNoSerializer("Type::Write", m_name);
    return false;
}

Type* Type::Find(const char* name) {
    if (name == nullptr) return nullptr;
    return FindByHash(static_cast<uint32_t>(HashStringId(name)));
}

int32_t Type::FindId(const char* name) {
    Type* type = Find(name);
    return type ? type->GetId() : -1;
}

Type* Type::FindByHash(uint32_t hash) {
    RegisterBuiltInTypes();
    return TypeRegistry::Get().ByHash(hash);
}

Type* Type::FindById(int32_t id) {
    RegisterBuiltInTypes();
    return TypeRegistry::Get().ById(id);
}

bool Type::IsSkippedName(const char* name) {
    return name != nullptr && IsSkippedName(static_cast<uint32_t>(HashStringId(name)));
}

bool Type::IsSkippedName(uint32_t hash) { return TypeRegistry::Get().IsSkipped(hash); }
