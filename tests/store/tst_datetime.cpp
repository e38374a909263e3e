/*
 * Tests the DateTime record: parsing dashed, compact and date-only text, formatting into its fixed
 * buffer, the round trip through stored seconds in several time zones, refusing seconds whose year
 * the fields cannot hold, and setting from epoch milliseconds. The last test checks that the
 * record types are registered for queued signals. Zone-dependent cases set TZ for the whole
 * process through setZone, so each one sets its own zone first, and cleanupTestCase puts UTC back
 * at the end.
 */
#include "store/datetime.h"
#include "store/records.h"

#include <QTest>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

// Setting TZ alone does not change the C library's local-time conversions until tzset() reads it
// again. The change holds for the whole process, not just the calling test.
void setZone(const char* tz) {
    qputenv("TZ", tz);
    tzset();
}

} // namespace

class TestDateTime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // secondsRoundTrip leaves the process in the zone of its last row, so UTC is restored once
    // every case has run.
    void cleanupTestCase() { setZone("UTC"); }

    void parse_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QList<int>>("fields");
        QTest::newRow("dashed") << QByteArray("2014-11-23 08:05:09")
                                << QList<int>{2014, 11, 23, 8, 5, 9};
        QTest::newRow("compact") << QByteArray("20141123080509")
                                 << QList<int>{2014, 11, 23, 8, 5, 9};
        // The zeros are the fields of a freshly built DateTime, as the garbage row shows, so this
        // row proves that parse leaves the time fields alone when the text has none.
        QTest::newRow("date only keeps the time fields")
            << QByteArray("2014-11-23") << QList<int>{2014, 11, 23, 0, 0, 0};
        QTest::newRow("garbage changes nothing")
            << QByteArray("n/a") << QList<int>{0, 0, 0, 0, 0, 0};
    }

    void parse() {
        QFETCH(QByteArray, text);
        QFETCH(QList<int>, fields);
        DateTime t;
        // The millisecond is set before parsing so that the last check can show parse never
        // touches it.
        t.millisecond = 7;
        t.parse(text.constData());
        QCOMPARE((QList<int>{t.year, t.month, t.day, t.hour, t.minute, t.second}), fields);
        QCOMPARE(t.millisecond, 7);
    }

    void format() {
        DateTime t;
        t.parse("2014-11-23 08:05:09");
        QCOMPARE(QByteArray(t.format("%d%02d%02d%02d%02d%02d")), QByteArray("20141123080509"));
        // Without widths each field prints only its own digits, so 2014, 11, 23, 8, 5 and 9 run
        // together as 20141123859.
        QCOMPARE(QByteArray(t.format("%d%d%d%d%d%d")), QByteArray("20141123859"));
        // The buffer holds 15 characters; longer output is cut, never overrun.
        QCOMPARE(QByteArray(t.format("%d-%02d-%02d %02d:%02d:%02d")),
                 QByteArray("2014-11-23 08:0"));
        const DateTime copy = t; // a copy has fields, not the buffer
        QCOMPARE(copy, t);
    }

    // The round trip through stored seconds must keep the fields in winter and in
    // summer time, in zones with and without daylight saving.
    void secondsRoundTrip_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("seconds");
        // Each value is the UTC instant of the local time. Midnight UTC on 2014-11-23 is
        // 1416700800, and Shanghai at UTC+8 turns 08:05:09 into 00:05:09 UTC, adding 309. Berlin's
        // winter row is the same day at 07:05:09 UTC, an hour behind local time; its summer row is
        // two hours behind.
        QTest::newRow("Shanghai") << QByteArray("Asia/Shanghai")
                                  << QByteArray("2014-11-23 08:05:09") << Q_INT64_C(1416701109);
        QTest::newRow("Berlin winter")
            << QByteArray("Europe/Berlin") << QByteArray("2014-11-23 08:05:09")
            << Q_INT64_C(1416726309);
        QTest::newRow("Berlin summer")
            << QByteArray("Europe/Berlin") << QByteArray("2014-07-01 12:00:00")
            << Q_INT64_C(1404208800);
        QTest::newRow("New York summer")
            << QByteArray("America/New_York") << QByteArray("2020-08-15 23:59:59")
            << Q_INT64_C(1597550399);
    }

    void secondsRoundTrip() {
        QFETCH(QByteArray, zone);
        QFETCH(QByteArray, text);
        QFETCH(qint64, seconds);
        setZone(zone.constData());
        DateTime t;
        t.parse(text.constData());
        QCOMPARE(t.toSeconds(), seconds);
        // Rebuilding from the seconds must give the same fields. The millisecond comes back 0
        // because whole seconds carry none.
        const DateTime back(t.toSeconds());
        QCOMPARE(back, t);
        QCOMPARE(back.millisecond, 0);
    }

    // Stored seconds are whatever the file holds: a year beyond the field's range must
    // leave the value as it was, not wrap around.
    void secondsOutOfRange_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QList<int>>("fields");
        // The millisecond of 7 is part of the expected fields, so a refused value must not reset
        // it either.
        const QList<int> unchanged{2014, 11, 23, 8, 5, 9, 7};
        // The year field is an int, so 2147483647 is the largest year it can hold. One second
        // after its end, the whole value must be refused.
        QTest::newRow("last second of the largest year")
            << Q_INT64_C(67767976233532799) << QList<int>{2147483647, 12, 31, 23, 59, 59, 0};
        QTest::newRow("first second after it") << Q_INT64_C(67767976233532800) << unchanged;
        // The C library keeps the year as an int offset from 1900, so it can still break down
        // years past the field's limit. DateTime itself must refuse these values.
        QTest::newRow("last second the C library breaks down")
            << Q_INT64_C(67768036191676799) << unchanged;
        QTest::newRow("beyond the C library") << std::numeric_limits<qint64>::max() << unchanged;
        QTest::newRow("before the C library") << std::numeric_limits<qint64>::min() << unchanged;
    }

    void secondsOutOfRange() {
        QFETCH(qint64, seconds);
        QFETCH(QList<int>, fields);
        // In UTC the seconds map to the same fields on any machine, whatever its zone.
        setZone("UTC");
        DateTime t;
        t.parse("2014-11-23 08:05:09");
        t.millisecond = 7;
        t.setSeconds(seconds);
        QCOMPARE((QList<int>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}),
                 fields);
    }

    void millisecondsFromEpoch() {
        setZone("UTC");
        DateTime t;
        // The value splits into 1416730000 seconds and 123 milliseconds. That is 29200 seconds
        // after midnight UTC on 2014-11-23, which gives 08:06:40.
        t.setFromEpochMilliseconds(Q_INT64_C(1416730000123));
        QCOMPARE((QList<int>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}),
                 (QList<int>{2014, 11, 23, 8, 6, 40, 123}));
    }

    void recordsTravelInQueuedSignals() {
        // Lookup by name only succeeds once registerRecordMetaTypes has run. Each name must
        // resolve to a known QMetaType before values of that type can be queued.
        registerRecordMetaTypes();
        for (const char* name : {"Int", "uInt", "string_t", "DevicePtr", "CertPtr", "MessagePtr"})
            QVERIFY2(QMetaType::fromName(name).isValid(), name);
    }
};

QTEST_GUILESS_MAIN(TestDateTime)
#include "tst_datetime.moc"
