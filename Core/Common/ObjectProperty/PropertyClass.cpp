/*
 * Implements the runtime side of reflected objects: each object supplies a PropertyList, and value
 * access, dumps, path lookups and object walks use it to find properties and their storage. Writes
 * go through Copy, which tells observers, then lets a mutator or a plain type copy do the work,
 * and reports plain copies to the change callback and the shadow. Observers and objects hold
 * pointers to each other, so a link is made and undone on both sides. A proxy object takes its
 * list from a Type kept in its shadow, which therefore has to be set before the list is used and
 * dropped after it.
 */
#include "Core/Common/ObjectProperty/PropertyClass.h"

#include <cstdlib>
#include <cstring>

#include "Core/Common/ObjectProperty/Reflect.h"
#include "Core/Common/Serialization/SerializerBinary.h"
#include "Core/Common/Utility/BitIterator/BitIterator.h"
#include "Core/Common/Utility/TextUtils.h"
#include "Core/Common/Utility/Tokenizer.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// "CopyThis" (flag mask) -> SharedPointer<PropertyClass>.
class CopyThisFunctor final : public Function::AbstractFunctor {
public:
    Type* GetReturnType() override { return TypeSerialized<SharedPointer<PropertyClass>>::Instance(); }
    int GetArgumentTypes(std::vector<Type*>& types) override {
        types.push_back(TypeSerialized<unsigned int>::Instance());
        return 1;
    }
    int GetArgumentCount() override { return 1; }
    // A wrong call, with no object or not exactly one argument, is answered with false, while a
    // result that does not convert throws. Copy handles both outcomes when it runs a functor as a
    // mutator.
    bool Invoke(PropertyClass* object, Value& result, std::vector<Value>& arguments) override {
        if (object == nullptr || arguments.size() != 1) return false;
        const auto mask = arguments[0].As<unsigned int>();
        SharedPointer<PropertyClass> copy = object->CopyThis(mask);
        if (!result.Set(GetReturnType(), &copy)) throw Value::CanNotConvert();
        return true;
    }
};

// "GetClassName" () -> narrow text pointer.
class GetClassNameFunctor final : public Function::AbstractFunctor {
public:
    Type* GetReturnType() override { return TypeSerialized<char*>::Instance(); }
    int GetArgumentTypes(std::vector<Type*>&) override { return 0; }
    int GetArgumentCount() override { return 0; }
    bool Invoke(PropertyClass* object, Value& result, std::vector<Value>& arguments) override {
        if (object == nullptr || !arguments.empty()) return false;
        // Set reads the value through its address, so a local pointer is needed. The const is cast
        // away only to match the registered char* Type; the text is not duplicated here and must
        // not be written to or freed.
        char* name = const_cast<char*>(object->GetClassName());
        if (!result.Set(GetReturnType(), &name)) throw Value::CanNotConvert();
        return true;
    }
};

Type* StringType() { return TypeSerialized<std::string>::Instance(); }
Type* ObjectPointerType() { return TypeSerialized<PropertyClass*>::Instance(); }

// The bytes of a value's encoding; false when its Type has none.
bool Encoded(Type* type, const void* value, std::string& bytes) {
    BitIterator writer;
    // Differs compares two of these encodings byte by byte. Clearing the buffer first keeps bits
    // the writer leaves untouched from making equal values look different.
    std::memset(writer.GetStart(), 0, static_cast<size_t>(writer.GetBufferSize()));
    if (!type->Write(writer, value)) return false;
    bytes.assign(reinterpret_cast<const char*>(writer.GetStart()), static_cast<size_t>(writer.GetWrittenLength()));
    return true;
}

}  // namespace

// ---- Observer ---------------------------------------------------------------

PropertyClass::Observer::Observer(PropertyClass* object) { Observe(object); }

// Without this, observed objects would keep a pointer to a dead observer in their sets and call it
// on the next change.
PropertyClass::Observer::~Observer() { StopObservingAll(); }

RegisteredClass* PropertyClass::Observer::StaticClass() {
    return RegisterClassOnce<PropertyClass::Observer>("PropertyClass::Observer", nullptr);
}

RegisteredClass* PropertyClass::Observer::GetClass() const { return StaticClass(); }

void PropertyClass::Observer::OnNotify(PropertyClass*, Property*, int) {}

void PropertyClass::Observer::OnDestroyed(PropertyClass*) {}

// Observing the same object twice is harmless: the second call finds it in m_observed and returns
// true without touching the object. Only a null object gives false. The object's own set is
// allocated with its first observer, so unobserved objects carry just a null pointer.
bool PropertyClass::Observer::Observe(PropertyClass* object) {
    if (object == nullptr) return false;
    if (!m_observed.insert(object).second) return true;
    if (object->m_observers == nullptr) object->m_observers = new std::set<Observer*>;
    object->m_observers->insert(this);
    return true;
}

// Returns true only if this call ended the link. The destructor of PropertyClass relies on that
// answer to decide whether it must remove the observer from its set itself.
bool PropertyClass::Observer::StopObserving(PropertyClass* object) {
    if (object == nullptr || m_observed.erase(object) == 0) return false;
    if (object->m_observers) object->m_observers->erase(this);
    return true;
}

// StopObserving erases the entry it is given, so taking the first one anew on each pass ends the
// loop and keeps no iterator across the erase.
void PropertyClass::Observer::StopObservingAll() {
    while (!m_observed.empty()) StopObserving(*m_observed.begin());
}

RegisteredClass* PropertyClass::Shadow::StaticClass() {
    return RegisterClassOnce<PropertyClass::Shadow>("PropertyClass::Shadow", nullptr);
}

RegisteredClass* PropertyClass::Shadow::GetClass() const { return StaticClass(); }

// ---- Class, list and lifetime -------------------------------------------------

PropertyClass::~PropertyClass() {
    // Derived parts are already destroyed here, so a virtual call on the object, such as
    // GetPropertyList, reaches the version of PropertyClass and no longer that of the derived
    // class.
    if (m_shadow) m_shadow->OnObjectDestroyed(this);
    if (m_observers) {
        // The first observer is fetched afresh each pass because OnDestroyed may change the set.
        // Each pass must also remove the observer it told, or the loop would not end. The observer
        // is used again after OnDestroyed, so it must not delete itself there.
        while (!m_observers->empty()) {
            Observer* observer = *m_observers->begin();
            observer->OnDestroyed(this);
            // OnDestroyed may have stopped observing already.
            if (!observer->StopObserving(this)) m_observers->erase(observer);
        }
        delete m_observers;
    }
    delete m_lastValues;
}

RegisteredClass* PropertyClass::StaticClass() { return RegisterClassOnce<PropertyClass>("PropertyClass", nullptr); }

RegisteredClass* PropertyClass::GetClass() const { return StaticClass(); }

PropertyList* PropertyClass::GetPropertyList() const { return StaticPropertyList(); }

PropertyList* PropertyClass::StaticPropertyList() {
    // The quick check passes only after MarkComplete, which comes last, so it does not hand out a
    // half-filled list. IsInitialised is asked again under the guard, so that a caller who got
    // past the first check does not add the entries a second time.
    static PropertyList* const list = reflect_detail::MakeClassList<PropertyClass>(nullptr);
    if (list->IsComplete()) return list;
    RegistrationGuard guard;
    if (list->IsInitialised()) return list;
    list->Begin();
    // These two are the argument Type of CopyThis and the return Type of GetClassName, which are
    // added below.
    list->AddType(TypeSerialized<unsigned int>::Instance(), false);
    list->AddType(TypeSerialized<char*>::Instance(), false);
    list->AddFunction(new Function("CopyThis", new CopyThisFunctor));
    list->AddFunction(new Function("GetClassName", new GetClassNameFunctor));
    list->MarkComplete();
    return list;
}

// The name comes from the virtual property list, so a proxy reports the name of the Type it stands
// for. Without a list or class Type the result is an empty string, not null. The pointer belongs
// to the Type and is not for the caller to free.
const char* PropertyClass::GetClassName() const {
    PropertyList* list = GetPropertyList();
    if (list == nullptr || list->GetClassType() == nullptr) return "";
    return list->GetClassType()->GetName().c_str();
}

// ---- Proxy ------------------------------------------------------------------

namespace {

// Keeps a proxy object's Type.
class ProxyShadow final : public PropertyClass::Shadow {
public:
    // Holding a reference keeps the Type, and with it the property list the proxy reads, available
    // for as long as the shadow exists.
    explicit ProxyShadow(Type* type) : m_type(KeepType(type)) {}
    Type* GetType() const { return m_type.get(); }

private:
    SharedPointer<Type> m_type;
};

}  // namespace

PropertyClassProxy::PropertyClassProxy(Type* proxyType) {
    // The shadow has to come first: GetPropertyList reads the Type from it and would return null
    // before this, leaving the proxy without properties.
    SetShadow(new ProxyShadow(proxyType));
    PropertyList* list = GetPropertyList();
    const int count = list ? list->GetPropertyCount() : 0;
    // Containers are constructed in a pass of their own before any default is stored, since
    // counting or addressing elements, or a mutator run by Copy, may need a container that is
    // already built.
    for (int i = 0; i < count; ++i) {
        Property* property = list->GetProperty(i);
        if (property->GetContainer()) property->GetContainer()->Construct(property->GetStorage(this));
    }
    for (int i = 0; i < count; ++i) {
        Property* property = list->GetProperty(i);
        const Value& value = property->GetDefault();
        if (!value.IsSet()) continue;
        // The same default goes into each element, and a property with a count of 0 gets none.
        // Copying with notify set lets a mutator receive the default in place of a direct write to
        // the storage. A failure is logged and the other properties are still filled.
        for (int j = 0; j < property->GetCount(this); ++j) {
            if (!Copy(property->GetElement(this, j), property->GetType(), value.GetData(), value.GetType(), property, j,
                      true)) {
                QV_LOG(LL_Warning, "CORE", "PropertyClassProxy::PropertyClassProxy", "Failed to set default value (%s,%s)",
                       property->GetType() ? property->GetType()->GetName().c_str() : "", property->GetName());
            }
        }
    }
}

PropertyClassProxy::~PropertyClassProxy() {
    // The list is reached through the shadow, so containers are destructed while the shadow is
    // still attached. It is deleted last because it may hold the final reference to the Type that
    // owns the list.
    PropertyList* list = GetPropertyList();
    const int count = list ? list->GetPropertyCount() : 0;
    for (int i = 0; i < count; ++i) {
        Property* property = list->GetProperty(i);
        if (property->GetContainer()) property->GetContainer()->Destruct(property->GetStorage(this));
    }
    Shadow* shadow = GetShadow();
    // The base destructor tells the shadow of the end: this one goes first.
    SetShadow(nullptr);
    delete shadow;
}

RegisteredClass* PropertyClassProxy::StaticClass() {
    return RegisterClassOnce<PropertyClassProxy>("PropertyClassProxy", PropertyClass::StaticClass());
}

RegisteredClass* PropertyClassProxy::GetClass() const { return StaticClass(); }

PropertyList* PropertyClassProxy::GetPropertyList() const {
    // The cast is unchecked: a proxy's shadow must be a ProxyShadow, so SetShadow must not be used
    // to give it another kind.
    auto* shadow = static_cast<ProxyShadow*>(GetShadow());
    return shadow && shadow->GetType() ? shadow->GetType()->GetPropertyList() : nullptr;
}

PropertyClass* AllocatePropertyClass(Type* type) {
    if (type == nullptr || type->GetPropertyList() == nullptr) return nullptr;
    // The pointer and shared-pointer Types of a class share its list, but a
    // value of them is no object: only the class Type itself makes one.
    if (type->IsPointer() || type->GetPropertyList()->GetClassType() != type) return nullptr;
    void* memory = type->Allocate();
    if (memory == nullptr) return nullptr;
    // The PropertyClass part need not sit at the start of the block. With a base offset of 16, a
    // block at 0x1000 gives an object pointer of 0x1010, so the result can differ from the address
    // that Allocate returned.
    return reinterpret_cast<PropertyClass*>(static_cast<char*>(memory) + type->GetPropertyList()->GetBaseOffset());
}

// ---- Copy and observers -------------------------------------------------------

bool PropertyClass::Copy(void* destination, Type* destinationType, const void* source, Type* sourceType,
                         Property* property, int index, bool notify) {
    // With notify false the steps for observers, mutator and change callback are skipped and only
    // the type copy and the shadow report remain. Dump and the path functions use this to read a
    // value out into a local variable.
    const char* name = property ? property->GetName() : "";
    if (notify) {
        // Observers are told before the value changes, so they still see the old one. They are
        // told even if the write then fails.
        NotifyObservers(property, index);
        if (property && property->GetMutator()) {
            // A mutator replaces the type copy altogether. If it succeeds, neither the change
            // callback nor the shadow is called from here; if it fails, the value is not written
            // directly instead. It receives the source value in the source's Type and is not told
            // the element index.
            Function* mutator = property->GetMutator();
            std::vector<Value> arguments(1);
            Value result;
            bool done = false;
            try {
                done = arguments[0].Set(sourceType, source) && mutator->Invoke(this, result, arguments);
            } catch (const Value::CanNotConvert&) {
                done = false;
            }
            if (done) return true;
            QV_LOG(LL_Warning, "PROPERTY_CLASS", "PropertyClass::Copy",
                   "Failed to invoke '%s' mutator function '%s' on object '%s'!", name, mutator->GetName().c_str(),
                   GetClassName());
            return false;
        }
    }
    if (!TypeCopy::Copy(destination, destinationType, source, sourceType)) {
        QV_LOG(LL_Warning, "PROPERTY_CLASS", "PropertyClass::Copy", "Failed to copy '%s' data into object '%s'!",
               name, GetClassName());
        return false;
    }
    if (notify && property && property->GetChangeCallback()) {
        property->GetChangeCallback()->OnPropertyChanged(this, property, index);
    }
    // The shadow also hears of copies made with notify false, including reads whose destination
    // lies outside the object. The flag passed along lets it tell the two apart.
    if (m_shadow) m_shadow->OnPropertyCopied(this, property, index, notify);
    return true;
}

void PropertyClass::NotifyObservers(Property* property, int index) {
    if (m_observers == nullptr) return;
    // An observer may stop observing while it is told.
    const std::set<Observer*> observers = *m_observers;
    // The loop runs over the copied set, so an observer added by a callback is told from the next
    // change on. One removed by a callback still gets this call and must stay alive until the loop
    // ends.
    for (Observer* observer : observers) observer->OnNotify(this, property, index);
}

// The copy is made by saving the object to memory and loading a new one from it, so it carries
// only what the serializer writes under this mask. Both sides need the same mask and settings to
// agree on the data. A failure in either step gives an empty pointer.
SharedPointer<PropertyClass> PropertyClass::CopyThis(uint32_t flagMask) {
    SerializerBinary writer(false, 0);
    if (!writer.Save(this, flagMask)) return SharedPointer<PropertyClass>();
    SerializerBinary reader(writer.GetBuffer(), false, 0);
    SharedPointer<PropertyClass> copy;
    if (!reader.Load(copy, flagMask)) return SharedPointer<PropertyClass>();
    return copy;
}

// Records the starting value of the change-tracked properties, which HasChanged later compares
// against. A property that cannot be recorded is logged, but creation still succeeds.
bool PropertyClass::OnCreated() {
    PropertyList* list = GetPropertyList();
    if (list == nullptr) return true;
    for (int i = 0; i < list->GetPropertyCount(); ++i) {
        Property* property = list->GetProperty(i);
        if ((property->GetFlags() & PF_ChangeTracked) == 0) continue;
        if (!UpdateLastValue(i)) {
            QV_LOG(LL_Error, "CORE", "PropertyClass::OnCreated", "Failed to update last value for property '%s' in class '%s'!",
                   property->GetName(), GetClassName());
        }
    }
    return true;
}

// ---- Lookups ------------------------------------------------------------------

int PropertyClass::GetPropertyCount() const {
    PropertyList* list = GetPropertyList();
    return list ? list->GetPropertyCount() : 0;
}

int PropertyClass::GetFunctionCount() const {
    PropertyList* list = GetPropertyList();
    return list ? list->GetFunctionCount() : 0;
}

Property* PropertyClass::GetProperty(int index) const {
    PropertyList* list = GetPropertyList();
    return list ? list->GetProperty(index) : nullptr;
}

Property* PropertyClass::GetProperty(const char* name) const {
    PropertyList* list = GetPropertyList();
    // An unknown name is not handled here: whatever index FindPropertyIndex returns for it goes on
    // to GetProperty, which decides the result.
    return list ? list->GetProperty(list->FindPropertyIndex(name)) : nullptr;
}

Function* PropertyClass::GetFunction(int index) const {
    PropertyList* list = GetPropertyList();
    return list ? list->GetFunction(index) : nullptr;
}

Function* PropertyClass::GetFunction(const char* name) const {
    PropertyList* list = GetPropertyList();
    return list ? list->GetFunction(list->FindFunctionIndex(name)) : nullptr;
}

int PropertyClass::GetElementCount(int index) const {
    Property* property = GetProperty(index);
    return property ? property->GetCount(this) : 0;
}

uint32_t PropertyClass::GetClassTypeHash() const {
    PropertyList* list = GetPropertyList();
    return list && list->GetClassType() ? list->GetClassType()->GetNameHash() : 0;
}

bool PropertyClass::GetPropertyValue(Property* property, int element, Value& out) const {
    if (property == nullptr) return false;
    void* address = property->GetElement(this, element);
    if (address == nullptr) return false;
    return out.Set(property->GetType(), address);
}

// Goes through Copy with notify set, so observers, mutator and change callback take part and the
// value may be of another Type. The element must have an address even when a mutator does the
// actual write.
bool PropertyClass::SetPropertyValue(Property* property, int element, const Value& in) {
    if (property == nullptr) return false;
    void* address = property->GetElement(this, element);
    if (address == nullptr) return false;
    return Copy(address, property->GetType(), in.GetData(), in.GetType(), property, element, true);
}

// With checked set, a shadow that reports itself invalid is hidden as null. Otherwise the stored
// pointer is returned as it is, which may also be null.
PropertyClass::Shadow* PropertyClass::GetShadow(bool checked) const {
    if (checked && (m_shadow == nullptr || !m_shadow->IsValid())) return nullptr;
    return m_shadow;
}

// ---- Last values --------------------------------------------------------------

bool PropertyClass::IsCounted(const Property* property) const {
    // For such properties only the number of elements is tracked. A change from {1, 2} to {1, 3}
    // keeps the count at 2 and is not seen, while adding a third element is. A dynamic property is
    // counted even when it holds one element or none.
    return property->IsDynamic() || property->GetCount(this) > 1;
}

bool PropertyClass::UpdateLastValue(int index) {
    Property* property = GetProperty(index);
    if (property == nullptr) return false;
    // The vector is created even if reading the value fails below. Once it exists, HasChanged no
    // longer falls back to defaults for any property of this object.
    if (m_lastValues == nullptr) m_lastValues = new std::vector<LastValue>;
    Value recorded;
    bool recordedOk = false;
    if (IsCounted(property)) {
        const int count = property->GetCount(this);
        // The count is stored as an int because Differs reads it back with As<int>; the two must
        // stay in step.
        recordedOk = recorded.Set(TypeSerialized<int>::Instance(), &count);
    } else {
        void* element = property->GetElement(this, 0);
        recordedOk = element != nullptr && recorded.Set(property->GetType(), element);
    }
    for (LastValue& entry : *m_lastValues) {
        if (entry.index != index) continue;
        // An index has at most one entry, which is overwritten in place. If the value could not be
        // read, the earlier one is kept and the caller gets false.
        if (recordedOk) entry.value = recorded;
        return recordedOk;
    }
    if (!recordedOk) {
        QV_LOG(LL_Error, "CORE", "PropertyClass::UpdateLastValue", "UpdateLastValue() failed to get value!");
        return false;
    }
    m_lastValues->push_back(LastValue{index, recorded});
    return true;
}

bool PropertyClass::HasChanged(int index) const {
    Property* property = GetProperty(index);
    if (property == nullptr) return false;
    // Before anything is recorded, the default serves as the value to compare with. Afterwards a
    // property without an entry of its own counts as unchanged.
    if (m_lastValues == nullptr) return Differs(property, property->GetDefault());
    for (const LastValue& entry : *m_lastValues) {
        if (entry.index == index) return Differs(property, entry.value);
    }
    return false;
}

bool PropertyClass::Differs(const Property* property, const Value& value) const {
    if (IsCounted(property)) {
        const int count = property->GetCount(this);
        // With a recorded count of 3, a current count of 3 is no change and 4 is one. With no
        // value to compare, any element at all counts as a change.
        if (value.IsSet()) return count != value.As<int>();
        return count > 0;
    }
    Value current;
    void* element = property->GetElement(this, 0);
    // A value that cannot be read is reported as unchanged. Below, two unset values are equal, and
    // one set against one unset differs.
    if (element == nullptr || !current.Set(property->GetType(), element)) return false;
    if (!current.IsSet() || !value.IsSet()) return current.IsSet() != value.IsSet();
    // A value of another Type is compared in the property's Type; one that
    // does not convert differs.
    const Value* other = &value;
    Value converted;
    if (value.GetType() != current.GetType()) {
        converted = value;
        if (!converted.ConvertTo(current.GetType())) return true;
        other = &converted;
    }
    // Values compare by their encodings where the Type has one: the bytes of
    // a string object hold pointers, not the text.
    std::string now;
    std::string before;
    if (Encoded(current.GetType(), current.GetData(), now) && Encoded(other->GetType(), other->GetData(), before)) {
        return now != before;
    }
    // Reached when either value has no encoding. Both are of the same Type by now, so comparing
    // the property's type size in raw bytes covers the same layout on each side.
    return std::memcmp(current.GetData(), other->GetData(), property->GetTypeSize()) != 0;
}

// ---- Dump ---------------------------------------------------------------------

namespace {

// Declared ahead because ElementText and DumpObject call each other to follow pointers.
std::string DumpObject(const PropertyClass* object, uint32_t flagMask, bool followPointers,
                       std::set<const PropertyClass*>& onPath);

std::string ElementText(const PropertyClass* object, Property* property, int index, uint32_t flagMask,
                        bool followPointers, std::set<const PropertyClass*>& onPath) {
    void* element = property->GetElement(object, index);
    Type* type = property->GetType();
    if (element == nullptr || type == nullptr) return std::string();
    // Copy is not const, but here it writes only to a local, and notify is false, so observers are
    // not told of a dump.
    auto* self = const_cast<PropertyClass*>(object);
    if (type->GetPropertyList() == nullptr) {
        std::string text;
        self->Copy(&text, StringType(), element, type, property, index, false);
        return text;
    }
    // Objects embedded by value are left as empty text, and so are pointers when they are not to
    // be followed.
    if (!followPointers || !type->IsPointer()) return std::string();
    PropertyClass* pointed = nullptr;
    if (!self->Copy(&pointed, ObjectPointerType(), element, type, property, index, false) || pointed == nullptr) {
        return std::string();
    }
    // An object already being dumped on this path is not entered again.
    if (onPath.count(pointed) != 0) return std::string();
    return DumpObject(pointed, flagMask, followPointers, onPath);
}

std::string DumpObject(const PropertyClass* object, uint32_t flagMask, bool followPointers,
                       std::set<const PropertyClass*>& onPath) {
    onPath.insert(object);
    std::string text = object->GetClassName();
    // The first element written brings the opening brace with it and later ones a comma. Class C
    // with int a = 1 and b = 2 gives "C {{int a[0] = 1}, {int b[0] = 2}}".
    const char* separator = " {";
    PropertyList* list = object->GetPropertyList();
    const int count = list ? list->GetPropertyCount() : 0;
    for (int i = 0; i < count; ++i) {
        Property* property = list->GetProperty(i);
        if (!property->IsSelected(flagMask)) continue;
        const int elements = property->GetCount(object);
        for (int j = 0; j < elements; ++j) {
            const std::string element = ElementText(object, property, j, flagMask, followPointers, onPath);
            // "%s{%s %s[%d] = %s}", without a length limit.
            text += separator;
            text += '{';
            text += property->GetType() ? property->GetType()->GetName() : std::string();
            text += ' ';
            text += property->GetName();
            text += '[' + std::to_string(j) + "] = ";
            text += element;
            text += '}';
            separator = ", ";
        }
    }
    text += "}";
    // The set holds only the objects between the root and the current one. An object reached by
    // two separate routes is therefore dumped twice, and only a cycle is cut short.
    onPath.erase(object);
    return text;
}

}  // namespace

std::string PropertyClass::Dump(uint32_t flagMask, bool followPointers) const {
    std::set<const PropertyClass*> onPath;
    return DumpObject(this, flagMask, followPointers, onPath);
}

// ---- Paths --------------------------------------------------------------------

namespace {

bool FindInList(PropertyClass* object, Tokenizer& tokens, PropertyReference& out);

// Whether `property` accepts the path at the tokenizer's cursor.
bool AcceptPath(PropertyClass* object, Property* property, Tokenizer tokens, PropertyReference& out) {
    // The tokenizer is taken by value, so a failed attempt leaves the caller's cursor in place for
    // the next property. For "a.b[2]" this call matches "a", steps over the dot and searches the
    // list of the inner object, where "b" takes index 2 and fills the result.
    if (tokens.GetKind() != TK_Identifier || CompareNoCase(tokens.GetText(), property->GetName()) != 0) {
        return false;
    }
    int index = 0;
    tokens.Next();
    if (tokens.GetKind() == TK_Bracket) {
        const char* text = tokens.GetText();
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        // Rejects an index without digits, one with text after the number such as "2x", and one
        // that does not fit an int, which the cast below depends on.
        if (end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
        index = static_cast<int>(value);
        // A fixed property with 4 elements takes 0 to 3. For a dynamic one the index is not
        // checked here and goes to GetElement as given.
        if (!property->IsDynamic() && (index < 0 || index >= property->GetCount(object))) return false;
        tokens.Next();
    }
    const int kind = tokens.GetKind();
    // Any token other than a dot or an arrow ends the path at this property. The element address
    // is stored without a null test, so users of the reference must check it.
    if (kind != TK_Dot && kind != TK_Arrow) {
        out.object = object;
        out.property = property;
        out.index = index;
        out.element = property->GetElement(object, index);
        out.type = property->GetType();
        return true;
    }
    Type* type = property->GetType();
    if (type == nullptr || type->GetPropertyList() == nullptr) return false;
    // A dot needs an embedded object and an arrow needs a pointer. Dot with a pointer makes both
    // sides true, arrow with an object makes both false, and either match is refused.
    if ((kind == TK_Dot) == type->IsPointer()) return false;
    tokens.Next();
    if (tokens.GetKind() != TK_Identifier) return false;
    void* element = property->GetElement(object, index);
    if (element == nullptr) return false;
    PropertyClass* inner = nullptr;
    if (kind == TK_Dot) {
        // An embedded object lies inside the element itself, so its address is only shifted to the
        // PropertyClass part. A pointer is instead converted by Copy to a plain object pointer,
        // whichever pointer Type the property has.
        inner = reinterpret_cast<PropertyClass*>(static_cast<char*>(element) + type->GetPropertyList()->GetBaseOffset());
    } else if (!object->Copy(&inner, ObjectPointerType(), element, type, property, index, false)) {
        return false;
    }
    if (inner == nullptr) return false;
    return FindInList(inner, tokens, out);
}

bool FindInList(PropertyClass* object, Tokenizer& tokens, PropertyReference& out) {
    PropertyList* list = object->GetPropertyList();
    if (list == nullptr) return false;
    for (int i = 0; i < list->GetPropertyCount(); ++i) {
        // The first property that accepts the whole remaining path wins. If a name matches but a
        // later part of the path fails, the search goes on with the next property.
        if (AcceptPath(object, list->GetProperty(i), tokens, out)) return true;
    }
    return false;
}

// The object held by one element of a reflected-class property, or null.
PropertyClass* HeldObject(PropertyClass* object, Property* property, void* element) {
    Type* type = property->GetType();
    if (element == nullptr || type == nullptr || type->GetPropertyList() == nullptr) return nullptr;
    if (!type->IsPointer()) {
        return reinterpret_cast<PropertyClass*>(static_cast<char*>(element) + type->GetPropertyList()->GetBaseOffset());
    }
    PropertyClass* pointed = nullptr;
    // The 0 does not select anything: element already points to the wanted item, and with notify
    // false the index reaches only the shadow.
    if (!object->Copy(&pointed, ObjectPointerType(), element, type, property, 0, false)) return nullptr;
    return pointed;
}

}  // namespace

// The result is written only on success, so a failed lookup leaves the caller's reference as it
// was.
bool PropertyClass::FindPropertyPath(const char* path, PropertyReference& out) {
    if (path == nullptr || GetPropertyList() == nullptr) return false;
    Tokenizer tokens(path);
    if (!FindInList(this, tokens, out)) return false;
    out.path = path;
    return true;
}

bool PropertyClass::EnumeratePaths(const std::function<bool(const PropertyReference&)>& visitor) {
    // Unlike the set used for dumping, entries here are not removed, so an object reachable by
    // several routes is entered just once and cycles end.
    std::set<const PropertyClass*> visited;
    return EnumerateInto(visitor, visited);
}

bool PropertyClass::EnumerateInto(const std::function<bool(const PropertyReference&)>& visitor,
                                  std::set<const PropertyClass*>& visited) {
    // Meeting a known object is not a failure: true lets the walk go on, while false is kept for a
    // visitor that wants to stop everything.
    if (!visited.insert(this).second) return true;
    PropertyList* list = GetPropertyList();
    const int count = list ? list->GetPropertyCount() : 0;
    for (int i = 0; i < count; ++i) {
        Property* property = list->GetProperty(i);
        const int elements = property->GetCount(this);
        const bool indexed = property->IsDynamic() || elements > 1;
        for (int j = 0; j < elements; ++j) {
            PropertyReference reference;
            reference.object = this;
            reference.property = property;
            reference.index = j;
            reference.element = property->GetElement(this, j);
            reference.type = property->GetType();
            // The path is relative to the object that owns the property, not to the starting
            // object. A dynamic property "items" with one element gives "items[0]", a fixed single
            // one just "items".
            reference.path = indexed ? FormatString("%s[%d]", property->GetName(), j) : property->GetName();
            // The element is visited before the object it holds is entered. Its address and the
            // element count were read earlier and are used again afterwards, so the visitor must
            // not resize or move the property's storage.
            if (!visitor(reference)) return false;
            PropertyClass* held = HeldObject(this, property, reference.element);
            if (held && !held->EnumerateInto(visitor, visited)) return false;
        }
    }
    return true;
}

bool PropertyClass::GatherObjects(std::set<PropertyClass*>& objects) {
    // The caller's set is both the result and the record of what was entered. An object already in
    // it on entry is not searched, so what it alone leads to is not gathered either.
    if (!objects.insert(this).second) return true;
    PropertyList* list = GetPropertyList();
    const int count = list ? list->GetPropertyCount() : 0;
    for (int i = 0; i < count; ++i) {
        Property* property = list->GetProperty(i);
        if (property->GetType() == nullptr || property->GetType()->GetPropertyList() == nullptr) continue;
        const int elements = property->GetCount(this);
        for (int j = 0; j < elements; ++j) {
            // Embedded objects are gathered as well as pointed-to ones, so the set can hold
            // addresses that lie inside other objects and are not separate allocations.
            PropertyClass* held = HeldObject(this, property, property->GetElement(this, j));
            if (held && !held->GatherObjects(objects)) return false;
        }
    }
    return true;
}
