#pragma once
// PolymorphicBase, RefCounted and CountedRef: the root class and the
// intrusive reference that threads, process handles, sockets and sessions
// are shared through.
//
// A RefCounted object carries its own 32-bit count, changed only with atomic
// operations; the release that brings it from 1 to 0 deletes the object
// through its virtual destructor, on whichever thread made that release.
// CountedRef<T> holds one reference; T needs AddRef() and Release().
// Assign takes the new reference before it drops the old one, so assigning
// the object a reference already holds is safe. A CountedRef itself is not
// thread-safe: each thread uses its own copy.

#include <atomic>
#include <cstdint>
#include <utility>

class PolymorphicBase {
public:
    virtual ~PolymorphicBase() = default;
};

class RefCounted : public PolymorphicBase {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    int32_t RefCount() const { return m_refCount.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> m_refCount{0};
};

template <class T>
class CountedRef {
public:
    CountedRef() = default;
    explicit CountedRef(T* object) { Assign(object); }
    CountedRef(const CountedRef& other) { Assign(other.m_object); }
    CountedRef(CountedRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ~CountedRef() { Reset(); }

    CountedRef& operator=(const CountedRef& other) {
        Assign(other.m_object);
        return *this;
    }
    CountedRef& operator=(CountedRef&& other) noexcept {
        if (this != &other) {
            T* old = std::exchange(m_object, std::exchange(other.m_object, nullptr));
            if (old != nullptr) old->Release();
        }
        return *this;
    }

    // References `object` first, then stores it, then releases the old one.
    void Assign(T* object) {
        if (object != nullptr) object->AddRef();
        T* old = std::exchange(m_object, object);
        if (old != nullptr) old->Release();
    }
    void Reset() { Assign(nullptr); }

    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};
