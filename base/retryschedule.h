#pragma once

#include <cstdint>
#include <random>

// When a client tries the push service again. A company's desktops start within
// minutes of each other and lose the service together; waits that every client
// draws the same would bring them back as one wave. So every wait is drawn at random
// ("full jitter"): up to a bound that starts at the base and doubles after each
// failure, never beyond a cap. Pure arithmetic on a generator of its own, so that the
// fleet simulation of the benchmarks runs this very code in simulated time.
class RetrySchedule {
public:
    // seed 0: a seed from the system's entropy.
    explicit RetrySchedule(int baseMs, std::uint64_t seed = 0);

    // The wait before the next try, in milliseconds, between 1 and the current bound
    // (at most capMs); the bound then doubles. -1 when capMs is not positive.
    int nextDelayMs(int capMs);
    // A try went through: the next failure waits up to the base again.
    void reset() { boundMs_ = baseMs_; }
    // The wait before the first periodic try after a start: a random point within
    // the first interval, so that desktops started together do not ask together.
    int firstPeriodMs(int intervalMs);
    // The wait after the failures-th failure in a row of one item (a report the
    // service refused, say), drawn the same way without keeping a series.
    int delayAfterMs(int failures, int capMs);

private:
    int drawUpTo(int boundMs);

    std::mt19937_64 random_;
    int baseMs_;
    int boundMs_;
};
