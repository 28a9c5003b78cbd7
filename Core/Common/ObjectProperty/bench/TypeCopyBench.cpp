// What a conversion costs through the converter registry's reader-writer
// lock: a registered pair, and a three-step path from the path cache, on one
// thread and on eight.

#include <benchmark/benchmark.h>

#include "Core/Common/ObjectProperty/TypeCopy.h"
#include "Core/Common/ObjectProperty/tests/ConverterTestTypes.h"

namespace {

using namespace convertertest;

struct Graph {
    Graph() {
        ab = Connect(a, b);
        bc = Connect(b, c);
        cd = Connect(c, d);
    }
    Type* a = NodeType<1, 'A'>();
    Type* b = NodeType<1, 'B'>();
    Type* c = NodeType<1, 'C'>();
    Type* d = NodeType<1, 'D'>();
    Converter ab, bc, cd;
};

Graph& TheGraph() {
    static Graph* graph = new Graph;
    return *graph;
}

void BM_DirectConversion(benchmark::State& state) {
    Graph& graph = TheGraph();
    Node<1, 'A'> source;
    Node<1, 'B'> destination;
    for (auto _ : state) {
        benchmark::DoNotOptimize(TypeCopy::Copy(&destination, graph.b, &source, graph.a));
    }
}
BENCHMARK(BM_DirectConversion)->Threads(1)->Threads(8)->UseRealTime();

void BM_CachedThreeStepConversion(benchmark::State& state) {
    Graph& graph = TheGraph();
    Node<1, 'A'> source;
    Node<1, 'D'> destination;
    for (auto _ : state) {
        benchmark::DoNotOptimize(TypeCopy::Copy(&destination, graph.d, &source, graph.a));
    }
}
BENCHMARK(BM_CachedThreeStepConversion)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
