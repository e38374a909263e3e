// The network-back watch against a stand-in NetworkManager on the session bus of the
// test, which stands for the system bus here.
#include "base/logging.h"
#include "platform/desktop/wakewatcher.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

namespace {

constexpr const char* kNmService = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNmManager = "org.freedesktop.NetworkManager";
constexpr const char* kNmConnection = "nm";

QDBusMessage stateChanged(uint state) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QLatin1String(kNmPath), QLatin1String(kNmManager), QStringLiteral("StateChanged"));
    signal << state;
    return signal;
}

// NetworkManager's manager object as far as the watch reads it: its State property
// and the StateChanged signal. Answered on Qt's D-Bus thread, so the test's own
// thread stays free to run the watcher.
class FakeNetworkManager : public QDBusVirtualObject {
public:
    FakeNetworkManager(QDBusConnection bus, uint state) : bus_(std::move(bus)), state_(state) {}
    ~FakeNetworkManager() override {
        bus_.unregisterService(QLatin1String(kNmService));
        bus_.unregisterObject(QLatin1String(kNmPath));
    }

    bool start() {
        return bus_.registerVirtualObject(QLatin1String(kNmPath), this) &&
               bus_.registerService(QLatin1String(kNmService));
    }

    // Answered: from now on a change sent comes after the answer.
    bool stateAsked() const { return stateAsked_; }
    bool send(uint state) { return bus_.send(stateChanged(state)); }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QVariantList args = message.arguments();
        if (message.member() != QLatin1String("Get") || args.size() != 2 ||
            args.at(0).toString() != QLatin1String(kNmManager) ||
            args.at(1).toString() != QLatin1String("State"))
            return false;
        const bool sent =
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(state_))));
        stateAsked_ = true;
        return sent;
    }

private:
    QDBusConnection bus_;
    const uint state_;
    std::atomic<bool> stateAsked_{false};
};

// Hears NetworkManager's changes on the watcher's own connection: a change heard here
// has been handed to the watcher as well.
class ChangeCounter : public QObject {
    Q_OBJECT

public:
    int heard = 0;

public Q_SLOTS:
    void count(uint) { ++heard; }
};

} // namespace

class TestWakeWatcher : public QObject {
    Q_OBJECT

private:
    QTemporaryDir logDir_;

    QByteArray logText() const {
        QFile file(logDir_.filePath(QStringLiteral("zeln_msg.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static QDBusConnection nmBus() {
        return QDBusConnection::connectToBus(
            QString::fromLocal8Bit(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")),
            QLatin1String(kNmConnection));
    }

    // Sends the changes and returns once the watcher has been handed all of them.
    static bool sendAll(FakeNetworkManager& nm, const QList<uint>& changes) {
        ChangeCounter counter;
        QDBusConnection::systemBus().connect(
            QLatin1String(kNmService), QLatin1String(kNmPath), QLatin1String(kNmManager),
            QStringLiteral("StateChanged"), &counter, SLOT(count(uint)));
        // A round trip: the subscription is in place once the answer comes.
        QDBusConnection::systemBus().interface()->isServiceRegistered(
            QStringLiteral("org.freedesktop.DBus"));
        for (uint state : changes)
            if (!nm.send(state))
                return false;
        const bool heard = QTest::qWaitFor([&] { return counter.heard == changes.size(); }, 10000);
        QCoreApplication::processEvents();
        return heard;
    }

private Q_SLOTS:
    void initTestCase() {
        const QByteArray session = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        if (session.isEmpty())
            QSKIP("needs a session bus to stand for the system bus");
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", session);
        QVERIFY(QDBusConnection::systemBus().isConnected());
        QVERIFY(logDir_.isValid());
        QCOMPARE(logInit(logDir_.filePath(QStringLiteral("zeln_msg.log")).toLocal8Bit().constData(),
                         0, false),
                 0);
    }

    void cleanupTestCase() { logClose(); }

    void cleanup() { QDBusConnection::disconnectFromBus(QLatin1String(kNmConnection)); }

    // NMState: 0 unknown, 20 disconnected, 30 disconnecting, 40 connecting, 50 local
    // only, 60 site only, 70 globally connected.
    void onlyAReturnToOnlineCounts_data() {
        QTest::addColumn<uint>("first");
        QTest::addColumn<QList<uint>>("changes");
        QTest::addColumn<int>("networkBack");
        QTest::newRow("disconnected, then online") << 20u << QList<uint>{70} << 1;
        QTest::newRow("by way of connecting") << 20u << QList<uint>{40, 70} << 1;
        QTest::newRow("from each state short of online")
            << 70u << QList<uint>{30, 70, 50, 70, 60, 70} << 3;
        QTest::newRow("online at the start") << 70u << QList<uint>{70} << 0;
        QTest::newRow("unknown at the start") << 0u << QList<uint>{70} << 0;
        QTest::newRow("unknown in between") << 20u << QList<uint>{0, 70} << 0;
        QTest::newRow("going offline") << 70u << QList<uint>{20, 40} << 0;
    }

    void onlyAReturnToOnlineCounts() {
        QFETCH(uint, first);
        QFETCH(QList<uint>, changes);
        QFETCH(int, networkBack);
        FakeNetworkManager nm(nmBus(), first);
        QVERIFY(nm.start());
        WakeWatcher watcher;
        QSignalSpy back(&watcher, &WakeWatcher::sigNetworkBack);
        watcher.start();
        QVERIFY(watcher.isWatchingNetwork());
        QVERIFY(QTest::qWaitFor([&] { return nm.stateAsked(); }, 10000));

        QVERIFY(sendAll(nm, changes));
        QCOMPARE(back.count(), networkBack);
        QVERIFY(watcher.isWatchingNetwork());
    }

    // Without NetworkManager on the bus the watch says so once and stays off, and
    // a program that takes the name later is not listened to.
    void absentNetworkManagerLeavesTheWatchOff() {
        WakeWatcher watcher;
        QSignalSpy back(&watcher, &WakeWatcher::sigNetworkBack);
        watcher.start();
        QTRY_VERIFY(!watcher.isWatchingNetwork());
        QVERIFY(logText().contains("network changes not watched: NetworkManager not reachable"));

        FakeNetworkManager nm(nmBus(), 20);
        QVERIFY(nm.start());
        QVERIFY(sendAll(nm, {20, 70}));
        QCOMPARE(back.count(), 0);
        QCOMPARE(logText().count("NetworkManager"), 1);
    }
};

QTEST_GUILESS_MAIN(TestWakeWatcher)
#include "tst_wakewatcher.moc"
