/*
 * Carries a post from any thread either straight to Fire or onto the bound event list, which is
 * reached through a weak pointer locked for each operation. Payload posts first store their data
 * in the event, or in a heap copy of it, and then take the same route.
 */
#include "Platform/QVCommon/libKal/QVEvent.h"

#include <memory>

#include "Platform/QVCommon/libKal/QVEventList.h"

namespace {

uint32_t FlagsOfType(int32_t type) {
    switch (type) {
        case QVEvent::kDirect:
            return QVEvent::kFlagDirect;
        case QVEvent::kQueuedCopies:
            return QVEvent::kFlagPostCopies;
        default:
            return 0;
    }
}

}  // namespace

QVEvent::QVEvent(int32_t type) : m_flags(FlagsOfType(type)) { Rebind(); }

// The copy starts with fresh list links and no queued flags; with those flags kept, the list would
// count it as a duplicate and never link it.
QVEvent::QVEvent(const QVEvent& other)
    : ListNode(),
      m_list(other.m_list),
      m_flags((other.Flags() & ~(kFlagQueued | kFlagQueuedQuietly)) | kFlagAutoDelete),
      m_stamp(other.m_stamp) {}

QVEvent::~QVEvent() { Cancel(true); }

int32_t QVEvent::SetType(int32_t type) {
    switch (type) {
        case kDirect:
            m_flags.fetch_or(kFlagDirect);
            break;
        case kQueued:
            m_flags.fetch_and(~static_cast<uint32_t>(kFlagDirect));
            break;
        case kQueuedCopies:
            m_flags.fetch_or(kFlagPostCopies);
            m_flags.fetch_and(~static_cast<uint32_t>(kFlagDirect));
            break;
        default:
            break;
    }
    return 0;
}

std::shared_ptr<QVEventList> QVEvent::LockList() const { return m_list.lock(); }

int32_t QVEvent::Post() { return PostWaking(true); }

int32_t QVEvent::PostQuietly() { return PostWaking(false); }

int32_t QVEvent::WakeIfQuiet() {
    std::shared_ptr<QVEventList> list = m_list.lock();
    return list ? list->WakeIfQuiet(this) : 0;
}

int32_t QVEvent::PostWaking(bool wake) {
    if ((Flags() & kFlagDirect) != 0) {
        OnPreFire();
        Fire();
        return 0;
    }
    std::shared_ptr<QVEventList> list = m_list.lock();
    if (!list) return 1;
    return list->Post(this, wake);
}

// This does not wait for a Fire in progress: an event the owner has already unlinked still fires.
int32_t QVEvent::Cancel(bool forget) {
    if (std::shared_ptr<QVEventList> list = m_list.lock()) list->Remove(this);
    if (forget) m_list.reset();
    return 0;
}

int32_t QVEvent::Rebind() {
    // The old list must let go first, since a list unlinks only events it owns itself.
    Cancel(true);
    m_list = QVEventList::PerThreadData().Get();
    return m_list.expired() ? 1 : 0;
}

QVCallbackEvent::QVCallbackEvent(void* argument, Callback callback, const char* extra, int32_t type)
    : QVEvent(type), m_argument(argument), m_callback(callback), m_extra(extra) {}

void QVCallbackEvent::Set(void* argument, Callback callback, const char* extra) {
    m_argument = argument;
    m_callback = callback;
    m_extra = extra;
}

void QVCallbackEvent::Fire() {
    if (m_callback != nullptr) m_callback(m_argument);
}

int32_t QVPayloadEventBase::PostPayload(const void* payload) {
    std::unique_ptr<QVPayloadEventBase> copy;
    QVPayloadEventBase* target = this;
    if ((Flags() & kFlagPostCopies) != 0) {
        copy.reset(Clone());
        if (!copy) return 1;
        target = copy.get();
    }
    std::shared_ptr<QVEventList> list = LockList();
    if (!list) return 1;
    // The owner flips the buffers under this lock, so a write can't hit the payload being fired.
    // With index 0 the post writes buffer 0, the flip makes it 1, and Fire reads 1 ^ 1 = 0.
    QVScopedLock lock(list->Lock());
    target->WritePayload(payload);
    // A result of 1 can still leave the event queued when only the wake failed, so the queued flag
    // decides who owns the copy. The held lock keeps the owner from deleting it before that check.
    const int32_t result = target->QVEvent::Post();
    // A queued copy belongs to the list now, which deletes it after firing;
    // a copy that did not make it onto the list is deleted here.
    if (copy && copy->IsQueued()) copy.release();
    return result;
}
