// The event dispatcher: delivery order and results, registration, handlers
// that change the table while an event is delivered, the timing log, the
// argument-type check and the listener's handler list.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/ObjectProperty/TypeSerialized.h"
#include "Core/Common/Utility/EventDispatcher/EventDispatcher.h"
#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/ScopedTimeSource.h"

namespace {

struct OtherArgument {};

}  // namespace

// The mismatch log prints this declared name as the passed-in type, so the expected entries of the
// wrong-type test depend on its exact spelling.
QV_DECLARE_TYPE_NAME(OtherArgument, "class OtherArgument");

namespace {

using logtest::LogCapture;

// A handler whose call runs a test's function.
class FunctionHandler : public EventHandlerBase {
public:
    // The name goes to the base class and is the event name the handler is registered under; the
    // function is kept apart from it, so two handlers may share a name and still act differently.
    FunctionHandler(const std::string& name, std::function<int()> call)
        : EventHandlerBase(name), m_call(std::move(call)) {}
    // The argument is ignored, so these tests can send an empty record; whatever the function
    // returns becomes the handler's result.
    int Handle(EventArgHolder&) override { return m_call(); }

private:
    std::function<int()> m_call;
};

// Counterpart of FunctionHandler for handlers that are not bound to one name: it has no name of
// its own and passes the name of the delivered event to the function.
class FunctionAllEvents : public AllEventsHandler {
public:
    explicit FunctionAllEvents(std::function<int(const std::string&)> call) : m_call(std::move(call)) {}
    int Handle(const std::string& name, EventArgHolder&) override { return m_call(name); }

private:
    std::function<int(const std::string&)> m_call;
};

// Carries an argument whose type is not the DMLRecord that the Listener's handlers take, which
// makes the type check refuse it.
class OtherEventArg : public EventArgHolder {
public:
    explicit OtherEventArg(OtherArgument& argument) : EventArgHolder(&argument) {}
    Type* GetType() const override { return TypeDeclared<OtherArgument>::Instance(); }
};

// Has neither an argument nor a type, to reach the case where the type check gets a null type and
// logs it as NULL.
class UntypedEventArg : public EventArgHolder {
public:
    UntypedEventArg() : EventArgHolder(nullptr) {}
    Type* GetType() const override { return nullptr; }
};

// A listener as the sessions are: it owns its handlers through its list.
class Listener : public EventHandlerList {
public:
    // Both handlers exist as soon as the listener does, which is why tests count two of them
    // without registering anything. The last argument is the text that the mismatch log gives as
    // the listening class.
    explicit Listener(EventDispatcher* dispatcher) : EventHandlerList(dispatcher) {
        RegisterHandler("MSG_Reply", this, &Listener::OnReply, "Listener");
        RegisterHandler("MSG_Other", this, &Listener::OnOther, "Listener");
    }
    int OnReply(DMLRecord& record) {
        seen.push_back("reply " + record["Text"].ToStr());
        // The result is non-zero so that a test can tell a delivered event (5) from a refused or
        // unhandled one (0).
        return 5;
    }
    int OnOther(DMLRecord&) {
        seen.push_back("other");
        return 0;
    }
    // Filled in call order; it stays empty when no event reached a method of the listener.
    std::vector<std::string> seen;
};

// For tests that care about who is called and not about the data: the record is empty and lives
// only for the duration of the call.
int Send(EventDispatcher& dispatcher, const std::string& name) {
    DMLRecord record;
    return dispatcher.SendEvent(name, record);
}

TEST(EventDispatcherTest, HandlersOfOneNameRunInRegistrationOrderAndTheLastNonZeroResultWins) {
    struct Case {
        int first;
        int second;
        int expected;
    };
    // A later non-zero result replaces an earlier one (1 then 2 gives 2), while a zero leaves it
    // alone (1 then 0 gives 1). Each case has its own dispatcher, so no registration carries over.
    for (const Case& c : {Case{1, 2, 2}, Case{1, 0, 1}, Case{0, 0, 0}, Case{0, 3, 3}}) {
        EventDispatcher dispatcher;
        std::vector<int> order;
        FunctionHandler first("MSG_A", [&] { order.push_back(1); return c.first; });
        FunctionHandler second("MSG_A", [&] { order.push_back(2); return c.second; });
        ASSERT_EQ(dispatcher.RegisterHandler(&first), 0);
        ASSERT_EQ(dispatcher.RegisterHandler(&second), 0);
        EXPECT_EQ(Send(dispatcher, "MSG_A"), c.expected);
        // Both handlers ran in every case: a non-zero result from the first does not end the
        // delivery.
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
}

TEST(EventDispatcherTest, EventWithoutHandlersGivesZeroOrTheAllEventsResult) {
    EventDispatcher dispatcher;
    EXPECT_EQ(Send(dispatcher, "MSG_Nobody"), 0);
    std::vector<std::string> seen;
    FunctionAllEvents all([&](const std::string& name) { seen.push_back(name); return 9; });
    EXPECT_TRUE(dispatcher.AddAllEventsHandler(&all));
    // Adding the same handler again is refused and leaves a single entry, so the later sends
    // record the event name once each.
    EXPECT_FALSE(dispatcher.AddAllEventsHandler(&all));
    EXPECT_EQ(dispatcher.GetAllEventsHandlerCount(), 1);
    EXPECT_EQ(Send(dispatcher, "MSG_Nobody"), 9);
    // Named handlers run after the all-events ones; a zero keeps their result.
    FunctionHandler named("MSG_Nobody", [&] { seen.push_back("named"); return 0; });
    dispatcher.RegisterHandler(&named);
    EXPECT_EQ(Send(dispatcher, "MSG_Nobody"), 9);
    // The first send came before the all-events handler was added and left no trace. The second
    // added one entry, and the third added the event name followed by the named handler.
    EXPECT_EQ(seen, (std::vector<std::string>{"MSG_Nobody", "MSG_Nobody", "named"}));
    dispatcher.RemoveAllEventsHandler(&all);
    EXPECT_EQ(dispatcher.GetAllEventsHandlerCount(), 0);
    // The named handler is still registered here, but it returns 0, so with the all-events handler
    // gone no result is left.
    EXPECT_EQ(Send(dispatcher, "MSG_Nobody"), 0);
}

TEST(EventDispatcherTest, RegisteringTwiceChangesNothingAndAnotherDispatcherTakesTheHandlerOver) {
    EventDispatcher first;
    EventDispatcher second;
    int calls = 0;
    // Each call returns a new number, so the results below also show how often the handler has run
    // in total.
    FunctionHandler handler("MSG_A", [&] { return ++calls; });
    EXPECT_EQ(first.RegisterHandler(&handler), 0);
    EXPECT_EQ(first.RegisterHandler(&handler), 0);
    EXPECT_EQ(first.GetHandlerCount(), 1);
    // A result of 1 shows that the repeated registration did not lead to a second call in the same
    // delivery.
    EXPECT_EQ(Send(first, "MSG_A"), 1);

    // A handler belongs to one table at a time: registering it with the second dispatcher also
    // takes it out of the first, without an explicit unregister.
    EXPECT_EQ(second.RegisterHandler(&handler), 0);
    EXPECT_EQ(handler.GetTable(), &second);
    EXPECT_EQ(first.GetHandlerCount(), 0);
    EXPECT_EQ(Send(first, "MSG_A"), 0);
    // This is only the second call overall, because the send to the first dispatcher just before
    // found no handler.
    EXPECT_EQ(Send(second, "MSG_A"), 2);
}

TEST(EventDispatcherTest, TableThatAllowsOneHandlerPerNameRefusesASecond) {
    EventHandlerTable table(10, false);
    FunctionHandler a("MSG_A", [] { return 0; });
    FunctionHandler b("MSG_A", [] { return 0; });
    EXPECT_EQ(table.RegisterHandler(&a), 0);
    // The refusal is reported as 1, and the refused handler stays unattached, so its table pointer
    // is still null.
    EXPECT_EQ(table.RegisterHandler(&b), 1);
    EXPECT_EQ(b.GetTable(), nullptr);
    EXPECT_EQ(table.GetHandlerCount(), 1);
    // The table was asked for 10 buckets and has 11, so the requested size is not taken literally.
    EXPECT_EQ(table.GetBucketCount(), 11u);
}

TEST(EventDispatcherTest, BucketsAreChosenByDjb2AndKeptSortedByName) {
    EventDispatcher dispatcher;
    EXPECT_EQ(dispatcher.GetBucketCount(), 101u);
    // The hash is taken as an unsigned 32-bit value before the remainder, so the bucket lies
    // between 0 and 100.
    EXPECT_EQ(dispatcher.BucketOf("MSG_RawText"), static_cast<uint32_t>(HashStringDjb2("MSG_RawText")) % 101);
    // Names that share a bucket, registered out of order.
    std::vector<std::string> names;
    uint32_t bucket = dispatcher.BucketOf("name0");
    // The search has no upper limit; it ends once three further names fall into the bucket of
    // "name0". That name is appended last, so it becomes names[3].
    for (int i = 1; names.size() < 3; ++i) {
        std::string name = "name" + std::to_string(i);
        if (dispatcher.BucketOf(name) == bucket) names.push_back(name);
    }
    names.push_back("name0");
    // The dispatcher holds raw pointers to these handlers. Through unique_ptr their addresses stay
    // the same while the vector grows, and the vector is destroyed before the dispatcher declared
    // above it.
    std::vector<std::unique_ptr<FunctionHandler>> handlers;
    // names[0] is registered twice, as handlers[1] and handlers[4], with other names in between.
    // The lookups below rely on these two positions.
    for (const std::string& name : {names[2], names[0], names[3], names[1], names[0]}) {
        handlers.push_back(std::make_unique<FunctionHandler>(name, [] { return 0; }));
        dispatcher.RegisterHandler(handlers.back().get());
    }
    std::vector<std::string> inBucket;
    NodeList& list = dispatcher.GetBucket(bucket);
    for (ListNode* node = list.First(); node != nullptr; node = list.Next(node)) {
        // The handlers are themselves the nodes of the bucket's list, so a node can be cast
        // straight back to its handler.
        inBucket.push_back(static_cast<EventHandlerBase*>(node)->GetName());
    }
    std::vector<std::string> sorted = {names[0], names[0], names[1], names[2], names[3]};
    // The names were found in numeric order, which is not string order: "name10" sorts before
    // "name9", and "name0" stands last in the vector but sorts first.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(inBucket, sorted);
    // Equal names stay in registration order.
    EXPECT_EQ(dispatcher.FindFirst(names[0]), handlers[1].get());
    EXPECT_EQ(dispatcher.FindNext(handlers[1].get()), handlers[4].get());
    EXPECT_EQ(dispatcher.FindNext(handlers[4].get()), nullptr);
    // Unregistering by name takes out only the first handler of that name and returns it; the
    // second one then becomes the first match.
    EXPECT_EQ(dispatcher.UnregisterHandler(names[0]), handlers[1].get());
    EXPECT_EQ(dispatcher.FindFirst(names[0]), handlers[4].get());
    // A handler that is no longer registered gives null and changes nothing, so of the five
    // registrations four remain.
    EXPECT_EQ(dispatcher.UnregisterHandler(handlers[1].get()), nullptr);
    EXPECT_EQ(dispatcher.GetHandlerCount(), 4);
}

// Handlers that change the table while an event is delivered.
TEST(EventDispatcherTest, HandlerThatUnregistersItselfOrTheNextOneLeavesTheDeliveryOnRegisteredHandlers) {
    struct Case {
        bool itself;  // else the next handler
        std::vector<int> firstSend;
        std::vector<int> secondSend;
    };
    // When the first handler removes itself, the second still gets the current event and is alone
    // on the next send. When it removes the second, that one is skipped at once, although it was
    // registered when the delivery began.
    for (const Case& c : {Case{true, {1, 2}, {2}}, Case{false, {1}, {1}}}) {
        EventDispatcher dispatcher;
        std::vector<int> order;
        // Captured by reference and set only after both handlers exist, so the first handler sees
        // the final choice when it runs.
        FunctionHandler* victim = nullptr;
        FunctionHandler first("MSG_A", [&] {
            order.push_back(1);
            dispatcher.UnregisterHandler(victim);
            return 0;
        });
        FunctionHandler second("MSG_A", [&] { order.push_back(2); return 0; });
        victim = c.itself ? &first : &second;
        dispatcher.RegisterHandler(&first);
        dispatcher.RegisterHandler(&second);
        Send(dispatcher, "MSG_A");
        EXPECT_EQ(order, c.firstSend) << c.itself;
        order.clear();
        Send(dispatcher, "MSG_A");
        EXPECT_EQ(order, c.secondSend) << c.itself;
    }
}

TEST(EventDispatcherTest, HandlerThatDeletesItselfOrTheNextHandlerLeavesTheDeliveryOnLiveHandlers) {
    // The first handler deletes both its successor and itself, so the delivery can rely neither on
    // the current handler nor on the one after it and must go on with the third.
    EventDispatcher dispatcher;
    std::vector<int> order;
    FunctionHandler* second = nullptr;
    FunctionHandler* first = nullptr;
    first = new FunctionHandler("MSG_A", [&] {
        order.push_back(1);
        delete second;
        // This delete comes last because it destroys the running function together with its
        // captures; nothing after it may read a captured variable.
        delete first;
        return 1;
    });
    second = new FunctionHandler("MSG_A", [&] { order.push_back(2); return 2; });
    FunctionHandler third("MSG_A", [&] { order.push_back(3); return 0; });
    dispatcher.RegisterHandler(first);
    dispatcher.RegisterHandler(second);
    dispatcher.RegisterHandler(&third);
    // The third handler returns 0, so the 1 returned by the already deleted first handler remains
    // the result.
    EXPECT_EQ(Send(dispatcher, "MSG_A"), 1);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    // Nobody unregistered the two deleted handlers explicitly; their destruction alone took them
    // out of the table.
    EXPECT_EQ(dispatcher.GetHandlerCount(), 1);
}

TEST(EventDispatcherTest, AllEventsHandlerThatRemovesItselfOrItsSuccessorLeavesTheDeliveryOnLiveHandlers) {
    EventDispatcher dispatcher;
    std::vector<int> order;
    FunctionAllEvents* second = nullptr;
    FunctionAllEvents* first = nullptr;
    first = new FunctionAllEvents([&](const std::string&) {
        order.push_back(1);
        // The handler removes itself first and is deleted afterwards, so the delivery loses its
        // current entry while still inside that entry's call.
        dispatcher.RemoveAllEventsHandler(first);
        delete first;
        return 0;
    });
    second = new FunctionAllEvents([&](const std::string&) {
        order.push_back(2);
        return 0;
    });
    FunctionAllEvents third([&](const std::string&) {
        order.push_back(3);
        // By now the second handler has already run, so this deletes an entry behind the current
        // one, and the fourth must still be reached.
        delete second;
        // The third handler runs again on the second send; with the pointer set to null, the
        // delete then does nothing.
        second = nullptr;
        return 0;
    });
    FunctionAllEvents fourth([&](const std::string&) { order.push_back(4); return 0; });
    dispatcher.AddAllEventsHandler(first);
    dispatcher.AddAllEventsHandler(second);
    dispatcher.AddAllEventsHandler(&third);
    dispatcher.AddAllEventsHandler(&fourth);
    Send(dispatcher, "MSG_A");
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    order.clear();
    Send(dispatcher, "MSG_A");
    EXPECT_EQ(order, (std::vector<int>{3, 4}));
}

TEST(EventDispatcherTest, AllEventsHandlerThatDeletesTheFollowingHandlerSkipsIt) {
    EventDispatcher dispatcher;
    std::vector<int> order;
    FunctionAllEvents* second = nullptr;
    FunctionAllEvents first([&](const std::string&) {
        order.push_back(1);
        // Here the deleted handler is the very next one to run, so the delivery has to move on to
        // the third. The event is sent only once, because another send would delete the same
        // pointer again.
        delete second;
        return 0;
    });
    second = new FunctionAllEvents([&](const std::string&) { order.push_back(2); return 0; });
    FunctionAllEvents third([&](const std::string&) { order.push_back(3); return 0; });
    dispatcher.AddAllEventsHandler(&first);
    dispatcher.AddAllEventsHandler(second);
    dispatcher.AddAllEventsHandler(&third);
    Send(dispatcher, "MSG_A");
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(EventDispatcherTest, NestedDeliveryThatRemovesTheOuterNextHandlerIsSeenByTheOuterDelivery) {
    EventDispatcher dispatcher;
    std::vector<std::string> order;
    FunctionHandler* victim = nullptr;
    // Runs inside the delivery of MSG_A and removes the handler which that outer delivery would
    // call next. The outer delivery must notice a change made during a nested one, or "skipped"
    // would run after being unregistered.
    FunctionHandler inner("MSG_B", [&] {
        order.push_back("inner");
        dispatcher.UnregisterHandler(victim);
        return 0;
    });
    FunctionHandler outer("MSG_A", [&] {
        order.push_back("outer");
        Send(dispatcher, "MSG_B");
        return 0;
    });
    FunctionHandler skipped("MSG_A", [&] { order.push_back("skipped"); return 0; });
    victim = &skipped;
    dispatcher.RegisterHandler(&outer);
    dispatcher.RegisterHandler(&skipped);
    dispatcher.RegisterHandler(&inner);
    Send(dispatcher, "MSG_A");
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
}

TEST(EventDispatcherTest, SlowDeliveriesAreLoggedAboveFiftyMilliseconds) {
    struct Case {
        std::string name;
        uint64_t duration;
        std::string expected;  // empty: nothing logged
    };
    // The 50 and 51 ms cases fix the limit: exactly 50 is not logged, 51 is. The number that
    // starts the entry differs by event name, 100 for MSG_Command and 120 for MSG_Reply.
    const std::vector<Case> cases = {
        {"MSG_Command", 60, "100 TIMING EventDispatcher::SendEvent: Event MSG_Command took 60 ms to process..."},
        {"MSG_Reply", 60, "120 TIMING EventDispatcher::SendEvent: Event MSG_Reply took 60 ms to process..."},
        {"MSG_Command", 50, ""},
        {"MSG_Reply", 51, "120 TIMING EventDispatcher::SendEvent: Event MSG_Reply took 51 ms to process..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.duration));
        qvtest::ScopedWallClock clock(logtest::kDec13_2026_140509);
        LogCapture log;
        EventDispatcher dispatcher;
        FunctionHandler slow(c.name, [&] {
            // Time passes only here, so the measured duration is exactly that of the case and does
            // not depend on the speed of the machine.
            clock.Advance(c.duration);
            return 0;
        });
        dispatcher.RegisterHandler(&slow);
        Send(dispatcher, c.name);
        std::vector<std::string> expected;
        // An empty text leaves the list empty, so the comparison then demands that nothing at all
        // was logged.
        if (!c.expected.empty()) expected.push_back(c.expected);
        EXPECT_EQ(log.Entries(), expected);
    }
}

TEST(EventDispatcherTest, ListenerHandlersReceiveTheRecord) {
    EventDispatcher dispatcher;
    Listener listener(&dispatcher);
    DMLRecord record;
    record["Text"].SetString("hi");
    EXPECT_EQ(dispatcher.SendEvent("MSG_Reply", record), 5);
    EXPECT_EQ(dispatcher.SendEvent("MSG_Other", record), 0);
    EXPECT_EQ(listener.seen, (std::vector<std::string>{"reply hi", "other"}));
    EXPECT_EQ(RecordArgumentType()->GetName(), "class DMLRecord");
}

TEST(EventDispatcherTest, WrongArgumentTypeIsLoggedWithTheListenersPlaceAndNotDelivered) {
    // A still clock: a slow machine must not add the slow-event line.
    qvtest::ScopedWallClock clock(logtest::kDec13_2026_140509);
    EventDispatcher dispatcher;
    Listener listener(&dispatcher);
    LogCapture log;
    OtherArgument other;
    OtherEventArg otherHolder(other);
    // OnReply would have returned 5, so the 0 shows that the event was not delivered, even though
    // a handler for this name is registered.
    EXPECT_EQ(dispatcher.SendEvent("MSG_Reply", otherHolder), 0);
    UntypedEventArg untyped;
    EXPECT_EQ(dispatcher.SendEvent("MSG_Reply", untyped), 0);
    EXPECT_TRUE(listener.seen.empty());
    EXPECT_EQ(log.Entries(),
              (std::vector<std::string>{
                  "140 EventHandler EventHandler<class Listener,class DMLRecord &>::operator (): Types( Passed In "
                  "Type:class OtherArgument , HandlerType: class DMLRecord ) do not match for event MSG_Reply. "
                  "Listening Class: Listener",
                  "140 EventHandler EventHandler<class Listener,class DMLRecord &>::operator (): Types( Passed In "
                  "Type:NULL , HandlerType: class DMLRecord ) do not match for event MSG_Reply. Listening Class: "
                  "Listener"}));
}

TEST(EventDispatcherTest, ClearUnregistersAndDeletesEveryOwnedHandler) {
    EventDispatcher dispatcher;
    Listener listener(&dispatcher);
    EXPECT_EQ(dispatcher.GetHandlerCount(), 2);
    // The two counts are separate: the dispatcher counts registrations, the listener counts the
    // handlers it owns. Clear() has to bring both to zero.
    EXPECT_EQ(listener.GetHandlerCount(), 2u);
    listener.Clear();
    EXPECT_EQ(dispatcher.GetHandlerCount(), 0);
    EXPECT_EQ(listener.GetHandlerCount(), 0u);
    EXPECT_EQ(Send(dispatcher, "MSG_Reply"), 0);
    EXPECT_TRUE(listener.seen.empty());
}

TEST(EventDispatcherTest, SetDispatcherClearsTheHandlersAndBindsTheNewDispatcher) {
    EventDispatcher first;
    EventDispatcher second;
    Listener listener(&first);
    // The existing handlers are dropped and not moved over, so after the switch the listener is
    // registered nowhere until it registers again.
    listener.SetDispatcher(&second);
    EXPECT_EQ(listener.GetDispatcher(), &second);
    EXPECT_EQ(first.GetHandlerCount(), 0);
    EXPECT_EQ(listener.GetHandlerCount(), 0u);
    // Handlers registered from now on go to the new dispatcher.
    listener.RegisterHandler("MSG_Reply", &listener, &Listener::OnReply, "Listener");
    EXPECT_EQ(second.GetHandlerCount(), 1);
    EXPECT_EQ(Send(second, "MSG_Reply"), 5);
}

TEST(EventDispatcherTest, HandlerThatClearsItsListenerDuringDeliveryEndsTheDeliveryCleanly) {
    EventDispatcher dispatcher;
    struct Clearing : EventHandlerList {
        explicit Clearing(EventDispatcher* d) : EventHandlerList(d) {
            RegisterHandler("MSG_A", this, &Clearing::OnA, "Clearing");
            // The same method is registered a second time as a separate handler. It would raise
            // the count to 2 if the delivery went on after the list was cleared.
            RegisterHandler("MSG_A", this, &Clearing::OnA, "Clearing");
        }
        int OnA(DMLRecord&) {
            ++calls;
            // Removes both handlers, including the one being delivered. The counter belongs to the
            // listener and not to the handler, so it can still be checked afterwards.
            Clear();
            return 1;
        }
        int calls = 0;
    } clearing(&dispatcher);
    EXPECT_EQ(Send(dispatcher, "MSG_A"), 1);
    EXPECT_EQ(clearing.calls, 1);
    EXPECT_EQ(dispatcher.GetHandlerCount(), 0);
}

TEST(EventDispatcherTest, DestroyingTheDispatcherDetachesItsHandlers) {
    // Declared outside the block so that the handlers outlive the dispatcher, the reverse of the
    // other tests. They must then hold no pointer to it, or their own destruction would reach into
    // a destroyed table.
    FunctionHandler named("MSG_A", [] { return 0; });
    FunctionAllEvents all([](const std::string&) { return 0; });
    {
        EventDispatcher dispatcher;
        dispatcher.RegisterHandler(&named);
        dispatcher.AddAllEventsHandler(&all);
    }
    EXPECT_EQ(named.GetTable(), nullptr);
    EXPECT_EQ(named.Owner(), nullptr);
    EXPECT_EQ(all.Owner(), nullptr);
}

}  // namespace
