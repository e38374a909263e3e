// The tray icon and the key in this process: the test's own QApplication is a started
// ZELNMessageApp whose key is a SoftHSM2 token and whose service refuses connections.
#include "app/startupcheck.h"
#include "app/zelnmessageapp.h"
#include "store/messagestore.h"
#include "store/sqlitewrapper.h"
#include "tests/app/inprocesshome.h"
#include "tests/device/softhsm_fixture.h"
#include "ui/mainwindow.h"

#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

namespace {

ZELNMessageApp* app() {
    return ZELNMessageApp::instance();
}

QSystemTrayIcon* tray() {
    return app()->mainWindow()->findChild<QSystemTrayIcon*>();
}

// Runs the device task once more and waits for the application's reaction to its end.
bool runDeviceTask() {
    DeviceTask* task = app()->deviceTask();
    if (!QTest::qWaitFor([&] { return !task->isRunning(); }, 60000))
        return false;
    QCoreApplication::processEvents();
    int ends = 0;
    const QMetaObject::Connection counting = QObject::connect(
        task, &TaskBase::sigStatusUpdate, [&](Int, TaskStatus s) { ends += s == TaskIdle; });
    app()->startDeviceTask();
    const bool ended = QTest::qWaitFor([&] { return ends > 0; }, 60000);
    QObject::disconnect(counting);
    return ended;
}

// A read under another key meets the file as damaged, which sends it to the
// whole-file check.
void sendFileToCheck() {
    SQLiteWrapper otherKey("other", 5);
    otherKey.Open(app()->databasePath().c_str());
    try {
        otherKey.Exec("select count(*) from sqlite_master");
    } catch (...) {
    }
}

} // namespace

class TestKeyTray : public QObject {
    Q_OBJECT

public:
    TestKeyTray(SoftHsmFixture& hsm, QByteArray der) : hsm_(hsm), der_(std::move(der)) {}

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(runDeviceTask());
        QVERIFY(app()->currentDevice());
        QVERIFY(app()->isKeyInserted());
    }

    // Every outside trigger reads the key again; a key that stays in is no reason
    // to show or hide anything.
    void sameKeyLeavesTheTrayIconAsItWas_data() {
        QTest::addColumn<bool>("shown");
        QTest::newRow("shown") << true;
        QTest::newRow("hidden") << false;
    }

    void sameKeyLeavesTheTrayIconAsItWas() {
        QFETCH(bool, shown);
        if (shown)
            app()->mainWindow()->showTrayIcon();
        else
            app()->mainWindow()->hideTrayIcon();
        QVERIFY(runDeviceTask());
        QCOMPARE(app()->currentDeviceState(), int(CurrentDevice::StateSameKey));
        QCOMPARE(tray()->isVisible(), shown);
    }

    // The icon is up before the key's use is stored, which waits for the disk; the
    // use is still stored, once.
    void newKeyShowsTheIconBeforeItsUseIsStored() {
        QVERIFY(hsm_.pullKey(QStringLiteral("key1")));
        QVERIFY(runDeviceTask());
        QVERIFY(!tray()->isVisible());
        QVERIFY(hsm_.plugKey(QStringLiteral("key1"), der_) != 0);
        bool shownWhenStored = false;
        int stores = 0;
        const QMetaObject::Connection stored =
            connect(app(), &ZELNMessageApp::sigCertTableUpdate, this, [&] {
                shownWhenStored = tray()->isVisible();
                ++stores;
            });
        QVERIFY(runDeviceTask());
        disconnect(stored);
        QCOMPARE(app()->currentDeviceState(), int(CurrentDevice::StateNewKey));
        QCOMPARE(stores, 1);
        QVERIFY(shownWhenStored);
    }

    // The check holds the file for its whole run: a key plugged meanwhile has its use
    // stored once, after the check, and the GUI thread never waits on the check's lock.
    void keyUseDuringTheCheckIsStoredAfterIt() {
        auto* check = app()->findChild<StartupCheck*>();
        QVERIFY(check);
        QVERIFY(hsm_.pullKey(QStringLiteral("key1")));
        QVERIFY(runDeviceTask());
        int stores = 0;
        const QMetaObject::Connection stored =
            connect(app(), &ZELNMessageApp::sigCertTableUpdate, this, [&] { ++stores; });
        QSignalSpy checked(check, &StartupCheck::sigChecked);
        const QByteArray key = MessageStore::configuredKey();
        SQLiteWrapper holder(key.constData(), int(key.size()));
        holder.Open(app()->databasePath().c_str());
        sendFileToCheck();
        holder.Exec("begin exclusive");
        QVERIFY(QTest::qWaitFor([&] { return check->checking(); }));
        QVERIFY(hsm_.plugKey(QStringLiteral("key1"), der_) != 0);
        QVERIFY(runDeviceTask());
        QCOMPARE(app()->currentDeviceState(), int(CurrentDevice::StateNewKey));
        QCOMPARE(stores, 0);
        holder.Rollback();
        QVERIFY(QTest::qWaitFor([&] { return checked.count() == 1; }));
        QCoreApplication::processEvents();
        disconnect(stored);
        QCOMPARE(stores, 1);
        QVERIFY(MessageStore(app()->databasePath(), key).CertExists("T1"));
    }

private:
    SoftHsmFixture& hsm_;
    const QByteArray der_;
};

int main(int argc, char** argv) {
    SoftHsmFixture hsm;
    if (!hsm.isValid())
        return 2;
    InProcessHome home{InProcessHome::KeepHome{}};
    const QByteArray der =
        hsm.makeKeyCertificate(QStringLiteral("张三"), QStringLiteral("T1"), QString());
    if (hsm.plugKey(QStringLiteral("key1"), der) == 0)
        return 2;
    if (!home.writeSettings(QLatin1String(SoftHsmFixture::kModule),
                            {QStringLiteral("client_id=C1")}))
        return 2;
    int appArgc = 1;
    ZELNMessageApp client(appArgc, argv);
    if (!client.start())
        return 2;
    TestKeyTray test(hsm, der);
    return QTest::qExec(&test, argc, argv);
}
#include "tst_keytray.moc"
