// A fleet of clients against one push service, in simulated time: 10,000 desktops
// start within 5 minutes, fetch on their period, then lose the service for 10
// minutes. Each client runs the client's own schedule (RetrySchedule, as FetchRetry
// and the main window use it): its first periodic fetch at a random point of the
// first interval, a failed fetch tried again on the jittered, doubling schedule with
// the periodic fetch held meanwhile, the period resumed one interval after a fetch
// that went through. The figure is the peak of requests per second after the service
// returns against the steady rate before it was lost; the same fleet on the schedule
// before jitter (fixed doubling, first fetch one interval after the start, periodic
// fetch never held) is shown beside it.
#include "base/retryschedule.h"
#include "config/appconfig.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <functional>
#include <queue>
#include <vector>

namespace {

constexpr int kClients = 10000;
constexpr long long kStartSpreadMs = 5 * 60 * 1000LL;
constexpr long long kLostAtMs = 90 * 60 * 1000LL; // the steady rate over several intervals
constexpr long long kLostForMs = 10 * 60 * 1000LL;
constexpr long long kWatchAfterMs = 30 * 60 * 1000LL;
// Rates are counted per window: a second would show the fleet's Poisson noise more
// than its schedule when the rate is a few requests a second.
constexpr long long kWindowMs = 10 * 1000LL;

struct Event {
    long long atMs;
    int client;
    unsigned generation; // a later plan for the client voids this one
    bool operator>(const Event& other) const { return atMs > other.atMs; }
};

bool serviceUp(long long atMs) {
    return atMs < kLostAtMs || atMs >= kLostAtMs + kLostForMs;
}

struct FleetResult {
    double steadyRps = 0;
    double peakRps = 0;
};

// One client's fetch schedule, as the client keeps it.
class ClientSchedule {
public:
    virtual ~ClientSchedule() = default;
    virtual long long firstMs() = 0;
    // After a fetch at the time, when the next one comes.
    virtual long long nextMs(bool wentThrough) = 0;
};

class JitteredClient : public ClientSchedule {
public:
    JitteredClient(int intervalMs, int baseMs, std::uint64_t seed)
        : intervalMs_(intervalMs), retry_(baseMs, seed) {}
    long long firstMs() override { return retry_.firstPeriodMs(intervalMs_); }
    long long nextMs(bool wentThrough) override {
        if (wentThrough) {
            retry_.reset();
            return intervalMs_;
        }
        return retry_.nextDelayMs(intervalMs_);
    }

private:
    int intervalMs_;
    RetrySchedule retry_;
};

FleetResult rates(const std::vector<long long>& perWindow, int intervalMs);

FleetResult simulate(const std::function<std::unique_ptr<ClientSchedule>(int)>& make,
                     int intervalMs) {
    std::vector<std::unique_ptr<ClientSchedule>> clients;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    // Start times from a generator of the simulation's own, the same for both fleets.
    std::mt19937_64 starts(20261213);
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(make(c));
        const long long start = std::uniform_int_distribution<long long>(0, kStartSpreadMs)(starts);
        events.push({start + clients.back()->firstMs(), c, 0});
    }
    const long long endMs = kLostAtMs + kLostForMs + kWatchAfterMs;
    std::vector<long long> perWindow(static_cast<size_t>(endMs / kWindowMs) + 1, 0);
    while (!events.empty() && events.top().atMs < endMs) {
        const Event event = events.top();
        events.pop();
        ++perWindow[static_cast<size_t>(event.atMs / kWindowMs)];
        const long long wait = clients[event.client]->nextMs(serviceUp(event.atMs));
        events.push({event.atMs + std::max(wait, 1LL), event.client, 0});
    }
    return rates(perWindow, intervalMs);
}

FleetResult rates(const std::vector<long long>& perWindow, int intervalMs) {
    FleetResult result;
    // Steady: from one interval after the last start until the service is lost.
    const size_t steadyFrom = static_cast<size_t>((kStartSpreadMs + intervalMs) / kWindowMs) + 1;
    const size_t lostAt = static_cast<size_t>(kLostAtMs / kWindowMs);
    long long steady = 0;
    for (size_t w = steadyFrom; w < lostAt; ++w)
        steady += perWindow[w];
    result.steadyRps = steady * 1000.0 / (static_cast<double>(lostAt - steadyFrom) * kWindowMs);
    const size_t back = static_cast<size_t>((kLostAtMs + kLostForMs) / kWindowMs);
    for (size_t w = back; w + 1 < perWindow.size(); ++w)
        result.peakRps = std::max(result.peakRps, perWindow[w] * 1000.0 / kWindowMs);
    return result;
}

// The client before jitter, for comparison: its periodic fetch one interval after the
// start and every interval from then on, never held; a failed fetch (periodic or not)
// arms the one retry timer afresh, after the base delay doubled per failure up to the
// interval.
FleetResult simulateFixed(int intervalMs, int baseMs) {
    struct Client {
        int nextRetryMs;
        unsigned retryGeneration = 0;
    };
    struct Tick {
        long long atMs;
        int client;
        bool retry;
        unsigned generation;
        bool operator>(const Tick& other) const { return atMs > other.atMs; }
    };
    std::vector<Client> clients(kClients, Client{baseMs});
    std::priority_queue<Tick, std::vector<Tick>, std::greater<>> ticks;
    std::mt19937_64 starts(20261213);
    for (int c = 0; c < kClients; ++c)
        ticks.push(
            {std::uniform_int_distribution<long long>(0, kStartSpreadMs)(starts) + intervalMs, c,
             false, 0});
    const long long endMs = kLostAtMs + kLostForMs + kWatchAfterMs;
    std::vector<long long> perWindow(static_cast<size_t>(endMs / kWindowMs) + 1, 0);
    while (!ticks.empty() && ticks.top().atMs < endMs) {
        const Tick tick = ticks.top();
        ticks.pop();
        Client& client = clients[tick.client];
        if (tick.retry && tick.generation != client.retryGeneration)
            continue;
        if (!tick.retry)
            ticks.push({tick.atMs + intervalMs, tick.client, false, 0});
        ++perWindow[static_cast<size_t>(tick.atMs / kWindowMs)];
        ++client.retryGeneration;
        if (serviceUp(tick.atMs)) {
            client.nextRetryMs = baseMs;
            continue;
        }
        const int delay = std::min(client.nextRetryMs, intervalMs);
        client.nextRetryMs = delay > intervalMs / 2 ? intervalMs : delay * 2;
        ticks.push({tick.atMs + delay, tick.client, true, client.retryGeneration});
    }
    return rates(perWindow, intervalMs);
}

int shippedIntervalMs() {
    return std::atoi(AppConfig::kDefaultRequestTime) * 1000;
}

void BM_FleetRecovery(benchmark::State& state) {
    const int intervalMs =
        state.range(0) > 0 ? static_cast<int>(state.range(0)) * 1000 : shippedIntervalMs();
    const int baseMs = AppConfig::kDefaultRetryBaseMs;
    FleetResult jittered;
    FleetResult fixed;
    for (auto _ : state) {
        jittered = simulate(
            [&](int c) {
                return std::make_unique<JitteredClient>(intervalMs, baseMs,
                                                        static_cast<std::uint64_t>(c) + 1);
            },
            intervalMs);
        fixed = simulateFixed(intervalMs, baseMs);
    }
    state.counters["interval_s"] = intervalMs / 1000.0;
    state.counters["steady_rps"] = jittered.steadyRps;
    state.counters["peak_rps"] = jittered.peakRps;
    state.counters["peak_ratio"] = jittered.peakRps / jittered.steadyRps;
    state.counters["fixed_steady_rps"] = fixed.steadyRps;
    state.counters["fixed_peak_rps"] = fixed.peakRps;
    state.counters["fixed_peak_ratio"] =
        fixed.steadyRps > 0 ? fixed.peakRps / fixed.steadyRps : 0.0;
}

} // namespace

// 0: the shipped request_time; 1200: the interval an unreadable setting falls back to.
BENCHMARK(BM_FleetRecovery)->Arg(0)->Arg(1200)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
