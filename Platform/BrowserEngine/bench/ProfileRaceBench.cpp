// Engines of one user that start at the same moment: each start sweeps the
// profiles of ended engines and then makes its own, so one start's sweep
// runs beside another's making. Threads do the same for a while, in a
// folder of the bench's own, and count the makes that came back with a
// folder a sweep had taken (gone, or its lock file not the one the maker
// holds): "swept" must stay 0. "failed" counts makes that gave up.
//
//   BM_SweepThenMake/<threads>/<seconds>: each thread sweeps, then makes, as
//   an engine's start does.
//   BM_MakerBesideSweeper/<seconds>: one thread only makes, another only
//   sweeps.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/BrowserEngine/ChromiumProfile.h"

namespace {

using Clock = std::chrono::steady_clock;

// A short folder of the bench's own below /tmp, given to the profiles as
// TMPDIR while it lives.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = "/tmp/qvbench-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
        if (const char* tmp = std::getenv("TMPDIR")) m_oldTmp = tmp;
        ::setenv("TMPDIR", m_path.c_str(), 1);
    }
    ~BenchFolder() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
        if (m_oldTmp) {
            ::setenv("TMPDIR", m_oldTmp->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::optional<std::string> m_oldTmp;
};

struct Counts {
    std::atomic<long> makes{0};
    std::atomic<long> swept{0};
    std::atomic<long> failed{0};
};

// One make, counted; the profile is removed again.
void MakeOne(Counts* counts) {
    qvbrowser::ChromiumProfile profile;
    if (!profile.Make()) {
        ++counts->failed;
        return;
    }
    ++counts->makes;
    if (!profile.HoldsItsLockFile()) ++counts->swept;
}

// What one thread does over and over.
enum class Role { kSweepThenMake, kMake, kSweep };

// Runs a thread of each role for `seconds` in a folder of the bench's own and
// reports the counts.
void Race(benchmark::State& state, int64_t seconds, const std::vector<Role>& roles) {
    BenchFolder folder;
    if (folder.Path().empty()) {
        state.SkipWithError("no folder could be made below /tmp");
        return;
    }
    Counts counts;
    for (auto _ : state) {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> running;
        for (const Role role : roles) {
            running.emplace_back([&, role] {
                while (Clock::now() < end) {
                    if (role != Role::kMake) qvbrowser::RemoveDeadProfiles(folder.Path());
                    if (role != Role::kSweep) MakeOne(&counts);
                }
            });
        }
        for (std::thread& thread : running) thread.join();
    }
    state.counters["makes"] = static_cast<double>(counts.makes);
    state.counters["swept"] = static_cast<double>(counts.swept);
    state.counters["failed"] = static_cast<double>(counts.failed);
}

void BM_SweepThenMake(benchmark::State& state) {
    Race(state, state.range(1), std::vector<Role>(static_cast<size_t>(state.range(0)), Role::kSweepThenMake));
}

void BM_MakerBesideSweeper(benchmark::State& state) { Race(state, state.range(0), {Role::kMake, Role::kSweep}); }

}  // namespace

BENCHMARK(BM_SweepThenMake)->Args({6, 60})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MakerBesideSweeper)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
