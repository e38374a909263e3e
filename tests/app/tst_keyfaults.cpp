// Faults on the key side, end to end: the real client as a child process, the
// push-service simulator and SoftHSM2 tokens standing for keys, the key lost in the
// middle of its certificate read or swapped while the old holder's fetch runs.
#include "tests/app/clientharness.h"

#include <QDir>
#include <QSettings>

namespace {

constexpr int kRefreshDevice = 1228;

QString tokenFolder() {
    const QSettings conf(QString::fromLocal8Bit(qgetenv("SOFTHSM2_CONF")), QSettings::IniFormat);
    const QDir tokens(conf.value(QStringLiteral("directories.tokendir")).toString().trimmed());
    const QStringList found = tokens.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return found.size() == 1 ? tokens.filePath(found.first()) : QString();
}

} // namespace

class TestKeyFaults : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ClientHarness> h_;
    QTemporaryDir scratch_;

    bool plug(const char* label, const char* trustId) {
        const QByteArray der = h_->hsm().makeKeyCertificate(
            QStringLiteral("持有人") + QLatin1String(trustId), QLatin1String(trustId), QString());
        return h_->hsm().plugKey(QLatin1String(label), der) != 0;
    }

    bool queriedFor(const char* trustId) const {
        return h_->anyDocumentHas("queryMessage",
                                  QStringLiteral("<cert id=\"%1\"").arg(QLatin1String(trustId)));
    }

private Q_SLOTS:
    void init() {
        h_ = std::make_unique<ClientHarness>();
        QVERIFY2(h_->hsm().isValid(), qPrintable(h_->hsm().error()));
    }

    void cleanup() {
        h_.reset();
        qunsetenv("ZELN_FAULT_TRIGGER");
        qunsetenv("ZELN_FAULT_REAL_MODULE");
    }

    // The certificate read breaks between learning the value's size and reading it.
    // Nothing is fetched for a half-read key; once the key reads again, its holder
    // is fetched.
    void keyLostDuringCertificateRead_data() {
        QTest::addColumn<bool>("pulled");
        QTest::newRow("key pulled") << true;
        QTest::newRow("module fails, key stays") << false;
    }

    void keyLostDuringCertificateRead() {
        QFETCH(bool, pulled);
        const QByteArrayList served = ClientHarness::numberedIds("K-", 3);
        QVERIFY(h_->serve({ClientHarness::messagesOf("T1", served)}));
        const QString trigger = scratch_.filePath(QStringLiteral("trigger"));
        qputenv("ZELN_FAULT_TRIGGER", QFile::encodeName(trigger));
        qputenv("ZELN_FAULT_REAL_MODULE", SoftHsmFixture::kModule);
        h_->setSetting("pkcs11_module", ZELN_FAULTY_MODULE_PATH);
        QVERIFY(h_->startSim());
        QVERIFY(plug("key1", "T1"));
        {
            QFile file(trigger);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(pulled ? "pull " + QFile::encodeName(tokenFolder()) : QByteArray("fail"));
        }

        auto client = h_->startClient({});
        QVERIFY(QTest::qWaitFor([&] { return !QFile::exists(trigger); }, ClientHarness::kWaitMs));
        QVERIFY(h_->waitUntilIdle());
        QCOMPARE(h_->queries(), 0);
        QCOMPARE(client->state(), QProcess::Running);

        if (pulled)
            QVERIFY(plug("key1", "T1"));
        QVERIFY(h_->post(kRefreshDevice));
        QVERIFY(h_->waitForReceipts(served));
        QVERIFY(h_->waitUntilIdle());
        const QString wrong = h_->checkDelivered(served);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QVERIFY(ClientHarness::terminate(*client));
    }

    // A key module that never returns holds the device task: a quit still ends the
    // client after its bound, with the exit code asked for, and says so in the log.
    void quitEndsDespiteAStuckKeyModule() {
        const QString trigger = scratch_.filePath(QStringLiteral("trigger"));
        qputenv("ZELN_FAULT_TRIGGER", QFile::encodeName(trigger));
        qputenv("ZELN_FAULT_REAL_MODULE", SoftHsmFixture::kModule);
        h_->setSetting("pkcs11_module", ZELN_FAULTY_MODULE_PATH);
        QVERIFY(h_->serve({}));
        QVERIFY(h_->startSim());
        QVERIFY(plug("key1", "T1"));
        {
            QFile file(trigger);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("hang");
        }
        auto client = h_->startClient({});
        QVERIFY(QTest::qWaitFor([&] { return !QFile::exists(trigger); }, ClientHarness::kWaitMs));
        QVERIFY(h_->waitUntilIdle());
        QVERIFY(ClientHarness::terminate(*client));
        QVERIFY(h_->hsm().logText().contains("the client ends without them"));
    }

    // The key is swapped while the old holder's fetch waits for its answer: that
    // fetch still stores and acknowledges its messages, and the new holder is
    // fetched too.
    void keySwappedDuringFetch() {
        const QByteArrayList oldServed = ClientHarness::numberedIds("A-", 3);
        const QByteArrayList newServed = ClientHarness::numberedIds("B-", 3);
        QVERIFY(h_->serve({ClientHarness::messagesOf("T1", oldServed),
                           ClientHarness::messagesOf("T2", newServed)}));
        QVERIFY(h_->startSim({QStringLiteral("--delay"), QStringLiteral("2000")}));
        QVERIFY(plug("key1", "T1"));

        auto client = h_->startClient({});
        QVERIFY(QTest::qWaitFor([&] { return queriedFor("T1"); }, ClientHarness::kWaitMs));
        QVERIFY(h_->hsm().pullKey(QStringLiteral("key1")));
        QVERIFY(plug("key2", "T2"));
        QVERIFY(h_->post(kRefreshDevice));

        QVERIFY(h_->waitForReceipts(oldServed + newServed));
        QVERIFY(h_->waitUntilIdle());
        QVERIFY(queriedFor("T2"));
        const QString wrong = h_->checkDelivered(oldServed + newServed);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        QCOMPARE(client->state(), QProcess::Running);
        QVERIFY(ClientHarness::terminate(*client));
    }
};

QTEST_GUILESS_MAIN(TestKeyFaults)
#include "tst_keyfaults.moc"
