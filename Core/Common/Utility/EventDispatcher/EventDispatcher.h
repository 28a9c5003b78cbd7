#pragma once
// The event dispatcher: delivers a named event with one argument to every
// handler registered under that name, and to the handlers that want every
// event. A session that receives catalogued messages owns one dispatcher; it
// decodes each message into a DMLRecord and sends it under the message's
// handler event name, and the session's member functions registered under
// those names run.
//
// Handlers are intrusive list nodes: a named handler sits in one bucket of
// the dispatcher's hash table (NextPrime(100) buckets chosen by
// HashStringDjb2 of the name, each kept sorted by name, equal names in
// registration order); an all-events handler sits in the all-events list.
// Registering and delivering never allocate.
//
// Threads: none. A dispatcher, its handlers and its listeners belong to one
// thread; SendEvent runs the handlers on the caller's stack.
//
// Ownership: a dispatcher never owns its handlers. A listener owns its
// named handlers through its EventHandlerList; whoever made an all-events
// handler owns it. Destroying a handler unregisters it; destroying a
// dispatcher detaches every handler still registered.
//
// Callbacks may unregister or delete any handler, their own included, and
// register new ones while an event is delivered: a running delivery learns
// when the handler it visits next goes and moves on past it.
//
// Failure: an event without handlers returns 0; a wrong argument type is
// logged (category "EventHandler") and not delivered; a delivery slower than
// 50 ms is logged (category "TIMING").

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/ObjectProperty/Type.h"
#include "Platform/QVCommon/libContainers/IntrusiveList.h"
#include "Platform/QVCommon/libUtils/DataLayer/DMLRecord.h"

class EventHandlerTable;
class EventDispatcher;

// The name under which a record's type is registered.
QV_DECLARE_TYPE_NAME(DMLRecord, "class DMLRecord");

// The argument of one event as the sender hands it over: the argument's
// registered type (null when it has none) and the argument itself. The
// sender builds it on its stack for one call.
class EventArgHolder {
public:
    explicit EventArgHolder(void* argument) : m_argument(argument) {}
    virtual ~EventArgHolder() = default;
    EventArgHolder(const EventArgHolder&) = delete;
    EventArgHolder& operator=(const EventArgHolder&) = delete;

    virtual Type* GetType() const = 0;
    void* GetArgument() const { return m_argument; }

private:
    void* m_argument;
};

// A record as an event's argument.
class RecordEventArg : public EventArgHolder {
public:
    explicit RecordEventArg(DMLRecord& record) : EventArgHolder(&record) {}
    Type* GetType() const override;
};

// The registered type of a record's argument (TypeDeclared<DMLRecord>).
Type* RecordArgumentType();

// The base of every named handler.
class EventHandlerBase : public ListNode {
public:
    explicit EventHandlerBase(std::string name) : m_name(std::move(name)) {}
    // Unregisters the handler from its table, then leaves its list.
    ~EventHandlerBase() override;

    // Takes the handler out of its table (or off a plain list).
    void Detach() override;
    const std::string& GetName() const { return m_name; }
    virtual int Handle(EventArgHolder& holder) = 0;
    virtual void SetListener(void* /*listener*/) {}

    EventHandlerTable* GetTable() const { return m_table; }

private:
    friend class EventHandlerTable;

    EventHandlerTable* m_table = nullptr;
    std::string m_name;
};

namespace eventdispatcher_detail {
// Logs a handler's argument-type mismatch with the handler's place.
void LogTypeMismatch(const std::string& listeningClass, const Type* passed, const Type* expected,
                     const std::string& eventName);
}  // namespace eventdispatcher_detail

// A member function of a listener class taking a record.
template <class Listener, class Argument>
class EventHandler;

template <class Listener>
class EventHandler<Listener, DMLRecord&> : public EventHandlerBase {
public:
    using Function = int (Listener::*)(DMLRecord&);

    EventHandler(std::string name, Listener* listener, Function function, std::string listeningClass)
        : EventHandlerBase(std::move(name)),
          m_listener(listener),
          m_function(function),
          m_listeningClass(std::move(listeningClass)) {}

    int Handle(EventArgHolder& holder) override { return (*this)(holder); }
    void SetListener(void* listener) override { m_listener = static_cast<Listener*>(listener); }

    // Calls the member function with the record when the argument is one;
    // any other argument is logged and not delivered (result 0).
    int operator()(EventArgHolder& holder) {
        Type* passed = holder.GetType();
        Type* expected = RecordArgumentType();
        if (passed == nullptr || expected == nullptr || passed->GetId() != expected->GetId() ||
            holder.GetArgument() == nullptr) {
            eventdispatcher_detail::LogTypeMismatch(m_listeningClass, passed, expected, GetName());
            return 0;
        }
        return (m_listener->*m_function)(*static_cast<DMLRecord*>(holder.GetArgument()));
    }

    const std::string& GetListeningClass() const { return m_listeningClass; }

private:
    Listener* m_listener;
    Function m_function;
    std::string m_listeningClass;
};

// A handler that receives every event.
class AllEventsHandler : public ListNode {
public:
    virtual int Handle(const std::string& name, EventArgHolder& holder) = 0;
};

// Named handlers in a fixed array of sorted buckets.
class EventHandlerTable {
public:
    EventHandlerTable(int sizeHint, bool allowDuplicates);
    // Detaches every handler still registered.
    virtual ~EventHandlerTable();
    EventHandlerTable(const EventHandlerTable&) = delete;
    EventHandlerTable& operator=(const EventHandlerTable&) = delete;

    // Unlinks a handler of this table and clears its table.
    virtual void RemoveHandler(EventHandlerBase* handler);

    // 0 when entered (or entered here already); 1 when a handler of that
    // name exists and the table allows one per name. A handler of another
    // table moves here.
    int RegisterHandler(EventHandlerBase* handler);
    // The handler when it was found under its name and removed, else null.
    EventHandlerBase* UnregisterHandler(EventHandlerBase* handler);
    // Removes the first handler of the name.
    EventHandlerBase* UnregisterHandler(const std::string& name);

    EventHandlerBase* FindFirst(const std::string& name) const;
    // The next handler of the same name, or null.
    EventHandlerBase* FindNext(const EventHandlerBase* handler) const;

    int32_t GetHandlerCount() const { return m_count; }
    uint32_t GetBucketCount() const { return m_bucketCount; }
    uint32_t BucketOf(const std::string& name) const;
    NodeList& GetBucket(uint32_t index) const { return m_buckets[index]; }

protected:
    // One delivery under way on this table (they nest when a handler sends
    // an event): where it goes next, kept right when handlers leave.
    struct Delivery {
        EventHandlerBase* next = nullptr;
        ListNode* allCurrent = nullptr;
        ListNode* allNext = nullptr;
        Delivery* outer = nullptr;
    };

    Delivery* m_deliveries = nullptr;

private:
    std::unique_ptr<NodeList[]> m_buckets;
    uint32_t m_bucketCount = 0;
    int32_t m_count = 0;
    bool m_allowDuplicates = false;
};

class EventDispatcher : public EventHandlerTable {
public:
    EventDispatcher();
    // Empties the all-events list, then the table detaches its handlers.
    ~EventDispatcher() override;

    // Delivers the event; the last non-zero handler result, or 0.
    int SendEvent(const std::string& name, EventArgHolder& holder);
    int SendEvent(const std::string& name, DMLRecord& record);

    // False when the handler is in the list already.
    bool AddAllEventsHandler(AllEventsHandler* handler);
    void RemoveAllEventsHandler(AllEventsHandler* handler);
    int32_t GetAllEventsHandlerCount() const { return m_allEvents.Count(); }

private:
    // The all-events list tells running deliveries when a handler leaves.
    class AllEventsList : public NodeList {
    public:
        explicit AllEventsList(EventDispatcher& owner) : m_owner(owner) {}
        void Remove(ListNode* node) override;

    private:
        EventDispatcher& m_owner;
    };

    AllEventsList m_allEvents{*this};
};

// The named handlers a listener owns, registered with its dispatcher. A
// listener class derives from it and registers its member functions at
// construction.
class EventHandlerList {
public:
    explicit EventHandlerList(EventDispatcher* dispatcher = nullptr) : m_dispatcher(dispatcher) {}
    virtual ~EventHandlerList() { Clear(); }
    EventHandlerList(const EventHandlerList&) = delete;
    EventHandlerList& operator=(const EventHandlerList&) = delete;

    template <class Listener>
    void RegisterHandler(const std::string& name, Listener* listener, int (Listener::*function)(DMLRecord&),
                         const std::string& listeningClass) {
        auto* handler = new EventHandler<Listener, DMLRecord&>(name, listener, function, listeningClass);
        if (m_dispatcher != nullptr) {
            m_dispatcher->RegisterHandler(handler);
        }
        m_handlers.push_back(handler);
    }

    // Unregisters and deletes every owned handler, in registration order.
    void Clear();
    // Clear, then bind the new dispatcher.
    void SetDispatcher(EventDispatcher* dispatcher);
    EventDispatcher* GetDispatcher() const { return m_dispatcher; }
    size_t GetHandlerCount() const { return m_handlers.size(); }

private:
    std::vector<EventHandlerBase*> m_handlers;
    EventDispatcher* m_dispatcher = nullptr;
};
