#include "Core/Common/Serialization/Serializer.h"

// A copy observes nothing and has loaded nothing.
Serializer::Serializer(const Serializer&) : PropertyClass::Observer() {}

void Serializer::OnDestroyed(PropertyClass* object) { m_loaded.remove(object); }

void Serializer::RecordLoaded(PropertyClass* object) {
    if (object == nullptr || !object->WantsLoadComplete()) return;
    m_loaded.push_back(object);
    Observe(object);
}

void Serializer::FinishLoad() {
    while (!m_loaded.empty()) {
        PropertyClass* object = m_loaded.front();
        m_loaded.pop_front();
        object->OnLoadComplete();
        // The object may have left the list (and been destroyed) meanwhile.
        StopObserving(object);
    }
}
