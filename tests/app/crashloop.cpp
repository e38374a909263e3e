// zeln_crashloop: the client killed with SIGKILL at random moments, round after round,
// then one clean run; prints what the simulator served, what the database holds and
// what the service heard acknowledged. Each round serves new messages and kills the
// client at one of four moments: during start-up, during the insert of a fetch, right
// after the commit (the receipt call is held at the simulator, unanswered), or at
// random. In the other rounds every receipt answer is held back a while, so that
// random kills land between commit and answer too. A receipt counts as taken when
// the simulator answered it as asked.
//
//   zeln_crashloop [rounds [messages-per-round [seed]]]
//
// Exit code 0 when, after the clean run, every served message is stored once and
// acknowledged at least once, and no message was ever acknowledged before it was
// stored.
#include "tests/app/clientharness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <cstdio>

namespace {

enum Moment { StartUp, DuringInsert, AfterCommit, AtRandom };
const char* const kMomentNames[] = {"start-up", "insert", "after commit", "random"};

// Receipts the simulator answered, per message id.
QMap<QByteArray, int> taken(const ClientHarness& h) {
    QMap<QByteArray, int> counts;
    const QMap<QString, int> byId =
        h.taken("setStatus", QStringLiteral("id=\"([^\"]+)\" status=\"2\""));
    for (auto it = byId.cbegin(); it != byId.cend(); ++it)
        counts[it.key().toUtf8()] = it.value();
    return counts;
}

// Receipts held unanswered while the client is killed after a commit; otherwise
// answered late.
bool simFor(ClientHarness& h, Moment moment) {
    const QString setStatus = QStringLiteral("setStatus");
    if (moment == AfterCommit)
        return h.restartSim(
            {QStringLiteral("--silent"), QStringLiteral("--faulty-operation"), setStatus});
    return h.restartSim({QStringLiteral("--delay"), QStringLiteral("400"),
                         QStringLiteral("--faulty-operation"), setStatus});
}

int owedReceipts(ClientHarness& h) {
    MessageStore store(h.dbPath(), MessageStore::configuredKey());
    store.Open(h.dbPath().c_str());
    auto stmt = store.Prepare("SELECT COUNT(*) FROM OUTBOX WHERE KIND=2");
    return stmt && stmt->NextRow() ? stmt->ColumnInt(0) : -1;
}

struct Figures {
    int kills[4] = {};
    int killsBetweenCommitAndReceipt = 0; // messages of the round stored, unacknowledged
    int unacknowledgedAfterKills = 0;     // those messages, summed over the rounds
    int killsLeavingReceiptsOwed = 0;     // receipts in the outbox after the kill
    int storedTwice = 0;
    int acknowledgedUnstored = 0;
};

// What every moment must show: nothing stored twice, nothing acknowledged unstored.
void checkInvariants(ClientHarness& h, Figures& f) {
    const QMap<QByteArray, int> stored = h.storedRows();
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        f.storedTwice += it.value() > 1;
    const QMap<QByteArray, int> acks = h.acknowledged();
    for (auto it = acks.cbegin(); it != acks.cend(); ++it)
        f.acknowledgedUnstored += !stored.contains(it.key());
}

// newId: a message first served in this round. False when the moment never came; the
// client is killed all the same.
bool killAt(ClientHarness& h, QProcess& client, Moment moment, const QByteArray& newId,
            QRandomGenerator& random) {
    const int queries = h.calls("queryMessage");
    bool reached = true;
    switch (moment) {
    case StartUp:
        QTest::qWait(random.bounded(250));
        break;
    case DuringInsert:
        reached = QTest::qWaitFor([&] { return h.calls("queryMessage") > queries; }, 20000);
        QTest::qWait(random.bounded(60));
        break;
    case AfterCommit:
        // Committed: its receipt is at best on its way, and held at the simulator.
        reached = QTest::qWaitFor([&] { return h.storedRows().contains(newId); }, 20000);
        break;
    case AtRandom:
        QTest::qWait(random.bounded(2000));
        break;
    }
    ::kill(static_cast<pid_t>(client.processId()), SIGKILL);
    client.waitForFinished(ClientHarness::kWaitMs);
    return reached;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int perRound = argc > 2 ? std::atoi(argv[2]) : 250;
    QRandomGenerator random(argc > 3 ? std::atoi(argv[3]) : 16);

    ClientHarness h;
    // A held call costs the client little.
    h.setSetting("call_deadline", "2");
    if (!h.hsm().isValid() || !h.serve({}) ||
        !h.startSim({QStringLiteral("--delay"), QStringLiteral("400"),
                     QStringLiteral("--faulty-operation"), QStringLiteral("setStatus")})) {
        std::fprintf(stderr, "crashloop: no simulator or token fixture\n");
        return 2;
    }
    h.recordCert("T1");
    QByteArrayList served;
    Figures f;
    for (int round = 0; round < rounds; ++round) {
        served +=
            ClientHarness::numberedIds(QByteArray("C" + QByteArray::number(round) + "-"), perRound);
        h.serve({ClientHarness::messagesOf("T1", served)});
        const auto moment = static_cast<Moment>(round % 4);
        if (!simFor(h, moment))
            return 2;
        auto client = h.startClient({QStringLiteral("req_all_msg")});
        if (!killAt(h, *client, moment, served.last(), random)) {
            std::fprintf(stderr, "crashloop: round %d: the %s moment never came\n", round + 1,
                         kMomentNames[moment]);
            std::printf("FAIL\n");
            return 1;
        }
        ++f.kills[moment];
        checkInvariants(h, f);
        const QMap<QByteArray, int> stored = h.storedRows();
        const QMap<QByteArray, int> acks = taken(h);
        int unacknowledged = 0, ofRound = 0;
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            const bool unanswered = !acks.contains(it.key());
            unacknowledged += unanswered;
            ofRound += unanswered && it.key().startsWith("C" + QByteArray::number(round) + "-");
        }
        const int owed = owedReceipts(h);
        f.killsBetweenCommitAndReceipt += ofRound > 0;
        f.unacknowledgedAfterKills += ofRound;
        f.killsLeavingReceiptsOwed += owed > 0;
        std::printf("round %2d  kill at %-12s stored %5lld  unacknowledged %4d  owed in the "
                    "outbox %4d\n",
                    round + 1, kMomentNames[moment], static_cast<long long>(stored.size()),
                    unacknowledged, owed);
    }

    // The clean run: one fetch, then the client ends as at a logout.
    if (!h.restartSim())
        return 2;
    auto client = h.startClient({QStringLiteral("req_all_msg")});
    const bool delivered =
        QTest::qWaitFor([&] { return taken(h).size() >= served.size(); }, 180000) &&
        h.waitUntilIdle();
    ClientHarness::terminate(*client);
    checkInvariants(h, f);
    const QMap<QByteArray, int> stored = h.storedRows();
    const QMap<QByteArray, int> acks = taken(h);
    int storedOnce = 0, acknowledged = 0, acknowledgedTwice = 0;
    for (const QByteArray& id : served) {
        storedOnce += stored.value(id) == 1;
        acknowledged += acks.value(id) > 0;
        acknowledgedTwice += acks.value(id) > 1;
    }
    std::printf("\nrounds %d (kills: start-up %d, insert %d, after commit %d, random %d), "
                "messages served %lld\n",
                rounds, f.kills[StartUp], f.kills[DuringInsert], f.kills[AfterCommit],
                f.kills[AtRandom], static_cast<long long>(served.size()));
    std::printf("kills between commit and receipt %d (%d messages of their round stored and "
                "unacknowledged); kills that left receipts in the outbox %d\n",
                f.killsBetweenCommitAndReceipt, f.unacknowledgedAfterKills,
                f.killsLeavingReceiptsOwed);
    std::printf("after the clean run: stored once %d of %lld, acknowledged %d of %lld "
                "(%d more than once), outbox receipts left %d\n",
                storedOnce, static_cast<long long>(served.size()), acknowledged,
                static_cast<long long>(served.size()), acknowledgedTwice, owedReceipts(h));
    std::printf("stored twice %d, acknowledged before stored %d\n", f.storedTwice,
                f.acknowledgedUnstored);
    const bool sound = delivered && storedOnce == served.size() && acknowledged == served.size() &&
                       f.storedTwice == 0 && f.acknowledgedUnstored == 0;
    std::printf("%s\n", sound ? "PASS" : "FAIL");
    return sound ? 0 : 1;
}
