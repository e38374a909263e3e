/*
 * Runs the remote tasks RemoteGetMsgTask, RemoteMsgFeedbackTask and RemoteSetUserActionTask
 * against the push simulator and checks both what each one sends and what it hands back. Each case
 * points the client home's configuration at a fresh PushSim, or at a closed port, and fills the
 * message store's certificate table when the row needs it. It then starts a task made by
 * TaskManager and waits until the task reports TaskIdle and has been deleted. The simulator
 * records every request, and the cases compare its operation and document. The setActionParams
 * cases only parse text on a task made directly, which is never started.
 */
#include "base/textcodec.h"
#include "store/messagestore.h"
#include "remote/remote_tasks.h"
#include "tasks/taskmanager.h"
#include "tests/tools/pushsimfixture.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

using pushsimtest::certWithTrustId;
using pushsimtest::ClientHome;
using pushsimtest::messageWithId;
using pushsimtest::PushSim;

namespace {

// Messages served by the simulator, keyed by the certificate id in the request: "0" holds the
// public message, and T1 and T2 hold one message each. The fetch rows expect exactly these ids
// back.
const QByteArray kMessages = R"({
  "0":  [ { "id": "P-1", "category": 1, "title": "公告", "public": "p", "private": "",
            "pubDate": "20141029153005", "expDate": "20151029153005" } ],
  "T1": [ { "id": "M-1", "category": 2, "title": "一", "public": "p", "private": "s",
            "pubDate": "20141029153005", "expDate": "20151029153005" } ],
  "T2": [ { "id": "M-2", "category": 2, "title": "二", "public": "p", "private": "",
            "pubDate": "20141029153005", "expDate": "20151029153005" } ]
})";

CertPtr cert(const char* trustId) {
    CertPtr c = certWithTrustId(trustId);
    c->sCn = trustId;
    return c;
}

// Starts a manager-made task and waits for its TaskIdle; the receiver copies what the
// application object would read at that moment. True when the task was deleted
// afterwards.
template <class Task, class Reader>
bool runToIdle(Task* task, Reader read) {
    // alive becomes null once the task is deleted, so the wait can check for deletion without
    // touching a dangling pointer.
    QPointer<Task> alive(task);
    bool idle = false;
    // The task is also the context object, so the connection goes away with it. read runs during
    // the emission, while the task still exists, and copies its outputs before it is deleted.
    QObject::connect(task, &TaskBase::sigStatusUpdate, task, [&](Int, TaskStatus s) {
        if (s != TaskIdle)
            return;
        read(*task);
        idle = true;
    });
    task->start(false);
    // Succeeds only when TaskIdle was seen and the task was deleted within 30 s; a timeout returns
    // false.
    return QTest::qWaitFor([&] { return idle && alive.isNull(); }, 30000);
}

QStringList messageIds(const MessageList& messages) {
    QStringList ids;
    for (const MessagePtr& m : messages)
        ids.append(QString::fromStdString(m->sMessageId));
    return ids;
}

} // namespace

class TestRemoteTasks : public QObject {
    Q_OBJECT

private:
    // Created in initTestCase and kept for the whole test case; useEndpoint rewrites its
    // configuration for each case.
    std::unique_ptr<ClientHome> home_;
    // Holds the messages file passed to the simulator; it lives as long as the test object.
    QTemporaryDir data_;
    QString messagesFile_;

    void useEndpoint(const QString& endpoint) {
        home_->configure({{QStringLiteral("endpoint"), endpoint},
                          {QStringLiteral("client_id"), QStringLiteral("C")}});
    }

    // A fresh database in the working folder holding these certificates.
    void storeCerts(const QStringList& trustIds) {
        // The store file name is relative, so this removes the database from the working folder.
        // Each row then starts with only the certificates it lists.
        QFile::remove(QString::fromLatin1(MessageStore::kFileName));
        MessageStore().CreateTables();
        // Insertion order is visible on the wire: the row that stores T2 and then T1 expects T2's
        // cert element before T1's.
        for (const QString& id : trustIds)
            MessageStore().InsertCert(cert(id.toLatin1().constData()));
    }

private Q_SLOTS:
    void initTestCase() {
        // The meta types are registered before any task is created or emits signals.
        registerTaskMetaTypes();
        registerRecordMetaTypes();
        home_ = std::make_unique<ClientHome>();
        messagesFile_ = pushsimtest::writeMessages(data_, kMessages);
    }

    void fetch_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QString>("taskCert");
        QTest::addColumn<QString>("certsAsked");
        QTest::addColumn<QStringList>("received");

        // Type 0 ignores the stored T1 and asks only for certificate "0", which returns the public
        // P-1.
        QTest::newRow("public") << 0 << QStringList{QStringLiteral("T1")} << QString()
                                << "<cert id=\"0\" type=\"1\"/>"
                                << QStringList{QStringLiteral("P-1")};
        QTest::newRow("all stored certificates")
            << 1 << QStringList{QStringLiteral("T2"), QStringLiteral("T1")} << QString()
            << "<cert id=\"T2\" type=\"1\"/><cert id=\"T1\" type=\"1\"/>"
            << QStringList{QStringLiteral("M-2"), QStringLiteral("M-1")};
        // With an empty store the query is still sent, carrying an empty certs element, and it
        // returns no messages.
        QTest::newRow("no stored certificate still asks")
            << 1 << QStringList{} << QString() << "<certs/>" << QStringList{};
        // Type 2 asks only for the certificate set on the task (T2), not for the stored T1.
        QTest::newRow("one certificate")
            << 2 << QStringList{QStringLiteral("T1")} << "T2"
            << "<cert id=\"T2\" type=\"1\"/>" << QStringList{QStringLiteral("M-2")};
    }

    void fetch() {
        QFETCH(int, type);
        QFETCH(QStringList, stored);
        QFETCH(QString, taskCert);
        QFETCH(QString, certsAsked);
        QFETCH(QStringList, received);
        PushSim sim;
        QVERIFY2(sim.start({QStringLiteral("--messages"), messagesFile_}), qPrintable(sim.error()));
        useEndpoint(sim.url());
        storeCerts(stored);

        // The task must come from TaskManager, because runToIdle waits for the task to be deleted
        // after it goes idle.
        RemoteGetMsgTask* task = TaskManager::instance().create<RemoteGetMsgTask>();
        if (!taskCert.isEmpty())
            task->setCert(cert(taskCert.toLatin1().constData()));
        task->setTaskType(type);
        MessageList messages;
        std::string clientId;
        QVERIFY(runToIdle(task, [&](RemoteGetMsgTask& t) {
            messages = t.messages;
            clientId = t.clientIdReply;
        }));

        QCOMPARE(messageIds(messages), received);
        // The client id is the "C" from the configuration, carried back in the simulator's reply.
        QCOMPARE(clientId, std::string("C"));
        const QList<QJsonObject> records = sim.records();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].value(QStringLiteral("operation")).toString(),
                 QStringLiteral("queryMessage"));
        // contains rather than equality, because the document holds more around the cert elements.
        QVERIFY(records[0].value(QStringLiteral("document")).toString().contains(certsAsked));
    }

    void fetchFromAnUnreachableServiceEndsEmpty() {
        // Nothing listens on closedPort, so the request fails to connect.
        useEndpoint(QStringLiteral("http://127.0.0.1:%1/mps/services/roroDuvovoVerizov")
                        .arg(pushsimtest::closedPort()));
        // Clears older log lines so the check below sees only what this task logs.
        home_->takeLog();
        RemoteGetMsgTask* task = TaskManager::instance().create<RemoteGetMsgTask>();
        task->setTaskType(RemoteGetMsgTask::kPublic);
        // The output is seeded with a stale message, which shows that a failed fetch leaves
        // messages empty instead of keeping old contents.
        MessageList messages{messageWithId("stale")};
        QVERIFY(runToIdle(task, [&](RemoteGetMsgTask& t) { messages = t.messages; }));
        QVERIFY(messages.empty());
        QVERIFY(home_->takeLog().contains("MsgServiceService::GetPublicMessages:"));
    }

    void feedbackReportsTheStatus() {
        PushSim sim;
        QVERIFY2(sim.start({}), qPrintable(sim.error()));
        useEndpoint(sim.url());
        RemoteMsgFeedbackTask* task = TaskManager::instance().create<RemoteMsgFeedbackTask>();
        // Status 3 is reported for each message in the list, as one item element per message.
        task->setMessages({messageWithId("M-1"), messageWithId("M-2")}, 3);
        QVERIFY(runToIdle(task, [](RemoteMsgFeedbackTask&) {}));

        const QList<QJsonObject> records = sim.records();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].value(QStringLiteral("operation")).toString(),
                 QStringLiteral("setStatus"));
        QVERIFY(records[0]
                    .value(QStringLiteral("document"))
                    .toString()
                    .contains(QStringLiteral("<messages><item id=\"M-1\" status=\"3\"/>"
                                             "<item id=\"M-2\" status=\"3\"/></messages>")));
    }

    void userActionReportsTypeAndParameters() {
        PushSim sim;
        QVERIFY2(sim.start({}), qPrintable(sim.error()));
        useEndpoint(sim.url());
        RemoteSetUserActionTask* task = TaskManager::instance().create<RemoteSetUserActionTask>();
        task->setActionType(1);
        // The text "messageid:M-7" becomes one item element named messageid with the value M-7.
        task->setActionParams("messageid:M-7");
        QVERIFY(runToIdle(task, [](RemoteSetUserActionTask&) {}));

        const QList<QJsonObject> records = sim.records();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].value(QStringLiteral("operation")).toString(),
                 QStringLiteral("setUserAction"));
        QVERIFY(records[0]
                    .value(QStringLiteral("document"))
                    .toString()
                    .contains(QStringLiteral(
                        "<action type=\"1\"><item name=\"messageid\">M-7</item></action>")));
    }

    void setActionParams_data() {
        QTest::addColumn<QByteArrayList>("texts");
        // Pairs are flattened as name, value, and so on, in the order the parameters iterate.
        QTest::addColumn<QStringList>("expected"); // name, value, name, value ...

        QTest::newRow("name and value")
            << QByteArrayList{"messageid:M-1"}
            << QStringList{QStringLiteral("messageid"), QStringLiteral("M-1")};
        // A name with an empty value adds nothing.
        QTest::newRow("name without value") << QByteArrayList{"messageid:"} << QStringList{};
        // Three non-empty words are rejected; only exactly a name and a value are taken.
        QTest::newRow("three words") << QByteArrayList{"a:b:c"} << QStringList{};
        // Empty pieces between colons are dropped, so "::messageid::M-1:" leaves the two words
        // messageid and M-1.
        QTest::newRow("extra colons skipped")
            << QByteArrayList{"::messageid::M-1:"}
            << QStringList{QStringLiteral("messageid"), QStringLiteral("M-1")};
        QTest::newRow("no colon") << QByteArrayList{"messageid"} << QStringList{};
        // Pairs come out ordered by name (a before b), and the later "b:3" replaces the value of
        // "b:1".
        QTest::newRow("the same name again takes the new value")
            << QByteArrayList{"b:1", "a:2", "b:3"}
            << QStringList{QStringLiteral("a"), QStringLiteral("2"), QStringLiteral("b"),
                           QStringLiteral("3")};
        // The text arrives in the narrow encoding and must be converted back to the same Chinese
        // name and value.
        QTest::newRow("narrow text converted")
            << QByteArrayList{QByteArray::fromStdString(
                   textcodec::toNarrow(QStringLiteral("标题:证书")))}
            << QStringList{QStringLiteral("标题"), QStringLiteral("证书")};
    }

    void setActionParams() {
        QFETCH(QByteArrayList, texts);
        QFETCH(QStringList, expected);
        RemoteSetUserActionTask task;
        // A null pointer is accepted and adds nothing; every expected list consists only of pairs
        // from texts.
        task.setActionParams(nullptr);
        for (const QByteArray& text : texts)
            task.setActionParams(text.constData());
        QStringList actual;
        const ActionParams& params = task.actionParams();
        for (auto it = params.cbegin(); it != params.cend(); ++it)
            actual << it.key() << it.value();
        QCOMPARE(actual, expected);
    }
};

QTEST_GUILESS_MAIN(TestRemoteTasks)
#include "tst_remote_tasks.moc"
