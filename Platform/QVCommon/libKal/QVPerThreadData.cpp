/*
 * Manages the one slot index that all threads share and the release of each thread's holder. A
 * holder is stored in the slot first and then attached, which registers ReleaseAtThreadExit for
 * the calling thread; at thread end that callback drops the name, empties the slot and deletes the
 * holder. The slot must exist before a holder is stored.
 */
#include "Platform/QVCommon/libKal/QVPerThreadData.h"

#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVThread.h"

QVPerThreadDataBase::QVPerThreadDataBase(const char* slotName, void (*onThreadExit)(void*))
    : m_slotName(slotName != nullptr ? slotName : ""), m_onThreadExit(onThreadExit) {}

QVPerThreadDataBase::~QVPerThreadDataBase() {
    if (m_allocated) QV_OS::FreeTls(m_slot);
}

int QVPerThreadDataBase::AllocSlot() {
    if (m_allocated.load(std::memory_order_acquire)) return 0;
    QVScopedLock lock(m_lock);
    // Another thread may have allocated the slot while this one waited for the lock. The release
    // store below publishes m_slot to threads that see m_allocated through the acquire load.
    if (m_allocated.load(std::memory_order_relaxed)) return 0;
    if (QV_OS::AllocTls(&m_slot, m_onThreadExit) != 0) return 1;
    m_allocated.store(true, std::memory_order_release);
    return 0;
}

void* QVPerThreadDataBase::ReadHolder() const { return QV_OS::GetTlsValue(m_slot); }

int QVPerThreadDataBase::StoreHolder(void* holder) { return QV_OS::SetTlsValue(m_slot, holder); }

bool QVPerThreadDataBase::PrepareThread() {
    if (AllocSlot() != 0) return false;
    return QVThread::Current() != nullptr;
}

void QVPerThreadDataBase::AttachHolder(void* holder, void* object) {
    QVThread::AddExitCallback(&QVPerThreadDataBase::ReleaseAtThreadExit, this, holder);
    QVThread::SetSlotName(m_slot, m_slotName.c_str(), object);
}

void QVPerThreadDataBase::ForgetSlotName() { QVThread::RemoveSlotName(m_slot); }

void QVPerThreadDataBase::ReleaseAtThreadExit(void* instance, void* holder) {
    auto* self = static_cast<QVPerThreadDataBase*>(instance);
    self->ForgetSlotName();
    // The slot is emptied before the object goes, so that nothing the
    // object's destructor calls finds it half destroyed.
    if (self->ReadHolder() == holder) self->StoreHolder(nullptr);
    self->DeleteHolder(holder);
}
