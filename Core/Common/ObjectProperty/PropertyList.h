#pragma once
// PropertyList: the description of one reflected class: its class Type, the
// Type of a pointer to it, its parent's list, its members (Property, inherited
// ones first) and callable members (Function), and the Types and converters
// the class needs kept alive.
//
// Each reflected class has one list, made on the first GetPropertyList of
// the class (see Reflect.h) and filled once: Begin copies the parent's
// entries, then the declaring code adds the class's own. A property named
// like an inherited one takes its place (and index); other names are
// appended. Name lookups ignore the case of A to Z; AddProperty's name match
// does not.
//
// Lifetime: the lists of reflected classes live until the process ends (they
// are never destroyed); a list built by hand unbinds its Types and leaves its
// parent when destroyed.
//
// Threads: a list is filled under the object model's registration lock and
// marked complete afterwards; once complete it is read-only and any thread
// may read it.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/Common/ObjectProperty/Property.h"
#include "Core/Common/ObjectProperty/TypeCopy.h"

class PropertyList {
public:
    // Binds the class Type and the pointer Type to this list, makes the name
    // and joins the parent's children.
    PropertyList(Type* classType, Type* pointerType, PropertyList* parent, int32_t baseOffset, bool classFlag);
    virtual ~PropertyList();
    PropertyList(const PropertyList&) = delete;
    PropertyList& operator=(const PropertyList&) = delete;

    // Once: the parent's properties and functions, then the list is entered
    // in the list of all lists and marked initialised.
    void Begin();
    bool IsInitialised() const { return m_initialised; }
    // Set by the declaring code once every member is added.
    void MarkComplete() { m_complete.store(true, std::memory_order_release); }
    bool IsComplete() const { return m_complete.load(std::memory_order_acquire); }

    Property* AddProperty(Property* property);
    Function* AddFunction(Function* function);
    // False when kept already; `bind` also makes this the Type's list.
    bool AddType(Type* type, bool bind);
    bool AddTypeCopy(TypeCopy* copy);

    // By property name; each logs "Failed to find property '%s'!" and answers
    // false for an unknown name.
    bool AddOption(const char* name, const char* valueText, const char* optionName);
    bool SetFlags(const char* name, uint32_t flags);
    bool AddFlags(const char* name, uint32_t bits);
    bool ClearFlags(const char* name, uint32_t bits);
    bool SetNote(const char* name, const char* note);
    bool SetPSInfo(const char* name, const char* text);
    bool SetMutator(const char* name, Function* mutator);
    // Silently false for an unknown name.
    bool AddAlternateTypeHash(const char* name, uint32_t typeHash);

    bool RemoveProperty(int index);
    bool RemoveProperty(const char* name);

    int FindPropertyIndex(const char* name) const;
    int FindFunctionIndex(const char* name) const;
    Property* GetProperty(int index) const;
    int GetPropertyCount() const { return static_cast<int>(m_properties.size()); }
    Function* GetFunction(int index) const;
    int GetFunctionCount() const { return static_cast<int>(m_functions.size()); }
    Property* FindPropertyBySerialHash(uint32_t hash) const;
    // Whether this list or an ancestor has `type` as its class Type.
    bool IsA(const Type* type) const;

    void SetName(const char* name) { m_name = name ? name : ""; }
    void SetClassNote(const char* note) { m_classNote = note ? note : ""; }
    void SetParent(PropertyList* parent) { m_parent = parent; }
    void AddChild(PropertyList* child);
    void RemoveChild(PropertyList* child);

    // Empties an initialised list (members, functions, kept Types and
    // converters) and clears its initialised flag.
    void Reset();
    // Reset of every list, then the list of all lists is emptied.
    static void ResetAll();

    Type* GetClassType() const { return m_classType.get(); }
    Type* GetPointerType() const { return m_pointerType.get(); }
    PropertyList* GetParent() const { return m_parent; }
    int32_t GetBaseOffset() const { return m_baseOffset; }
    bool GetClassFlag() const { return m_classFlag; }
    const std::string& GetName() const { return m_name; }
    const std::string& GetClassNote() const { return m_classNote; }
    const std::vector<PropertyList*>& GetChildren() const { return m_children; }

private:
    Property* FindNamed(const char* name, const char* caller) const;

    bool m_initialised = false;
    std::atomic<bool> m_complete{false};
    bool m_classFlag;
    int32_t m_baseOffset;
    PropertyList* m_parent;
    SharedPointer<Type> m_classType;
    SharedPointer<Type> m_pointerType;
    std::vector<PropertyList*> m_children;
    std::vector<SharedPointer<Property>> m_properties;
    std::vector<SharedPointer<Function>> m_functions;
    std::vector<SharedPointer<Type>> m_types;
    std::vector<SharedPointer<TypeCopy>> m_typeCopies;
    std::string m_name;
    std::string m_classNote;
};
