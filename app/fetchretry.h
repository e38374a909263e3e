#pragma once

#include "base/retryschedule.h"

#include <QObject>
#include <QTimer>

// Tries a failed fetch again before the next periodic one, on the jittered schedule
// of RetrySchedule: each wait drawn at random up to a bound that starts at the base
// delay and doubles, never beyond the fetch interval. A fetch that succeeds ends the
// series, and the next failure starts it afresh.
class FetchRetry : public QObject {
    Q_OBJECT

public:
    explicit FetchRetry(int baseMs, QObject* parent = nullptr);

    // Arms the next try and returns its delay in milliseconds; -1 (nothing armed)
    // when the interval is not positive: the periodic fetch then runs all the time.
    int failed(int intervalMs);
    // Ends the series: no try is pending and the next failure waits up to the base.
    void reset();
    bool isPending() const { return timer_.isActive(); }

Q_SIGNALS:
    void sigRetry();

private:
    QTimer timer_;
    RetrySchedule schedule_;
};
