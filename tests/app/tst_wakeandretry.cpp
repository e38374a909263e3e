// The client program after a failed fetch, after the machine wakes and after the
// network comes back: zeln_msg runs as a child process against the push-service
// simulator, a SoftHSM2 token standing for the key, and a private bus standing for the
// system bus with a stand-in logind and a stand-in NetworkManager.
#include "app/fetchretry.h"
#include "platform/commandchannel.h"
#include "tests/app/clientharness.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <mutex>

namespace {

constexpr int kWaitMs = ClientHarness::kWaitMs;
constexpr int kRetryBaseMs = 300;

QByteArray messageItem(const char* id) {
    return R"({ "id": ")" + QByteArray(id) +
           R"(", "category": 2, "title": "证书到期提醒", "public": "公开内容",
              "private": "私密内容", "pubDate": "20141029153005",
              "expDate": "20301029153005" })";
}

int countContaining(const QList<QString>& documents, const QString& text) {
    int n = 0;
    for (const QString& d : documents)
        n += d.contains(text) ? 1 : 0;
    return n;
}

// A dbus-daemon with the tests' session bus rules (nothing of the machine's is
// activatable on it), standing for the system bus.
class PrivateBus {
public:
    ~PrivateBus() {
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.kill();
            daemon_.waitForFinished(10000);
        }
    }

    bool start() {
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=" ZELN_TEST_BUS_CONFIG),
                       QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!daemon_.waitForReadyRead(30000))
            return false;
        address_ = QString::fromUtf8(daemon_.readLine().trimmed());
        return !address_.isEmpty();
    }

    QString address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

// One connection to the private bus under a name of its own.
QDBusConnection connectTo(const QString& address, const QString& name) {
    return QDBusConnection::connectToBus(address, name);
}

bool sendPrepareForSleep(QDBusConnection& bus, bool sleeping) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    if (!bus.send(signal))
        return false;
    // A round trip: the signal has reached the daemon when the answer comes.
    return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
}

constexpr const char* kNmService = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNmActiveConnection = "/org/freedesktop/NetworkManager/ActiveConnection/1";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kNmManager = "org.freedesktop.NetworkManager";

constexpr uint kNmDisconnected = 20;
constexpr uint kNmConnectedGlobal = 70;
constexpr uint kConnectivityNone = 1;
constexpr uint kConnectivityFull = 4;

QDBusMessage propertiesChanged(uint state, uint connectivity) {
    QDBusMessage signal =
        QDBusMessage::createSignal(QLatin1String(kNmPath), QLatin1String(kPropertiesInterface),
                                   QStringLiteral("PropertiesChanged"));
    const QVariantMap changed{{QStringLiteral("State"), state},
                              {QStringLiteral("Connectivity"), connectivity}};
    signal << QLatin1String(kNmService) << changed << QStringList();
    return signal;
}

QDBusMessage stateChanged(uint state) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QLatin1String(kNmPath), QLatin1String(kNmManager), QStringLiteral("StateChanged"));
    signal << state;
    return signal;
}

// A change as NetworkManager announces it: the manager's own signal and the
// properties' one.
bool sendChange(QDBusConnection& bus, uint state, uint connectivity) {
    return bus.send(stateChanged(state)) && bus.send(propertiesChanged(state, connectivity));
}

// NetworkManager's manager object: its properties through Get/GetAll and their
// changes through StateChanged and PropertiesChanged. The bus calls it from Qt's
// D-Bus thread, hence the lock.
class FakeNetworkManager : public QDBusVirtualObject {
public:
    explicit FakeNetworkManager(QDBusConnection bus) : bus_(std::move(bus)) {
        properties_ = {{QStringLiteral("State"), kNmConnectedGlobal},
                       {QStringLiteral("Connectivity"), kConnectivityFull},
                       {QStringLiteral("PrimaryConnection"),
                        QVariant::fromValue(QDBusObjectPath(QLatin1String(kNmActiveConnection)))}};
    }

    ~FakeNetworkManager() override {
        bus_.unregisterObject(QLatin1String(kNmPath), QDBusConnection::UnregisterTree);
    }

    bool start() {
        return bus_.registerVirtualObject(QLatin1String(kNmPath), this, QDBusConnection::SubPath) &&
               bus_.registerService(QLatin1String(kNmService));
    }

    // A client asks for the state only after it has subscribed to the manager's
    // changes, and a bus daemon handles one client's messages in order: from then on
    // a change sent is a change seen.
    bool stateAsked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stateAsked_;
    }

    bool setState(uint state, uint connectivity) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            properties_[QStringLiteral("State")] = state;
            properties_[QStringLiteral("Connectivity")] = connectivity;
        }
        return sendChange(bus_, state, connectivity);
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.path() != QLatin1String(kNmPath) ||
            message.interface() != QLatin1String(kPropertiesInterface))
            return false;
        const QVariantList args = message.arguments();
        const bool ours = !args.isEmpty() && args.at(0).toString() == QLatin1String(kNmService);
        std::lock_guard<std::mutex> lock(mutex_);
        if (message.member() == QLatin1String("GetAll")) {
            return connection.send(message.createReply(ours ? properties_ : QVariantMap()));
        }
        if (message.member() == QLatin1String("Get") && args.size() == 2 && ours &&
            properties_.contains(args.at(1).toString())) {
            const bool sent = connection.send(message.createReply(
                QVariant::fromValue(QDBusVariant(properties_.value(args.at(1).toString())))));
            stateAsked_ = stateAsked_ || args.at(1).toString() == QLatin1String("State");
            return sent;
        }
        return false;
    }

private:
    QDBusConnection bus_;
    mutable std::mutex mutex_;
    QVariantMap properties_;
    bool stateAsked_ = false;
};

} // namespace

class TestWakeAndRetry : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientHarness> h_;
    std::unique_ptr<PrivateBus> bus_;

    void serve(const char* trustId, const char* messageId) {
        QVERIFY(h_->serveDocument(R"({ ")" + QByteArray(trustId) + R"(": [)" +
                                  messageItem(messageId) + "] }"));
    }

    void startSim() {
        h_->setSetting("retry_base_ms", QByteArray::number(kRetryBaseMs));
        QVERIFY2(h_->startSim(), qPrintable(h_->simError()));
    }

    QByteArray keyCertificate(const char* trustId) {
        return h_->hsm().makeKeyCertificate(QStringLiteral("张三"), QString::fromLatin1(trustId),
                                            QString());
    }

    bool isStored(const char* messageId) { return h_->storedRows().contains(messageId); }

    std::unique_ptr<QProcess> startClient(const QStringList& args) {
        if (bus_)
            h_->setClientEnv(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus_->address());
        return h_->startClient(args);
    }

    // The delays the client announced for its next tries, in order.
    QList<int> retryDelays() {
        QList<int> out;
        static const QRegularExpression line(QStringLiteral("next fetch try in (\\d+) ms"));
        auto it = line.globalMatch(QString::fromUtf8(h_->hsm().logText()));
        while (it.hasNext())
            out << it.next().captured(1).toInt();
        return out;
    }

    // The client started with key 1 in and the messages of both keys on the service.
    std::unique_ptr<QProcess> startWithKey1() {
        if (!h_->serveDocument(R"({ "T1": [)" + messageItem("M-1") + R"(], "T2": [)" +
                               messageItem("M-2") + "] }"))
            return nullptr;
        startSim();
        h_->recordCert("T0"); // a remembered certificate: only a fetch of all asks for it
        if (h_->hsm().plugKey(QStringLiteral("key1"), keyCertificate("T1")) == 0)
            return nullptr;
        auto client = startClient({});
        if (!QTest::qWaitFor([&] { return isStored("M-1"); }, kWaitMs))
            return nullptr;
        return client;
    }

    // While the machine sleeps or is off the network the key is swapped; nothing
    // tells the client.
    bool swapKeyUnnoticed() {
        return h_->hsm().pullKey(QStringLiteral("key1")) &&
               h_->hsm().plugKey(QStringLiteral("key2"), keyCertificate("T2")) != 0;
    }

    // One look again, however many changes led to it: the log line counts the
    // reactions, as two fetches close together may run as one.
    void verifyKeyReadAndAllFetchedOnce(const char* why) {
        QVERIFY(QTest::qWaitFor(
            [&] {
                return isStored("M-2") &&
                       countContaining(h_->documents("queryMessage"), QStringLiteral("\"T0\"")) > 0;
            },
            kWaitMs));
        QCOMPARE(countContaining(h_->documents("queryMessage"), QStringLiteral("\"T0\"")), 1);
        QCOMPARE(h_->hsm().logText().count(why), 1);
    }

private Q_SLOTS:
    void init() {
        h_ = std::make_unique<ClientHarness>();
        QVERIFY2(h_->hsm().isValid(), qPrintable(h_->hsm().error()));
    }

    void cleanup() {
        h_.reset();
        bus_.reset();
    }

    // The service fails until its messages can be read again: the client tries within
    // the base delay, then within twice as long each time, and stops once a fetch
    // succeeds.
    void failedFetchRetriedWithBackoff() {
        serve("T1", "M-1");
        startSim();
        h_->recordCert("T1");
        QVERIFY(h_->serveDocument("not json")); // from now on every query is answered with a fault
        auto client = startClient({QStringLiteral("req_all_msg")});

        QVERIFY(
            QTest::qWaitFor([&] { return h_->documents("queryMessage").size() >= 3; }, kWaitMs));
        serve("T1", "M-1");
        QVERIFY(QTest::qWaitFor([&] { return isStored("M-1"); }, kWaitMs));
        const int queriesAtSuccess = h_->documents("queryMessage").size();
        const QList<int> delays = retryDelays();

        QCOMPARE(delays.size(), queriesAtSuccess - 1);
        for (int i = 0; i < delays.size(); ++i)
            QVERIFY2(delays[i] >= 1 && delays[i] <= kRetryBaseMs << i,
                     qPrintable(QString::number(delays[i])));
        // Longer than the next try could have waited: nothing more comes.
        QTest::qWait(2 * (kRetryBaseMs << delays.size()));
        QCOMPARE(h_->documents("queryMessage").size(), queriesAtSuccess);
        QCOMPARE(retryDelays(), delays);
        QVERIFY(ClientHarness::terminate(*client));
    }

    // No try waits longer than the fetch interval (at least 60 s in a client, so
    // asked of the back-off alone here), and a reset starts at the base again.
    void backoffCappedAtTheInterval() {
        FetchRetry retry(kRetryBaseMs);
        const QList<int> bounds{300, 600, 1000, 1000, 1000, 1000};
        for (int round = 0; round < 2; ++round) {
            for (int bound : bounds) {
                const int delay = retry.failed(1000);
                QVERIFY2(delay >= 1 && delay <= bound, qPrintable(QString::number(delay)));
            }
            retry.reset();
        }
    }

    // A success starts the next series at the base delay again.
    void backoffResetAfterSuccess() {
        serve("T1", "M-1");
        startSim();
        h_->recordCert("T1");
        QVERIFY(h_->serveDocument("not json"));
        auto client = startClient({QStringLiteral("req_all_msg")});
        QVERIFY(QTest::qWaitFor([&] { return retryDelays().size() >= 3; }, kWaitMs));
        serve("T1", "M-1");
        QVERIFY(QTest::qWaitFor([&] { return isStored("M-1"); }, kWaitMs));
        QVERIFY(h_->serveDocument("not json"));
        const int before = retryDelays().size();
        // As another program of the user would: a fetch of all certificates now.
        QVERIFY(CommandChannel::post(1230, 0));
        QVERIFY(QTest::qWaitFor([&] { return retryDelays().size() > before; }, kWaitMs));
        const QList<int> delays = retryDelays();
        for (int i = 0; i < 3; ++i)
            QVERIFY(delays.at(i) <= kRetryBaseMs << i);
        QVERIFY(delays.at(before) <= kRetryBaseMs);
        QVERIFY(ClientHarness::terminate(*client));
    }

    // The key is read again and all messages are fetched once; a sender that is not
    // logind is not listened to.
    void resumeReadsKeyAndFetches() {
        bus_ = std::make_unique<PrivateBus>();
        QVERIFY(bus_->start());
        QDBusConnection logind = connectTo(bus_->address(), QStringLiteral("logind"));
        QVERIFY(logind.registerService(QStringLiteral("org.freedesktop.login1")));
        QDBusConnection impostor = connectTo(bus_->address(), QStringLiteral("impostor"));
        QVERIFY(impostor.isConnected());

        auto client = startWithKey1();
        QVERIFY(client);
        QVERIFY(swapKeyUnnoticed());
        QVERIFY(sendPrepareForSleep(impostor, false));
        QVERIFY(sendPrepareForSleep(logind, true));
        QVERIFY(sendPrepareForSleep(logind, false));

        verifyKeyReadAndAllFetchedOnce("resumed from sleep");
        QVERIFY(ClientHarness::terminate(*client));
        QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
        QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
    }

    // Losing the network does nothing; its return reads the key and fetches all
    // messages once, at a random point within the retry base: the network comes back
    // to every desktop of a site at once. Changes sent by a program other than
    // NetworkManager's name owner are not listened to.
    void networkBackReadsKeyAndFetches() {
        bus_ = std::make_unique<PrivateBus>();
        QVERIFY(bus_->start());
        QDBusConnection nmBus = connectTo(bus_->address(), QStringLiteral("nm"));
        FakeNetworkManager nm(nmBus);
        QVERIFY(nm.start());
        QDBusConnection impostor = connectTo(bus_->address(), QStringLiteral("impostor"));
        QVERIFY(impostor.isConnected());

        auto client = startWithKey1();
        QVERIFY(client);
        QVERIFY(QTest::qWaitFor([&] { return nm.stateAsked(); }, kWaitMs));
        QVERIFY(swapKeyUnnoticed());
        QVERIFY(sendChange(impostor, kNmDisconnected, kConnectivityNone));
        QVERIFY(sendChange(impostor, kNmConnectedGlobal, kConnectivityFull));
        QVERIFY(nm.setState(kNmDisconnected, kConnectivityNone));
        QVERIFY(nm.setState(kNmConnectedGlobal, kConnectivityFull));

        verifyKeyReadAndAllFetchedOnce("network back");
        static const QRegularExpression spread(QStringLiteral("fetch of all in (\\d+) ms"));
        const QRegularExpressionMatch wait = spread.match(QString::fromUtf8(h_->logText()));
        QVERIFY2(wait.hasMatch(), h_->logText().constData());
        QVERIFY(wait.captured(1).toInt() >= 1 && wait.captured(1).toInt() <= kRetryBaseMs);
        QVERIFY(ClientHarness::terminate(*client));
        QDBusConnection::disconnectFromBus(QStringLiteral("nm"));
        QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
    }
};

QTEST_GUILESS_MAIN(TestWakeAndRetry)

#include "tst_wakeandretry.moc"
