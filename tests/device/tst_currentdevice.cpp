/*
 * Tests CurrentDevice against SoftHSM2 tokens standing in for keys, with a fresh fixture for each
 * test from init(). A test makes a set of tokens present, then checks what refreshState(),
 * state(), readCertificate() and device() report, including which record pointer is handed out.
 * stateTable walks sequences of token sets and checks the state and the record after each step.
 * Other tests cover trust id and common name reading, keys whose slot id changes, a key plugged in
 * between finding and reading, and a failed read. The last group calls the certificate helpers
 * directly: subject text, getNameField parsing and GetLableInfo's table.
 */
#include "config/appconfig.h"
#include "base/textcodec.h"
#include "base/xexception.h"
#include "device/certhelper.h"
#include "device/currentdevice.h"
#include "device/lastdevice.h"
#include "device/pkcs11module.h"
#include "softhsm_fixture.h"

#include <QMap>
#include <QTest>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

// The current-device record: which key is present, and the identity read from its
// signature certificate.
class TstCurrentDevice : public QObject {
    Q_OBJECT

private:
    // Made anew in init() and dropped in cleanup(), so each test starts with an empty token store
    // and its own settings.
    std::unique_ptr<SoftHsmFixture> hsm_;
    // Token label to the slot id plugKey returned. A failed plug is kept as 0 so present() can
    // report it.
    QMap<QString, uInt32> plugged_;
    QByteArray keyCert_; // only a token with a signature certificate is a key

    // Makes exactly the named tokens present ("-" for none).
    bool present(const QString& names) {
        // "-" gives an empty list, so every plugged token is pulled; "A+B" gives A and B.
        const QStringList wanted =
            names == QStringLiteral("-") ? QStringList() : names.split(QLatin1Char('+'));
        // keys() returns a copy, so removing entries inside the loop is allowed. A token whose
        // pull fails stays recorded.
        for (const QString& name : plugged_.keys()) {
            if (!wanted.contains(name) && hsm_->pullKey(name))
                plugged_.remove(name);
        }
        // Unwanted tokens are pulled before new ones are plugged, and new ones are plugged in list
        // order, so in "A+B" B goes in after A.
        for (const QString& name : wanted) {
            // A name kept from the previous step is left alone, so it is still the same token,
            // that is the same key.
            if (!plugged_.contains(name))
                plugged_[name] = hsm_->plugKey(name, keyCert_);
            if (plugged_[name] == 0)
                return false;
        }
        return true;
    }

    // Records hold narrow strings, so expected values pass through the same conversion before
    // being compared.
    std::string stringOf(const QString& text) { return textcodec::toNarrow(text); }

private Q_SLOTS:
    void init() {
        // The previous fixture's tokens went with its temporary folder, so the old slot map no
        // longer applies.
        plugged_.clear();
        hsm_ = std::make_unique<SoftHsmFixture>();
        QVERIFY2(hsm_->isValid(), qPrintable(hsm_->error()));
        // The test object lives for the whole run, so openssl makes this certificate only once and
        // later tests reuse it.
        if (keyCert_.isEmpty())
            keyCert_ = hsm_->makeKeyCertificate(u"Holder"_s, u"T0"_s, {});
        QVERIFY2(!keyCert_.isEmpty(), qPrintable(hsm_->error()));
    }
    void cleanup() { hsm_.reset(); }

    void stateTable_data() {
        // Each step uses present()'s syntax: "-" for no token, "A+B" for two tokens.
        QTest::addColumn<QStringList>("keys");    // present before each refresh
        QTest::addColumn<QList<int>>("states");   // state after each refresh
        // "none" expects no record, "same" the same record pointer as before the step, "new" a
        // different record.
        QTest::addColumn<QStringList>("records"); // what became of the record
        QTest::newRow("first key") << QStringList{u"A"_s} << QList<int>{3} << QStringList{u"new"_s};
        QTest::newRow("same key") << QStringList{u"A"_s, u"A"_s} << QList<int>{3, 1}
                                  << QStringList{u"new"_s, u"same"_s};
        QTest::newRow("another key")
            << QStringList{u"A"_s, u"B"_s} << QList<int>{3, 5} << QStringList{u"new"_s, u"new"_s};
        QTest::newRow("another key plugged beside")
            << QStringList{u"A"_s, u"A+B"_s} << QList<int>{3, 5} << QStringList{u"new"_s, u"new"_s};
        QTest::newRow("key gone after a new key")
            << QStringList{u"A"_s, u"-"_s} << QList<int>{3, 4} << QStringList{u"new"_s, u"same"_s};
        QTest::newRow("key gone after the same key")
            << QStringList{u"A"_s, u"A"_s, u"-"_s} << QList<int>{3, 1, 4}
            << QStringList{u"new"_s, u"same"_s, u"same"_s};
        QTest::newRow("none at all")
            << QStringList{u"-"_s} << QList<int>{2} << QStringList{u"none"_s};
        QTest::newRow("still none after the key went")
            << QStringList{u"A"_s, u"-"_s, u"-"_s} << QList<int>{3, 4, 2}
            << QStringList{u"new"_s, u"same"_s, u"same"_s};
    }
    void stateTable() {
        QFETCH(QStringList, keys);
        QFETCH(QList<int>, states);
        QFETCH(QStringList, records);
        // One CurrentDevice for all steps, so each refresh is judged against the record the
        // previous step left.
        CurrentDevice current;
        for (int step = 0; step < keys.size(); ++step) {
            QVERIFY2(present(keys[step]), qPrintable(hsm_->error()));
            // Taken before the refresh, so "same" means pointer equality across it.
            const DevicePtr before = current.device();
            // The returned state must also be what state() reports afterwards.
            QCOMPARE(current.refreshState(), states[step]);
            QCOMPARE(current.state(), states[step]);
            const DevicePtr after = current.device();
            if (records[step] == QStringLiteral("none")) {
                QVERIFY(!after);
            } else if (records[step] == QStringLiteral("same")) {
                QCOMPARE(after, before);
            } else {
                QVERIFY(after && after != before);
                // The new record is that of the key inserted last.
                const QString last = keys[step].split(QLatin1Char('+')).last();
                // For "A+B" last is "B", whose slot id must be the new record's uDevType.
                QCOMPARE(after->uDevType, plugged_[last]);
                QVERIFY(!after->sDeviceId.empty());
                // Refreshing only finds the key, so the trust id is still empty although keyCert_
                // carries one.
                QVERIFY(after->pCert && after->pCert->sTrustId.empty());
                // A fresh record's last use is its arrival, and the year check shows the arrival
                // time came from the clock.
                QVERIFY(after->pCert->LastUseTime == after->ArrivalTime);
                QVERIFY(after->ArrivalTime.year >= 2024);
                if (before)
                    QVERIFY(after->sDeviceId != before->sDeviceId);
            }
        }
        // clear() returns the state to 0 and drops the record.
        current.clear();
        QCOMPARE(current.state(), 0);
        QVERIFY(!current.device());
    }

    void readCertificate_data() {
        QTest::addColumn<QString>("cn");
        QTest::addColumn<QString>("required");
        QTest::addColumn<QString>("optional");
        QTest::addColumn<QString>("trustId");
        QTest::addColumn<bool>("found");
        // The trust id joins the two parts, "SF0001" and "X9" giving "SF0001X9"; with no required
        // part nothing is found, whatever the optional part holds.
        QTest::newRow("both trust id parts")
            << u"Example Holder"_s << u"SF0001"_s << u"X9"_s << u"SF0001X9"_s << true;
        QTest::newRow("required part alone")
            << u"Example Holder"_s << u"SF0001"_s << u""_s << u"SF0001"_s << true;
        QTest::newRow("optional part alone")
            << u"Example Holder"_s << u""_s << u"X9"_s << u""_s << false;
        QTest::newRow("no trust id at all")
            << u"Example Holder"_s << u""_s << u""_s << u""_s << false;
        QTest::newRow("no common name") << u""_s << u"SF0001"_s << u""_s << u"SF0001"_s << true;
        // A non-ASCII common name checks that the UTF-8 subject reaches sCn in the narrow
        // encoding.
        QTest::newRow("Chinese common name")
            << u"张三"_s << u"SF0002"_s << u""_s << u"SF0002"_s << true;
    }
    void readCertificate() {
        QFETCH(QString, cn);
        QFETCH(QString, required);
        QFETCH(QString, optional);
        QFETCH(QString, trustId);
        QFETCH(bool, found);
        const QByteArray der = hsm_->makeKeyCertificate(cn, required, optional);
        // The default object label is used, so this token counts as a key.
        QVERIFY2(hsm_->plugKey(QStringLiteral("A"), der) != 0, qPrintable(hsm_->error()));
        CurrentDevice current;
        // A key must be found before its certificate can be read into the record.
        QCOMPARE(current.refreshState(), 3);
        QCOMPARE(current.readCertificate(), found);
        const CertPtr cert = current.device()->pCert;
        QCOMPARE(cert->sTrustId, stringOf(trustId));
        // The common name is checked even where found is false, so it is read even without a trust
        // id.
        QCOMPARE(cert->sCn, stringOf(cn));
    }

    // Slot ids are not a key's own: p11-kit's proxy numbers the slots afresh on every
    // initialisation. The same key, found in another slot, is read from where it is now.
    void sameKeyInAnotherSlot() {
        const QByteArray der = hsm_->makeKeyCertificate(u"Holder"_s, u"SF0001"_s, {});
        const uInt32 direct = hsm_->plugKey(QStringLiteral("A"), der);
        QVERIFY2(direct != 0, qPrintable(hsm_->error()));
        CurrentDevice current;
        QCOMPARE(current.refreshState(), 3);
        const DevicePtr record = current.device();
        // The token stays; only the configured module changes, and through it the same key shows
        // up under another slot id.
        hsm_->setModule(QString::fromLatin1(AppConfig::kDefaultPkcs11Module));
        // 1 means the same key: the device id matched though the slot did not.
        QCOMPARE(current.refreshState(), 1);
        // A new record for the new slot; whoever holds the old one keeps it as it was.
        const DevicePtr moved = current.device();
        // Same device id, but a new record: the old one keeps its slot and stays unread.
        QCOMPARE(moved->sDeviceId, record->sDeviceId);
        QVERIFY(moved->uDevType != direct);
        QCOMPARE(record->uDevType, direct);
        QVERIFY(current.readCertificate());
        QCOMPARE(current.device()->pCert->sTrustId, std::string("SF0001"));
        // The read filled only the new record; the one taken earlier still has no trust id.
        QVERIFY(record->pCert->sTrustId.empty());
    }

    // p11-kit's proxy numbers its slots afresh on each initialisation, so a key plugged
    // in between finding the last key and reading it may take over the recorded slot
    // (whether it does depends on the order of the tokens: hence several rounds).
    // Held for the whole run, as the device task holds it, the module keeps the slot;
    // initialised again for the read, the key library refuses another token found
    // there instead of lending its certificate to the record.
    void keyPluggedBetweenFindingAndReading_data() {
        QTest::addColumn<bool>("moduleHeld");
        QTest::newRow("module held for the run") << true;
        QTest::newRow("module initialised for each step") << false;
    }
    void keyPluggedBetweenFindingAndReading() {
        QFETCH(bool, moduleHeld);
        const QByteArray certA = hsm_->makeKeyCertificate(u"Holder A"_s, u"TA01"_s, {});
        const QByteArray certB = hsm_->makeKeyCertificate(u"Holder B"_s, u"TB02"_s, {});
        // Through this module the slots are numbered afresh on each initialisation, which lets B
        // take A's slot.
        hsm_->setModule(QString::fromLatin1(AppConfig::kDefaultPkcs11Module));
        int refused = 0;
        // Fresh labels each round vary the token order, since that decides whether B lands in A's
        // slot.
        for (int round = 0; round < 6; ++round) {
            const QString a = u"A%1"_s.arg(round);
            const QString b = u"B%1"_s.arg(round);
            QVERIFY2(hsm_->plugKey(a, certA), qPrintable(hsm_->error()));
            CurrentDevice current;
            // When held, the Pkcs11Use keeps the module initialised across both the refresh and
            // the read.
            std::optional<Pkcs11Use> run;
            if (moduleHeld)
                run.emplace();
            QCOMPARE(current.refreshState(), 3);
            // B arrives after A was found and before its certificate is read.
            QVERIFY2(hsm_->plugKey(b, certB), qPrintable(hsm_->error()));
            bool read = false;
            std::string failure;
            try {
                read = current.readCertificate();
            } catch (const XException& e) {
                failure = e.text();
            }
            const CertPtr cert = current.device()->pCert;
            // A successful read must yield A's data, never B's.
            if (read) {
                QCOMPARE(cert->sTrustId, std::string("TA01"));
                QCOMPARE(cert->sCn, std::string("Holder A"));
            } else {
                // A refusal must come from initialisation and leave the record unread; the failure
                // message shows what was read and the exception text.
                QVERIFY2(failure.find("ZELN_Initialize") != std::string::npos,
                         (cert->sTrustId + " " + failure).c_str());
                QVERIFY(cert->sTrustId.empty() && cert->sCn.empty());
                ++refused;
            }
            // Released before the tokens are pulled, so the next round starts from a fresh
            // initialisation.
            run.reset();
            QVERIFY(hsm_->pullKey(a) && hsm_->pullKey(b));
        }
        // A held module never refuses; re-initialising may refuse in any number of rounds.
        if (moduleHeld)
            QCOMPARE(refused, 0);
    }

    // A failed read leaves the record as it was and the key library closed: a key
    // plugged in afterwards is still seen.
    void readFailureClosesTheSession() {
        // A 2100-character extension makes the certificate larger than the read accepts, so the
        // read fails with "Buffer overflow".
        const QByteArray big = hsm_->makeCertificate(
            u"/CN=Big"_s, {u"1.2.3.4.5=ASN1:UTF8String:"_s + QString(2100, u'x')});
        QVERIFY(hsm_->plugKey(QStringLiteral("A"), big) != 0);
        CurrentDevice current;
        QCOMPARE(current.refreshState(), 3);
        try {
            current.readCertificate();
            QFAIL("no exception");
        } catch (const XException& e) {
            QCOMPARE(e.module(), std::string("sys"));
            QVERIFY(e.text().find("Buffer overflow") != std::string::npos);
        }
        // After the failure the state and the unread record are unchanged.
        QCOMPARE(current.state(), 3);
        QVERIFY(current.device()->pCert->sTrustId.empty());
        // B being found and recorded with its own slot shows that the failed read left nothing
        // open that hides new tokens.
        const uInt32 slot = hsm_->plugKey(QStringLiteral("B"), keyCert_);
        QCOMPARE(current.refreshState(), 5);
        QCOMPARE(current.device()->uDevType, slot);
    }

    void subjectText_data() {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("text");
        // Parts keep certificate order, joined by "; ".
        QTest::newRow("certificate order") << u"/C=CN/O=Example Org/CN=Example Holder"_s
                                           << u"C=CN; O=Example Org; CN=Example Holder"_s;
        QTest::newRow("common name first") << u"/CN=Example Holder/O=Example Org/C=CN"_s
                                           << u"CN=Example Holder; O=Example Org; C=CN"_s;
        // ST is written as S and emailAddress as E.
        QTest::newRow("key makers' names")
            << u"/C=CN/ST=Beijing/OU=Unit/emailAddress=a@example.org"_s
            << u"C=CN; S=Beijing; OU=Unit; E=a@example.org"_s;
        // The values of a multi-valued part are joined by " + ".
        QTest::newRow("multi-valued part")
            << u"/C=CN/O=Org/CN=Holder+UID=h1"_s << u"C=CN; O=Org; CN=Holder + UID=h1"_s;
    }
    void subjectText() {
        QFETCH(QString, subject);
        QFETCH(QString, text);
        const QByteArray der = hsm_->makeCertificate(subject, {});
        QVERIFY2(!der.isEmpty(), qPrintable(hsm_->error()));
        CertContextHelper context;
        context.Create(reinterpret_cast<const uInt8*>(der.constData()), der.size());
        // The placeholder proves the call replaces the output rather than appending to it.
        string_t out = "stale";
        XF_GetCertSubject(context, out);
        QCOMPARE(QString::fromStdString(out), text);
    }

    void subjectWithoutCertificate() {
        CertContextHelper empty;
        string_t out;
        try {
            // An empty context must throw module "tallun" with code -6 instead of yielding text.
            XF_GetCertSubject(empty, out);
            QFAIL("no exception");
        } catch (const XException& e) {
            QCOMPARE(e.module(), std::string("tallun"));
            QCOMPARE(static_cast<int>(e.code()), -6);
        }
        const uInt8 notDer[] = {0x04, 0x01, 0x00};
        // Bytes that are not a certificate must make Create() throw.
        QVERIFY_THROWS_EXCEPTION(XException, empty.Create(notDer, sizeof notDer));
    }

    void nameField_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::newRow("last part")
            << u"C=CN; O=Example Org; CN=Example Holder"_s << u"Example Holder"_s;
        QTest::newRow("absent") << u"C=CN; O=Example Org"_s << u""_s;
        // "CNPC" inside O must not match, and the spaces before "Padded" are trimmed.
        QTest::newRow("CN inside another value") << u"C=CN; O=CNPC; CN=  Padded"_s << u"Padded"_s;
        // Both ';' and ',' are separators, so "Doe, John" yields "Doe".
        QTest::newRow("comma ends the value") << u"CN=Doe, John; C=CN"_s << u"Doe"_s;
        QTest::newRow("empty parts skipped") << u";;, CN=X;;"_s << u"X"_s;
        QTest::newRow("nothing after the equals sign") << u"CN=; C=CN"_s << u""_s;
    }
    void nameField() {
        QFETCH(QString, name);
        QFETCH(QString, value);
        // The placeholder shows that an absent field empties the output.
        string_t out = "stale";
        getNameField(name.toUtf8().constData(), "CN", out, ";,");
        QCOMPARE(QString::fromStdString(out), value);
    }

    void labelTable_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("type");
        QTest::newRow("signature certificate") << 3 << u"LAB_USERCERT_SIG"_s << 7;
        QTest::newRow("encryption certificate, old") << 1 << u"LAB_USERCERT_ENC"_s << 8;
        // Numbers 1 and 10 give the same label name with different types.
        QTest::newRow("encryption certificate, new") << 10 << u"LAB_USERCERT_ENC"_s << 5;
        // Type -1 marks rows expected to throw.
        QTest::newRow("8 is not a label") << 8 << u""_s << -1;
        QTest::newRow("9 is not a label") << 9 << u""_s << -1;
    }
    void labelTable() {
        QFETCH(int, number);
        QFETCH(QString, name);
        QFETCH(int, type);
        std::string labelName;
        uInt32 labelType = 0;
        // An unknown number must throw module "GetLableInfo", its own number as code and "Lable
        // not exist" in the text; a row expected to succeed that throws fails the type check.
        try {
            GetLableInfo(number, labelName, labelType);
            QCOMPARE(QString::fromStdString(labelName), name);
            QCOMPARE(static_cast<int>(labelType), type);
        } catch (const XException& e) {
            QCOMPARE(type, -1);
            QCOMPARE(e.module(), std::string("GetLableInfo"));
            QCOMPARE(static_cast<int>(e.code()), number);
            QVERIFY(e.text().find("Lable not exist") != std::string::npos);
        }
    }
};

// No GUI is needed; the .moc include is required because the Q_OBJECT class is declared in this
// .cpp.
QTEST_GUILESS_MAIN(TstCurrentDevice)
#include "tst_currentdevice.moc"
