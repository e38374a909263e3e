// The client program after a failed fetch, after the machine wakes and after the
// network comes back: zeln_msg runs as a child process against the push-service
// simulator, a SoftHSM2 token standing for the key, and a private bus standing for the
// system bus with a stand-in logind and a stand-in NetworkManager.
#include "config/appconfig.h"
#include "app/fetchretry.h"
#include "platform/commandchannel.h"
#include "store/messagestore.h"
#include "tests/device/softhsm_fixture.h"
#include "tests/tools/pushsimfixture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <mutex>

using pushsimtest::PushSim;

namespace {

constexpr int kWaitMs = 60000;
constexpr int kRetryBaseMs = 300;

QByteArray messageItem(const char* id) {
    return R"({ "id": ")" + QByteArray(id) +
           R"(", "category": 2, "title": "证书到期提醒", "public": "公开内容",
              "private": "私密内容", "pubDate": "20141029153005",
              "expDate": "20301029153005" })";
}

QList<QString> queriesOf(const PushSim& sim) {
    QList<QString> out;
    for (const QJsonObject& r : sim.records()) {
        if (r.value(QStringLiteral("operation")).toString() == QLatin1String("queryMessage"))
            out.append(r.value(QStringLiteral("document")).toString());
    }
    return out;
}

int countContaining(const QList<QString>& documents, const QString& text) {
    int n = 0;
    for (const QString& d : documents)
        n += d.contains(text) ? 1 : 0;
    return n;
}

// A dbus-daemon with the session bus's rules, standing for the system bus.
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
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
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

// NetworkManager's manager object as Qt's backend reads it: its properties through
// Get/GetAll and their changes through PropertiesChanged. The bus calls it from Qt's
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

    // A client reaches the active connection only after it has subscribed to the
    // manager's changes, and a bus daemon handles one client's messages in order:
    // from then on a change sent is a change seen.
    bool activeConnectionAsked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return activeConnectionAsked_;
    }

    bool setState(uint state, uint connectivity) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            properties_[QStringLiteral("State")] = state;
            properties_[QStringLiteral("Connectivity")] = connectivity;
        }
        return bus_.send(propertiesChanged(state, connectivity));
    }

    QString introspect(const QString& path) const override {
        noteCall(path);
        return {};
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        noteCall(message.path());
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
            return connection.send(message.createReply(
                QVariant::fromValue(QDBusVariant(properties_.value(args.at(1).toString())))));
        }
        return false;
    }

private:
    void noteCall(const QString& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (path.startsWith(QLatin1String(kNmActiveConnection)))
            activeConnectionAsked_ = true;
    }

    QDBusConnection bus_;
    mutable std::mutex mutex_;
    QVariantMap properties_;
    mutable bool activeConnectionAsked_ = false;
};

} // namespace

class TestWakeAndRetry : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SoftHsmFixture> hsm_;
    std::unique_ptr<QTemporaryDir> runtime_;
    std::unique_ptr<QTemporaryDir> data_;
    std::unique_ptr<PushSim> sim_;
    std::unique_ptr<PrivateBus> bus_;
    QString messagesFile_;

    QString home() const { return QString::fromLocal8Bit(qgetenv("ZELN_HOME")); }
    std::string dbPath() const { return (home() + QStringLiteral("/zeln_msg.db3")).toStdString(); }

    void writeMessages(const QByteArray& json) {
        QFile file(messagesFile_);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json);
    }

    void startSim(int requestTime = 3600) {
        sim_ = std::make_unique<PushSim>();
        QVERIFY2(sim_->start({QStringLiteral("--messages"), messagesFile_}),
                 qPrintable(sim_->error()));
        QFile ini(home() + QStringLiteral("/zeln_msg.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[main]\npkcs11_module=" + QByteArray(SoftHsmFixture::kModule) +
                  "\nendpoint=" + sim_->url().toUtf8() +
                  "\nclient_id=C1\nrequest_time=" + QByteArray::number(requestTime) +
                  "\nretry_base_ms=" + QByteArray::number(kRetryBaseMs) + '\n');
        ini.close();
        AppConfig::instance().load();
    }

    void recordCert(const char* trustId) {
        MessageStore store(dbPath(), MessageStore::configuredKey());
        store.CreateTables();
        auto cert = std::make_shared<Cert>();
        cert->sCn = "持有人";
        cert->sTrustId = trustId;
        store.InsertCert(cert);
    }

    QByteArray keyCertificate(const char* trustId) {
        return hsm_->makeKeyCertificate(QStringLiteral("张三"), QString::fromLatin1(trustId),
                                        QString());
    }

    bool isStored(const char* messageId) {
        MessageStore store(dbPath(), MessageStore::configuredKey());
        return store.MessageExists(messageId);
    }

    std::unique_ptr<QProcess> startClient(const QStringList& args) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_->path());
        if (bus_)
            env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus_->address());
        p->setProcessEnvironment(env);
        p->start(QStringLiteral(ZELN_MSG_PATH), args);
        return p;
    }

    void terminate(QProcess& client) {
        ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
        QVERIFY(client.waitForFinished(kWaitMs));
        QCOMPARE(client.exitCode(), 0);
    }

    // The delays the client announced for its next tries, in order.
    QList<int> retryDelays() {
        QList<int> out;
        static const QRegularExpression line(QStringLiteral("next fetch try in (\\d+) ms"));
        auto it = line.globalMatch(QString::fromUtf8(hsm_->logText()));
        while (it.hasNext())
            out << it.next().captured(1).toInt();
        return out;
    }

    // The client started with key 1 in and the messages of both keys on the service.
    std::unique_ptr<QProcess> startWithKey1() {
        writeMessages(R"({ "T1": [)" + messageItem("M-1") + R"(], "T2": [)" + messageItem("M-2") +
                      "] }");
        startSim();
        recordCert("T0"); // a remembered certificate: only a fetch of all asks for it
        if (hsm_->plugKey(QStringLiteral("key1"), keyCertificate("T1")) == 0)
            return nullptr;
        auto client = startClient({});
        if (!QTest::qWaitFor([&] { return isStored("M-1"); }, kWaitMs))
            return nullptr;
        return client;
    }

    // While the machine sleeps or is off the network the key is swapped; nothing
    // tells the client.
    bool swapKeyUnnoticed() {
        return hsm_->pullKey(QStringLiteral("key1")) &&
               hsm_->plugKey(QStringLiteral("key2"), keyCertificate("T2")) != 0;
    }

    // One look again, however many changes led to it: the log line counts the
    // reactions, as two fetches close together may run as one.
    void verifyKeyReadAndAllFetchedOnce(const char* why) {
        QVERIFY(QTest::qWaitFor(
            [&] {
                return isStored("M-2") &&
                       countContaining(queriesOf(*sim_), QStringLiteral("\"T0\"")) > 0;
            },
            kWaitMs));
        QCOMPARE(countContaining(queriesOf(*sim_), QStringLiteral("\"T0\"")), 1);
        QCOMPARE(hsm_->logText().count(why), 1);
    }

private Q_SLOTS:
    void init() {
        hsm_ = std::make_unique<SoftHsmFixture>();
        QVERIFY2(hsm_->isValid(), qPrintable(hsm_->error()));
        runtime_ = std::make_unique<QTemporaryDir>();
        data_ = std::make_unique<QTemporaryDir>();
        messagesFile_ = data_->filePath(QStringLiteral("messages.json"));
    }

    void cleanup() {
        sim_.reset();
        bus_.reset();
        hsm_.reset();
    }

    // The service fails until its messages can be read again: the client tries after
    // the base delay, then twice as long each time, and stops once a fetch succeeds.
    void failedFetchRetriedWithBackoff() {
        writeMessages(R"({ "T1": [)" + messageItem("M-1") + "] }");
        startSim();
        recordCert("T1");
        writeMessages("not json"); // from now on every query is answered with a fault
        auto client = startClient({QStringLiteral("req_all_msg")});

        QVERIFY(QTest::qWaitFor([&] { return queriesOf(*sim_).size() >= 3; }, kWaitMs));
        writeMessages(R"({ "T1": [)" + messageItem("M-1") + "] }");
        QVERIFY(QTest::qWaitFor([&] { return isStored("M-1"); }, kWaitMs));
        const int queriesAtSuccess = queriesOf(*sim_).size();
        const QList<int> delays = retryDelays();

        QCOMPARE(delays.size(), queriesAtSuccess - 1);
        for (int i = 0; i < delays.size(); ++i)
            QCOMPARE(delays[i], kRetryBaseMs << i);
        // Longer than the next try would have waited: nothing more comes.
        QTest::qWait(2 * (kRetryBaseMs << delays.size()));
        QCOMPARE(queriesOf(*sim_).size(), queriesAtSuccess);
        QCOMPARE(retryDelays(), delays);
        terminate(*client);
    }

    // No try waits longer than the fetch interval (at least 60 s in a client, so
    // asked of the back-off alone here), and a reset starts at the base again.
    void backoffCappedAtTheInterval() {
        FetchRetry retry(kRetryBaseMs);
        QList<int> delays;
        for (int i = 0; i < 4; ++i)
            delays << retry.failed(1000);
        QCOMPARE(delays, (QList<int>{300, 600, 1000, 1000}));
        retry.reset();
        QCOMPARE(retry.failed(1000), kRetryBaseMs);
    }

    // A success starts the next series at the base delay again.
    void backoffResetAfterSuccess() {
        writeMessages(R"({ "T1": [)" + messageItem("M-1") + "] }");
        startSim();
        recordCert("T1");
        writeMessages("not json");
        auto client = startClient({QStringLiteral("req_all_msg")});
        QVERIFY(QTest::qWaitFor([&] { return retryDelays().size() >= 3; }, kWaitMs));
        writeMessages(R"({ "T1": [)" + messageItem("M-1") + "] }");
        QVERIFY(QTest::qWaitFor([&] { return isStored("M-1"); }, kWaitMs));
        writeMessages("not json");
        const int before = retryDelays().size();
        // As another program of the user would: a fetch of all certificates now.
        qputenv("XDG_RUNTIME_DIR", runtime_->path().toLocal8Bit());
        QVERIFY(CommandChannel::post(1230, 0));
        QVERIFY(QTest::qWaitFor([&] { return retryDelays().size() > before; }, kWaitMs));
        const QList<int> delays = retryDelays();
        QCOMPARE(delays.mid(0, 3), (QList<int>{300, 600, 1200}));
        QCOMPARE(delays.at(before), kRetryBaseMs);
        terminate(*client);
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
        terminate(*client);
        QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
        QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
    }

    // Losing the network does nothing; its return reads the key and fetches all
    // messages once. Changes sent by a program other than NetworkManager's name owner
    // are not listened to.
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
        QVERIFY(QTest::qWaitFor([&] { return nm.activeConnectionAsked(); }, kWaitMs));
        QVERIFY(swapKeyUnnoticed());
        QVERIFY(impostor.send(propertiesChanged(kNmDisconnected, kConnectivityNone)));
        QVERIFY(impostor.send(propertiesChanged(kNmConnectedGlobal, kConnectivityFull)));
        QVERIFY(nm.setState(kNmDisconnected, kConnectivityNone));
        QVERIFY(nm.setState(kNmConnectedGlobal, kConnectivityFull));

        verifyKeyReadAndAllFetchedOnce("network back");
        terminate(*client);
        QDBusConnection::disconnectFromBus(QStringLiteral("nm"));
        QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
    }
};

QTEST_GUILESS_MAIN(TestWakeAndRetry)

#include "tst_wakeandretry.moc"
