#pragma once
// Events: work bound to the event list of one thread and fired in that
// thread's loop.
//
// An event binds (weakly) to the event list of the thread that creates it;
// Rebind moves it to the calling thread. Post may be called from any thread:
// a queued event is appended to its list and the owning thread's wait is
// woken, so Fire always runs on the owning thread, in a later pass of its
// loop; a direct event fires at once on the posting thread. Posting an event
// that is already queued leaves one entry (it fires once). Posting after the
// owning thread ended returns 1 and fires nothing.
//
// Fire runs without the list's lock, so it may post, cancel or delete events,
// itself included (unless it is a heap copy the list deletes after firing).
// An event must not be destroyed on another thread while its owner may fire
// it.
//
// Kinds: QVCallbackEvent calls a plain function (or, through Method<>, an
// object's member function); QVPayloadEvent<P> hands a payload written by
// the poster to a delegate, either coalescing repeated posts into the newest
// payload (kQueued) or posting a heap copy each time so that every post is
// delivered once and in order (kQueuedCopies). QVTimedEvent (QVTimedEvent.h)
// posts itself when its timer expires.

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "Platform/QVCommon/libContainers/IntrusiveList.h"

class QVEventList;

class QVEvent : public ListNode {
public:
    // Types given to the constructor and SetType.
    enum Type : int32_t {
        kDirect = 0,        // Post fires at once on the posting thread
        kQueued = 1,        // Post queues the event itself
        kQueuedCopies = 2,  // a payload event's Post queues a fresh heap copy
    };
    // Flag bits.
    enum Flag : uint32_t {
        kFlagDirect = 1,
        kFlagPostCopies = 2,
        kFlagQueued = 4,
        kFlagAutoDelete = 8,
        kFlagQueuedQuietly = 16,  // queued by PostQuietly, its owner not woken
    };

    explicit QVEvent(int32_t type = kQueued);
    ~QVEvent() override;
    QVEvent& operator=(const QVEvent&) = delete;

    // 0 direct, 1 queued, 2 queued as copies; other values change nothing.
    int32_t SetType(int32_t type);
    // 0 on success (queued or fired), 1 when the target list is gone or its
    // wake handle could not be signalled.
    int32_t Post();
    // Queues a queued event without waking its owner: it runs in the owner's
    // next pass, whatever ends that pass's wait (a later Post among others).
    // A direct event fires as with Post.
    int32_t PostQuietly();
    // Wakes the owner of an event still queued quietly, as Post would have;
    // an event queued with a wake, or not queued, is left as it is. 0, or 1
    // when the wake handle could not be signalled.
    int32_t WakeIfQuiet();
    // Takes the event off its list; with `forget` also drops the binding.
    int32_t Cancel(bool forget = false);
    // Binds to the calling thread's event list; 1 when it has none.
    int32_t Rebind();
    // A strong pointer to the target list, or empty.
    std::shared_ptr<QVEventList> LockList() const;

    uint32_t Flags() const { return m_flags.load(std::memory_order_acquire); }
    bool IsQueued() const { return (Flags() & kFlagQueued) != 0; }

    // Called under the list's lock just before Fire.
    virtual void OnPreFire() {}
    virtual void Fire() = 0;

protected:
    // A heap copy for posting: same list, queued cleared, auto-delete set.
    QVEvent(const QVEvent& other);

private:
    friend class QVEventList;

    int32_t PostWaking(bool wake);

    std::weak_ptr<QVEventList> m_list;
    std::atomic<uint32_t> m_flags{0};
    uint32_t m_stamp = 0;
};

namespace qv_detail {
template <class>
struct MemberClass;
template <class C, class M>
struct MemberClass<M C::*> {
    using Type = C;
};
}  // namespace qv_detail

class QVCallbackEvent : public QVEvent {
public:
    using Callback = void (*)(void* argument);

    // `extra` is kept for subclasses (a timed event names its timer with it).
    QVCallbackEvent(void* argument, Callback callback, const char* extra = nullptr, int32_t type = kQueued);

    void Set(void* argument, Callback callback, const char* extra);
    void Fire() override;

    void* Argument() const { return m_argument; }
    const char* Extra() const { return m_extra; }

    // A callback that calls a member function of the argument:
    //   QVCallbackEvent wake(this, QVCallbackEvent::Method<&Session::OnWake>);
    template <auto MemberFunction>
    static void Method(void* object) {
        using Class = typename qv_detail::MemberClass<decltype(MemberFunction)>::Type;
        (static_cast<Class*>(object)->*MemberFunction)();
    }

protected:
    void* m_argument = nullptr;
    Callback m_callback = nullptr;
    const char* m_extra = nullptr;
};

// The part of a payload event that does not depend on the payload type.
class QVPayloadEventBase : public QVEvent {
public:
    // Flips the buffer that posts write; the fired payload is the other one.
    void OnPreFire() override { m_writeIndex ^= 1; }

protected:
    explicit QVPayloadEventBase(int32_t type) : QVEvent(type) {}
    QVPayloadEventBase(const QVPayloadEventBase& other) : QVEvent(other) {}

    // Writes the payload into the write buffer of the event to post (this
    // one, or a heap copy for kQueuedCopies) and posts it, both under the
    // list's lock. 1 when no copy could be made or the list is gone.
    int32_t PostPayload(const void* payload);

    virtual QVPayloadEventBase* Clone() const = 0;
    virtual void WritePayload(const void* payload) = 0;

    int32_t m_writeIndex = 0;
};

template <class Payload>
class QVPayloadEvent : public QVPayloadEventBase {
public:
    using Function = void (*)(void* user, const Payload* payload);

    QVPayloadEvent(void* user, Function function, int32_t type = kQueued)
        : QVPayloadEventBase(type), m_user(user), m_function(function) {}

    int32_t Post(const Payload* payload) { return PostPayload(payload); }
    int32_t Post(const Payload& payload) { return PostPayload(&payload); }

    void Fire() override {
        if (m_function != nullptr) m_function(m_user, &m_buffers[m_writeIndex ^ 1]);
    }

    // A delegate that calls a member function of the user object:
    //   QVPayloadEvent<Step> ev(this, QVPayloadEvent<Step>::Method<&Machine::OnStep>);
    template <auto MemberFunction>
    static void Method(void* user, const Payload* payload) {
        using Class = typename qv_detail::MemberClass<decltype(MemberFunction)>::Type;
        (static_cast<Class*>(user)->*MemberFunction)(*payload);
    }

protected:
    // Both buffers start empty and the delegate is shared.
    QVPayloadEvent(const QVPayloadEvent& other)
        : QVPayloadEventBase(other), m_user(other.m_user), m_function(other.m_function) {}

    QVPayloadEventBase* Clone() const override { return new (std::nothrow) QVPayloadEvent(*this); }
    void WritePayload(const void* payload) override {
        m_buffers[m_writeIndex] = *static_cast<const Payload*>(payload);
    }

private:
    Payload m_buffers[2]{};
    void* m_user = nullptr;
    Function m_function = nullptr;
};
