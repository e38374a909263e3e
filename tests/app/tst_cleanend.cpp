// The clean-end mark: what a start learns from it, and that it vouches only once.
#include "app/cleanend.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Every test shares dir_; init deletes both files first, so each test starts with neither a mark
// nor a database.
class TestCleanEnd : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // These initialisers use dir_, so dir_ must stay declared before them.
    QString mark_ = dir_.filePath(QStringLiteral("zeln_msg.clean"));
    QString database_ = dir_.filePath(QStringLiteral("zeln_msg.db3"));

    void writeDatabase(const QByteArray& bytes) {
        QFile file(database_);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

private Q_SLOTS:
    void init() {
        QFile::remove(mark_);
        QFile::remove(database_);
    }

    // The database exists, but with no mark present, take reports it absent and nothing is vouched
    // for.
    void noMarkAfterAnUncleanEnd() {
        writeDatabase("pages");
        const cleanend::Mark mark = cleanend::take(mark_);
        QVERIFY(!mark.present);
        QVERIFY(!cleanend::databaseUnchanged(mark, database_));
    }

    // The database as the clean end left it, or changed since (another size).
    void markVouchesOnceForTheFileItSaw_data() {
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<bool>("unchanged");
        QTest::newRow("untouched") << QByteArray() << true;
        QTest::newRow("written since") << QByteArray("more pages") << false;
    }

    // The mark records the 5-byte "pages" file; the "written since" row rewrites it to 10 bytes,
    // so it is no longer unchanged. take also deletes the mark, so a second take finds nothing.
    void markVouchesOnceForTheFileItSaw() {
        QFETCH(QByteArray, after);
        QFETCH(bool, unchanged);
        writeDatabase("pages");
        QVERIFY(cleanend::write(mark_, database_));
        if (!after.isEmpty())
            writeDatabase(after);
        const cleanend::Mark mark = cleanend::take(mark_);
        QVERIFY(mark.present);
        QCOMPARE(cleanend::databaseUnchanged(mark, database_), unchanged);
        QVERIFY(!QFile::exists(mark_));
        QVERIFY(!cleanend::take(mark_).present);
    }

    // A mark whose content cannot be read still counts as present, yet it never vouches for the
    // database.
    void unreadableMarkVouchesForNothing() {
        writeDatabase("pages");
        QFile file(mark_);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("garbage\n");
        file.close();
        const cleanend::Mark mark = cleanend::take(mark_);
        QVERIFY(mark.present);
        QVERIFY(!cleanend::databaseUnchanged(mark, database_));
    }
};

QTEST_GUILESS_MAIN(TestCleanEnd)
#include "tst_cleanend.moc"
