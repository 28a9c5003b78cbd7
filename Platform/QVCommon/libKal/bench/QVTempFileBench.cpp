// A writer of temporaries beside a sweeper of dead ones in the same folder,
// for ten seconds: how many sweeps and writes, how many writes failed and
// how many files the sweeps removed. Made unnamed then linked (argument 0)
// none is removed; made under their name then checked (argument 1, the
// way of file systems without unnamed files) a sweep may take a file
// before its writer has locked it, and the writer then makes another:
// either way no write fails.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "Testing/Support/SweepRace.h"
#include "Testing/Support/TempDir.h"

namespace {

void BM_WriterBesideASweeperForTenSeconds(benchmark::State& state) {
    qvtest::ScopedTemporaryCreation creation(qvtest::kCreations[state.range(0)].creation);
    state.SetLabel(qvtest::kCreations[state.range(0)].name);
    qvtest::TempDir folder;
    const std::string target = folder.Write("Bank/Gatehouse", "old");
    qvtest::SweepRaceCounts counts;
    for (auto _ : state) {
        counts = qvtest::RunBesideSweeper(folder.File("Bank"), 1, {0, std::chrono::seconds(10)},
                                          [&](int, long round) { return qvtest::WriteRoundBeside(target, round); });
    }
    state.counters["sweeps"] = static_cast<double>(counts.sweeps);
    state.counters["writes"] = static_cast<double>(counts.writes);
    state.counters["failed_at_creation"] = static_cast<double>(counts.creationFailed);
    state.counters["temporary_gone"] = static_cast<double>(counts.temporaryGone);
    state.counters["failed_otherwise"] = static_cast<double>(counts.otherFailed);
    state.counters["removed"] = static_cast<double>(counts.removed);
}
BENCHMARK(BM_WriterBesideASweeperForTenSeconds)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
