#pragma once
// Locks every subsystem uses.
//
// QVCriticalSection is a recursive mutex held by value: the thread that holds
// it may lock it again and must unlock it as often. If its initialisation did
// not take place, locking and unlocking silently do nothing. QVScopedLock
// holds one for a scope; it never unlocks twice, so an early Unlock followed
// by the end of the scope is safe. A guard is used on one thread only.
//
// NullScopedLock has the guard's shape over a lock that does nothing; code
// written against a lock policy (QVLockPolicy / NullLockPolicy) uses it where
// no locking is needed.
//
// QVCondition wakes a thread that waits under a QVCriticalSection: a waiter
// counts itself before it releases the lock, so a Signal between the release
// and the wait is not lost; a Signal with nobody waiting is dropped.
//
// CriticalSection is the heap-allocated form used where a class keeps only a
// pointer; CriticalSectionLock holds it for a scope. A CriticalSection whose
// allocation failed does no locking.

#include <atomic>
#include <cstdint>

#include "Platform/QVCommon/libKal/QVOS.h"

class QVCriticalSection {
public:
    QVCriticalSection();
    ~QVCriticalSection();
    QVCriticalSection(const QVCriticalSection&) = delete;
    QVCriticalSection& operator=(const QVCriticalSection&) = delete;

    void Lock();
    void Unlock();
    // True when the lock was taken (always false when not initialised).
    bool TryLock();
    bool IsInitialized() const { return m_initialized; }

private:
    // Room for the system mutex; the source checks that it fits.
    static constexpr size_t kMutexBytes = 48;

    bool m_initialized = false;
    alignas(16) unsigned char m_mutex[kMutexBytes] = {};
};

class QVScopedLock {
public:
    explicit QVScopedLock(QVCriticalSection& section);
    // A null section leaves the guard unlocked.
    explicit QVScopedLock(QVCriticalSection* section);
    ~QVScopedLock() { Unlock(); }
    QVScopedLock(const QVScopedLock&) = delete;
    QVScopedLock& operator=(const QVScopedLock&) = delete;

    // Leaves the section when this guard holds it; later calls do nothing.
    void Unlock();
    bool IsLocked() const { return m_locked; }

private:
    QVCriticalSection* m_section = nullptr;
    bool m_locked = false;
};

// A lock that does nothing.
class NullLock {
public:
    void Lock() {}
    void Unlock() {}
    bool TryLock() { return true; }
    bool IsInitialized() const { return true; }
};

class NullScopedLock {
public:
    explicit NullScopedLock(NullLock&) : m_locked(true) {}
    explicit NullScopedLock(NullLock*) : m_locked(true) {}
    ~NullScopedLock() { Unlock(); }
    NullScopedLock(const NullScopedLock&) = delete;
    NullScopedLock& operator=(const NullScopedLock&) = delete;

    void Unlock() { m_locked = false; }
    bool IsLocked() const { return m_locked; }

private:
    bool m_locked = false;
};

struct QVLockPolicy {
    using Lock = QVCriticalSection;
    using ScopedLock = QVScopedLock;
};

struct NullLockPolicy {
    using Lock = NullLock;
    using ScopedLock = NullScopedLock;
};

class QVCondition {
public:
    QVCondition();
    ~QVCondition();
    QVCondition(const QVCondition&) = delete;
    QVCondition& operator=(const QVCondition&) = delete;

    // Called with `section` held: releases it, waits for a Signal and takes
    // it again. False (without waiting) when the condition or the section is
    // not initialised, or when the wait failed.
    bool Wait(QVCriticalSection& section);
    // Wakes one waiter; lost when nobody waits.
    void Signal();
    bool IsInitialized() const { return m_initialized; }
    // The number of threads inside Wait.
    int32_t Waiters() const { return m_waiters.load(); }

private:
    bool m_initialized = false;
    std::atomic<int32_t> m_waiters{0};
    QV_OS::SemaphoreHandle m_semaphore = nullptr;
};

class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection() { Destroy(); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    void Leave();
    // True only when the section exists and was taken.
    bool TryEnter();
    // Frees the section; later calls do nothing.
    void Destroy();
    bool IsCreated() const { return m_section != nullptr; }

private:
    void Create();

    struct Section;
    Section* m_section = nullptr;
};

class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& section) : m_section(section) { m_section.Enter(); }
    ~CriticalSectionLock() { m_section.Leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& m_section;
};
