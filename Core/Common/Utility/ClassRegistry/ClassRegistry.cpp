/*
 * Keeps one process-wide table from name hash to class record and answers whether one class
 * derives from another. The overloads taking a name hash it and meet in a single lookup and a
 * single insert, both made under the table's lock. The inheritance test then runs on the records
 * alone, following parent pointers.
 */
#include "Core/Common/Utility/ClassRegistry/ClassRegistry.h"

#include <unordered_map>

#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libKal/QVLock.h"

namespace {

// The table and its lock are made on first use (a thread-safe local static)
// and never freed, so a class may still be looked up while the process ends.
struct Registry {
    QVCriticalSection lock;
    // Nodes never move, so record addresses stay valid.
    std::unordered_map<uint32_t, RegisteredClass> records;
};

Registry& TheRegistry() {
    static Registry* const registry = new Registry;
    return *registry;
}

}  // namespace

bool RegisteredClass::IsA(const RegisteredClass* other, bool exact) const {
    if (other == nullptr) return false;
    if (exact) return m_hash == other->m_hash;
    // The walk starts at this record itself, so a class counts as derived from itself; a root's
    // null parent ends it.
    for (const RegisteredClass* record = this; record != nullptr; record = record->m_parent) {
        if (record->m_hash == other->m_hash) return true;
    }
    return false;
}

uint32_t ClassRegistry::HashName(const std::string& name) {
    return static_cast<uint32_t>(HashStringDjb2(name));
}

RegisteredClass* ClassRegistry::Register(const std::string& name, RegisteredClass* parent) {
    const uint32_t hash = HashName(name);
    Registry& registry = TheRegistry();
    QVScopedLock guard(registry.lock);
    // try_emplace builds the record inside its node, which a type without copying needs, and hands
    // back the existing one when the hash is already known.
    RegisteredClass& record = registry.records.try_emplace(hash).first->second;
    record.m_name = name;
    record.m_hash = hash;
    record.m_parent = parent;
    record.m_parentHash = parent != nullptr ? parent->m_hash : 0;
    return &record;
}

RegisteredClass* ClassRegistry::Register(const char* name, RegisteredClass* parent) {
    return Register(std::string(name != nullptr ? name : ""), parent);
}

RegisteredClass* ClassRegistry::FindByHash(uint32_t hash) {
    Registry& registry = TheRegistry();
    QVScopedLock guard(registry.lock);
    auto found = registry.records.find(hash);
    return found == registry.records.end() ? nullptr : &found->second;
}

RegisteredClass* ClassRegistry::Find(const std::string& name) {
    return FindByHash(HashName(name));
}

RegisteredClass* ClassRegistry::Find(const char* name) {
    return Find(std::string(name != nullptr ? name : ""));
}
