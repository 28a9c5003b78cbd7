#include "Platform/BrowserEngine/WaitEnd.h"

#include <atomic>

namespace qvbrowser {
namespace {

std::atomic<WaitEndPredicate> g_ended{nullptr};

}  // namespace

void SetWaitsEndWhen(WaitEndPredicate ended) { g_ended.store(ended); }

bool WaitsEnded() {
    const WaitEndPredicate ended = g_ended.load();
    return ended != nullptr && ended();
}

}  // namespace qvbrowser
