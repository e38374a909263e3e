#include "base/textcodec.h"
#include "device/currentdevice.h"
#include "device/devicetask.h"
#include "device/pkcs11module.h"
#include "softhsm_fixture.h"

#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <memory>
#include <thread>

using namespace Qt::Literals::StringLiterals;

// The device task as the application drives it: started on every trigger, read and
// reset when it reports TaskIdle.
class TstDeviceTask : public QObject {
    Q_OBJECT

private:
    struct Outcome {
        int result = 0;
        Int32 state = 0;
        DevicePtr device;
        QList<TaskStatus> statuses;
    };

    std::unique_ptr<SoftHsmFixture> hsm_;

    // What the application's slot sees at TaskIdle, after which it resets the task.
    Outcome runOnce(DeviceTask& task, CurrentDevice& current) {
        Outcome outcome;
        bool idle = false;
        const auto connection =
            connect(&task, &TaskBase::sigStatusUpdate, this, [&](Int type, TaskStatus s) {
                outcome.statuses.push_back(s);
                if (type != 0 || s != TaskIdle)
                    return;
                idle = true;
                outcome.result = task.getResult();
                outcome.state = current.state();
                outcome.device = current.device();
                task.reset();
            });
        task.start(false);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(idle, 60000); }();
        disconnect(connection);
        return outcome;
    }

    static std::string narrow(const QString& text) { return textcodec::toNarrow(text); }

private Q_SLOTS:
    void initTestCase() { registerTaskMetaTypes(); }
    void init() {
        hsm_ = std::make_unique<SoftHsmFixture>();
        QVERIFY2(hsm_->isValid(), qPrintable(hsm_->error()));
    }
    void cleanup() { hsm_.reset(); }

    // Plug in, read again, swap for another holder's key, pull out.
    void keyLifecycle() {
        CurrentDevice current;
        DeviceTask task(&current);
        const QByteArray certA = hsm_->makeKeyCertificate(u"Holder A"_s, u"TA01"_s, u"X"_s);
        const QByteArray certB = hsm_->makeKeyCertificate(u"持有人乙"_s, u"TB02"_s, {});
        const uInt32 slotA = hsm_->plugKey(u"A"_s, certA);
        QVERIFY2(slotA != 0, qPrintable(hsm_->error()));

        const Outcome plugged = runOnce(task, current);
        QCOMPARE(plugged.statuses, (QList<TaskStatus>{TaskRunning, TaskIdle}));
        QCOMPARE(plugged.result, 0);
        QCOMPARE(plugged.state, 3);
        QCOMPARE(plugged.device->uDevType, slotA);
        QCOMPARE(plugged.device->pCert->sTrustId, std::string("TA01X"));
        QCOMPARE(plugged.device->pCert->sCn, std::string("Holder A"));
        QCOMPARE(task.getResult(), 0);
        QCOMPARE(task.status(), TaskIdle);

        // One initialisation of the module for the whole run: the slot in which the
        // key was found still holds it when its certificate is read.
        const int initialisations = Pkcs11Module::instance().initialisations();
        const Outcome again = runOnce(task, current);
        QCOMPARE(Pkcs11Module::instance().initialisations(), initialisations + 1);
        QCOMPARE(again.state, 1);
        QCOMPARE(again.device, plugged.device);
        QCOMPARE(again.device->pCert->sTrustId, std::string("TA01X"));

        // The new holder is read at once, without waiting for another event.
        QVERIFY(hsm_->pullKey(u"A"_s));
        QVERIFY(hsm_->plugKey(u"B"_s, certB) != 0);
        const Outcome swapped = runOnce(task, current);
        QCOMPARE(swapped.result, 0);
        QCOMPARE(swapped.state, 5);
        QVERIFY(swapped.device != plugged.device);
        QCOMPARE(swapped.device->pCert->sTrustId, std::string("TB02"));
        QCOMPARE(swapped.device->pCert->sCn, narrow(u"持有人乙"_s));

        QVERIFY(hsm_->pullKey(u"B"_s));
        const Outcome pulled = runOnce(task, current);
        QCOMPARE(pulled.result, 0);
        QCOMPARE(pulled.state, 0);
        QVERIFY(!pulled.device);
    }

    // Only a token carrying a signature certificate is a key of this client: a smart
    // card or another token plugged in after the key is ignored, and pulling the key
    // reports it gone even while the other token stays.
    void otherTokensAreNoKeys_data() {
        QTest::addColumn<QString>("objectLabel"); // of the other token's certificate
        QTest::newRow("blank token") << QString();
        QTest::newRow("certificate under another label") << u"LAB_USERCERT_ENC"_s;
    }
    void otherTokensAreNoKeys() {
        QFETCH(QString, objectLabel);
        CurrentDevice current;
        DeviceTask task(&current);
        QVERIFY(hsm_->plugKey(u"A"_s, hsm_->makeKeyCertificate(u"Holder A"_s, u"TA01"_s, {})));
        const Outcome plugged = runOnce(task, current);
        QCOMPARE(plugged.state, 3);

        const QByteArray other = objectLabel.isEmpty()
                                     ? QByteArray()
                                     : hsm_->makeKeyCertificate(u"Card"_s, u"TC03"_s, {});
        QVERIFY2(hsm_->plugKey(u"card"_s, other, objectLabel), qPrintable(hsm_->error()));
        const Outcome beside = runOnce(task, current);
        QCOMPARE(beside.result, 0);
        QCOMPARE(beside.state, 1);
        QCOMPARE(beside.device->sDeviceId, plugged.device->sDeviceId);
        QCOMPARE(beside.device->pCert->sTrustId, std::string("TA01"));

        QVERIFY(hsm_->pullKey(u"A"_s));
        const Outcome pulled = runOnce(task, current);
        QCOMPARE(pulled.result, 0);
        QCOMPARE(pulled.state, 0);
        QVERIFY(!pulled.device);
    }

    // The GUI and the user action's key probe take the record on their own threads
    // while the task refreshes it: each record they get is whole (its certificate read
    // entirely or not yet) and never changes while they hold it.
    void readersSeeWholeRecords() {
        QVERIFY(hsm_->plugKey(u"A"_s, hsm_->makeKeyCertificate(u"Holder A"_s, u"TA01"_s, {})));
        CurrentDevice current;
        DeviceTask task(&current);
        std::atomic<bool> stop{false};
        std::atomic<int> broken{0};
        std::atomic<int> whole{0};
        auto reader = [&] {
            while (!stop) {
                const DevicePtr device = current.device();
                if (!device)
                    continue;
                const CertPtr cert = device->pCert;
                const std::string trustId = cert->sTrustId;
                const std::string cn = cert->sCn;
                const uInt32 type = device->uDevType;
                const bool unread = trustId.empty() && cn.empty();
                const bool read = trustId == "TA01" && cn == "Holder A";
                if ((!unread && !read) || device->pCert != cert || cert->sTrustId != trustId ||
                    cert->sCn != cn || device->uDevType != type)
                    ++broken;
                else if (read)
                    ++whole;
            }
        };
        std::thread first(reader);
        std::thread second(reader);
        for (int round = 0; round < 20; ++round) {
            QCOMPARE(runOnce(task, current).state, 3);
            QCOMPARE(runOnce(task, current).state, 1);
            current.clear(); // forgotten, so that the next run reads the key anew
        }
        stop = true;
        first.join();
        second.join();
        QCOMPARE(broken.load(), 0);
        QVERIFY(whole.load() > 0);
    }

    void clearedRuns_data() {
        QTest::addColumn<bool>("withKey");
        QTest::newRow("no key at start-up") << false;
        QTest::newRow("key without trust id") << true;
    }
    void clearedRuns() {
        QFETCH(bool, withKey);
        if (withKey)
            QVERIFY(hsm_->plugKey(u"A"_s, hsm_->makeKeyCertificate(u"Holder"_s, {}, u"X"_s)) != 0);
        CurrentDevice current;
        DeviceTask task(&current);
        const Outcome outcome = runOnce(task, current);
        QCOMPARE(outcome.result, 0);
        QCOMPARE(outcome.state, 0);
        QVERIFY(!outcome.device);
    }

    // A failed run reports -1, logs the exception and leaves the record as it was.
    void failures_data() {
        QTest::addColumn<QString>("module");
        QTest::addColumn<bool>("oversized"); // the certificate of the key plugged again
        QTest::addColumn<int>("state");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("module does not load")
            << u"/nonexistent/libnokeys.so"_s << false << 3
            << QByteArray("[LastDevType][]==> GetLastDeviceInfo Code:-2");
        QTest::newRow("certificate longer than the key library reads")
            << QString::fromLatin1(SoftHsmFixture::kModule) << true << 5
            << QByteArray("[sys][]==> Buffer overflow, buffer size: 2048");
    }
    void failures() {
        QFETCH(QString, module);
        QFETCH(bool, oversized);
        QFETCH(int, state);
        QFETCH(QByteArray, logged);
        const QByteArray cert = hsm_->makeKeyCertificate(u"Holder"_s, u"T1"_s, {});
        QVERIFY(hsm_->plugKey(u"A"_s, cert) != 0);
        CurrentDevice current;
        DeviceTask task(&current);
        const Outcome first = runOnce(task, current);
        QCOMPARE(first.state, 3);

        hsm_->setModule(module);
        QVERIFY(hsm_->pullKey(u"A"_s));
        const QByteArray again =
            oversized ? hsm_->makeCertificate(
                            u"/CN=Big"_s, {u"1.2.3.4.5=ASN1:UTF8String:"_s + QString(2100, u'x')})
                      : cert;
        QVERIFY(hsm_->plugKey(u"A"_s, again) != 0);
        // A fresh token is another key; a module that does not load finds no key at all.
        const Outcome failed = runOnce(task, current);
        QCOMPARE(failed.result, -1);
        QCOMPARE(failed.statuses, (QList<TaskStatus>{TaskRunning, TaskIdle}));
        QVERIFY(failed.device);
        QVERIFY2(hsm_->logText().contains(logged), hsm_->logText().constData());
        QCOMPARE(failed.state, state);
        QCOMPARE(task.getResult(), 0); // reset for the next run
    }
};

QTEST_GUILESS_MAIN(TstDeviceTask)
#include "tst_devicetask.moc"
