// The client started after a clean end that left the database file untouched, but
// with a damaged page that the start-up reads nothing of: the file is not read whole
// at start, so it stays where it is until a query meets the damage, which then sets
// it aside as a start-up check would have.
#include "app/cleanend.h"
#include "app/zelnmessageapp.h"
#include "config/appconfig.h"
#include "store/messagestore.h"
#include "tasks/taskmanager.h"
#include "tests/app/damagefixture.h"
#include "tests/app/inprocesshome.h"

#include <QDir>
#include <QMessageBox>
#include <QTest>

namespace {

int gSetAsideRightAfterStart = -1;

QString home() {
    return QString::fromLocal8Bit(qgetenv("ZELN_HOME"));
}

std::string databasePath() {
    return QFile::encodeName(home() + QStringLiteral("/zeln_msg.db3")).toStdString();
}

QStringList setAsideFiles() {
    return QDir(home()).entryList({QStringLiteral("zeln_msg.db3.damaged-*")}, QDir::Files);
}

bool setAsideBoxShown() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->objectName() == QLatin1String("databaseSetAside") && box->isVisible())
            return true;
    }
    return false;
}

} // namespace

class TestCleanStart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fileIsNotReadWholeAtStart() {
        QCOMPARE(gSetAsideRightAfterStart, 0);
        QTest::qWait(200);
        QVERIFY(setAsideFiles().isEmpty());
        QVERIFY(!setAsideBoxShown());
    }

    void damageMetInUseSetsTheFileAside() {
        MessageList all;
        MessageStore(databasePath(), MessageStore::configuredKey()).ListAllMessages(all);
        QVERIFY(QTest::qWaitFor([] { return setAsideFiles().size() == 1; }));
        QVERIFY(QTest::qWaitFor(setAsideBoxShown));
        const QByteArray log = [] {
            QFile f(home() + QStringLiteral("/zeln_msg.log"));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        QVERIFY2(log.contains(": set aside as "), log.constData());
    }

    void newDatabaseTakesMessages() {
        auto m = damagefixture::readMessage("after-damage", 10);
        QCOMPARE(ZELNMessageApp::instance()->storeMessages({m}).size(), size_t(1));
        QVERIFY(MessageStore(databasePath(), MessageStore::configuredKey())
                    .MessageExists("after-damage"));
    }
};

int main(int argc, char** argv) {
    InProcessHome home;
    if (!home.writeSettings(QLatin1String(InProcessHome::kNoKeyModule)))
        return 2;
    const qint64 overflowPage = damagefixture::makeDatabase(
        databasePath(), QByteArray::fromHex(AppConfig::kDefaultDbKeyHex));
    if (!damagefixture::damagePage(databasePath(), overflowPage))
        return 2;
    // The damage came before the clean end: the mark vouches for the file as it is.
    if (!cleanend::write(home.filePath(QString::fromLatin1(cleanend::kFileName)),
                         QFile::decodeName(QByteArray::fromStdString(databasePath()))))
        return 2;

    // Started as the session starts it: no start word, no window.
    char* appArgv[] = {argv[0], nullptr};
    int appArgc = 1;
    ZELNMessageApp app(appArgc, appArgv);
    if (!app.start())
        return 2;
    gSetAsideRightAfterStart = static_cast<int>(setAsideFiles().size());
    TestCleanStart test;
    const int result = QTest::qExec(&test, argc, argv);
    TaskManager::instance().waitForLiveTasks(60000);
    return result;
}
#include "tst_cleanstart.moc"
