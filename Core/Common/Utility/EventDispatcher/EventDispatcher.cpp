/*
 * Sends each named event first to the all-events list and then to the handlers of one sorted hash
 * bucket, and logs deliveries that take too long. SendEvent keeps its position in a Delivery on
 * its own stack, linked into m_deliveries. RemoveHandler and AllEventsList::Remove walk that chain
 * and correct the positions before they unlink a node, so removals have to go through them. A
 * handler's m_table says which table holds it, and its destructor uses that to unregister.
 * EventHandlerList sits on top and ties the lifetime of a listener's handlers to the listener.
 */
#include "Core/Common/Utility/EventDispatcher/EventDispatcher.h"

#include "Core/Common/ObjectProperty/TypeSerialized.h"
#include "Core/Common/Utility/Hash.h"
#include "Core/Common/Utility/TextUtils.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/TimeValue.h"
#include "Platform/QVCommon/libLog/Log.h"

#include <mutex>
#include <set>

namespace {

// The log keeps a place's text by its address: each listening class's place
// is made once and kept until the process ends.
const char* HandlerPlace(const std::string& listeningClass) {
    // The lock is needed because the set is shared by the whole process, while dispatchers may
    // live on different threads. A std::set never moves its elements, so the returned pointer
    // stays valid as further places are added.
    static std::mutex lock;
    static auto* places = new std::set<std::string>;
    std::lock_guard<std::mutex> guard(lock);
    return places->insert("EventHandler<class " + listeningClass + ",class DMLRecord &>::operator ()").first->c_str();
}

// Deliveries slower than this are logged.
constexpr int64_t kSlowDeliveryMs = 50;
// Rounded to a prime by the table's constructor. The bucket array never grows, so more names only
// make the sorted lists longer.
constexpr int kDispatcherSizeHint = 100;

}  // namespace

// Both RecordEventArg and the handlers' type check get the type from here, so the two sides
// compare ids of the same registration.
Type* RecordArgumentType() { return TypeDeclared<DMLRecord>::Instance(); }

Type* RecordEventArg::GetType() const { return RecordArgumentType(); }

namespace eventdispatcher_detail {

void LogTypeMismatch(const std::string& listeningClass, const Type* passed, const Type* expected,
                     const std::string& eventName) {
    // Tested before HandlerPlace, so a filtered message adds no permanent entry to the set.
    if (GetLogLevel() > LL_Error) {
        CountFilteredLog();
        return;
    }
    const char* place = HandlerPlace(listeningClass);
    char category[kLogCategorySize];
    CopyLogCategory(category, "EventHandler", kLogCategorySize - 1);
    LogWrite(category, LT_Application, LL_Error, 0, 0, __LINE__, place, "eventdispatcher.h",
             "Types( Passed In Type:%s , HandlerType: %s ) do not match for event %s. Listening Class: %s",
             passed ? passed->GetName().c_str() : "NULL", expected ? expected->GetName().c_str() : "NULL",
             eventName.c_str(), listeningClass.c_str());
}

}  // namespace eventdispatcher_detail

// ---- EventHandlerBase -----------------------------------------------------------

EventHandlerBase::~EventHandlerBase() {
    // Has to happen in the destructor body: RemoveHandler reads the name to find the bucket, and
    // m_name is destroyed after the body ends.
    if (m_table != nullptr) {
        m_table->RemoveHandler(this);
    }
}

void EventHandlerBase::Detach() {
    if (m_table != nullptr) {
        // Through the table rather than straight off the list, so that the count and the running
        // deliveries stay right.
        m_table->RemoveHandler(this);
    } else {
        ListNode::Detach();
    }
}

// ---- EventHandlerTable ----------------------------------------------------------

EventHandlerTable::EventHandlerTable(int sizeHint, bool allowDuplicates)
    : m_bucketCount(static_cast<uint32_t>(NextPrime(sizeHint))), m_allowDuplicates(allowDuplicates) {
    // BucketOf divides by this count, so it must not be zero.
    if (m_bucketCount == 0) {
        m_bucketCount = 1;
    }
    m_buckets = std::make_unique<NodeList[]>(m_bucketCount);
}

EventHandlerTable::~EventHandlerTable() {
    for (uint32_t i = 0; i < m_bucketCount; ++i) {
        for (ListNode* node = m_buckets[i].First(); node != nullptr; node = m_buckets[i].First()) {
            // Cleared so that a handler outliving the table does not call into it from its
            // destructor.
            static_cast<EventHandlerBase*>(node)->m_table = nullptr;
            m_buckets[i].Remove(node);
        }
    }
}

uint32_t EventHandlerTable::BucketOf(const std::string& name) const {
    return static_cast<uint32_t>(HashStringDjb2(name)) % m_bucketCount;
}

void EventHandlerTable::RemoveHandler(EventHandlerBase* handler) {
    if (handler == nullptr || handler->m_table != this) {
        return;
    }
    // A delivery about to visit this handler goes on with the one after it.
    for (Delivery* delivery = m_deliveries; delivery != nullptr; delivery = delivery->outer) {
        if (delivery->next == handler) {
            // Example: A, B and C share a name, A is running and next is B. If A deletes B, next
            // becomes C. FindNext needs the handler's links, so this comes before the unlinking
            // below.
            delivery->next = FindNext(handler);
        }
    }
    m_buckets[BucketOf(handler->GetName())].Remove(handler);
    --m_count;
    handler->m_table = nullptr;
}

EventHandlerBase* EventHandlerTable::FindFirst(const std::string& name) const {
    NodeList& bucket = m_buckets[BucketOf(name)];
    for (ListNode* node = bucket.First(); node != nullptr; node = bucket.Next(node)) {
        auto* handler = static_cast<EventHandlerBase*>(node);
        const int order = name.compare(handler->GetName());
        if (order == 0) {
            return handler;
        }
        // The bucket is sorted, so once the wanted name is smaller than the current one it cannot
        // follow.
        if (order < 0) {
            break;
        }
    }
    return nullptr;
}

EventHandlerBase* EventHandlerTable::FindNext(const EventHandlerBase* handler) const {
    NodeList* bucket = handler->Owner();
    if (bucket == nullptr) {
        return nullptr;
    }
    auto* next = static_cast<EventHandlerBase*>(bucket->Next(handler));
    // Equal names stand side by side, so looking at the direct neighbour is enough.
    return next != nullptr && next->GetName() == handler->GetName() ? next : nullptr;
}

int EventHandlerTable::RegisterHandler(EventHandlerBase* handler) {
    if (handler->m_table == this) {
        return 0;
    }
    while (handler->m_table != nullptr) {
        // Done before the duplicate check, so a handler refused with 1 below has already left its
        // former table.
        handler->m_table->RemoveHandler(handler);
    }
    NodeList& bucket = m_buckets[BucketOf(handler->GetName())];
    ListNode* position = bucket.First();
    while (position != nullptr && static_cast<EventHandlerBase*>(position)->GetName() < handler->GetName()) {
        position = bucket.Next(position);
    }
    if (position != nullptr && static_cast<EventHandlerBase*>(position)->GetName() == handler->GetName()) {
        if (!m_allowDuplicates) {
            return 1;
        }
        // Goes past all equal names, which keeps them in registration order: with a, b, b, c in
        // the bucket, a new b lands before c.
        while (position != nullptr && static_cast<EventHandlerBase*>(position)->GetName() == handler->GetName()) {
            position = bucket.Next(position);
        }
    }
    if (position != nullptr) {
        bucket.InsertBefore(handler, position);
    } else {
        bucket.PushBack(handler);
    }
    ++m_count;
    handler->m_table = this;
    return 0;
}

EventHandlerBase* EventHandlerTable::UnregisterHandler(EventHandlerBase* handler) {
    if (handler == nullptr) {
        return nullptr;
    }
    for (EventHandlerBase* candidate = FindFirst(handler->GetName()); candidate != nullptr;
         candidate = FindNext(candidate)) {
        // Compares addresses, not names, so a handler of the same name that sits in another table
        // is left alone.
        if (candidate == handler) {
            RemoveHandler(handler);
            return handler;
        }
    }
    return nullptr;
}

EventHandlerBase* EventHandlerTable::UnregisterHandler(const std::string& name) {
    EventHandlerBase* first = FindFirst(name);
    return first != nullptr ? UnregisterHandler(first) : nullptr;
}

// ---- EventDispatcher --------------------------------------------------------------

EventDispatcher::EventDispatcher() : EventHandlerTable(kDispatcherSizeHint, true) {}

EventDispatcher::~EventDispatcher() {
    while (ListNode* node = m_allEvents.First()) {
        m_allEvents.Remove(node);
    }
}

void EventDispatcher::AllEventsList::Remove(ListNode* node) {
    if (!Contains(node)) {
        return;
    }
    for (Delivery* delivery = m_owner.m_deliveries; delivery != nullptr; delivery = delivery->outer) {
        if (delivery->allCurrent == node) {
            delivery->allCurrent = nullptr;
            // Next has to be read while the node is still linked. A null allCurrent tells
            // SendEvent to continue from allNext.
            delivery->allNext = Next(node);
        } else if (delivery->allNext == node) {
            delivery->allNext = Next(node);
        }
    }
    NodeList::Remove(node);
}

int EventDispatcher::SendEvent(const std::string& name, DMLRecord& record) {
    // Holds only the record's address, so every handler works on the caller's own record and sees
    // changes made by earlier ones.
    RecordEventArg holder(record);
    return SendEvent(name, holder);
}

int EventDispatcher::SendEvent(const std::string& name, EventArgHolder& holder) {
    // Read coarsely: a tick of the clock is far below the threshold, and the
    // period is made a TimeValue only when it passes it.
    const uint64_t startMs = QV_OS::GetCoarseWallTimeMs();
    int result = 0;
    Delivery delivery;
    // Nested sends form a chain from the innermost outwards, so a removal corrects all of them.
    delivery.outer = m_deliveries;
    m_deliveries = &delivery;

    // All-events handlers: the next one is taken after the call, or, when
    // the handler left during its call, is the one that followed it.
    delivery.allCurrent = m_allEvents.First();
    while (delivery.allCurrent != nullptr) {
        int handled = static_cast<AllEventsHandler*>(delivery.allCurrent)->Handle(name, holder);
        // The last non-zero result wins: results 3, 0, 5 give 5. Named handlers run later, so
        // theirs replace those of all-events handlers.
        if (handled != 0) {
            result = handled;
        }
        delivery.allCurrent = delivery.allCurrent != nullptr ? m_allEvents.Next(delivery.allCurrent) : delivery.allNext;
        delivery.allNext = nullptr;
    }

    // Named handlers: the next one is taken before the call, so a handler
    // may unregister or delete itself; the table moves it on when that next
    // one leaves.
    for (EventHandlerBase* handler = FindFirst(name); handler != nullptr; handler = delivery.next) {
        // A handler registered under this name during the call is reached only if next is not null
        // here, since new ones go behind the equal names.
        delivery.next = FindNext(handler);
        int handled = handler->Handle(holder);
        if (handled != 0) {
            result = handled;
        }
    }
    m_deliveries = delivery.outer;

    const uint64_t endMs = QV_OS::GetCoarseWallTimeMs();
    // The first test also covers a wall clock set back during the delivery, where the unsigned
    // subtraction would wrap to a huge value.
    if (endMs <= startMs || endMs - startMs <= static_cast<uint64_t>(kSlowDeliveryMs)) {
        return result;
    }
    // Example: start 1990 and end 2060 become 1 s 990 ms and 2 s 60 ms, 70 ms apart and over the
    // limit of 50.
    TimeValue elapsed = TimeValue(static_cast<int32_t>(endMs / 1000), static_cast<int32_t>(endMs % 1000)) -
                        TimeValue(static_cast<int32_t>(startMs / 1000), static_cast<int32_t>(startMs % 1000));
    int64_t milliseconds = static_cast<int64_t>(elapsed.Seconds()) * 1000 + elapsed.Milliseconds();
    if (milliseconds > kSlowDeliveryMs) {
        QV_LOG(name == "MSG_Command" ? LL_Status : LL_Warning, "TIMING", "EventDispatcher::SendEvent",
               "Event %s took %llu ms to process...", name.c_str(), static_cast<unsigned long long>(milliseconds));
    }
    return result;
}


bool EventDispatcher::AddAllEventsHandler(AllEventsHandler* handler) {
    if (handler == nullptr || m_allEvents.Contains(handler)) {
        return false;
    }
    // Off another dispatcher's list through its Remove, so that its
    // deliveries learn of it.
    if (NodeList* owner = handler->Owner()) {
        owner->Remove(handler);
    }
    // Added at the end, so a running delivery whose current handler is still listed goes on to
    // reach it.
    m_allEvents.PushBack(handler);
    return true;
}

void EventDispatcher::RemoveAllEventsHandler(AllEventsHandler* handler) { m_allEvents.Remove(handler); }

// ---- EventHandlerList -------------------------------------------------------------

void EventHandlerList::Clear() {
    // Taken out of the member first: a handler's deletion must not find
    // the list half emptied.
    std::vector<EventHandlerBase*> handlers;
    handlers.swap(m_handlers);
    for (EventHandlerBase* handler : handlers) {
        if (m_dispatcher != nullptr) {
            // The dispatcher is called here for each handler, so it must still exist when a list
            // that holds handlers is cleared or destroyed.
            m_dispatcher->UnregisterHandler(handler);
        }
        delete handler;
    }
}

void EventHandlerList::SetDispatcher(EventDispatcher* dispatcher) {
    // Runs while m_dispatcher is still the old one, where the handlers are registered. They are
    // deleted, not moved, so the listener has to register again afterwards.
    Clear();
    m_dispatcher = dispatcher;
}
