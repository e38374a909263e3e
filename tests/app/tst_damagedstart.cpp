// The client started on a database file that is not a database: the file is set
// aside whole, the user is told once without a blocking box, and a new database
// takes the messages.
#include "app/zelnmessageapp.h"
#include "store/messagestore.h"
#include "tasks/taskmanager.h"
#include "tests/app/inprocesshome.h"

#include <QDir>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QTest>

namespace {

// The random bytes written as the database before the start; the set-aside file must equal them
// byte for byte.
QByteArray gOriginal;
// Stays -1 until main counts the visible boxes just after start() returns, before any event loop
// has run; 0 there shows that the box did not block the start.
int gBoxesRightAfterStart = -1;

// Only visible top-level message boxes whose objectName is databaseSetAside count, so other
// dialogs and closed boxes are left out.
QList<QMessageBox*> setAsideBoxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->objectName() == QLatin1String("databaseSetAside") && box->isVisible())
            boxes << box;
    }
    return boxes;
}

QString home() {
    return QString::fromLocal8Bit(qgetenv("ZELN_HOME"));
}

QStringList setAsideFiles() {
    return QDir(home()).entryList({QStringLiteral("zeln_msg.db3.damaged-*")}, QDir::Files);
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestDamagedStart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fileIsSetAsideWhole() {
        const QStringList moved = setAsideFiles();
        QCOMPARE(moved.size(), 1);
        // The set-aside name ends in a stamp of eight digits, a dash and six digits.
        QVERIFY(QRegularExpression(QStringLiteral(R"(^zeln_msg\.db3\.damaged-\d{8}-\d{6}$)"))
                    .match(moved[0])
                    .hasMatch());
        QCOMPARE(readAll(home() + QLatin1Char('/') + moved[0]), gOriginal);
        const QByteArray log = readAll(home() + QStringLiteral("/zeln_msg.log"));
        // The log must name the full set-aside path; on failure the whole log is printed.
        QVERIFY2(log.contains("damaged (file is not a database): set aside as " +
                              QFile::encodeName(home()) + "/" + moved[0].toLatin1()),
                 log.constData());
    }

    void userIsToldOnceWithoutBlocking() {
        QCOMPARE(gBoxesRightAfterStart, 0);
        // Waits for the box to show, then 50 ms more, so that a second box shown late would be
        // seen by the count below.
        QVERIFY(QTest::qWaitFor([] { return setAsideBoxes().size() == 1; }));
        QTest::qWait(50);
        const QList<QMessageBox*> boxes = setAsideBoxes();
        QCOMPARE(boxes.size(), 1);
        QVERIFY(boxes[0]->text().contains(setAsideFiles().value(0)));
        // Accepting closes the box; the wait then checks that no other such box is left.
        boxes[0]->accept();
        QVERIFY(QTest::qWaitFor([] { return setAsideBoxes().isEmpty(); }));
    }

    void newDatabaseTakesMessages() {
        auto m = std::make_shared<Message>();
        m->sMessageId = "after-damage";
        m->sTrustId = "0";
        m->PublishTime.parse("2014-11-23 08:05:09");
        m->ExpireTime.parse("2030-01-01 00:00:00");
        const MessageList stored = ZELNMessageApp::instance()->storeMessages({m});
        QCOMPARE(stored.size(), size_t(1));
        // A separate MessageStore on the same path and key shows that the row is on disk in the
        // new database.
        QVERIFY(
            MessageStore(ZELNMessageApp::instance()->databasePath(), MessageStore::configuredKey())
                .MessageExists("after-damage"));
    }
};

int main(int argc, char** argv) {
    InProcessHome home;
    QFile db(home.filePath(QStringLiteral("zeln_msg.db3")));
    // A failed setup returns 2 before any test runs.
    if (!home.writeSettings(QLatin1String(InProcessHome::kNoKeyModule)) ||
        !db.open(QIODevice::WriteOnly))
        return 2;
    // Random bytes almost surely lack the SQLite header, so the open fails with "file is not a
    // database".
    gOriginal.resize(8192);
    for (char& c : gOriginal)
        c = static_cast<char>(QRandomGenerator::global()->generate());
    db.write(gOriginal);
    db.close();

    // Started with a start word that reads no key and fetches nothing.
    char word[] = "show_main_view";
    // argv is null-terminated and appArgc counts only the two real entries.
    char* appArgv[] = {argv[0], word, nullptr};
    int appArgc = 2;
    ZELNMessageApp app(appArgc, appArgv);
    if (!app.start())
        return 2;
    // Counted here, before qExec runs the event loop, so any box still queued is not yet counted.
    gBoxesRightAfterStart = static_cast<int>(setAsideBoxes().size());
    TestDamagedStart test;
    const int result = QTest::qExec(&test, argc, argv);
    // Waits up to 60000 ms for tasks still running, before the application object is destroyed.
    TaskManager::instance().waitForLiveTasks(60000);
    return result;
}
#include "tst_damagedstart.moc"
