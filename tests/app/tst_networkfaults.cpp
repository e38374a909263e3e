// The client program against a push service that fails the way networks and web
// servers fail, then recovers: zeln_msg runs as a child process in a home of its own,
// against the push-service simulator. Whatever the fault, once it has cleared every
// message served is stored once and acknowledged once, nothing unstored is
// acknowledged, and the client keeps running and fetching.
#include "tests/app/clientharness.h"

#include <QTest>
#include <algorithm>

namespace {

// Short, so that a silent service costs the test little.
constexpr const char* kCallDeadline = "3";

QByteArray message(const QByteArray& id, bool withCategory = true) {
    return R"({ "id": ")" + id + "\"" + (withCategory ? R"(, "category": 2)" : "") +
           R"(, "title": "证书到期提醒", "public": "公开内容", "private": "",
              "pubDate": "20141029153005", "expDate": "20301029153005" })";
}

QByteArray messagesOfT1(const QByteArrayList& items) {
    return R"({ "T1": [)" + items.join(',') + "] }";
}

const QByteArray kThreeMessages = messagesOfT1({message("M-1"), message("M-2"), message("M-3")});
// The second message lacks its category: the answer is read up to it.
const QByteArray kBrokenInTheMiddle =
    messagesOfT1({message("M-1"), message("M-2", false), message("M-3")});
const QByteArray kFourMessages =
    messagesOfT1({message("M-1"), message("M-2"), message("M-3"), message("M-4")});

QStringList faulty(QStringList options, const char* operation = nullptr) {
    options << QStringLiteral("--faulty-calls") << QStringLiteral("1");
    if (operation)
        options << QStringLiteral("--faulty-operation") << QLatin1String(operation);
    return options;
}

} // namespace

class TestNetworkFaults : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientHarness> h_;

    // Receipts (status 2) the simulator took, per message id.
    QMap<QString, int> acknowledged() const {
        return h_->taken("setStatus", QStringLiteral("id=\"([^\"]*)\" status=\"2\""));
    }

    void configure(quint16 port) {
        h_->setSetting("call_deadline", kCallDeadline);
        QVERIFY(h_->configure(
            QStringLiteral("http://127.0.0.1:%1/mps/services/roroDuvovoVerizov").arg(port)));
    }

    void startSim(quint16 port, const QStringList& options) {
        QVERIFY2(h_->startSimAt(port, options), qPrintable(h_->simError()));
    }

    int storedRows(const QString& messageId) { return h_->storedRows().value(messageId.toUtf8()); }

    bool waitUntilAcknowledged(const QStringList& ids) {
        return QTest::qWaitFor(
            [&] {
                const QMap<QString, int> acks = acknowledged();
                return std::all_of(ids.cbegin(), ids.cend(),
                                   [&](const QString& id) { return acks.value(id); });
            },
            ClientHarness::kWaitMs);
    }

    // The bar every scenario meets once its fault has cleared.
    void checkEveryServedMessageOnce() {
        const QStringList served = h_->served();
        const QMap<QString, int> acks = acknowledged();
        QVERIFY(!served.isEmpty());
        for (const QString& id : served) {
            QVERIFY2(storedRows(id) == 1, qPrintable(id));
            QVERIFY2(acks.value(id) == 1, qPrintable(id));
        }
        for (auto it = acks.cbegin(); it != acks.cend(); ++it)
            QVERIFY2(storedRows(it.key()) == 1, qPrintable(it.key()));
    }

    // Still running, still fetching: a fetch that brings one more message stores and
    // acknowledges it, and nothing else.
    void checkStillFetching(QProcess& client) {
        QCOMPARE(client.state(), QProcess::Running);
        QVERIFY(h_->serveDocument(kFourMessages));
        QVERIFY(h_->post(1230));
        QVERIFY(waitUntilAcknowledged({QStringLiteral("M-4")}));
        QCOMPARE(client.state(), QProcess::Running);
    }

private Q_SLOTS:
    void init() {
        h_ = std::make_unique<ClientHarness>();
        QVERIFY2(h_->hsm().isValid(), qPrintable(h_->hsm().error()));
    }

    void cleanup() { h_.reset(); }

    void faultThenRecovery_data() {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QStringList>("simOptions");
        QTest::addColumn<QByteArray>("messagesDuringFault");
        QTest::addColumn<QByteArray>("faultLog");

        const QByteArray fetchFailed = "fetch of type 1 failed";
        const QByteArray receiptFailed = "MsgServiceService::MessageReceiveFeedBack:";
        QTest::newRow("service refused") << false << QStringList{} << kThreeMessages << fetchFailed;
        QTest::newRow("service silent")
            << true << faulty({QStringLiteral("--silent")}) << kThreeMessages << fetchFailed;
        QTest::newRow("SOAP fault")
            << true << faulty({QStringLiteral("--fault"), QStringLiteral("服务暂停")})
            << kThreeMessages << fetchFailed;
        QTest::newRow("HTTP 503 page")
            << true << faulty({QStringLiteral("--html-page"), QStringLiteral("503")})
            << kThreeMessages << fetchFailed;
        QTest::newRow("HTML page with 200")
            << true << faulty({QStringLiteral("--html-page"), QStringLiteral("200")})
            << kThreeMessages << fetchFailed;
        QTest::newRow("truncated answer")
            << true << faulty({QStringLiteral("--truncate")}) << kThreeMessages << fetchFailed;
        QTest::newRow("malformed answer")
            << true << faulty({QStringLiteral("--malformed")}) << kThreeMessages << fetchFailed;
        QTest::newRow("truncated answer document")
            << true << faulty({QStringLiteral("--truncate-document")}) << kThreeMessages
            << QByteArray("tinyxml2 Parse failed");
        QTest::newRow("broken message in the middle")
            << true << QStringList{} << kBrokenInTheMiddle
            << QByteArray("QueryIntAttribute category failed");
        QTest::newRow("receipt refused with a SOAP fault")
            << true << faulty({QStringLiteral("--fault"), QStringLiteral("忙")}, "setStatus")
            << kThreeMessages << receiptFailed;
        QTest::newRow("receipt answered by an HTTP 502 page")
            << true << faulty({QStringLiteral("--html-page"), QStringLiteral("502")}, "setStatus")
            << kThreeMessages << receiptFailed;
        QTest::newRow("receipt unanswered")
            << true << faulty({QStringLiteral("--silent")}, "setStatus") << kThreeMessages
            << receiptFailed;
    }

    void faultThenRecovery() {
        QFETCH(bool, listening);
        QFETCH(QStringList, simOptions);
        QFETCH(QByteArray, messagesDuringFault);
        QFETCH(QByteArray, faultLog);

        QVERIFY(h_->serveDocument(messagesDuringFault));
        h_->recordCert("T1");
        const quint16 port = pushsimtest::closedPort();
        configure(port);
        if (listening)
            startSim(port, simOptions);
        auto client = h_->startClient({QStringLiteral("req_all_msg")});
        QVERIFY2(h_->waitForLog(faultLog), h_->logText().constData());

        // The fault clears; the next fetch runs.
        QVERIFY(h_->serveDocument(kThreeMessages));
        if (!listening)
            startSim(port, {});
        QVERIFY(h_->post(1230));
        QVERIFY2(waitUntilAcknowledged(
                     {QStringLiteral("M-1"), QStringLiteral("M-2"), QStringLiteral("M-3")}),
                 h_->logText().constData());
        checkStillFetching(*client);
        checkEveryServedMessageOnce();
        QVERIFY(ClientHarness::terminate(*client));
    }

    // The periodic fetch (command 1230 starts the same fetch as its timer) and the
    // fetch of a key that has just been read ask for the same messages at once: the
    // simulator holds the first answer back until the second request is on its way.
    void overlappingFetches() {
        QVERIFY(h_->serveDocument(messagesOfT1({message("M-1"), message("M-2")})));
        const quint16 port = pushsimtest::closedPort();
        configure(port);
        startSim(port, faulty({QStringLiteral("--delay"), QStringLiteral("2000")}));
        QVERIFY(h_->hsm().plugKey(QStringLiteral("key1"),
                                  h_->hsm().makeKeyCertificate(QStringLiteral("张三"),
                                                               QStringLiteral("T1"), QString())) !=
                0);
        auto client = h_->startClient({});
        QVERIFY(QTest::qWaitFor([&] { return h_->queries() == 1; }, ClientHarness::kWaitMs));
        QVERIFY(h_->post(1230));
        QVERIFY(QTest::qWaitFor([&] { return h_->queries() == 2; }, ClientHarness::kWaitMs));
        QVERIFY(waitUntilAcknowledged({QStringLiteral("M-1"), QStringLiteral("M-2")}));

        checkStillFetching(*client);
        checkEveryServedMessageOnce();
        QVERIFY(h_->documents(nullptr).value(0).contains(QLatin1String("<cert id=\"T1\"")));
        QVERIFY(ClientHarness::terminate(*client));
    }
};

QTEST_GUILESS_MAIN(TestNetworkFaults)
#include "tst_networkfaults.moc"
