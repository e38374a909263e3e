// The jittered retry schedule: waits stay within the doubling bound and the cap, and
// are spread over it, so that clients that failed together do not come back together.
#include "base/retryschedule.h"

#include <QTest>
#include <algorithm>
#include <set>

class TestRetrySchedule : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The bound doubles from the base up to the cap and starts again after a reset.
    void boundDoublesUpToTheCap() {
        RetrySchedule schedule(100, 7);
        const int bounds[] = {100, 200, 400, 800, 1000, 1000};
        for (int round = 0; round < 50; ++round) {
            for (int bound : bounds) {
                const int delay = schedule.nextDelayMs(1000);
                QVERIFY2(delay >= 1 && delay <= bound, qPrintable(QString::number(delay)));
            }
            schedule.reset();
        }
        QCOMPARE(schedule.nextDelayMs(0), -1);
    }

    // Many clients' first retry, their first periodic fetch and a refused item's wait:
    // each spread over its whole range, not drawn the same by everyone.
    void drawsSpreadOverTheirRange_data() {
        QTest::addColumn<int>("which");
        QTest::addColumn<int>("bound");
        QTest::newRow("first retry") << 0 << 30000;
        QTest::newRow("first periodic fetch") << 1 << 1200000;
        QTest::newRow("third refusal") << 2 << 120000;
    }

    void drawsSpreadOverTheirRange() {
        QFETCH(int, which);
        QFETCH(int, bound);
        std::vector<int> draws;
        for (std::uint64_t client = 1; client <= 2000; ++client) {
            RetrySchedule schedule(30000, client);
            const int delay = which == 0   ? schedule.nextDelayMs(1200000)
                              : which == 1 ? schedule.firstPeriodMs(1200000)
                                           : schedule.delayAfterMs(3, 3600000);
            QVERIFY(delay >= 1 && delay <= bound);
            draws.push_back(delay);
        }
        std::sort(draws.begin(), draws.end());
        // Every tenth of the range gets its share, give or take.
        for (int tenth = 0; tenth < 10; ++tenth) {
            const auto in = std::count_if(draws.begin(), draws.end(), [&](int d) {
                return d > bound / 10 * tenth && d <= bound / 10 * (tenth + 1);
            });
            QVERIFY2(in > 120 && in < 280, qPrintable(QString::number(in)));
        }
        QVERIFY(std::set<int>(draws.begin(), draws.end()).size() > 1500);
    }
};

QTEST_APPLESS_MAIN(TestRetrySchedule)
#include "tst_retryschedule.moc"
