/*
 * Deals threads to stripes in turn: the 17th shares cell 0 with the first.
 */
#include "Platform/QVCommon/libKal/StripedCounter.h"

thread_local int StripedCounter::t_stripe = -1;

int StripedCounter::AssignStripe() {
    static std::atomic<uint32_t> next{0};
    t_stripe = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % kStripes);
    return t_stripe;
}
