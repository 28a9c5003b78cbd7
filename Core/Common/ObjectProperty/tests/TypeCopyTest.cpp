/*
 * Checks conversion between types through registered converters, either directly or along the
 * shortest chain of them. Connect makes a converter that adds one to the value, so a result tells
 * how many steps ran, and recorded events show the order of allocations, copies and frees. A
 * converter takes part in routing while its handle lives; dropping the handle removes its edge.
 * Tests use node types with their own tag numbers, so the edges of one test do not open routes in
 * another. The last test converts on many threads while the registry changes.
 */
#include "Core/Common/ObjectProperty/TypeCopy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "Core/Common/ObjectProperty/tests/ConverterTestTypes.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

namespace {

using namespace convertertest;

// Records the calling thread's events for the test's scope.
class Recording {
public:
    // Old events are cleared before recording starts, so a test compares only what happens within
    // its own scope.
    Recording() {
        Events().clear();
        t_recording = true;
    }
    ~Recording() { t_recording = false; }
};

// The target comes first, as in Copy. The path leaves out the source and ends with the target; it
// stays empty when there is no route.
std::vector<int32_t> Path(Type* to, Type* from) {
    std::vector<int32_t> path;
    TypeCopy::FindPath(to, from, path);
    return path;
}

TEST(TypeCopyTest, AThreeStepConversionAllocatesAndFreesInOrder) {
    Type* a = NodeType<1, 'A'>();
    Type* b = NodeType<1, 'B'>();
    Type* c = NodeType<1, 'C'>();
    Type* d = NodeType<1, 'D'>();
    Converter ab = Connect(a, b), bc = Connect(b, c), cd = Connect(c, d);

    Node<1, 'A'> source;
    source.value = 10;
    Node<1, 'D'> destination;
    {
        Recording recording;
        ASSERT_TRUE(TypeCopy::Copy(&destination, d, &source, a));
        // A temporary is freed as soon as the next one has been filled from it, so B goes before
        // the step to D. The last step writes straight into the destination, so there is no "+D".
        EXPECT_EQ(Events(), (std::vector<std::string>{"+B", "A>B", "+C", "B>C", "-B", "C>D", "-C"}));
    }
    // Three steps add one each: 10 becomes 13.
    EXPECT_EQ(destination.value, 13);
    EXPECT_EQ(Path(d, a), (std::vector<int32_t>{b->GetId(), c->GetId(), d->GetId()}));
    // The cached path serves the next call.
    source.value = 20;
    EXPECT_TRUE(TypeCopy::Copy(&destination, d, &source, a));
    EXPECT_EQ(destination.value, 23);
}

TEST(TypeCopyTest, OfTwoEqualRoutesTheFirstRegisteredSuccessorWins) {
    Type* a = NodeType<2, 'A'>();
    Type* b = NodeType<2, 'B'>();
    Type* c = NodeType<2, 'C'>();
    Type* d = NodeType<2, 'D'>();
    // Both routes from A to D have two steps, so the order of A's successors decides between them.
    Converter ab = Connect(a, b), ac = Connect(a, c), bd = Connect(b, d), cd = Connect(c, d);
    EXPECT_EQ(Path(d, a), (std::vector<int32_t>{b->GetId(), d->GetId()}));

    // Made again, A to B goes to the end of A's successors: C now comes first.
    ab.reset();
    ab = Connect(a, b);
    EXPECT_EQ(Path(d, a), (std::vector<int32_t>{c->GetId(), d->GetId()}));
    Node<2, 'A'> source;
    Node<2, 'D'> destination;
    Recording recording;
    EXPECT_TRUE(TypeCopy::Copy(&destination, d, &source, a));
    EXPECT_EQ(Events(), (std::vector<std::string>{"+C", "A>C", "C>D", "-C"}));
}

TEST(TypeCopyTest, AFailingDirectConverterTriesNoPath) {
    logtest::LogCapture log;
    Type* a = NodeType<3, 'A'>();
    Type* b = NodeType<3, 'B'>();
    Type* d = NodeType<3, 'D'>();
    // The route through B would work, but a direct converter exists and is tried first. Its
    // failure is the final answer, so "A>D" is the only event and no temporary is made.
    Converter ab = Connect(a, b), bd = Connect(b, d), ad = Connect(a, d, false);
    Node<3, 'A'> source;
    Node<3, 'D'> destination;
    Recording recording;
    EXPECT_FALSE(TypeCopy::Copy(&destination, d, &source, a));
    EXPECT_EQ(Events(), (std::vector<std::string>{"A>D"}));
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{
                                 "120 TYPECOPY TypeCopy::Copy: TypeCopy failed to convert (struct GraphNode3A) to "
                                 "(struct GraphNode3D)!"}));
}

TEST(TypeCopyTest, FailuresAreLoggedWithTheirTypes) {
    logtest::LogCapture log;
    Type* a = NodeType<4, 'A'>();
    Type* b = NodeType<4, 'B'>();
    Type* c = NodeType<4, 'C'>();
    Converter ab = Connect(a, b);
    Node<4, 'A'> first, second;
    Node<4, 'C'> other;
    // No identity converter: the empty path ends at the final step.
    EXPECT_FALSE(TypeCopy::Copy(&second, a, &first, a));
    // No route at all; a failed search is not cached, so it searches again.
    EXPECT_FALSE(TypeCopy::Copy(&other, c, &first, a));
    EXPECT_FALSE(TypeCopy::Copy(&other, c, &first, a));
    // A null destination is refused before any search, with a message of its own.
    EXPECT_FALSE(TypeCopy::Copy(nullptr, c, &first, a));
    EXPECT_EQ(log.Entries(),
              (std::vector<std::string>{
                  "140 TYPECOPY TypeCopy::Copy: Failed to find TypeCopy for (struct GraphNode4A) to (struct "
                  "GraphNode4A)",
                  "120 TYPECOPY TypeCopy::Copy: Failed to find conversion path between (struct GraphNode4A) to "
                  "(struct GraphNode4C)!",
                  "120 TYPECOPY TypeCopy::Copy: Failed to find conversion path between (struct GraphNode4A) to "
                  "(struct GraphNode4C)!",
                  "140 TYPECOPY TypeCopy::Copy: NULL parameter passed to TypeCopy::Copy()"}));
    // A route made later is found: nothing was cached.
    Converter bc = Connect(b, c);
    // Two steps from a value of 0 give 2.
    EXPECT_TRUE(TypeCopy::Copy(&other, c, &first, a));
    EXPECT_EQ(other.value, 2);
}

TEST(TypeCopyTest, AStepWithoutTemporaryEndsTheWalk) {
    logtest::LogCapture log;
    Type* a = NodeType<8, 'A'>();
    Type* b = TypeDeclared<Node<8, 'B'>>::Instance();  // allocates nothing
    Type* d = NodeType<8, 'D'>();
    Converter ab = Connect(a, b), bd = Connect(b, d);
    Node<8, 'A'> source;
    Node<8, 'D'> destination;
    // B is needed as a temporary between the two converters. Its failed allocation logs the first
    // entry, and the final step, which finds no direct converter from A to D, logs the second.
    EXPECT_FALSE(TypeCopy::Copy(&destination, d, &source, a));
    EXPECT_EQ(log.Entries(),
              (std::vector<std::string>{
                  "140 TYPECOPY TypeCopy::Copy: Failed to allocate type (struct GraphNode8B) for (struct GraphNode8A) "
                  "to (struct GraphNode8D)!",
                  "140 TYPECOPY TypeCopy::Copy: Failed to find TypeCopy for (struct GraphNode8A) to (struct "
                  "GraphNode8D)"}));
}

TEST(TypeCopyTest, TheFirstConverterOfAPairStaysTheRegisteredOne) {
    Type* a = NodeType<5, 'A'>();
    Type* b = NodeType<5, 'B'>();
    Converter first = Connect(a, b);
    // The pair is taken, so this converter exists without being registered. Destroying it must
    // leave the first one's entry alone.
    Converter second = Connect(a, b);
    EXPECT_TRUE(first->IsRegistered());
    EXPECT_FALSE(second->IsRegistered());
    EXPECT_EQ(TypeCopy::Find(b->GetId(), a->GetId()), first.get());
    second.reset();
    EXPECT_EQ(TypeCopy::Find(b->GetId(), a->GetId()), first.get());
    second = Connect(a, b);
    // The second converter is still alive but does not move up when the registered one goes. The
    // pair stays without a converter, and the edge disappears from the graph too.
    first.reset();
    EXPECT_EQ(TypeCopy::Find(b->GetId(), a->GetId()), nullptr);
    EXPECT_TRUE(Path(b, a).empty());
    // A converter of an unregistered type (id -1) stays unregistered.
    struct Unnumbered : TypeCopy {
        // The constructor registers at once with target id -1, which has to be refused.
        explicit Unnumbered(int32_t sourceId) : TypeCopy(-1, sourceId) { Register(); }
        bool Copy(void*, const void*) override { return true; }
    } unnumbered(a->GetId());
    EXPECT_FALSE(unnumbered.IsRegistered());
}

TEST(TypeCopyTest, InstanceGivesOneConverterOfItsPair) {
    Type* a = NodeType<6, 'A'>();
    TypeCopy* first = TypeCopyT<Node<6, 'A'>, Node<6, 'A'>>::Instance();
    TypeCopy* second = TypeCopyT<Node<6, 'A'>, Node<6, 'A'>>::Instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first->IsRegistered());
    Node<6, 'A'> source, destination;
    // This converter copies the value unchanged, unlike those of Connect, so 42 arrives as 42. It
    // also supplies the identity step that a copy from a type to itself needs.
    source.value = 42;
    EXPECT_TRUE(TypeCopy::Copy(&destination, a, &source, a));
    EXPECT_EQ(destination.value, 42);
    // Both pointers name the same object, so it is deleted once. Deleting it also takes it out of
    // the registry.
    delete first;
    EXPECT_EQ(TypeCopy::Find(a->GetId(), a->GetId()), nullptr);
}

TEST(TypeCopyTest, FindClosestPrefersTheTargetItself) {
    Type* a = NodeType<7, 'A'>();
    Type* b = NodeType<7, 'B'>();
    Type* c = NodeType<7, 'C'>();
    Type* d = NodeType<7, 'D'>();
    Converter ab = Connect(a, b), bc = Connect(b, c), ad = Connect(a, d);
    const Type* withTarget[] = {b, a};
    EXPECT_EQ(TypeCopy::FindClosest(withTarget, 2, a), 1);
    // The shortest path wins; the earlier candidate on a tie.
    const Type* reachable[] = {nullptr, c, b, d};
    // The result is an index into the candidates. Null is skipped, C is two steps from A, and B
    // and D are one step each, so B at index 2 wins over D at index 3.
    EXPECT_EQ(TypeCopy::FindClosest(reachable, 4, a), 2);
    const Type* none[] = {c};
    // D has no outgoing edge, so nothing can be reached from it.
    EXPECT_EQ(TypeCopy::FindClosest(none, 1, d), -1);
    EXPECT_EQ(TypeCopy::FindClosest(withTarget, 2, nullptr), -1);
}

TEST(ConversionGraphTest, RemovalMovesTheLastEntryIntoThePlace) {
    ConversionGraph graph;
    graph.AddEdge(0, 1);
    graph.AddEdge(0, 2);
    graph.AddEdge(0, 3);
    graph.AddEdge(4, 4);  // no self-edges
    // Nodes 0 to 3 are counted. The ignored self-edge on 4 must not enlarge the graph either.
    EXPECT_EQ(graph.NodeCount(), 4);
    graph.RemoveEdge(0, 1);
    // The successors were 1, 2, 3. The last entry, 3, fills the place of 1, giving 3, 2; this
    // changes which of two equal routes is found first.
    EXPECT_EQ(graph.Successors(0), (std::vector<int32_t>{3, 2}));
    EXPECT_TRUE(graph.Predecessors(1).empty());
    std::vector<int32_t> path;
    // FindPath returns the number of steps: 0 for a node to itself, and -1 both for an unreachable
    // node and for one the graph does not have, such as 9.
    EXPECT_EQ(graph.FindPath(0, 0, path), 0);
    EXPECT_EQ(graph.FindPath(0, 1, path), -1);
    EXPECT_EQ(graph.FindPath(0, 9, path), -1);
    EXPECT_EQ(graph.FindPath(0, 2, path), 1);
    EXPECT_EQ(path, (std::vector<int32_t>{2}));
}

// One thread's own chain A to D of fresh pairs, converted many times.
template <int Tag>
bool ConvertChain(int rounds) {
    Type* a = NodeType<Tag, 'A'>();
    Type* d = NodeType<Tag, 'D'>();
    Node<Tag, 'A'> source;
    Node<Tag, 'D'> destination;
    for (int i = 0; i < rounds; ++i) {
        source.value = i;
        // The chain has three steps, so the result must be i + 3. A mix-up with another thread's
        // temporaries would show as a wrong value.
        if (!TypeCopy::Copy(&destination, d, &source, a) || destination.value != i + 3) return false;
    }
    return true;
}

// The caller has to keep the returned handles for as long as it converts, since destroying them
// removes the chain's edges.
template <int Tag>
std::vector<Converter> MakeChain() {
    Type* a = NodeType<Tag, 'A'>();
    Type* b = NodeType<Tag, 'B'>();
    Type* c = NodeType<Tag, 'C'>();
    Type* d = NodeType<Tag, 'D'>();
    std::vector<Converter> chain;
    chain.push_back(Connect(a, b));
    chain.push_back(Connect(b, c));
    chain.push_back(Connect(c, d));
    return chain;
}

template <int... Tags>
void ConvertOnThreadsWhileRegistering(std::integer_sequence<int, Tags...>) {
    std::vector<Converter> converters;
    // Elements of an initializer list are const and cannot be moved from. The chains are therefore
    // held through pointers, and their converters moved into one vector that outlives the threads.
    for (auto* chain : {new std::vector<Converter>(MakeChain<Tags>())...}) {
        for (auto& converter : *chain) converters.push_back(std::move(converter));
        delete chain;
    }
    Type* x = NodeType<200, 'X'>();
    Type* y = NodeType<200, 'Y'>();
    Type* z = NodeType<200, 'Z'>();

    std::atomic<bool> done{false};
    std::atomic<int> registrations{0};
    std::thread registrar([&] {
        // Both converters die at the end of each pass, so edges are added and removed all the
        // time. The do loop guarantees at least one registration, for which the converting threads
        // wait.
        do {
            Converter xy = Connect(x, y);
            Converter yz = Connect(y, z);
            registrations.fetch_add(1);
        } while (!done.load());
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    (threads.emplace_back([&] {
         // Converting starts once registering has, so the two overlap even
         // when the registrar is scheduled late.
         while (registrations.load() == 0) std::this_thread::yield();
         if (!ConvertChain<Tags>(3000)) failures.fetch_add(1);
     }),
     ...);
    // The converting threads are joined before done is set, so the registrar keeps changing the
    // registry until the last conversion has finished.
    for (auto& thread : threads) thread.join();
    done.store(true);
    registrar.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(registrations.load(), 0);
}

TEST(TypeCopyTest, ThreadsConvertWhileAnotherRegisters) {
    // Eight tags give eight threads of 3000 conversions, each on types no other thread converts.
    ConvertOnThreadsWhileRegistering(std::integer_sequence<int, 100, 101, 102, 103, 104, 105, 106, 107>{});
}

}  // namespace
