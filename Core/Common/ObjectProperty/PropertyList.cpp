/*
 * Builds, searches and empties the member tables of reflected classes. Begin seeds a list with its
 * parent's entries, and AddProperty and AddFunction then replace same-named entries or append new
 * ones, so the parent has to be filled before Begin runs. The calls that change a property by name
 * look it up without regard to case and act on a Property object that the parent's list may share.
 * A process-wide register with its own mutex records the lists that have begun, so that ResetAll
 * can reach them.
 */
#include "Core/Common/ObjectProperty/PropertyList.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>

#include "Core/Common/Utility/TextUtils.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// The mutex guards only the register itself; the contents of a list are not protected by it.
struct AllLists {
    std::mutex lock;
    std::list<PropertyList*> lists;
};

// Allocated once and never freed, so a PropertyList destroyed during process exit can still lock
// the register.
AllLists& TheLists() {
    static AllLists* const all = new AllLists;
    return *all;
}

// The class Type's name without any "class " or "struct ".
std::string ListName(const Type* type) {
    if (type == nullptr) return std::string();
    std::string name = type->GetName();
    for (const char* prefix : {"class ", "struct "}) {
        const size_t length = std::strlen(prefix);
        // The search resumes where the prefix was cut, so nested ones go too: "class Vector<class
        // Foo>" becomes "Vector<Foo>".
        for (size_t at = name.find(prefix); at != std::string::npos; at = name.find(prefix, at)) {
            name.erase(at, length);
        }
    }
    return name;
}

const char* NameOf(const Property& property) { return property.GetName(); }
const char* NameOf(const Function& function) { return function.GetName().c_str(); }

// The first match wins, and inherited entries come first; a null name gives -1, like an unknown
// one.
template <class T>
int FindByName(const std::vector<SharedPointer<T>>& entries, const char* name) {
    if (name == nullptr) return -1;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (CompareNoCase(NameOf(*entries[i]), name) == 0) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

PropertyList::PropertyList(Type* classType, Type* pointerType, PropertyList* parent, int32_t baseOffset,
                           bool classFlag)
    : m_classFlag(classFlag),
      m_baseOffset(baseOffset),
      m_parent(parent),
      m_classType(KeepType(classType)),
      m_pointerType(KeepType(pointerType)),
      m_name(ListName(classType)) {
    // The Types point back to this list from here on, which is why the destructor has to unbind
    // them. The register is not touched until Begin.
    if (classType) classType->SetPropertyList(this);
    if (pointerType) pointerType->SetPropertyList(this);
    if (parent) parent->AddChild(this);
}

PropertyList::~PropertyList() {
    // Children keep the entries they copied, but their parent pointer must be cleared or IsA would
    // walk into freed memory.
    for (PropertyList* child : m_children) child->SetParent(nullptr);
    if (m_parent) m_parent->RemoveChild(this);
    for (Type* type : {m_classType.get(), m_pointerType.get()}) {
        // A Type may have been bound to another list since; only a binding that still names this
        // list is cleared.
        if (type && type->GetPropertyList() == this) type->SetPropertyList(nullptr);
    }
    for (const SharedPointer<Type>& type : m_types) {
        if (type && type->GetPropertyList() == this) type->SetPropertyList(nullptr);
    }
    AllLists& all = TheLists();
    std::lock_guard<std::mutex> guard(all.lock);
    all.lists.remove(this);
}

void PropertyList::Begin() {
    if (m_initialised) return;
    if (m_parent) {
        // Copies the pointers, not the objects: inherited properties keep the parent as owner and
        // the same index in both lists. Members the parent gains later do not arrive here.
        m_properties.insert(m_properties.end(), m_parent->m_properties.begin(), m_parent->m_properties.end());
        m_functions.insert(m_functions.end(), m_parent->m_functions.begin(), m_parent->m_functions.end());
    }
    {
        AllLists& all = TheLists();
        std::lock_guard<std::mutex> guard(all.lock);
        all.lists.push_back(this);
    }
    // Set before the class's own members are added. A class that holds a pointer to itself
    // re-enters StaticPropertyList while being filled, and this flag makes that call return the
    // list instead of filling it again.
    m_initialised = true;
}

Property* PropertyList::AddProperty(Property* property) {
    if (property == nullptr) return nullptr;
    SharedPointer<Property> kept(property);
    // The owner becomes this list, even when the property takes the place of an inherited one.
    property->SetOwner(this);
    int sameName = -1;
    for (size_t i = 0; i < m_properties.size(); ++i) {
        Property* existing = m_properties[i].get();
        if (std::strcmp(existing->GetName(), property->GetName()) != 0) {
            // A shared offset is only logged and the property is still added. Same-named entries
            // are exempt because one of them is about to be replaced.
            if (existing->GetOffset() == property->GetOffset()) {
                QV_LOG(LL_Warning, "PropertyList", "PropertyList::AddProperty",
                       "Trying to add property %s matches the offset of another property %s in type %s",
                       property->GetName(), existing->GetName(),
                       m_classType ? m_classType->GetName().c_str() : "");
            }
        } else if (sameName < 0) {
            sameName = static_cast<int>(i);
        }
    }
    // With inherited m_a and m_b at 0 and 1, adding a new m_b puts it at index 1, and a following
    // m_c gets index 2. The replacement affects this list alone; the parent keeps its own m_b.
    if (sameName >= 0) {
        property->SetIndex(sameName);
        m_properties[static_cast<size_t>(sameName)] = kept;
    } else {
        property->SetIndex(static_cast<int32_t>(m_properties.size()));
        m_properties.push_back(kept);
    }
    return property;
}

Function* PropertyList::AddFunction(Function* function) {
    if (function == nullptr) return nullptr;
    SharedPointer<Function> kept(function);
    function->SetOwner(this);
    // An exact name match is replaced in place, so the function's index stays the same.
    for (SharedPointer<Function>& existing : m_functions) {
        if (existing->GetName() == function->GetName()) {
            existing = kept;
            return function;
        }
    }
    m_functions.push_back(kept);
    return function;
}

bool PropertyList::AddType(Type* type, bool bind) {
    if (type == nullptr) return false;
    // Binding comes before the duplicate check, so a Type that is kept already is still bound
    // although the answer is false.
    if (bind) type->SetPropertyList(this);
    for (const SharedPointer<Type>& kept : m_types) {
        if (kept.get() == type) return false;
    }
    m_types.push_back(KeepType(type));
    return true;
}

bool PropertyList::AddTypeCopy(TypeCopy* copy) {
    if (copy == nullptr) return false;
    for (const SharedPointer<TypeCopy>& kept : m_typeCopies) {
        if (kept.get() == copy) return false;
    }
    m_typeCopies.push_back(SharedPointer<TypeCopy>(copy));
    return true;
}

// `caller` is the public method's name, so the log entry shows which call was given the unknown
// name.
Property* PropertyList::FindNamed(const char* name, const char* caller) const {
    const int index = FindPropertyIndex(name);
    if (index >= 0) return m_properties[static_cast<size_t>(index)].get();
    QV_LOG(LL_Error, "CORE_SEER", caller, "Failed to find property '%s'!", name ? name : "");
    return nullptr;
}

bool PropertyList::AddOption(const char* name, const char* valueText, const char* optionName) {
    Property* property = FindNamed(name, "PropertyList::AddOption");
    if (property == nullptr) return false;
    property->AddOption(valueText, optionName);
    return true;
}

// Replaces the whole flag word, whereas AddFlags and ClearFlags change single bits: from 0x5,
// adding 0x2 gives 0x7, and clearing 0x1 then gives 0x6. For an inherited property that was not
// replaced, the parent's list sees the change too.
bool PropertyList::SetFlags(const char* name, uint32_t flags) {
    Property* property = FindNamed(name, "PropertyList::SetFlags");
    if (property == nullptr) return false;
    property->SetFlags(flags);
    return true;
}

bool PropertyList::AddFlags(const char* name, uint32_t bits) {
    Property* property = FindNamed(name, "PropertyList::AddFlags");
    if (property == nullptr) return false;
    property->SetFlags(property->GetFlags() | bits);
    return true;
}

bool PropertyList::ClearFlags(const char* name, uint32_t bits) {
    Property* property = FindNamed(name, "PropertyList::ClearFlags");
    if (property == nullptr) return false;
    property->SetFlags(property->GetFlags() & ~bits);
    return true;
}

bool PropertyList::SetNote(const char* name, const char* note) {
    Property* property = FindNamed(name, "PropertyList::SetNote");
    if (property == nullptr) return false;
    property->SetNote(note);
    return true;
}

bool PropertyList::SetPSInfo(const char* name, const char* text) {
    Property* property = FindNamed(name, "PropertyList::SetPSInfo");
    if (property == nullptr) return false;
    property->SetEditorInfo(text);
    return true;
}

bool PropertyList::SetMutator(const char* name, Function* mutator) {
    Property* property = FindNamed(name, "PropertyList::SetMutator");
    if (property == nullptr) return false;
    property->SetMutator(mutator);
    return true;
}

bool PropertyList::AddAlternateTypeHash(const char* name, uint32_t typeHash) {
    const int index = FindPropertyIndex(name);
    if (index < 0) return false;
    Property* property = m_properties[static_cast<size_t>(index)].get();
    // The name hash is added here, so callers pass the bare type hash; the same type hash gives
    // different sums for properties whose name hashes differ.
    property->AddAlternateHash(typeHash + property->GetNameHash());
    return true;
}

bool PropertyList::RemoveProperty(int index) {
    if (index < 0 || index >= GetPropertyCount()) return false;
    m_properties.erase(m_properties.begin() + index);
    return true;
}

// An unknown name becomes -1, which the index overload rejects with false.
bool PropertyList::RemoveProperty(const char* name) { return RemoveProperty(FindPropertyIndex(name)); }

int PropertyList::FindPropertyIndex(const char* name) const { return FindByName(m_properties, name); }

int PropertyList::FindFunctionIndex(const char* name) const { return FindByName(m_functions, name); }

Property* PropertyList::GetProperty(int index) const {
    if (index < 0 || index >= GetPropertyCount()) return nullptr;
    return m_properties[static_cast<size_t>(index)].get();
}

Function* PropertyList::GetFunction(int index) const {
    if (index < 0 || index >= GetFunctionCount()) return nullptr;
    return m_functions[static_cast<size_t>(index)].get();
}

// A linear search in list order: if several properties accept the hash, the one with the lowest
// index is returned.
Property* PropertyList::FindPropertyBySerialHash(uint32_t hash) const {
    for (const SharedPointer<Property>& property : m_properties) {
        if (property->MatchesHash(hash)) return property.get();
    }
    return nullptr;
}

bool PropertyList::IsA(const Type* type) const {
    // Without this test, a null Type would match a list that was built without a class Type.
    if (type == nullptr) return false;
    for (const PropertyList* list = this; list != nullptr; list = list->m_parent) {
        if (list->GetClassType() == type) return true;
    }
    return false;
}

void PropertyList::AddChild(PropertyList* child) {
    if (child && std::find(m_children.begin(), m_children.end(), child) == m_children.end()) {
        m_children.push_back(child);
    }
}

// Does nothing when the child is not present. The child pointers are not owned, so nothing is
// destroyed.
void PropertyList::RemoveChild(PropertyList* child) {
    m_children.erase(std::remove(m_children.begin(), m_children.end(), child), m_children.end());
}

// The class and pointer Types, the name and the links to parent and children stay. With both flags
// cleared, the next StaticPropertyList of a reflected class runs Begin and declares the members
// again.
void PropertyList::Reset() {
    if (!m_initialised) return;
    m_properties.clear();
    m_functions.clear();
    m_types.clear();
    m_typeCopies.clear();
    m_initialised = false;
    m_complete.store(false, std::memory_order_release);
}

void PropertyList::ResetAll() {
    std::list<PropertyList*> lists;
    {
        AllLists& all = TheLists();
        std::lock_guard<std::mutex> guard(all.lock);
        // The register is emptied under the lock but the lists are reset after it is released,
        // since the mutex is not recursive and a list destroyed meanwhile would lock it again.
        lists.swap(all.lists);
    }
    for (PropertyList* list : lists) list->Reset();
}
