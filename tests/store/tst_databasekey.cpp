// The pass phrase of the database file: which key a start takes from what the secret
// store gives and what the file opens with, that nothing of a file is lost on the way,
// and that a re-key killed at any moment leaves a file that opens with one of the two
// keys and holds every message.
#include "store/databasekey.h"
#include "store/databaserecovery.h"
#include "store/messagestore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using databasekey::Secret;

Q_DECLARE_METATYPE(Secret::State)

namespace {

const QByteArray kBuiltIn =
    QByteArray::fromHex("51f018184e52abc546c3a030f4dcfc4024a2e089fc30c82cc8abc368cbee");
const QByteArray kOwn =
    QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

enum class FileOn { None, BuiltIn, Own };

MessageList messages(int count, int contentSize) {
    MessageList list;
    for (int i = 0; i < count; ++i) {
        auto m = std::make_shared<Message>();
        m->sMessageId = "M-" + std::to_string(i);
        m->sTrustId = "0";
        m->sPubContent = std::string(static_cast<size_t>(contentSize), 'c');
        m->PublishTime.parse("2024-01-01 08:00:00");
        m->ExpireTime.parse("2030-01-01 00:00:00");
        list.push_back(m);
    }
    return list;
}

int storedCount(const std::string& path, const QByteArray& key) {
    MessageList all;
    MessageStore(path, key).ListAllMessages(all);
    return static_cast<int>(all.size());
}

} // namespace

Q_DECLARE_METATYPE(FileOn)

class TestDatabaseKey : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::string path_;

    static void writeText(const std::string& path, const QByteArray& text) {
        QFile f(QString::fromStdString(path));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    QByteArray bytes() const {
        QFile f(QString::fromStdString(path_));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private Q_SLOTS:
    void init() {
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
        path_ = QFile::encodeName(dir_.filePath(QStringLiteral("db"))).toStdString();
    }

    void keyIsChosen_data() {
        QTest::addColumn<FileOn>("file");
        QTest::addColumn<Secret::State>("store");
        QTest::addColumn<bool>("storeTakes");
        QTest::addColumn<bool>("own");
        QTest::addColumn<bool>("setAside");
        // first start: a key of the user's own from the first byte
        QTest::newRow("new file, empty store")
            << FileOn::None << Secret::Missing << true << true << false;
        QTest::newRow("new file, store refuses the key")
            << FileOn::None << Secret::Missing << false << false << false;
        QTest::newRow("new file, no store")
            << FileOn::None << Secret::Unavailable << false << false << false;
        // an older client's file is re-keyed once
        QTest::newRow("built-in file, empty store")
            << FileOn::BuiltIn << Secret::Missing << true << true << false;
        QTest::newRow("built-in file, key in the store")
            << FileOn::BuiltIn << Secret::Found << false << true << false;
        QTest::newRow("built-in file, no store")
            << FileOn::BuiltIn << Secret::Unavailable << false << false << false;
        QTest::newRow("built-in file, store locked")
            << FileOn::BuiltIn << Secret::Refused << false << false << false;
        // the user's file
        QTest::newRow("own file, key in the store")
            << FileOn::Own << Secret::Found << false << true << false;
        QTest::newRow("own file, store reset")
            << FileOn::Own << Secret::Missing << true << true << true;
        QTest::newRow("own file, store locked")
            << FileOn::Own << Secret::Refused << false << false << true;
        QTest::newRow("own file, no store")
            << FileOn::Own << Secret::Unavailable << false << false << true;
    }

    void keyIsChosen() {
        QFETCH(FileOn, file);
        QFETCH(Secret::State, store);
        QFETCH(bool, storeTakes);
        QFETCH(bool, own);
        QFETCH(bool, setAside);
        if (file != FileOn::None) {
            const QByteArray key = file == FileOn::Own ? kOwn : kBuiltIn;
            MessageStore(path_, key).CreateTables();
            MessageStore(path_, key).InsertMessages(messages(50, 500));
            // As the client leaves a file on the user's key; an older client leaves none.
            if (file == FileOn::Own)
                writeText(path_ + ".key", "own\n");
        }
        const QByteArray before = bytes();
        QByteArray kept;
        int writes = 0;
        databasekey::Keeper keeper;
        keeper.read = [&] {
            Secret secret;
            secret.state = store;
            if (store == Secret::Found)
                secret.key = kOwn;
            return secret;
        };
        keeper.write = [&](const QByteArray& key) {
            ++writes;
            if (storeTakes)
                kept = key;
            return storeTakes;
        };
        const databasekey::Choice choice = databasekey::choose(path_, kBuiltIn, keeper);
        QCOMPARE(choice.own, own);
        QCOMPARE(choice.why.empty(), own);
        QCOMPARE(writes, store == Secret::Missing ? 1 : 0);
        if (own)
            QCOMPARE(choice.key, store == Secret::Found ? kOwn : kept);
        else
            QCOMPARE(choice.key, kBuiltIn);
        if (!kept.isEmpty())
            QCOMPARE(kept.size(), databasekey::kKeyBytes);
        QCOMPARE(!choice.setAsideAs.empty(), setAside);
        if (setAside) {
            // Kept whole, and named for the user.
            QFile aside(QString::fromStdString(choice.setAsideAs));
            QVERIFY(aside.open(QIODevice::ReadOnly));
            QCOMPARE(aside.readAll(), before);
            QCOMPARE(databaserecovery::takeUntold(path_),
                     std::vector<std::string>{choice.setAsideAs});
            QVERIFY(!QFile::exists(QString::fromStdString(path_)));
            return;
        }
        if (file == FileOn::None)
            return;
        // Every message is there with the key chosen, and no other key opens the file.
        QCOMPARE(storedCount(path_, choice.key), 50);
        QVERIFY(!databasekey::opensWith(path_, choice.key == kBuiltIn ? kOwn : kBuiltIn));
        QCOMPARE(choice.rekeyed, file == FileOn::BuiltIn && own);
    }

    // The format stays: an own key file is still the legacy cipher with its page size,
    // so any reader of the format opens it given the pass phrase.
    void rekeyedFileKeepsItsFormat() {
        MessageStore(path_, kBuiltIn).CreateTables();
        MessageStore(path_, kBuiltIn).InsertMessages(messages(10, 100));
        const qint64 size = QFileInfo(QString::fromStdString(path_)).size();
        QVERIFY(databasekey::rekey(path_, kBuiltIn, kOwn));
        QCOMPARE(QFileInfo(QString::fromStdString(path_)).size(), size);
        QCOMPARE(size % SQLiteWrapper::kLegacyPageSize, 0);
        QCOMPARE(storedCount(path_, kOwn), 10);
    }

    // A start that re-keys an older client's file is killed at a random moment; the
    // next start, with whatever the store then holds, opens the file on one of the two
    // keys, with every message, and re-keys it if it has to.
    void rekeyKilledAtAnyMomentLosesNothing() {
        constexpr int kMessages = 400;
        const std::string store = path_ + ".store";
        int kills = 0;
        qint64 runMs = 0;
        // Round 0 runs to its end: how long a whole re-key takes, to kill the others
        // anywhere within it.
        for (int round = 0; round <= 20; ++round) {
            QFile::remove(QString::fromStdString(path_));
            QFile::remove(QString::fromStdString(path_ + ".key"));
            QFile::remove(QString::fromStdString(store));
            MessageStore(path_, kBuiltIn).CreateTables();
            MessageStore(path_, kBuiltIn).InsertMessages(messages(kMessages, 20000));
            QProcess helper;
            helper.start(QStringLiteral(ZELN_REKEYHELPER_PATH),
                         {QString::fromStdString(path_), QString::fromStdString(store)});
            QVERIFY(helper.waitForReadyRead(10000));
            QElapsedTimer ran;
            ran.start();
            if (round == 0) {
                QVERIFY(helper.waitForFinished(60000));
                runMs = std::max<qint64>(ran.elapsed(), 1);
            } else {
                QThread::msleep(QRandomGenerator::global()->bounded(static_cast<int>(runMs) + 1));
                if (helper.state() == QProcess::Running) {
                    helper.kill();
                    ++kills;
                }
                QVERIFY(helper.waitForFinished());
            }
            // The next start.
            helper.start(QStringLiteral(ZELN_REKEYHELPER_PATH),
                         {QString::fromStdString(path_), QString::fromStdString(store)});
            QVERIFY(helper.waitForFinished(60000));
            QCOMPARE(helper.exitCode(), 0);
            QFile kept(QString::fromStdString(store));
            QVERIFY(kept.open(QIODevice::ReadOnly));
            const QByteArray own = QByteArray::fromHex(kept.readAll());
            QCOMPARE(storedCount(path_, own), kMessages);
            QVERIFY(!databasekey::opensWith(path_, kBuiltIn));
            SQLiteWrapper db(own.constData(), own.size());
            db.Open(path_.c_str());
            auto check = db.Prepare("PRAGMA integrity_check");
            QVERIFY(check && check->NextRow());
            QCOMPARE(check->ColumnText(0), std::string("ok"));
        }
        qInfo("%d of 20 re-keys killed within the %lld ms a whole one takes", kills, runMs);
        QVERIFY(kills > 0);
    }
};

QTEST_GUILESS_MAIN(TestDatabaseKey)
#include "tst_databasekey.moc"
