#pragma once
// SharedObject: the block a shareable class inherits, so that every
// SharedPointer made from a raw pointer of the object joins the one count
// that owns it.
//
// The block holds a weak reference to the object's own count, an optional
// strong reference the object may hold to itself, and a destroyed flag.
// MakeSharedPointer is the only road from a raw pointer of a shareable
// object to a SharedPointer: it joins the live count, or, when there is none
// (never shared, or every earlier pointer has gone), starts a new one with
// the deleter given. A copied object starts with an empty block of its own.
//
// SharedObjectDeleter sets the destroyed flag before the destructor runs, so
// the destructor and whatever it calls can no longer make a pointer to the
// object (MakeSharedPointer throws AlreadyDestroyed). A second deletion of
// an object whose flag is set is refused with a log entry, never a throw:
// the deleter runs inside the count's release, in a destructor.
//
// Threads: copies of the pointers may be used on any threads. The block
// itself has no lock: make the first pointer to an object, and destroy it,
// on one thread at a time.

#include "Core/Common/Utility/SharedPointer/SharedPointer.h"

// Thrown by MakeSharedPointer on an object whose deletion has begun.
class AlreadyDestroyed {};

class SharedObject {
public:
    SharedObject() = default;
    // A copy never shares its source's count.
    SharedObject(const SharedObject&) {}
    SharedObject& operator=(const SharedObject&) { return *this; }

    // A pointer to `self` (this object, seen as its class T): joins the
    // live count, else starts one that deletes with `deleter`. Releases the
    // strong reference, since the pointer returned now carries ownership.
    template <class T, class D>
    SharedPointer<T> MakeSharedPointer(T* self, D deleter);

    // Keeps the object alive through a pointer to itself until the next
    // MakeSharedPointer or the destructor releases it. `self` must point to
    // this object.
    void SetStrongReference(const SharedPointer<SharedObject>& self);

    bool IsDestroyed() const { return m_destroyed; }

protected:
    // Sets the destroyed flag, releases the strong reference and then the
    // weak self reference.
    ~SharedObject();

private:
    template <class T>
    friend struct SharedObjectDeleter;

    // Returns false (and logs) when the flag was set already.
    bool MarkDestroyed();

    boost::weak_ptr<SharedObject> m_weakSelf;
    SharedPointer<SharedObject> m_strongSelf;
    bool m_destroyed = false;
};

// Deletes a SharedObject when its last pointer goes; a second deletion is
// refused.
template <class T>
struct SharedObjectDeleter {
    void operator()(T* p) const {
        if (p->MarkDestroyed()) delete p;
    }
};

template <class T, class D>
SharedPointer<T> SharedObject::MakeSharedPointer(T* self, D deleter) {
    if (m_destroyed) throw AlreadyDestroyed();
    SharedPointer<T> result;
    if (m_weakSelf.use_count() != 0) {
        // Throws boost::bad_weak_ptr when the count reached 0 meanwhile.
        boost::shared_ptr<SharedObject> owner(m_weakSelf);
        result = SharedPointer<T>(boost::shared_ptr<T>(owner, self));
    } else {
        boost::shared_ptr<T> owner(self, deleter);
        m_weakSelf = owner;
        result = SharedPointer<T>(std::move(owner));
    }
    if (m_strongSelf) m_strongSelf.reset();
    return result;
}

template <class T>
SharedPointer<T>::SharedPointer(T* p) {
    if (p == nullptr) return;
    if constexpr (shared_detail::kIsSharedObject<T>) {
        using Object = std::remove_cv_t<T>;
        auto* object = const_cast<Object*>(p);
        m_ptr = object->MakeSharedPointer(object, SharedObjectDeleter<Object>()).m_ptr;
    } else {
        m_ptr = boost::shared_ptr<T>(p);
    }
}

template <class T>
template <class D>
SharedPointer<T>::SharedPointer(T* p, D d) {
    if (p == nullptr) return;
    if constexpr (shared_detail::kIsSharedObject<T>) {
        using Object = std::remove_cv_t<T>;
        auto* object = const_cast<Object*>(p);
        m_ptr = object->MakeSharedPointer(object, d).m_ptr;
    } else {
        m_ptr = boost::shared_ptr<T>(p, d);
    }
}
