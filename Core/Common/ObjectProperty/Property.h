#pragma once
// Property: one member of a reflected class as its PropertyList describes it
// (name, byte offset from the object's PropertyClass part, Type, storage
// kind, flags, enumeration options, default value, mutator). Function: one
// callable member. Property::Container: how the member stores its elements
// ("Static", "List" or "Vector").
//
// A property belongs to the list that added it and is shared, by
// SharedPointer, with the lists of derived classes. Its name and note are
// literals of the declaring code and are not copied.
//
// Element operations take the object (its PropertyClass part); the storage
// of the member is that address plus the offset. Container operations that
// grow ("List" and "Vector" GetElement) change the object.
//
// Threads: properties are built with their list on first use and are
// read-only afterwards; the index of properties by Type name has a lock of
// its own.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "Core/Common/ObjectProperty/Type.h"
#include "Core/Common/ObjectProperty/Value.h"
#include "Core/Common/Utility/SharedPointer/SharedObject.h"

class BitIterator;
class Property;
class PropertyClass;
class PropertyList;

// Property flags.
enum PropertyFlags : uint32_t {
    PF_Save = 0x1,  // the three selection bits: a mask takes a property only
    PF_Load = 0x2,  // when every bit of the mask is set in its flags
    PF_Dump = 0x4,
    PF_Default = 0x7,          // what the declaring code gives every property
    PF_NotSized = 0x40,        // left out of the sized binary form and the XML form
    PF_ChangeTracked = 0x100,  // saved only when changed since its last value
    PF_XmlBinary = 0x200,      // XML keeps the value as hexadecimal of its encoding
    PF_Enumeration = 0x200000,
};

// Called by PropertyClass::Copy after a property changed through it.
class PropertyChangeCallback {
public:
    virtual void OnPropertyChanged(PropertyClass* object, Property* property, int index) = 0;

protected:
    ~PropertyChangeCallback() = default;
};

// One named value of an enumeration property.
struct PropertyOption {
    std::string valueText;
    int32_t value = 0;  // atoi of the value text
    std::string name;
};

class Function : public SharedObject {
public:
    // The typed call behind a Function.
    class AbstractFunctor {
    public:
        virtual ~AbstractFunctor() = default;
        virtual Type* GetReturnType() = 0;
        // Appends the argument Types; returns how many were appended.
        virtual int GetArgumentTypes(std::vector<Type*>& types) = 0;
        virtual int GetArgumentCount() = 0;
        // False on a wrong argument count; a failed conversion of an argument
        // or the result throws Value::CanNotConvert.
        virtual bool Invoke(PropertyClass* object, Value& result, std::vector<Value>& arguments) = 0;
    };

    static constexpr uint32_t kDisabled = 0x1;

    // Takes ownership of the functor.
    Function(const char* name, AbstractFunctor* functor, uint32_t flags = 0, const char* note = nullptr);
    Function(const Function& other);
    Function& operator=(const Function&) = delete;
    virtual ~Function();

    // False when disabled, else the functor's answer.
    virtual bool Invoke(PropertyClass* object, Value& result, std::vector<Value>& arguments);

    const std::string& GetName() const { return m_name; }
    uint32_t GetFlags() const { return m_flags; }
    void SetFlags(uint32_t flags) { m_flags = flags; }
    const std::string& GetNote() const { return m_note; }
    AbstractFunctor* GetFunctor() const { return m_functor.get(); }
    PropertyList* GetOwner() const { return m_owner; }
    void SetOwner(PropertyList* owner) { m_owner = owner; }

private:
    PropertyList* m_owner = nullptr;
    std::string m_name;
    SharedPointer<AbstractFunctor> m_functor;
    uint32_t m_flags = 0;
    std::string m_note;
};

class Property : public SharedObject {
public:
    // The storage kind of a property; `storage` is the member's address.
    class Container : public SharedObject {
    public:
        virtual ~Container() = default;
        virtual const char* GetName() const = 0;
        virtual int GetCount(void* storage) const = 0;
        // The element's address; see each kind for growth and range.
        virtual void* GetElement(void* storage, int index) const = 0;
        virtual bool IsDynamic() const = 0;
        virtual void Construct(void* storage) = 0;
        virtual void Destruct(void* storage) = 0;
        virtual int AddElement(void* storage) = 0;
        virtual bool RemoveElement(void* storage, int index) = 0;
        virtual void Clear(void* storage) = 0;
        virtual bool Resize(void* storage, int count) = 0;

        Property* GetOwner() const { return m_owner; }
        void SetOwner(Property* owner) { m_owner = owner; }

    private:
        Property* m_owner = nullptr;
    };

    // A fixed number of elements laid out one after another.
    class StaticContainer final : public Container {
    public:
        StaticContainer(int32_t count, uint32_t elementSize) : m_count(count), m_elementSize(elementSize) {}
        const char* GetName() const override { return "Static"; }
        int GetCount(void*) const override { return m_count; }
        // Null outside 0..count-1.
        void* GetElement(void* storage, int index) const override;
        bool IsDynamic() const override { return false; }
        // Each element through the owner's Type.
        void Construct(void* storage) override;
        void Destruct(void* storage) override;
        int AddElement(void*) override { return 0; }
        bool RemoveElement(void*, int) override { return false; }
        void Clear(void*) override {}
        bool Resize(void*, int) override { return false; }

    private:
        int32_t m_count;
        uint32_t m_elementSize;
    };

    // Stores the fields and computes both hashes; the index is 0 and the
    // owner null until a list adds the property. A null note means the name.
    Property(Container* container, const char* name, int32_t offset, Type* type, uint32_t flags,
             const char* note = nullptr);
    // Shares container and Type; mutator, default and alternate hashes start
    // empty.
    Property(const Property& other);
    Property& operator=(const Property&) = delete;
    virtual ~Property();

    // The Type's read and write of one element; failures log a warning.
    virtual bool Read(BitIterator& iterator, void* element);
    virtual bool Write(BitIterator& iterator, const void* element);

    bool MatchesHash(uint32_t hash) const;
    void SetDefault(const Value& value);
    const Value& GetDefault() const { return m_default; }

    // -1 when no option has the name (exact: case-sensitive).
    int FindOption(const char* name, bool exact) const;
    const char* GetOptionValueText(int index) const;
    void RemoveOption(int index);
    void AddOption(const char* valueText, const char* name);
    const std::vector<PropertyOption>& GetOptions() const { return m_options; }

    void SetChangeCallback(PropertyChangeCallback* callback) { m_callback = callback; }
    PropertyChangeCallback* GetChangeCallback() const { return m_callback; }

    // The member's storage in `object` (null for a null object).
    void* GetStorage(const PropertyClass* object) const;
    int GetCount(const PropertyClass* object) const;
    void* GetElement(const PropertyClass* object, int index) const;

    // Element changes, telling the object's observers first when asked.
    int AddElement(PropertyClass* object, bool notify);
    bool RemoveElement(PropertyClass* object, int index, bool notify);
    void ClearElements(PropertyClass* object, bool notify);
    bool ResizeElements(PropertyClass* object, int count, bool notify);

    const char* GetName() const { return m_name; }
    uint32_t GetNameHash() const { return m_nameHash; }
    uint32_t GetSerialHash() const { return m_serialHash; }
    int32_t GetOffset() const { return m_offset; }
    int32_t GetIndex() const { return m_index; }
    void SetIndex(int32_t index) { m_index = index; }
    PropertyList* GetOwner() const { return m_owner; }
    void SetOwner(PropertyList* owner) { m_owner = owner; }
    Container* GetContainer() const { return m_container.get(); }
    Type* GetType() const { return m_type.get(); }
    uint32_t GetFlags() const { return m_flags; }
    void SetFlags(uint32_t flags) { m_flags = flags; }
    // True when every bit of `mask` is set in the flags (mask 0 takes all).
    bool IsSelected(uint32_t mask) const { return (m_flags & mask) == mask; }
    const char* GetNote() const { return m_note; }
    void SetNote(const char* note) { m_note = note ? note : m_name; }
    const std::string& GetEditorInfo() const { return m_editorInfo; }
    void SetEditorInfo(const char* text) { m_editorInfo = text ? text : ""; }
    Function* GetMutator() const { return m_mutator.get(); }
    void SetMutator(Function* mutator);
    const std::vector<uint32_t>& GetAlternateHashes() const { return m_alternateHashes; }
    void AddAlternateHash(uint32_t hash) { m_alternateHashes.push_back(hash); }
    uint32_t GetTypeSize() const { return m_type ? m_type->GetSize() : 0; }
    bool IsPointerType() const { return m_type && m_type->IsPointer(); }
    bool IsDynamic() const { return m_container && m_container->IsDynamic(); }

    // The 31-bit djb2 of a name (0 for an empty one).
    static uint32_t HashName(const char* name);

    // The index of properties by Type name.
    static void RegisterByTypeName(Property* property);
    static void UnregisterByTypeName(Property* property);
    static std::list<Property*> GetPropertiesOfType(const std::string& typeName);
    // The property of that Type whose owner's class Type name, less
    // everything up to its first blank, is `className`.
    static Property* FindPropertyOfType(const std::string& typeName, const std::string& className);

private:
    PropertyChangeCallback* m_callback = nullptr;
    PropertyList* m_owner = nullptr;
    SharedPointer<Container> m_container;
    int32_t m_index = 0;
    const char* m_name;
    uint32_t m_nameHash;
    uint32_t m_serialHash;
    int32_t m_offset;
    SharedPointer<Type> m_type;
    uint32_t m_flags;
    const char* m_note;
    std::string m_editorInfo;
    std::vector<PropertyOption> m_options;
    SharedPointer<Function> m_mutator;
    Value m_default;
    std::vector<uint32_t> m_alternateHashes;
};

// Types live until the process ends: a list or property keeps them through
// a pointer that joins their count when they have one and never deletes them
// otherwise.
SharedPointer<Type> KeepType(Type* type);

// ---- The dynamic containers ------------------------------------------------

// A std::vector<T> member.
template <class T>
class VectorContainer final : public Property::Container {
public:
    const char* GetName() const override { return "Vector"; }
    int GetCount(void* storage) const override { return static_cast<int>(Items(storage).size()); }
    // Grows the vector to index + 1 elements first; null for a negative
    // index or when memory runs out.
    void* GetElement(void* storage, int index) const override {
        if (storage == nullptr || index < 0) return nullptr;
        std::vector<T>& items = Items(storage);
        try {
            if (static_cast<size_t>(index) >= items.size()) items.resize(static_cast<size_t>(index) + 1);
        } catch (const std::exception&) {
            return nullptr;
        }
        return &items[static_cast<size_t>(index)];
    }
    bool IsDynamic() const override { return true; }
    void Construct(void* storage) override { new (storage) std::vector<T>(); }
    void Destruct(void* storage) override { Items(storage).~vector(); }
    int AddElement(void* storage) override {
        std::vector<T>& items = Items(storage);
        try {
            items.emplace_back();
        } catch (const std::exception&) {
            return -1;
        }
        return static_cast<int>(items.size()) - 1;
    }
    bool RemoveElement(void* storage, int index) override {
        std::vector<T>& items = Items(storage);
        if (index < 0 || static_cast<size_t>(index) >= items.size()) return false;
        items.erase(items.begin() + index);
        return true;
    }
    void Clear(void* storage) override { Items(storage).clear(); }
    bool Resize(void* storage, int count) override {
        if (count < 0) return false;
        try {
            Items(storage).resize(static_cast<size_t>(count));
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

private:
    static std::vector<T>& Items(void* storage) { return *static_cast<std::vector<T>*>(storage); }
};

// A std::list<T> member.
template <class T>
class ListContainer final : public Property::Container {
public:
    const char* GetName() const override { return "List"; }
    int GetCount(void* storage) const override { return static_cast<int>(Items(storage).size()); }
    // Grows the list to index + 1 elements first; null for a negative index.
    void* GetElement(void* storage, int index) const override {
        if (storage == nullptr || index < 0) return nullptr;
        std::list<T>& items = Items(storage);
        try {
            if (static_cast<size_t>(index) >= items.size()) items.resize(static_cast<size_t>(index) + 1);
        } catch (const std::exception&) {
            return nullptr;
        }
        auto it = items.begin();
        std::advance(it, index);
        return &*it;
    }
    bool IsDynamic() const override { return true; }
    void Construct(void* storage) override { new (storage) std::list<T>(); }
    void Destruct(void* storage) override { Items(storage).~list(); }
    int AddElement(void* storage) override {
        std::list<T>& items = Items(storage);
        items.emplace_back();
        return static_cast<int>(items.size()) - 1;
    }
    bool RemoveElement(void* storage, int index) override {
        std::list<T>& items = Items(storage);
        if (index < 0 || static_cast<size_t>(index) >= items.size()) return false;
        auto it = items.begin();
        std::advance(it, index);
        items.erase(it);
        return true;
    }
    void Clear(void* storage) override { Items(storage).clear(); }
    bool Resize(void* storage, int count) override {
        if (count < 0) return false;
        Items(storage).resize(static_cast<size_t>(count));
        return true;
    }

private:
    static std::list<T>& Items(void* storage) { return *static_cast<std::list<T>*>(storage); }
};
