#pragma once
// Serializer: the base of every serialiser (binary, XML, file). It is a
// PropertyClass::Observer so that the objects it has loaded and that asked
// for OnLoadComplete (WantsLoadComplete) can leave its list when they are
// destroyed before the load finishes.
//
// A serialiser is made per use, on one thread: saved or loaded once.
//
// Load (pointer to object pointer, mask): a null object pointer makes the
// loader create the object from the stream; otherwise the stream is loaded
// into the object given. The typed Load works on a SharedPointer<T>: an empty
// one is filled with a new object, a stream holding a null object empties it,
// and an object of another class than T (or a class derived from it) is
// refused; an object this load created is deleted on any failure.

#include <cstdint>
#include <list>

#include "Core/Common/ObjectProperty/PropertyClass.h"
#include "Platform/QVCommon/libLog/Log.h"

class Serializer : public PropertyClass::Observer {
public:
    Serializer() = default;
    Serializer(const Serializer&);
    Serializer& operator=(const Serializer&) = delete;
    ~Serializer() override = default;

    // Removes every entry of `object` from the loaded objects.
    void OnDestroyed(PropertyClass* object) override;

    virtual bool Save(PropertyClass* object, uint32_t flagMask) = 0;
    virtual bool Load(PropertyClass** target, uint32_t flagMask) = 0;
    virtual bool Clear() = 0;

    template <class T>
    bool Load(SharedPointer<T>& target, uint32_t flagMask);

    // Keeps an object that wants OnLoadComplete for FinishLoad.
    void RecordLoaded(PropertyClass* object);
    // OnLoadComplete of every kept object in order; the list is emptied.
    void FinishLoad();

    const std::list<PropertyClass*>& GetLoadedObjects() const { return m_loaded; }

private:
    std::list<PropertyClass*> m_loaded;
};

template <class T>
bool Serializer::Load(SharedPointer<T>& target, uint32_t flagMask) {
    // The class, and so the classes it holds, must be known by hash.
    T::StaticPropertyList();
    PropertyClass* object = target.get();
    const bool creating = object == nullptr;
    if (!Load(&object, flagMask)) {
        if (creating) delete object;
        return false;
    }
    if (object == nullptr) {
        target.reset();
        return true;
    }
    T* typed = nullptr;
    if (!DynamicCast(typed, object)) {
        QV_LOG(LL_Error, "SERIALIZER", "Serializer::Load", "DynamicCast failed to cast %s", object->GetClassName());
        if (creating) delete object;
        return false;
    }
    if (creating) target = SharedPointer<T>(typed);
    return true;
}
