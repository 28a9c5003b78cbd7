#include "Core/Common/Utility/SharedPointer/SharedObject.h"

#include "Platform/QVCommon/libLog/Log.h"

SharedObject::~SharedObject() {
    m_destroyed = true;
    // Releasing the strong reference may run the deleter on this very
    // object; the flag set above makes it refuse.
    m_strongSelf.reset();
    m_weakSelf.reset();
}

void SharedObject::SetStrongReference(const SharedPointer<SharedObject>& self) {
    if (self.get() != this) {
        QV_LOG(LL_Error, "CORE", "SharedObject::SetStrongReference", "Strong reference to another object refused");
        return;
    }
    m_strongSelf = self;
}

bool SharedObject::MarkDestroyed() {
    if (m_destroyed) {
        QV_LOG(LL_Error, "CORE", "SharedObjectDeleter::operator()",
               "Second deletion of a shared object (%p) refused", static_cast<void*>(this));
        return false;
    }
    m_destroyed = true;
    return true;
}
