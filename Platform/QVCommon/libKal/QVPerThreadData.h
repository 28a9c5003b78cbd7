#pragma once
// QVPerThreadData<T>: one T per thread, kept in a named thread-local slot.
//
// Get creates the calling thread's T on first use (through the virtual
// Create, `new T` by default) and hands out shared pointers to it; the
// thread's exit callbacks (QVThread) release it when the thread ends. Each
// thread has its own object, so objects are never shared between threads
// through this class; the shared pointers keep one alive for a caller that
// still holds it after its thread ended (weak pointers see it go).
//
// Failure (no free slot, Create gave null, no memory, no QVThread for the
// calling thread, as while the process exits) yields an empty pointer.
//
// Instances are process-wide and never destroyed: each one is created on
// first use and stays until the process ends, so threads that still run
// while the process exits keep valid slots. Use them through a function
// that holds a `static auto* instance = new QVPerThreadData<T>(...)`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/QVCommon/libKal/QVLock.h"

class QVPerThreadDataBase {
public:
    // `onThreadExit`, when given, is called at the end of every thread whose
    // slot still holds a value, with that value (the thread's holder).
    explicit QVPerThreadDataBase(const char* slotName, void (*onThreadExit)(void* holder) = nullptr);
    virtual ~QVPerThreadDataBase();
    QVPerThreadDataBase(const QVPerThreadDataBase&) = delete;
    QVPerThreadDataBase& operator=(const QVPerThreadDataBase&) = delete;

    // Allocates the slot once; 0 on success, 1 when no slot is free.
    int AllocSlot();
    int32_t SlotIndex() const { return m_slot; }
    const std::string& SlotName() const { return m_slotName; }

protected:
    // The calling thread's holder, or null.
    void* ReadHolder() const;
    int StoreHolder(void* holder);
    // Makes sure the slot exists and the calling thread has its QVThread.
    bool PrepareThread();
    // Registers the exit callback that releases `holder` at thread end and
    // records the slot's name with `object`.
    void AttachHolder(void* holder, void* object);
    void ForgetSlotName();
    virtual void DeleteHolder(void* holder) = 0;

private:
    static void ReleaseAtThreadExit(void* instance, void* holder);

    QVCriticalSection m_lock;
    int32_t m_slot = -1;
    std::string m_slotName;
    std::atomic<bool> m_allocated{false};
    void (*m_onThreadExit)(void*) = nullptr;
};

// A deleter for holders that do not own their object (QVThread manages its
// own lifetime).
struct QVPTD_NullDeleter {
    template <class T>
    void operator()(T*) const {}
};

template <class T>
class QVPerThreadData : public QVPerThreadDataBase {
public:
    // The thread-local value: a heap record with the thread's pointer.
    struct Holder {
        std::shared_ptr<T> object;
    };

    explicit QVPerThreadData(const char* slotName, void (*onThreadExit)(void* holder) = nullptr)
        : QVPerThreadDataBase(slotName, onThreadExit) {
        AllocSlot();
    }

    // The calling thread's T, created on first use; empty on failure.
    std::shared_ptr<T> Get() {
        if (!PrepareThread()) return {};
        if (auto* holder = static_cast<Holder*>(ReadHolder())) return holder->object;
        T* object = Create();
        if (object == nullptr) return {};
        auto* holder = new (std::nothrow) Holder;
        if (holder == nullptr) {
            delete object;
            return {};
        }
        holder->object.reset(object);
        if (StoreHolder(holder) != 0) {
            delete holder;
            return {};
        }
        AttachHolder(holder, object);
        return holder->object;
    }

    // The calling thread's object without creating one; null when none.
    T* Peek() const {
        auto* holder = static_cast<Holder*>(ReadHolder());
        return holder != nullptr ? holder->object.get() : nullptr;
    }

    // Stores `object` for the calling thread and returns the object stored
    // before (empty when none). An owning holder deletes its object when it
    // is released; a non-owning one leaves it alone. Storing null on a thread
    // without a holder stores nothing.
    std::shared_ptr<T> Set(T* object, bool owning) {
        if (AllocSlot() != 0) return {};
        auto* holder = static_cast<Holder*>(ReadHolder());
        std::shared_ptr<T> fresh = owning ? std::shared_ptr<T>(object) : std::shared_ptr<T>(object, QVPTD_NullDeleter());
        if (holder != nullptr) {
            std::swap(holder->object, fresh);
            return fresh;
        }
        if (object == nullptr) {
            ForgetSlotName();
            return {};
        }
        holder = new (std::nothrow) Holder;
        if (holder == nullptr) return {};
        holder->object = std::move(fresh);
        if (StoreHolder(holder) != 0) {
            holder->object.reset();
            delete holder;
            return {};
        }
        AttachHolder(holder, object);
        return {};
    }

protected:
    // Makes the calling thread's object: `new T` when T has a public default
    // constructor, else null (override to give another factory).
    virtual T* Create() {
        if constexpr (std::is_default_constructible_v<T>) {
            return new (std::nothrow) T();
        } else {
            return nullptr;
        }
    }

    // Called on the ending thread just before it lets go of its object,
    // while others may still hold it: an object that others reach through
    // weak pointers empties itself here, so that nothing of it is still in
    // use once those pointers report it gone.
    virtual void BeforeRelease(T*) {}

    void DeleteHolder(void* holder) override {
        auto* record = static_cast<Holder*>(holder);
        if (record->object) BeforeRelease(record->object.get());
        delete record;
    }
};
