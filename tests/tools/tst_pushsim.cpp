/*
 * Tests the push-message simulator as a separate program, driving it through the client's real
 * message query. A PushSim fixture starts it on message files in a temporary folder, useSim points
 * the shared ClientHome at its URL, and fetch calls MsgService::GetMessages and returns the ids
 * received. The cases cover merging a folder, live edits, messages missing a field, faults
 * injected into the first call only, and refusal to start on bad input, which runs the binary
 * directly to read its exit code and streams. main either runs the tests or, when an environment
 * variable is set, acts as a parent that starts a simulator and crashes; the last test relaunches
 * this binary that way.
 */
#include "base/textcodec.h"
#include "service/msgservice.h"
#include "tests/tools/pushsimfixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

using pushsimtest::ClientHome;
using pushsimtest::PushSim;

namespace {

// QVERIFY returns only from the function it sits in, so a file that fails to open records a
// failure while the calling test goes on and meets the problem later as a missing or stale
// message.
void writeFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// Builds the text of one message object in the simulator's file form; only the id varies, so tests
// tell messages apart by id alone.
QByteArray message(const char* id) {
    return "{ \"id\": \"" + QByteArray(id) +
           "\", \"category\": 1, \"title\": \"t\", \"public\": \"p\", \"private\": \"\", "
           "\"pubDate\": \"20141029153005\", \"expDate\": \"20151029153005\" }";
}

// A certificate with only its trust id set; fetch makes one per trust id to name the queried
// service.
CertPtr cert(const char* trustId) {
    auto c = std::make_shared<Cert>();
    c->sTrustId = trustId;
    return c;
}

// Queries through the client's own service call with one certificate per trust id, in the order
// given, and returns message ids in the order received. A nonzero return becomes the single entry
// "call failed", so a failed call never compares equal to an empty list, which stands for a call
// that succeeded with nothing.
QStringList fetch(const std::vector<const char*>& trustIds) {
    CertList certs;
    for (const char* id : trustIds)
        certs.push_back(cert(id));
    MessageList messages;
    std::string clientId;
    if (MsgService().GetMessages(certs, messages, clientId) != 0)
        return {QStringLiteral("call failed")};
    QStringList ids;
    for (const MessagePtr& m : messages)
        ids.append(QString::fromStdString(m->sMessageId));
    return ids;
}

// Set in the copy of this test that starts a simulator and then crashes.
constexpr const char* kCrashingParentVariable = "ZELN_TEST_START_SIM_AND_ABORT";

// That copy: prints the simulator's process id and aborts, leaving its fixture
// without a chance to end the simulator.
int startSimulatorAndAbort(int argc, char** argv) {
    // Its own application object, because this path runs in place of the test's main body.
    QCoreApplication app(argc, argv);
    PushSim sim;
    if (!sim.start({}))
        return 1;
    // Flushed before the abort, since abort does not flush stdio buffers and stdout here is a
    // pipe; an unflushed line would be lost and the test could not find the simulator.
    std::printf("%lld\n", static_cast<long long>(sim.processId()));
    std::fflush(stdout);
    // A core size limit of zero keeps the deliberate abort from writing a core file.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // The PushSim destructor never runs, so nothing in this process ends the simulator.
    std::abort();
}

// Whether the process runs; a zombie no longer does.
bool running(qint64 pid) {
    // A missing stat file means there is no such process, which counts as not running.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The state letter follows the command name in parentheses, and that name may itself hold ')',
    // so the last one marks the boundary; in "812 (pushsim) Z 1" the 'Z' sits two characters after
    // it.
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

} // namespace

// The simulator's own promises; its wire form is covered by the service tests.
class TestPushSim : public QObject {
    Q_OBJECT

private:
    // One client home for the whole test case, made in initTestCase; each test points it at its
    // own simulator through useSim.
    std::unique_ptr<ClientHome> home_;

    void useSim(const PushSim& sim) {
        // Sets the client's endpoint to this simulator's URL under a fixed client id, which fetch
        // then uses.
        home_->configure({{QStringLiteral("endpoint"), sim.url()},
                          {QStringLiteral("client_id"), QStringLiteral("C")}});
    }

private Q_SLOTS:
    void initTestCase() { home_ = std::make_unique<ClientHome>(); }

    void folderIsMergedAndEachTrustIdAnsweredOnce() {
        // Two files both feed the public list "0" and a text file lies beside them: the folder's
        // JSON files must merge and the text file must be ignored.
        QTemporaryDir folder;
        writeFile(folder.filePath(QStringLiteral("a.json")),
                  "{ \"0\": [" + message("P-a") + "], \"T1\": [" + message("M-1") + "] }");
        writeFile(folder.filePath(QStringLiteral("b.json")), "{ \"0\": [" + message("P-b") + "] }");
        writeFile(folder.filePath(QStringLiteral("notes.txt")), "not messages");
        PushSim sim;
        QVERIFY2(sim.start({QStringLiteral("--messages"), folder.path()}), qPrintable(sim.error()));
        QVERIFY(sim.url().startsWith(QStringLiteral("http://127.0.0.1:")));
        useSim(sim);

        // "T1" is asked twice and "unknown" once, yet M-1 comes once and the unknown id adds
        // nothing; the public messages of both files follow.
        QCOMPARE(
            fetch({"T1", "0", "T1", "unknown"}),
            (QStringList{QStringLiteral("M-1"), QStringLiteral("P-a"), QStringLiteral("P-b")}));
    }

    void editsTakeEffectWithoutARestart() {
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("m.json"));
        writeFile(file, "{ \"T1\": [" + message("M-1") + "] }");
        PushSim sim;
        QVERIFY2(sim.start({QStringLiteral("--messages"), file}), qPrintable(sim.error()));
        useSim(sim);
        QCOMPARE(fetch({"T1"}), QStringList{QStringLiteral("M-1")});

        // Rewrites the same file while the simulator runs; the next fetch must see the two new
        // messages in place of M-1.
        writeFile(file, "{ \"T1\": [" + message("M-2") + "," + message("M-3") + "] }");
        QCOMPARE(fetch({"T1"}), (QStringList{QStringLiteral("M-2"), QStringLiteral("M-3")}));
    }

    void fieldsLeftOutOfTheFileAreLeftOutOfTheAnswer() {
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("m.json"));
        // The second message lacks its title: the client keeps the first and logs why.
        QByteArray broken = message("M-2");
        // Removes the title field and its trailing separator from M-2's text only, leaving M-1 and
        // M-3 whole.
        broken.replace("\"title\": \"t\", ", "");
        writeFile(file,
                  "{ \"T1\": [" + message("M-1") + "," + broken + "," + message("M-3") + "] }");
        PushSim sim;
        QVERIFY2(sim.start({QStringLiteral("--messages"), file}), qPrintable(sim.error()));
        useSim(sim);
        // Discards what the log holds from earlier tests, so the check below sees only this
        // fetch's lines.
        home_->takeLog();
        QCOMPARE(fetch({"T1"}), QStringList{QStringLiteral("M-1")});
        QVERIFY(home_->takeLog().contains("==> Node title is not exist!\n"));
    }

    void faultyCallsThenAnswers_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("firstFetch");

        // What fetch returns for a failed call; rows expecting it spoil the transport or the
        // envelope so that GetMessages itself reports failure.
        const QStringList failed{QStringLiteral("call failed")};
        QTest::newRow("SOAP fault")
            << QStringList{QStringLiteral("--fault"), QStringLiteral("x")} << failed;
        QTest::newRow("HTML page")
            << QStringList{QStringLiteral("--html-page"), QStringLiteral("503")} << failed;
        QTest::newRow("truncated") << QStringList{QStringLiteral("--truncate")} << failed;
        QTest::newRow("malformed") << QStringList{QStringLiteral("--malformed")} << failed;
        // The envelope arrives whole; the document in it does not parse.
        QTest::newRow("truncated document")
            << QStringList{QStringLiteral("--truncate-document")} << QStringList{};
        // A fault set for setStatus leaves the message query alone, so even the first fetch gets
        // both messages.
        QTest::newRow("another operation's fault")
            << QStringList{QStringLiteral("--fault"), QStringLiteral("x"),
                           QStringLiteral("--faulty-operation"), QStringLiteral("setStatus")}
            << QStringList{QStringLiteral("M-1"), QStringLiteral("M-2")};
    }

    // The answer options spoil the first call only; the record tells which call got
    // them and what each query served.
    void faultyCallsThenAnswers() {
        QFETCH(QStringList, options);
        QFETCH(QStringList, firstFetch);
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("m.json"));
        writeFile(file, "{ \"T1\": [" + message("M-1") + "," + message("M-2") + "] }");
        PushSim sim;
        // "--faulty-calls 1" confines the row's options to the first call, which is why the second
        // fetch must return every message.
        QVERIFY2(sim.start(QStringList{QStringLiteral("--messages"), file,
                                       QStringLiteral("--faulty-calls"), QStringLiteral("1")} +
                           options),
                 qPrintable(sim.error()));
        useSim(sim);

        const QStringList all{QStringLiteral("M-1"), QStringLiteral("M-2")};
        QCOMPARE(fetch({"T1"}), firstFetch);
        QCOMPARE(fetch({"T1"}), all);
        // One record per call, in call order.
        const QList<QJsonObject> records = sim.records();
        QCOMPARE(records.size(), 2);
        // The first record is marked injected exactly when the first fetch differed from the full
        // list; for the setStatus row the two are equal, so the mark must be false.
        QCOMPARE(records[0].value(QStringLiteral("injected")).toBool(), firstFetch != all);
        QVERIFY(!records[1].contains(QStringLiteral("injected")));
        // Even a spoiled call records both messages as served, so the record tells what the query
        // matched apart from what reached the client.
        for (const QJsonObject& r : records)
            QCOMPARE(r.value(QStringLiteral("served")).toVariant().toStringList(), all);
    }

    void refusesToStartOnBadInput_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("says");

        // "says" is a text the error output must contain; an empty one matches any output, so
        // those rows check only that some error was written.
        QTest::newRow("not JSON") << QByteArray("{ \"0\": [") << QStringList{} << QByteArray();
        QTest::newRow("messages not an array")
            << QByteArray("{ \"0\": {} }") << QStringList{} << QByteArray("not an array");
        QTest::newRow("a message not an object")
            << QByteArray("{ \"0\": [1] }") << QStringList{} << QByteArray("not an object");
        // The number exceeds any 64-bit integer; the error must name the field and the list it sat
        // in.
        QTest::newRow("number beyond 64 bits")
            << QByteArray("{\"0\":[{\"category\":44444444444444444444}]}") << QStringList{}
            << QByteArray("\"category\" of a message of \"0\"");
        QTest::newRow("number far below zero")
            << QByteArray("{\"T1\":[{\"id\":-1e300}]}") << QStringList{}
            << QByteArray("\"id\" of a message of \"T1\"");
        // The first message of "0" is valid, so the error comes from the second, whose pubDate is
        // not a whole number.
        QTest::newRow("number with a fraction")
            << QByteArray("{\"0\":[{\"title\":\"t\"},{\"pubDate\":2.5}]}") << QStringList{}
            << QByteArray("\"pubDate\" of a message of \"0\"");
        // These last rows have a valid empty file and fail on the command-line options instead.
        QTest::newRow("bad port") << QByteArray("{}")
                                  << QStringList{QStringLiteral("--port"), QStringLiteral("x")}
                                  << QByteArray();
        QTest::newRow("bad HTTP status")
            << QByteArray("{}") << QStringList{QStringLiteral("--html-page"), QStringLiteral("ok")}
            << QByteArray();
        QTest::newRow("missing TLS file")
            << QByteArray("{}")
            << QStringList{QStringLiteral("--https"), QStringLiteral("/nonexistent.pem")}
            << QByteArray();
    }

    void refusesToStartOnBadInput() {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, says);
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("m.json"));
        writeFile(file, content);
        QProcess sim;
        // Runs the simulator binary directly rather than through PushSim, so its exit code and
        // both output streams can be read.
        sim.start(QStringLiteral(ZELN_PUSHSIM_PATH),
                  QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                              QStringLiteral("--messages"), file} +
                      arguments);
        // Ten seconds; a simulator that accepted the input and kept serving would not finish in
        // time.
        QVERIFY(sim.waitForFinished(10000));
        QVERIFY(sim.exitCode() != 0);
        // A refused start must write nothing to standard output and its reason to standard error.
        QVERIFY(sim.readAllStandardOutput().isEmpty());
        const QByteArray error = sim.readAllStandardError();
        QVERIFY(!error.isEmpty());
        QVERIFY2(error.contains(says), error.constData());
    }

    void simulatorEndsWithACrashedTest() {
        QProcess parent;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(kCrashingParentVariable), QStringLiteral("1"));
        parent.setProcessEnvironment(environment);
        parent.setStandardErrorFile(QProcess::nullDevice());
        // Starts this same test binary with the variable set, so main runs startSimulatorAndAbort
        // instead of the tests; its standard error, where the abort is reported, is dropped.
        parent.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(parent.waitForFinished(30000));
        QCOMPARE(parent.exitStatus(), QProcess::CrashExit);
        // The crashing copy's only output line is the simulator's process id.
        const qint64 pid = parent.readAllStandardOutput().trimmed().toLongLong();
        QVERIFY(pid > 0);

        // Polls every 50 ms for up to ten seconds for the orphaned simulator to end on its own.
        QDeadlineTimer patience(10000);
        while (running(pid) && !patience.hasExpired())
            QTest::qSleep(50);
        const bool orphanRuns = running(pid);
        // A simulator still running is killed before the test fails, so a failed run does not
        // leave it behind.
        if (orphanRuns)
            ::kill(static_cast<pid_t>(pid), SIGKILL); // our own grandchild, left behind
        QVERIFY(!orphanRuns);
    }
};

int main(int argc, char** argv) {
    // Checked before any test setup, because the crashing copy must neither build the test object
    // nor run tests.
    if (qEnvironmentVariableIsSet(kCrashingParentVariable))
        return startSimulatorAndAbort(argc, argv);
    QCoreApplication app(argc, argv);
    TestPushSim test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pushsim.moc"
