/*
 * Implements the run-time description of class members: callable functions, properties, and the
 * fixed-size storage kind. A property turns an object pointer into a member address by adding its
 * offset, then leaves counting, access and resizing to its container and encoding to its Type.
 * Changes to elements can notify the object's observers, which happens before the container is
 * touched. A process-wide index, guarded by its own lock, finds properties by Type name; entries
 * are added by an explicit call and removed when the property is destroyed.
 */
#include "Core/Common/ObjectProperty/Property.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "Core/Common/ObjectProperty/PropertyClass.h"
#include "Core/Common/ObjectProperty/PropertyList.h"
#include "Core/Common/Utility/TextUtils.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// The index of properties by Type name.
struct TypeNameIndex {
    // Held for every access to byName.
    std::mutex lock;
    // The pointers do not own their properties; the Property destructor takes its own entry out.
    std::map<std::string, std::list<Property*>> byName;
};

TypeNameIndex& Index() {
    // Allocated once and never deleted, so a property destroyed during static teardown still finds
    // a live map and lock.
    static TypeNameIndex* const index = new TypeNameIndex;
    return *index;
}

}  // namespace

SharedPointer<Type> KeepType(Type* type) { return SharedPointer<Type>(type, DoNotDelete()); }

// ---- Function ---------------------------------------------------------------

Function::Function(const char* name, AbstractFunctor* functor, uint32_t flags, const char* note)
    : m_name(name ? name : ""), m_functor(functor), m_flags(flags), m_note(note ? note : "") {}

// The copy shares the functor with the original and reports the same owner until SetOwner is
// called.
Function::Function(const Function& other)
    : SharedObject(other),
      m_owner(other.m_owner),
      m_name(other.m_name),
      m_functor(other.m_functor),
      m_flags(other.m_flags),
      m_note(other.m_note) {}

Function::~Function() = default;

// A false result can mean disabled, no functor, or a refusal by the functor itself. Exceptions
// from the functor pass through to the caller.
bool Function::Invoke(PropertyClass* object, Value& result, std::vector<Value>& arguments) {
    if ((m_flags & kDisabled) != 0 || !m_functor) return false;
    return m_functor->Invoke(object, result, arguments);
}

// ---- Static container -------------------------------------------------------

void* Property::StaticContainer::GetElement(void* storage, int index) const {
    if (storage == nullptr || index < 0 || index >= m_count) return nullptr;
    // The index is widened before multiplying. With 12-byte elements, index 2 lies 24 bytes into
    // the storage.
    return static_cast<char*>(storage) + static_cast<size_t>(index) * m_elementSize;
}

// The element Type is reached through the owning property, so the container must have its owner
// set first; without an owner or Type nothing is constructed.
void Property::StaticContainer::Construct(void* storage) {
    Type* type = GetOwner() ? GetOwner()->GetType() : nullptr;
    if (type == nullptr) return;
    for (int i = 0; i < m_count; ++i) type->Construct(GetElement(storage, i));
}

void Property::StaticContainer::Destruct(void* storage) {
    Type* type = GetOwner() ? GetOwner()->GetType() : nullptr;
    if (type == nullptr) return;
    for (int i = 0; i < m_count; ++i) type->Destruct(GetElement(storage, i));
}

// ---- Property ---------------------------------------------------------------

uint32_t Property::HashName(const char* name) {
    if (name == nullptr || *name == '\0') return 0;
    uint32_t hash = 5381;
    for (const char* c = name; *c != '\0'; ++c) {
        // Going through signed char makes bytes from 0x80 up count as negative on every platform,
        // so 0xE9 adds -23. For plain text, "a" gives 5381 * 33 + 97 = 177670.
        hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)));
    }
    return hash & 0x7FFFFFFF;
}

// The initialisers depend on the member order in the class: m_serialHash reads m_nameHash, and
// m_note falls back on m_name, so both sources must stay declared before their users. The serial
// hash is an unsigned sum that may wrap and, unlike the name hash, can use all 32 bits.
Property::Property(Container* container, const char* name, int32_t offset, Type* type, uint32_t flags,
                   const char* note)
    : m_container(container),
      m_name(name ? name : ""),
      m_nameHash(HashName(name)),
      m_serialHash((type ? type->GetNameHash() : 0) + m_nameHash),
      m_offset(offset),
      m_type(KeepType(type)),
      m_flags(flags),
      m_note(note ? note : m_name) {
    // The static container finds its element Type through this link.
    if (m_container) m_container->SetOwner(this);
}

// Owner, index and callback carry over until the setters replace them. The copy is not entered in
// the Type name index; that takes its own RegisterByTypeName call.
Property::Property(const Property& other)
    : SharedObject(other),
      m_callback(other.m_callback),
      m_owner(other.m_owner),
      m_container(other.m_container),
      m_index(other.m_index),
      m_name(other.m_name),
      m_nameHash(other.m_nameHash),
      m_serialHash(other.m_serialHash),
      m_offset(other.m_offset),
      m_type(other.m_type),
      m_flags(other.m_flags),
      m_note(other.m_note),
      m_editorInfo(other.m_editorInfo),
      m_options(other.m_options) {}

// Runs while m_type is still alive, since members are destroyed after the body, and the index key
// comes from that Type. A property that was never registered is simply not found.
Property::~Property() { UnregisterByTypeName(this); }

// A property without a Type fails here too, and the warning then shows an empty Type name.
bool Property::Read(BitIterator& iterator, void* element) {
    if (m_type && m_type->Read(iterator, element)) return true;
    QV_LOG(LL_Warning, "COMMON", "Property::Read", "Unable to read Property(%s) with Type(%s)", m_name,
           m_type ? m_type->GetName().c_str() : "");
    return false;
}

bool Property::Write(BitIterator& iterator, const void* element) {
    if (m_type && m_type->Write(iterator, element)) return true;
    QV_LOG(LL_Warning, "COMMON", "Property::Write", "Unable to write Property(%s) with Type(%s)", m_name,
           m_type ? m_type->GetName().c_str() : "");
    return false;
}

// The serial hash combines Type and name, so changing either normally changes it; the alternate
// hashes let a property answer to further values.
bool Property::MatchesHash(uint32_t hash) const {
    if (hash == m_serialHash) return true;
    for (uint32_t alternate : m_alternateHashes) {
        if (alternate == hash) return true;
    }
    return false;
}

void Property::SetDefault(const Value& value) {
    // The old default is replaced before the conversion is tried, and a failed conversion is only
    // logged, so callers get no sign of it.
    m_default = value;
    if (!m_default.ConvertTo(m_type.get())) {
        QV_LOG(LL_Warning, "COMMON", "Property::SetDefault", "Failed to change default value type to %s for property %s",
               m_type ? m_type->GetName().c_str() : "", m_name);
    }
}

// The first match wins. With options "Red" and "red", a search for "red" returns 1 when exact and
// 0 when not.
int Property::FindOption(const char* name, bool exact) const {
    if (name == nullptr) return -1;
    for (size_t i = 0; i < m_options.size(); ++i) {
        const char* optionName = m_options[i].name.c_str();
        if (exact ? m_options[i].name == name : CompareNoCase(optionName, name) == 0) return static_cast<int>(i);
    }
    return -1;
}

// The text belongs to the option, so the pointer must not be kept across a change to the options.
const char* Property::GetOptionValueText(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= m_options.size()) return nullptr;
    return m_options[static_cast<size_t>(index)].valueText.c_str();
}

// Later options move down by one, so indices obtained earlier no longer fit.
void Property::RemoveOption(int index) {
    if (index < 0 || static_cast<size_t>(index) >= m_options.size()) return;
    m_options.erase(m_options.begin() + index);
}

void Property::AddOption(const char* valueText, const char* name) {
    PropertyOption option;
    option.valueText = valueText ? valueText : "";
    // Text that does not start with a number gives 0, and trailing text is ignored: "12abc" gives
    // 12.
    option.value = std::atoi(option.valueText.c_str());
    option.name = name ? name : "";
    m_options.push_back(std::move(option));
}

void Property::SetMutator(Function* mutator) { m_mutator = SharedPointer<Function>(mutator); }

void* Property::GetStorage(const PropertyClass* object) const {
    if (object == nullptr) return nullptr;
    // The offset counts from the PropertyClass part, which need not be the start of the full
    // object, so the argument must already point to that part. Dropping const lets reading and
    // changing share this one path.
    return const_cast<char*>(reinterpret_cast<const char*>(object)) + m_offset;
}

int Property::GetCount(const PropertyClass* object) const {
    void* storage = GetStorage(object);
    return storage && m_container ? m_container->GetCount(storage) : 0;
}

// Call GetCount first when only looking: asking a "Vector" of 2 elements for index 5 resizes it to
// 6.
void* Property::GetElement(const PropertyClass* object, int index) const {
    void* storage = GetStorage(object);
    return storage && m_container ? m_container->GetElement(storage, index) : nullptr;
}

int Property::AddElement(PropertyClass* object, bool notify) {
    if (object == nullptr || !m_container) return -1;
    // The count before the change is the index a dynamic container will give the new element.
    if (notify) object->NotifyObservers(this, GetCount(object));
    return m_container->AddElement(GetStorage(object));
}

bool Property::RemoveElement(PropertyClass* object, int index, bool notify) {
    if (object == nullptr || !m_container) return false;
    // Sent before the container checks the index, so a notice does not prove that an element was
    // removed.
    if (notify) object->NotifyObservers(this, index);
    return m_container->RemoveElement(GetStorage(object), index);
}

void Property::ClearElements(PropertyClass* object, bool notify) {
    if (object == nullptr || !m_container) return;
    // Index -1 stands for the property as a whole, here and in ResizeElements.
    if (notify) object->NotifyObservers(this, -1);
    m_container->Clear(GetStorage(object));
}

bool Property::ResizeElements(PropertyClass* object, int count, bool notify) {
    if (object == nullptr || !m_container) return false;
    if (notify) object->NotifyObservers(this, -1);
    return m_container->Resize(GetStorage(object), count);
}

// ---- Index by Type name -----------------------------------------------------

void Property::RegisterByTypeName(Property* property) {
    if (property == nullptr || property->GetType() == nullptr) return;
    TypeNameIndex& index = Index();
    std::lock_guard<std::mutex> guard(index.lock);
    // Duplicates are not checked, so registering a property twice lists it twice.
    index.byName[property->GetType()->GetName()].push_back(property);
}

void Property::UnregisterByTypeName(Property* property) {
    if (property == nullptr || property->GetType() == nullptr) return;
    TypeNameIndex& index = Index();
    std::lock_guard<std::mutex> guard(index.lock);
    auto found = index.byName.find(property->GetType()->GetName());
    if (found == index.byName.end()) return;
    // Removes every entry for this property, including repeated ones.
    found->second.remove(property);
    if (found->second.empty()) index.byName.erase(found);
}

// Returns a copy made under the lock, so callers can walk it without holding the lock. The copy
// does not keep the properties alive.
std::list<Property*> Property::GetPropertiesOfType(const std::string& typeName) {
    TypeNameIndex& index = Index();
    std::lock_guard<std::mutex> guard(index.lock);
    auto found = index.byName.find(typeName);
    return found == index.byName.end() ? std::list<Property*>() : found->second;
}

// When several properties fit, the one registered first is returned.
Property* Property::FindPropertyOfType(const std::string& typeName, const std::string& className) {
    for (Property* property : GetPropertiesOfType(typeName)) {
        PropertyList* owner = property->GetOwner();
        // A property has no owner until a list adds it, so it cannot be matched to a class yet.
        if (owner == nullptr || owner->GetClassType() == nullptr) continue;
        const std::string& name = owner->GetClassType()->GetName();
        const size_t blank = name.find(' ');
        // Cuts only at the first blank: "class Color" becomes "Color" and "class Point<unsigned
        // int>" becomes "Point<unsigned int>". A name without a blank is compared whole.
        const std::string bare = blank == std::string::npos ? name : name.substr(blank + 1);
        if (bare == className) return property;
    }
    return nullptr;
}
