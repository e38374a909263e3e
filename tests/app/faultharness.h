#pragma once

// What the fault scenarios share: the real client run as a child process in a home of
// its own, against the push-service simulator and SoftHSM2 tokens standing for keys,
// and the three counts every scenario is judged by: messages served, stored and
// acknowledged as received.
#include "config/appconfig.h"
#include "store/messagestore.h"
#include "tests/device/softhsm_fixture.h"
#include "tests/tools/pushsimfixture.h"

#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <csignal>
#include <functional>
#include <memory>

class FaultHarness {
public:
    static constexpr int kWaitMs = 60000;

    FaultHarness() {
        hsm_ = std::make_unique<SoftHsmFixture>();
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
        messagesFile_ = data_.filePath(QStringLiteral("messages.json"));
    }

    SoftHsmFixture& hsm() { return *hsm_; }
    pushsimtest::PushSim& sim() { return *sim_; }

    QString home() const { return QString::fromLocal8Bit(qgetenv("ZELN_HOME")); }
    std::string dbPath() const { return (home() + QStringLiteral("/zeln_msg.db3")).toStdString(); }

    // Messages addressed to trustId ("0": public), each with privateBytes of private
    // content.
    static QByteArray messagesOf(const char* trustId, const QByteArrayList& ids,
                                 int privateBytes = 8) {
        QByteArray items;
        const QByteArray privateText(privateBytes, 'x');
        for (const QByteArray& id : ids) {
            if (!items.isEmpty())
                items += ',';
            items += R"({ "id": ")" + id +
                     R"(", "category": 2, "title": "证书到期提醒", "public": "公开内容",
                        "private": ")" +
                     privateText +
                     R"(", "pubDate": "20141029153005", "expDate": "20301029153005" })";
        }
        return "\"" + QByteArray(trustId) + "\": [" + items + "]";
    }

    static QByteArrayList numberedIds(const char* prefix, int count) {
        QByteArrayList ids;
        for (int i = 0; i < count; ++i)
            ids << QByteArray(prefix) + QByteArray::number(i);
        return ids;
    }

    // The simulator's book: the given "trust id": [...] parts as one JSON object.
    bool serve(const QByteArrayList& parts) {
        QFile file(messagesFile_);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write("{ " + parts.join(", ") + " }");
        return true;
    }

    bool startSim(const QStringList& extra = {}) {
        sim_ = std::make_unique<pushsimtest::PushSim>();
        if (!sim_->start(QStringList{QStringLiteral("--messages"), messagesFile_} + extra))
            return false;
        QFile ini(home() + QStringLiteral("/zeln_msg.ini"));
        if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        ini.write("[main]\npkcs11_module=" + pkcs11Module_ + "\nendpoint=" + sim_->url().toUtf8() +
                  "\nclient_id=C1\nrequest_time=3600\n");
        ini.close();
        AppConfig::instance().load();
        return true;
    }

    // The simulator again at the same address, with these options; its record goes on.
    bool restartSim(const QStringList& extra = {}) {
        const QString port = QString::number(QUrl(sim_->url()).port());
        sim_->stop();
        return sim_->start(QStringList{QStringLiteral("--port"), port, QStringLiteral("--messages"),
                                       messagesFile_} +
                           extra);
    }

    // Set before startSim(): the module the client loads.
    void setPkcs11Module(const QByteArray& path) { pkcs11Module_ = path; }

    void recordCert(const char* trustId) {
        MessageStore store(dbPath(), MessageStore::configuredKey());
        store.CreateTables();
        auto cert = std::make_shared<Cert>();
        cert->sCn = "持有人";
        cert->sTrustId = trustId;
        store.InsertCert(cert);
    }

    using ChildSetup = std::function<void()>;

    std::unique_ptr<QProcess> startClient(const QStringList& args, ChildSetup setup = {}) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(clientEnvironment());
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (setup)
            p->setChildProcessModifier(setup);
        p->start(QStringLiteral(ZELN_MSG_PATH), args);
        p->waitForStarted();
        return p;
    }

    // Hands one numbered command to the running client, as other programs do.
    bool post(int number, int lParam = -1) {
        QProcess p;
        p.setProcessEnvironment(clientEnvironment());
        QStringList args{QStringLiteral("--post"), QString::number(number)};
        if (lParam >= 0)
            args << QString::number(lParam);
        p.start(QStringLiteral(ZELN_MSG_PATH), args);
        return p.waitForFinished(kWaitMs) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

    // Ends a running client the way a logout does; it must leave cleanly.
    static bool terminate(QProcess& client) {
        ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
        return client.waitForFinished(kWaitMs) && client.exitStatus() == QProcess::NormalExit &&
               client.exitCode() == 0;
    }

    bool waitForLog(const QByteArray& text, int timeoutMs = kWaitMs) {
        return QTest::qWaitFor([&] { return hsm_->logText().contains(text); }, timeoutMs);
    }

    // Rows per message id in the database, read in one query.
    QMap<QByteArray, int> storedRows() {
        QMap<QByteArray, int> counts;
        MessageStore store(dbPath(), MessageStore::configuredKey());
        store.Open(dbPath().c_str());
        auto stmt = store.Prepare("SELECT MSGID, COUNT(*) FROM MESSAGE GROUP BY MSGID");
        while (stmt && stmt->NextRow())
            counts[QByteArray::fromStdString(stmt->ColumnText(0))] = stmt->ColumnInt(1);
        return counts;
    }

    // Waits until the client's GUI thread takes a command that changes nothing: the
    // reaction it was busy with has ended.
    bool waitUntilIdle() {
        return QTest::qWaitFor([&] { return post(1232, 2); }, kWaitMs);
    }

    // Receipts (status 2) the simulator recorded, per message id.
    QMap<QByteArray, int> acknowledged() const {
        static const QRegularExpression receipt(QStringLiteral("id=\"([^\"]+)\" status=\"2\""));
        QMap<QByteArray, int> counts;
        for (const QJsonObject& record : sim_->records()) {
            if (record.value(QStringLiteral("operation")).toString() != QLatin1String("setStatus"))
                continue;
            const QString document = record.value(QStringLiteral("document")).toString();
            for (auto it = receipt.globalMatch(document); it.hasNext();)
                ++counts[it.next().captured(1).toUtf8()];
        }
        return counts;
    }

    int queries() const {
        int n = 0;
        for (const QJsonObject& record : sim_->records())
            n += record.value(QStringLiteral("operation")).toString() ==
                 QLatin1String("queryMessage");
        return n;
    }

    // The bar of every scenario, once the fault has cleared and a fetch has run:
    // each served message stored once and acknowledged once, nothing else
    // acknowledged. Empty when met, else what is wrong.
    QString checkDelivered(const QByteArrayList& served) {
        const QMap<QByteArray, int> acks = acknowledged();
        const QMap<QByteArray, int> stored = storedRows();
        QStringList wrong;
        for (const QByteArray& id : served) {
            const int rows = stored.value(id);
            if (rows != 1 || acks.value(id) != 1)
                wrong << QStringLiteral("%1 stored %2 acknowledged %3")
                             .arg(QString::fromUtf8(id))
                             .arg(rows)
                             .arg(acks.value(id));
        }
        for (auto it = acks.cbegin(); it != acks.cend(); ++it) {
            if (!served.contains(it.key()))
                wrong << QStringLiteral("%1 acknowledged but never served")
                             .arg(QString::fromUtf8(it.key()));
            else if (stored.value(it.key()) == 0)
                wrong << QStringLiteral("%1 acknowledged but not stored")
                             .arg(QString::fromUtf8(it.key()));
        }
        return wrong.join(QLatin1String("; "));
    }

    // Waits until every served message has been acknowledged at least once.
    bool waitForReceipts(const QByteArrayList& served, int timeoutMs = kWaitMs) {
        return QTest::qWaitFor(
            [&] {
                const QMap<QByteArray, int> acks = acknowledged();
                for (const QByteArray& id : served)
                    if (!acks.contains(id))
                        return false;
                return true;
            },
            timeoutMs);
    }

private:
    QProcessEnvironment clientEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        return env;
    }

    std::unique_ptr<SoftHsmFixture> hsm_;
    QTemporaryDir runtime_;
    QTemporaryDir data_;
    std::unique_ptr<pushsimtest::PushSim> sim_;
    QString messagesFile_;
    QByteArray pkcs11Module_ = SoftHsmFixture::kModule;
};
