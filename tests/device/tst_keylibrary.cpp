/*
 * Tests the key library against SoftHSM tokens set up by SoftHsmFixture: reading the signature
 * certificate by label, taking extension values from a certificate by OID, session checks on slot
 * and token, failures to load the module, unloading after each read, the early open, recovery from
 * a module that crashes or hangs, and the query for the key inserted last. init builds a fresh
 * fixture for every test and cleanup drops it and clears the fault variables, so no test depends
 * on another. Two helpers look into /proc to count child processes that have not been reaped and
 * to see whether libsofthsm2 is still mapped into this process.
 */
#include "base/textcodec.h"
#include "base/xexception.h"
#include "device/lastdevice.h"
#include "device/pkcs11module.h"
#include "device/zeln_api.h"
#include "softhsm_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <p11-kit/pkcs11.h>

// The key library on a real PKCS#11 token, and the query for the key inserted last.
class TstKeyLibrary : public QObject {
    Q_OBJECT

private:
    // Built anew in init and reset in cleanup, so each test gets its own fixture.
    std::unique_ptr<SoftHsmFixture> hsm_;

    // Opens a session on the slot, checked against deviceId when one is given, reads the label
    // into a zeroed buffer of kLabelBufferSize and closes the session before returning. Only the
    // reported length is copied out. Errors reach the caller as XException.
    static QByteArray readSignatureCert(uInt32 slot, const std::string& deviceId = {}) {
        ZelnSession session(slot, deviceId);
        uInt8 buffer[zelnapi::kLabelBufferSize] = {};
        const uInt32 length = zelnapi::readLabel("LAB_USERCERT_SIG", 7, buffer);
        session.close();
        return QByteArray(reinterpret_cast<const char*>(buffer), static_cast<int>(length));
    }

    // Returns 0 when a key was found, otherwise a code such as kNoKeyPresent or kModuleNotLoaded,
    // as the tests below expect.
    static int lastDevice(LastDeviceInfo& info) { return GetLastDeviceInfo(&info); }

    // Helpers started by this process and not yet reaped.
    static int children() {
        // Each thread's children file lists child PIDs, each followed by a space, so splitting on
        // spaces yields one more piece than there are PIDs: "12 34 " gives 3 pieces and a count of
        // 2, and an empty file gives 1 piece and a count of 0.
        int count = 0;
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile file(tasks.filePath(task + QStringLiteral("/children")));
            if (file.open(QIODevice::ReadOnly))
                count += int(file.readAll().split(' ').count() - 1);
        }
        return count;
    }

    static bool softHsmMapped() {
        // A true result means the module is still loaded into this process.
        QFile maps(QStringLiteral("/proc/self/maps"));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libsofthsm2");
    }

private Q_SLOTS:
    void init() {
        hsm_ = std::make_unique<SoftHsmFixture>();
        // A fixture that could not be set up fails the test here with the fixture's own error
        // text.
        QVERIFY2(hsm_->isValid(), qPrintable(hsm_->error()));
    }
    void cleanup() {
        hsm_.reset();
        // moduleEndsMidRead sets these variables, and clearing them keeps later tests on the real
        // module.
        qunsetenv("ZELN_FAULT_TRIGGER");
        qunsetenv("ZELN_FAULT_REAL_MODULE");
    }

    void readsCertificateByLabel() {
        const QByteArray der =
            hsm_->makeKeyCertificate(QStringLiteral("Example Holder"), QStringLiteral("T1"), {});
        const uInt32 slot = hsm_->plugKey(QStringLiteral("k1"), der);
        QVERIFY2(slot != 0, qPrintable(hsm_->error()));
        // The certificate must come back byte for byte as it was plugged.
        QCOMPARE(readSignatureCert(slot), der);
    }

    void readLabelFailures_data() {
        QTest::addColumn<QString>("objectLabel");
        QTest::addColumn<int>("padding");
        QTest::addColumn<QString>("module");
        QTest::addColumn<QString>("message");
        QTest::newRow("no such label")
            << QStringLiteral("OTHER_LABEL") << 0 << QStringLiteral("zeln_api")
            << QStringLiteral("ZELN_ReadLabel lbName: LAB_USERCERT_SIG");
        // About 2100 bytes of padding push the certificate past the 2048-byte buffer, so the error
        // must name the real size (checked below).
        QTest::newRow("longer than the buffer")
            << QStringLiteral("LAB_USERCERT_SIG") << 2100 << QStringLiteral("sys")
            << QStringLiteral("Buffer overflow, buffer size: 2048, write length:");
    }
    void readLabelFailures() {
        QFETCH(QString, objectLabel);
        QFETCH(int, padding);
        QFETCH(QString, module);
        QFETCH(QString, message);
        QStringList extensions{QStringLiteral("1.2.86.21.1.3=ASN1:UTF8String:T1")};
        if (padding)
            extensions << QStringLiteral("1.2.3.4.5=ASN1:UTF8String:") +
                              QString(padding, QLatin1Char('x'));
        const QByteArray der = hsm_->makeCertificate(QStringLiteral("/CN=Big"), extensions);
        // Guards against the padding extension being lost while the certificate was built.
        QVERIFY(der.size() > padding);
        const uInt32 slot = hsm_->plugKey(QStringLiteral("k1"), der, objectLabel);
        QVERIFY2(slot != 0, qPrintable(hsm_->error()));
        try {
            readSignatureCert(slot);
            QFAIL("no exception");
        } catch (const XException& e) {
            QCOMPARE(QString::fromStdString(e.module()), module);
            QVERIFY2(QString::fromStdString(e.text()).contains(message), e.text().c_str());
            if (padding)
                QVERIFY(QString::fromStdString(e.text()).contains(QString::number(der.size())));
        }
    }

    void extensionValues_data() {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QByteArray>("expected");
        // String types yield only their text bytes, while any other type yields its raw encoded
        // bytes; 32 bytes fit, and 33 bytes give an empty value rather than an error.
        QTest::newRow("UTF8String") << QStringLiteral("UTF8String:T-0001") << QByteArray("T-0001");
        QTest::newRow("UTF8String, Chinese")
            << QStringLiteral("FORMAT:UTF8,UTF8String:证书")
            << QByteArray(textcodec::toNarrow(QStringLiteral("证书")).c_str());
        QTest::newRow("PrintableString")
            << QStringLiteral("PrintableString:AB12") << QByteArray("AB12");
        QTest::newRow("IA5String") << QStringLiteral("IA5String:x@y") << QByteArray("x@y");
        QTest::newRow("not a string: raw octets")
            << QStringLiteral("INTEGER:5") << QByteArray::fromHex("020105");
        QTest::newRow("32 bytes fit")
            << QStringLiteral("UTF8String:") + QString(32, QLatin1Char('a')) << QByteArray(32, 'a');
        QTest::newRow("33 bytes: empty")
            << QStringLiteral("UTF8String:") + QString(33, QLatin1Char('a')) << QByteArray();
    }
    void extensionValues() {
        QFETCH(QString, extension);
        QFETCH(QByteArray, expected);
        const QByteArray der = hsm_->makeCertificate(
            QStringLiteral("/CN=Ext"), {QStringLiteral("1.2.3.4.1=ASN1:") + extension});
        QVERIFY2(!der.isEmpty(), qPrintable(hsm_->error()));
        uInt8 value[zelnapi::kOidValueSize] = {};
        // 99 is a sentinel, so the comparison proves that length was written.
        uInt32 length = 99;
        const auto* bytes = reinterpret_cast<const uInt8*>(der.constData());
        // The last argument picks how a failure is reported: unparsableCertificate shows that true
        // throws XException while false returns ZELN_ERR_BAD_CERT.
        QCOMPARE(zelnapi::getInfoByOid(bytes, der.size(), "1.2.3.4.1", value, length, true), 0u);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(value), static_cast<int>(length)),
                 expected);
        // A certificate without the extension has an empty value; that is no failure.
        QCOMPARE(zelnapi::getInfoByOid(bytes, der.size(), "1.2.3.4.2", value, length, true), 0u);
        QCOMPARE(length, 0u);
    }

    void unparsableCertificate() {
        // Five bytes that are not a certificate, so parsing must fail in both reporting modes.
        const uInt8 garbage[] = {0x30, 0x03, 0x02, 0x01, 0x05};
        uInt8 value[zelnapi::kOidValueSize] = {};
        uInt32 length = 0;
        QCOMPARE(zelnapi::getInfoByOid(garbage, sizeof garbage, "1.2.3", value, length, false),
                 ZELN_ERR_BAD_CERT);
        QVERIFY_THROWS_EXCEPTION(XException, zelnapi::getInfoByOid(garbage, sizeof garbage, "1.2.3",
                                                                   value, length, true));
    }

    void sessionOnEmptySlot() {
        try {
            // No token sits at slot 4242, so opening fails with CKR_SLOT_ID_INVALID, reported
            // under ZELN_Initialize.
            ZelnSession session(4242);
            QFAIL("no exception");
        } catch (const XException& e) {
            QCOMPARE(e.module(), std::string("zeln_api"));
            QCOMPARE(e.code(), static_cast<std::uint32_t>(CKR_SLOT_ID_INVALID));
            QVERIFY(e.text().find("ZELN_Initialize") != std::string::npos);
        }
    }

    // The session opens only on the token the caller names: a slot that now holds
    // another token is refused rather than read.
    void sessionChecksTheToken() {
        // Both keys carry the same certificate, so only the device id taken from the first key can
        // tell them apart.
        const QByteArray der = hsm_->makeKeyCertificate(QStringLiteral("Holder"), {}, {});
        const uInt32 first = hsm_->plugKey(QStringLiteral("k1"), der);
        QVERIFY2(first, qPrintable(hsm_->error()));
        LastDeviceInfo info;
        QCOMPARE(lastDevice(info), 0);
        // Here uDevType holds the slot of the key that was found.
        QCOMPARE(info.uDevType, first);
        const uInt32 second = hsm_->plugKey(QStringLiteral("k2"), der);
        QVERIFY2(second, qPrintable(hsm_->error()));
        QCOMPARE(readSignatureCert(first, info.szDeviceId), der);
        try {
            // A second slot opened with the first key's id is refused rather than read.
            readSignatureCert(second, info.szDeviceId);
            QFAIL("no exception");
        } catch (const XException& e) {
            QCOMPARE(e.module(), std::string("zeln_api"));
            QCOMPARE(e.code(), ZELN_ERR_WRONG_TOKEN);
            QVERIFY(e.text().find("ZELN_Initialize") != std::string::npos);
        }
    }

    void moduleThatDoesNotLoad() {
        // A path that cannot load must be reported by both the last-key query and the session, and
        // it must be logged.
        hsm_->setModule(QStringLiteral("/nonexistent/libnothing.so"));
        LastDeviceInfo info;
        QCOMPARE(lastDevice(info), kModuleNotLoaded);
        QVERIFY(hsm_->logText().contains("libnothing.so"));
        try {
            ZelnSession session(1);
            QFAIL("no exception");
        } catch (const XException& e) {
            QCOMPARE(e.code(), ZELN_ERR_MODULE);
        }
        // Once the fixture's module is set again the next query loads it (no key is plugged here),
        // so the earlier failure is not kept.
        hsm_->setModule(QString::fromLatin1(SoftHsmFixture::kModule));
        QCOMPARE(lastDevice(info), kNoKeyPresent);
    }

    void moduleInAChineseFolder() {
        // The directory and the link name use non-ASCII characters, so the module path must
        // survive conversion to the platform's file encoding.
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral(u"/密钥模块-XXXXXX"));
        const QString module = dir.filePath(QStringLiteral(u"软件密钥.so"));
        QVERIFY(QFile::link(QString::fromLatin1(SoftHsmFixture::kModule), module));
        hsm_->setModule(module);
        const QByteArray der =
            hsm_->makeKeyCertificate(QStringLiteral("Example Holder"), QStringLiteral("T1"), {});
        const uInt32 slot = hsm_->plugKey(QStringLiteral("k1"), der);
        QVERIFY2(slot != 0, qPrintable(hsm_->error()));
        LastDeviceInfo info;
        QCOMPARE(lastDevice(info), 0);
        QCOMPARE(info.uDevType, slot);
        QCOMPARE(readSignatureCert(slot), der);
    }

    // Nothing of the module stays in the client once a read is over, and the next
    // read loads it afresh.
    void moduleGoneAfterEachRead() {
        const QByteArray der = hsm_->makeKeyCertificate(QStringLiteral("Holder"), {}, {});
        const uInt32 slot = hsm_->plugKey(QStringLiteral("k1"), der);
        QVERIFY2(slot != 0, qPrintable(hsm_->error()));
        // The second round shows that the module, unloaded after the first read, loads again and
        // reads correctly.
        for (int round = 0; round < 2; ++round) {
            LastDeviceInfo info;
            QCOMPARE(lastDevice(info), 0);
            QCOMPARE(readSignatureCert(slot, info.szDeviceId), der);
            QVERIFY2(!softHsmMapped(), qPrintable(QString::number(round)));
        }
    }

    // A start's early open: the module loads and initialises while the caller goes on,
    // the next read takes that over (nothing left after it), a
    // dropped one leaves no host behind, and a module that does not load is reported
    // by the read as before.
    void openAhead_data() {
        QTest::addColumn<QString>("module");
        QTest::addColumn<bool>("dropped");
        const QString softHsm = QString::fromLatin1(SoftHsmFixture::kModule);
        QTest::newRow("taken") << softHsm << false;
        QTest::newRow("dropped") << softHsm << true;
        QTest::newRow("module missing") << QStringLiteral("/nonexistent/libnothing.so") << false;
    }
    void openAhead() {
        QFETCH(QString, module);
        QFETCH(bool, dropped);
        const QByteArray der = hsm_->makeKeyCertificate(QStringLiteral("Holder"), {}, {});
        const uInt32 slot = hsm_->plugKey(QStringLiteral("k1"), der);
        QVERIFY2(slot != 0, qPrintable(hsm_->error()));
        hsm_->setModule(module);
        Pkcs11Module& p11 = Pkcs11Module::instance();
        // Pkcs11Module is one instance for the whole process and its count keeps running across
        // tests, so only the difference from this baseline is checked.
        const int initialised = p11.initialisations();
        p11.openAhead();
        // The early open runs in one child process that exists right after openAhead returns.
        QCOMPARE(children(), 1);
        LastDeviceInfo info;
        if (dropped) {
            // Dropping must reap the child without initialising; the test then goes on to show
            // that reads still work.
            p11.dropAhead();
            QCOMPARE(children(), 0);
            QCOMPARE(p11.initialisations(), initialised);
        } else if (module.contains(QLatin1String("nothing"))) {
            QCOMPARE(lastDevice(info), kModuleNotLoaded);
            QVERIFY(hsm_->logText().contains("libnothing.so"));
            QCOMPARE(children(), 0);
            return;
        }
        QCOMPARE(lastDevice(info), 0);
        QCOMPARE(readSignatureCert(slot, info.szDeviceId), der);
        // One each: the query for the last key, then the read.
        QCOMPARE(p11.initialisations(), initialised + 2);
        QCOMPARE(children(), 0);
        QVERIFY(!softHsmMapped());
    }

    // A module that crashes or never returns in the middle of a read costs that read
    // only: it fails, and the next one works.
    void moduleEndsMidRead_data() {
        QTest::addColumn<QByteArray>("fault");
        QTest::newRow("crash") << QByteArray("crash");
        QTest::newRow("hang") << QByteArray("hang");
    }
    // The variables point the faulty module at a trigger file and at the real SoftHSM module; the
    // fault named in the trigger strikes during the read below.
    void moduleEndsMidRead() {
        QFETCH(QByteArray, fault);
        QTemporaryDir scratch;
        const QString trigger = scratch.filePath(QStringLiteral("trigger"));
        qputenv("ZELN_FAULT_TRIGGER", QFile::encodeName(trigger));
        qputenv("ZELN_FAULT_REAL_MODULE", SoftHsmFixture::kModule);
        hsm_->setModule(QStringLiteral(ZELN_FAULTY_MODULE_PATH));
        const QByteArray der = hsm_->makeKeyCertificate(QStringLiteral("Holder"), {}, {});
        const uInt32 slot = hsm_->plugKey(QStringLiteral("k1"), der);
        QVERIFY2(slot != 0, qPrintable(hsm_->error()));
        QFile file(trigger);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(fault) == fault.size());
        file.close();
        // A two-second bound makes the hang case fail quickly; the scope guard restores 30 seconds
        // even when a check leaves the test early.
        Pkcs11Module::instance().setReplyBound(std::chrono::seconds(2));
        const auto restoreBound =
            qScopeGuard([] { Pkcs11Module::instance().setReplyBound(std::chrono::seconds(30)); });
        try {
            readSignatureCert(slot);
            QFAIL("no exception");
        } catch (const XException& e) {
            QCOMPARE(e.code(), static_cast<std::uint32_t>(CKR_DEVICE_ERROR));
        }
        // The trigger file is gone after the failed read, and the next read on the same slot
        // returns the certificate.
        QVERIFY(!QFile::exists(trigger));
        QCOMPARE(readSignatureCert(slot), der);
    }

    // Keys plugged in after the first query are seen; the one seen first most
    // recently is the last inserted; a key keeps its arrival time while it stays.
    void lastInsertedKey() {
        // Plugs two keys with the same certificate, then pulls them in reverse order; each step
        // checks which key counts as the last, and the first key's id and arrival time must be the
        // same after the second is pulled.
        const QByteArray der = hsm_->makeKeyCertificate(QStringLiteral("Holder"), {}, {});
        LastDeviceInfo info;
        QCOMPARE(lastDevice(info), kNoKeyPresent); // SoftHSM's spare slot is no key
        const uInt32 first = hsm_->plugKey(QStringLiteral("k1"), der);
        QVERIFY2(first != 0, qPrintable(hsm_->error()));
        QCOMPARE(lastDevice(info), 0);
        QCOMPARE(info.uDevType, first);
        const std::string firstId = info.szDeviceId;
        const std::int64_t firstArrival = info.arrivalMs;
        // Device ids begin with the token's manufacturer and model text.
        QVERIFY(QByteArray(info.szDeviceId).startsWith("SoftHSM project/SoftHSM v2/"));
        // The arrival time is milliseconds since the epoch and must fall within one minute of now.
        QVERIFY(std::abs(QDateTime::currentMSecsSinceEpoch() - firstArrival) < 60000);

        const uInt32 second = hsm_->plugKey(QStringLiteral("k2"), der);
        QVERIFY2(second != 0, qPrintable(hsm_->error()));
        QCOMPARE(lastDevice(info), 0);
        QCOMPARE(info.uDevType, second);
        QVERIFY(firstId != info.szDeviceId);

        QVERIFY(hsm_->pullKey(QStringLiteral("k2")));
        QCOMPARE(lastDevice(info), 0);
        QCOMPARE(info.uDevType, first);
        QCOMPARE(std::string(info.szDeviceId), firstId);
        QCOMPARE(info.arrivalMs, firstArrival);

        QVERIFY(hsm_->pullKey(QStringLiteral("k1")));
        QCOMPARE(lastDevice(info), kNoKeyPresent);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TstKeyLibrary)
#include "tst_keylibrary.moc"
