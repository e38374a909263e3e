#include "app/fetchretry.h"

#include <algorithm>

FetchRetry::FetchRetry(int baseMs, QObject* parent)
    : QObject(parent), baseMs_(std::max(baseMs, 1)), nextMs_(baseMs_) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &FetchRetry::sigRetry);
}

int FetchRetry::failed(int intervalMs) {
    if (intervalMs <= 0)
        return -1;
    const int delay = std::min(nextMs_, intervalMs);
    // Doubled in halves of the cap, so that it cannot overflow.
    nextMs_ = delay > intervalMs / 2 ? intervalMs : delay * 2;
    timer_.start(delay);
    return delay;
}

void FetchRetry::reset() {
    timer_.stop();
    nextMs_ = baseMs_;
}
