/*
 * Wraps RetrySchedule in a single-shot timer: failed arms the timer with the next delay, the
 * timeout emits sigRetry, and reset stops the timer and restarts the schedule.
 */
#include "app/fetchretry.h"

FetchRetry::FetchRetry(int baseMs, QObject* parent) : QObject(parent), schedule_(baseMs) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &FetchRetry::sigRetry);
}

int FetchRetry::failed(int intervalMs) {
    const int delay = schedule_.nextDelayMs(intervalMs);
    if (delay >= 0)
        timer_.start(delay);
    return delay;
}

void FetchRetry::reset() {
    timer_.stop();
    schedule_.reset();
}
