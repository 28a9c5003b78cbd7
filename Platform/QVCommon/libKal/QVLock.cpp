/*
 * Implements two recursive locks and a condition on top of pthread mutexes and the OS layer's
 * semaphores. Both locks get their mutex from one shared helper, and each remembers whether that
 * worked, so later calls either reach a valid mutex or do nothing. The condition pairs a semaphore
 * with a waiter count: a waiter raises the count while holding the lock, and the signalling side
 * posts only when the count is not zero.
 */
#include "Platform/QVCommon/libKal/QVLock.h"

#include <pthread.h>

#include <new>

namespace {

static_assert(sizeof(pthread_mutex_t) <= 48, "QVCriticalSection's room is too small for the mutex");
static_assert(alignof(pthread_mutex_t) <= 16, "QVCriticalSection's room is not aligned enough");

bool InitRecursiveMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    // If setting the type fails, the mutex is never initialised; the attributes are destroyed on
    // either path, since an initialised mutex no longer depends on them.
    bool ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

pthread_mutex_t* AsMutex(unsigned char* room) { return reinterpret_cast<pthread_mutex_t*>(room); }

}  // namespace

QVCriticalSection::QVCriticalSection() {
    // Placement new builds the mutex inside the object's own bytes, so nothing is allocated and no
    // delete is due.
    m_initialized = InitRecursiveMutex(new (m_mutex) pthread_mutex_t);
}

QVCriticalSection::~QVCriticalSection() {
    if (m_initialized) pthread_mutex_destroy(AsMutex(m_mutex));
    m_initialized = false;
}

void QVCriticalSection::Lock() {
    if (m_initialized) pthread_mutex_lock(AsMutex(m_mutex));
}

void QVCriticalSection::Unlock() {
    if (m_initialized) pthread_mutex_unlock(AsMutex(m_mutex));
}

bool QVCriticalSection::TryLock() {
    // The owning thread succeeds here too, and owes one more Unlock for it.
    return m_initialized && pthread_mutex_trylock(AsMutex(m_mutex)) == 0;
}

QVScopedLock::QVScopedLock(QVCriticalSection& section) : QVScopedLock(&section) {}

QVScopedLock::QVScopedLock(QVCriticalSection* section) : m_section(section) {
    if (m_section != nullptr && m_section->IsInitialized()) {
        m_section->Lock();
        m_locked = true;
    }
}

void QVScopedLock::Unlock() {
    if (!m_locked) return;
    // Cleared first, so the destructor's call after an early Unlock returns at once.
    m_locked = false;
    if (m_section->IsInitialized()) m_section->Unlock();
}

QVCondition::QVCondition() {
    m_initialized = QV_OS::CreateSemaphore(&m_semaphore, 0, 0x7fffffff) == 0;
}

QVCondition::~QVCondition() {
    if (m_initialized) {
        QV_OS::CloseSemaphore(m_semaphore);
        m_semaphore = nullptr;
        m_waiters.store(0);
    }
    m_initialized = false;
}

// Releases one level only, so the caller must hold the section exactly once; at depth 2 it would
// stay locked throughout the wait.
bool QVCondition::Wait(QVCriticalSection& section) {
    if (!m_initialized || !section.IsInitialized()) return false;
    m_waiters.fetch_add(1);
    section.Unlock();
    // A Signal just after the release reads a count of 1 and posts, so this wait returns at once.
    const bool signalled = QV_OS::WaitSemaphore(m_semaphore) == 0;
    m_waiters.fetch_sub(1);
    section.Lock();
    return signalled;
}

void QVCondition::Signal() {
    if (m_initialized && m_waiters.load() != 0) QV_OS::PostSemaphore(m_semaphore);
}

struct CriticalSection::Section {
    pthread_mutex_t mutex;
};

CriticalSection::CriticalSection() { Create(); }

void CriticalSection::Create() {
    Destroy();
    auto* section = new (std::nothrow) Section{};
    if (section == nullptr) return;
    if (!InitRecursiveMutex(&section->mutex)) {
        delete section;
        return;
    }
    // Stored only after initialisation succeeds, so a non-null pointer means a usable mutex.
    m_section = section;
}

void CriticalSection::Destroy() {
    if (m_section == nullptr) return;
    pthread_mutex_destroy(&m_section->mutex);
    delete m_section;
    m_section = nullptr;
}

void CriticalSection::Enter() {
    if (m_section != nullptr) pthread_mutex_lock(&m_section->mutex);
}

void CriticalSection::Leave() {
    if (m_section != nullptr) pthread_mutex_unlock(&m_section->mutex);
}

bool CriticalSection::TryEnter() {
    return m_section != nullptr && pthread_mutex_trylock(&m_section->mutex) == 0;
}
