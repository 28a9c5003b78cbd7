#pragma once
// SharedPointer<T>: the system's reference-counted pointer, a thin value
// type over Boost's shared count.
//
// Copies share one count whose use count changes atomically, so pointers to
// one object may be copied and dropped on any threads. When the last pointer
// goes, the count's deleter runs (by default `delete`).
//
// A raw pointer of a class that derives from SharedObject never starts a
// count of its own: the object's block remembers the count that owns it, and
// every pointer made from the raw pointer joins that count (SharedObject.h).
// A raw pointer of any other class must be handed over only once; nothing
// detects a second hand-over.
//
// Failure: making a pointer to a SharedObject whose deletion has begun throws
// AlreadyDestroyed; the narrow race of joining a count that reaches 0 at that
// moment throws boost::bad_weak_ptr.

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

class SharedObject;

template <class T>
class SharedPointer;

namespace shared_detail {
template <class T>
inline constexpr bool kIsSharedObject = std::is_base_of_v<SharedObject, std::remove_cv_t<T>>;
}  // namespace shared_detail

// Deleters are empty values handed to the count.

// Leaves the object alone: the pointer does not own it.
struct DoNotDelete {
    template <class U>
    void operator()(U*) const {}
};

// Releases an array made with new[].
template <class T>
struct ArrayDelete {
    void operator()(T* p) const { delete[] p; }
};

template <class T>
class SharedPointer {
public:
    using element_type = T;

    SharedPointer() = default;
    SharedPointer(std::nullptr_t) {}  // NOLINT: converts like a pointer

    // Owns `p` (null gives an empty pointer). For a SharedObject the result
    // joins the object's count, or starts it with SharedObjectDeleter<T>.
    explicit SharedPointer(T* p);
    // The same with the deleter `d` (for a SharedObject, `d` is used only
    // when the object has no live count yet).
    template <class D>
    SharedPointer(T* p, D d);

    // From a pointer to a derived class.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedPointer(const SharedPointer<U>& other) : m_ptr(other.m_ptr) {}  // NOLINT
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedPointer(SharedPointer<U>&& other) : m_ptr(std::move(other.m_ptr)) {}  // NOLINT

    // Shares the count of `owner` while pointing at `p` (a part or a cast of
    // the owner's object).
    template <class U>
    SharedPointer(const SharedPointer<U>& owner, T* p) : m_ptr(owner.m_ptr, p) {}

    // Adopts a Boost pointer as it is.
    explicit SharedPointer(boost::shared_ptr<T> ptr) : m_ptr(std::move(ptr)) {}

    void reset() { m_ptr.reset(); }
    void reset(T* p) { SharedPointer(p).swap(*this); }
    template <class D>
    void reset(T* p, D d) {
        SharedPointer(p, d).swap(*this);
    }
    void swap(SharedPointer& other) noexcept { m_ptr.swap(other.m_ptr); }

    T* get() const { return m_ptr.get(); }
    T& operator*() const { return *m_ptr; }
    T* operator->() const { return m_ptr.get(); }
    explicit operator bool() const { return static_cast<bool>(m_ptr); }
    long use_count() const { return m_ptr.use_count(); }

    template <class U>
    bool operator==(const SharedPointer<U>& other) const {
        return get() == other.get();
    }
    bool operator==(std::nullptr_t) const { return get() == nullptr; }
    template <class U>
    bool operator<(const SharedPointer<U>& other) const {
        return get() < other.get();
    }

private:
    template <class U>
    friend class SharedPointer;

    boost::shared_ptr<T> m_ptr;
};

// SharedObject's definition completes the constructors above.
#include "Core/Common/Utility/SharedPointer/SharedObject.h"
