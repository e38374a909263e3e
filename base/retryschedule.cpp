/*
 * Draws jittered waits from one 64-bit Mersenne Twister: nextDelayMs and reset keep a doubling
 * bound between calls, while delayAfterMs recomputes the bound from a failure count.
 */
#include "base/retryschedule.h"

#include <algorithm>

namespace {

std::uint64_t entropySeed() {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
}

} // namespace

RetrySchedule::RetrySchedule(int baseMs, std::uint64_t seed)
    : random_(seed != 0 ? seed : entropySeed()), baseMs_(std::max(baseMs, 1)), boundMs_(baseMs_) {}

int RetrySchedule::drawUpTo(int boundMs) {
    return std::uniform_int_distribution<int>(1, std::max(boundMs, 1))(random_);
}

int RetrySchedule::nextDelayMs(int capMs) {
    if (capMs <= 0)
        return -1;
    // Base 1000, cap 30000: the bounds run 1000, 2000, 4000, 8000, 16000, then 30000 from then on.
    const int bound = std::min(boundMs_, capMs);
    // Doubled in halves of the cap, so that it cannot overflow.
    boundMs_ = bound > capMs / 2 ? capMs : bound * 2;
    return drawUpTo(bound);
}

int RetrySchedule::firstPeriodMs(int intervalMs) {
    return intervalMs <= 0 ? 0 : drawUpTo(intervalMs);
}

int RetrySchedule::delayAfterMs(int failures, int capMs) {
    if (capMs <= 0)
        return -1;
    long long bound = baseMs_;
    // failures 3 with base 1000 gives a bound of 4000; failures 0 or 1 gives the base.
    for (int i = 1; i < failures && bound < capMs; ++i)
        bound *= 2;
    return drawUpTo(static_cast<int>(std::min<long long>(bound, capMs)));
}
