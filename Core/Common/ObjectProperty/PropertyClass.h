#pragma once
// PropertyClass: the base of every reflected object. Its class's
// PropertyList describes its members, so generic code (the serialisers, the
// text dump, the path lookup) can enumerate, read, write, convert, compare,
// copy, save and load them without knowing the class. Classes declare
// themselves with the macro family of Reflect.h.
//
// Copy is the one road by which generic code changes a member: it tells the
// object's observers first, hands the value to the property's mutator when
// there is one, else converts it in, then calls the change callback and the
// shadow. Change tracking keeps last values per property index; the savers
// use HasChanged and UpdateLastValue to leave out unchanged members.
//
// Ownership: an object owns its observer set, its last values and nothing
// else; a PropertyClass::Shadow is owned by whoever set it. Copying an
// object copies none of them. Objects are SharedObjects: the serialisers hand
// out created objects as raw pointers (Load) or SharedPointers (typed Load,
// CopyThis).
//
// Threads: an object and its observers are used by one thread at a time.
//
// Failure: results and log entries (categories "PROPERTY_CLASS", "CORE");
// only the count conversions of the last values throw Value::CanNotConvert.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Core/Common/ObjectProperty/Property.h"
#include "Core/Common/ObjectProperty/PropertyList.h"
#include "Core/Common/Utility/ClassRegistry/ClassRegistry.h"
#include "Core/Common/Utility/SharedPointer/SharedObject.h"

class PropertyClass;

// What the path lookup and the path enumeration find.
struct PropertyReference {
    PropertyClass* object = nullptr;
    Property* property = nullptr;
    int32_t index = 0;
    void* element = nullptr;
    Type* type = nullptr;
    std::string path;
};

class PropertyClass : public SharedObject {
public:
    // Watches objects: told of every change made through Copy (before it
    // happens) and of each watched object's destruction. Every serialiser is
    // one. Its destructor stops watching everything.
    class Observer {
    public:
        Observer() = default;
        // Observes `object` at once.
        explicit Observer(PropertyClass* object);
        Observer(const Observer&) = delete;
        Observer& operator=(const Observer&) = delete;
        virtual ~Observer();

        static RegisteredClass* StaticClass();
        virtual RegisteredClass* GetClass() const;
        virtual void OnNotify(PropertyClass* object, Property* property, int index);
        virtual void OnDestroyed(PropertyClass* object);

        // False for null; true (unchanged) when observed already.
        bool Observe(PropertyClass* object);
        // False for null or an object not observed.
        bool StopObserving(PropertyClass* object);
        void StopObservingAll();
        const std::set<PropertyClass*>& GetObserved() const { return m_observed; }

    private:
        std::set<PropertyClass*> m_observed;
    };

    // A companion that follows an object's copies and its destruction.
    class Shadow {
    public:
        virtual ~Shadow() = default;
        static RegisteredClass* StaticClass();
        virtual RegisteredClass* GetClass() const;
        virtual bool IsValid() const { return true; }
        virtual void OnPropertyCopied(PropertyClass*, Property*, int, bool) {}
        virtual void OnObjectDestroyed(PropertyClass*) {}
    };

    PropertyClass() = default;
    // Observers, shadow and last values are never copied.
    PropertyClass(const PropertyClass& other) : SharedObject(other) {}
    PropertyClass& operator=(const PropertyClass&) { return *this; }
    // Tells the shadow and every observer, then frees observers and last
    // values.
    virtual ~PropertyClass();

    static RegisteredClass* StaticClass();
    static PropertyList* StaticPropertyList();

    virtual RegisteredClass* GetClass() const;
    // The class Type's name, or "" when the list has none.
    virtual const char* GetClassName() const;
    virtual PropertyList* GetPropertyList() const;
    virtual bool Copy(void* destination, Type* destinationType, const void* source, Type* sourceType,
                      Property* property, int index, bool notify);
    // A clone through the compact binary stream; empty on failure.
    virtual SharedPointer<PropertyClass> CopyThis(uint32_t flagMask);
    // Records the last values of the change-tracked properties; always true.
    virtual bool OnCreated();
    virtual void OnPreSave() {}
    virtual void OnPostSave() {}
    virtual void OnPreLoad() {}
    virtual void OnPostLoad() {}
    virtual void OnLoadComplete() {}
    virtual bool WantsLoadComplete() const { return false; }
    virtual void NotifyObservers(Property* property, int index);

    int GetPropertyCount() const;
    int GetFunctionCount() const;
    Property* GetProperty(int index) const;
    Property* GetProperty(const char* name) const;
    Function* GetFunction(int index) const;
    Function* GetFunction(const char* name) const;
    int GetElementCount(int index) const;
    uint32_t GetClassTypeHash() const;
    bool GetPropertyValue(Property* property, int element, Value& out) const;
    bool SetPropertyValue(Property* property, int element, const Value& in);

    bool UpdateLastValue(int index);
    bool HasChanged(int index) const;

    // "<class name> {{<Type> <name>[<i>] = <text>}, ...}", or the class name
    // and "}" without properties.
    std::string Dump(uint32_t flagMask, bool followPointers) const;
    bool FindPropertyPath(const char* path, PropertyReference& out);
    // Every property element of this object and of the objects it holds;
    // objects met before are not entered again.
    bool EnumeratePaths(const std::function<bool(const PropertyReference&)>& visitor);
    // This object and every object it holds; objects in the set already
    // are not entered again.
    bool GatherObjects(std::set<PropertyClass*>& objects);

    Shadow* GetShadow() const { return m_shadow; }
    void SetShadow(Shadow* shadow) { m_shadow = shadow; }
    // Null when `checked` and the shadow is missing or not valid.
    Shadow* GetShadow(bool checked) const;
    bool HasShadow(bool checked) const { return GetShadow(checked) != nullptr; }

private:
    friend class Observer;
    struct LastValue {
        int32_t index;
        Value value;
    };

    bool IsCounted(const Property* property) const;
    bool Differs(const Property* property, const Value& value) const;
    bool EnumerateInto(const std::function<bool(const PropertyReference&)>& visitor,
                       std::set<const PropertyClass*>& visited);

    std::set<Observer*>* m_observers = nullptr;
    Shadow* m_shadow = nullptr;
    std::vector<LastValue>* m_lastValues = nullptr;
};

// The object of a class defined at run time through a TypeProxy: its shadow
// keeps the Type alive, and its members lie in the same allocation at the
// offsets of the Type's properties. Made and destroyed by the TypeProxy
// (Allocate, Free), or deleted like any object.
class PropertyClassProxy : public PropertyClass {
public:
    // Builds every property's storage and sets the defaults that are set.
    explicit PropertyClassProxy(Type* proxyType);
    // Destroys every property's storage, then the shadow.
    ~PropertyClassProxy() override;
    PropertyClassProxy(const PropertyClassProxy&) = delete;
    PropertyClassProxy& operator=(const PropertyClassProxy&) = delete;

    // The allocation is larger than the class: it is released unsized.
    static void operator delete(void* memory) { ::operator delete(memory); }

    static RegisteredClass* StaticClass();
    RegisteredClass* GetClass() const override;
    // The list of the proxy's Type.
    PropertyList* GetPropertyList() const override;
};

// The dynamic class of an object, for DynamicCast.
inline const RegisteredClass* DynamicClassOf(const PropertyClass* object) { return object->GetClass(); }
inline const RegisteredClass* DynamicClassOf(const PropertyClass::Observer* observer) {
    return observer->GetClass();
}

// A new object of a reflected class Type, addressed at its PropertyClass
// part; null without a Type, a list or memory, and for the pointer Types
// bound to a list. The caller calls OnCreated.
PropertyClass* AllocatePropertyClass(Type* type);

QV_DECLARE_TYPE_NAME(PropertyClass, "class PropertyClass");
