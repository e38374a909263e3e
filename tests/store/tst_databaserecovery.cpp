// The start-up check of the database file: what is damaged is set aside whole and
// a new database takes its place; what is sound is not touched.
#include "store/databaserecovery.h"
#include "store/messagestore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every database in these tests is made with this key. It is also the key the check is given,
// except in the wrong-pass-phrase row.
const QByteArray kKey =
    QByteArray::fromHex("51f018184e52abc546c3a030f4dcfc4024a2e089fc30c82cc8abc3");
// Passed to every check as the current moment. The set-aside name is expected to contain it as
// 20240102-030405.
const QDateTime kNow(QDate(2024, 1, 2), QTime(3, 4, 5));

MessagePtr makeMessage(const std::string& id, std::size_t contentSize = 40) {
    auto m = std::make_shared<Message>();
    m->sMessageId = id;
    m->sTrustId = "T1";
    m->sTitle = "title " + id;
    m->sPubContent = std::string(contentSize, 'p');
    m->sPrivateContent = std::string(contentSize, 's');
    m->PublishTime.parse("2014-11-23 08:05:09");
    m->ExpireTime.parse("2030-01-01 00:00:00");
    return m;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

QStringList storedIds(const std::string& path, const QByteArray& key) {
    MessageList all;
    MessageStore(path, key).ListAllMessages(all);
    QStringList ids;
    for (const MessagePtr& m : all)
        ids << QString::fromStdString(m->sMessageId);
    return ids;
}

} // namespace

class TestDatabaseRecovery : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir_;

    QString path() const { return dir_->filePath(QStringLiteral("zeln_msg.db3")); }
    std::string narrowPath() const { return path().toStdString(); }
    // Builds the name a damaged file is expected to get: the database path, the dated suffix from
    // kNow, and then any extra counter such as "-2".
    QString setAsideName(const char* extra = "") const {
        return path() + QStringLiteral(".damaged-20240102-030405") + QLatin1String(extra);
    }

    // A real encrypted file of many pages: damage in its middle hits table data.
    void makeDatabase() {
        MessageStore store(narrowPath(), kKey);
        store.CreateTables();
        MessageList messages;
        // Sixty messages with 400-byte public and private contents make the file large enough for
        // the 32 KiB that damage() requires.
        for (int i = 0; i < 60; ++i)
            messages.push_back(makeMessage("m" + std::to_string(i), 400));
        store.InsertMessages(messages);
    }

    // Each case leaves the file it made; the check must move exactly that.
    void damage(const QString& how) {
        QByteArray bytes = readAll(path());
        // Every kind of damage needs a file of several pages, so that damage in the middle lands
        // in table data rather than in the header.
        QVERIFY(bytes.size() >= 32 * 1024);
        if (how == QLatin1String("page")) {
            // The middle is rounded down to a multiple of 1024 before 1024 bytes are randomised.
            // For a 100000-byte file that gives 100000 / 2 = 50000, then 48 * 1024 = 49152, so
            // bytes 49152 to 50175 are overwritten.
            const qsizetype middle = bytes.size() / 2 / 1024 * 1024;
            for (qsizetype i = middle; i < middle + 1024; ++i)
                bytes[i] = static_cast<char>(QRandomGenerator::global()->generate());
            writeAll(path(), bytes);
        } else if (how == QLatin1String("truncated")) {
            // Keeps a third of the file plus 100 bytes, which cuts it off partway through a page.
            writeAll(path(), bytes.left(bytes.size() / 3 + 100));
        } else if (how == QLatin1String("random")) {
            // The whole file is replaced by 8192 random bytes, leaving nothing of the database
            // behind.
            QByteArray noise(8192, '\0');
            for (char& c : noise)
                c = static_cast<char>(QRandomGenerator::global()->generate());
            writeAll(path(), noise);
        }
    }

private Q_SLOTS:
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }

    void damagedFileIsSetAsideWhole_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QByteArray>("key"); // the key the client now holds
        QTest::newRow("damaged page") << QStringLiteral("page") << kKey;
        QTest::newRow("truncated file") << QStringLiteral("truncated") << kKey;
        QTest::newRow("random bytes") << QStringLiteral("random") << kKey;
        // An empty how matches no branch of damage(), so the file stays whole. It is judged
        // damaged only because it does not open with the key the client now holds.
        QTest::newRow("wrong pass phrase") << QString() << QByteArray("another pass phrase");
    }

    void damagedFileIsSetAsideWhole() {
        QFETCH(QString, how);
        QFETCH(QByteArray, key);
        makeDatabase();
        damage(how);
        // Read after the damage is done, so the set-aside file must match these exact bytes.
        const QByteArray original = readAll(path());

        const DatabaseCheck check = databaserecovery::setAsideIfDamaged(narrowPath(), key, kNow);

        QCOMPARE(check.outcome, DatabaseCheck::SetAside);
        QCOMPARE(QString::fromStdString(check.setAsideAs), setAsideName());
        QVERIFY(!check.reason.empty());
        QVERIFY(!QFile::exists(path()));
        QCOMPARE(readAll(setAsideName()), original);
        // A new database takes its place and works.
        MessageStore(narrowPath(), key).CreateTables();
        MessageStore(narrowPath(), key).InsertMessages({makeMessage("new")});
        QCOMPARE(storedIds(narrowPath(), key), QStringList{QStringLiteral("new")});
        // Checked again after the new database is made, to show that creating it left the
        // set-aside file untouched.
        QCOMPARE(readAll(setAsideName()), original);
    }

    void soundFileIsLeftUntouched() {
        makeDatabase();
        const QByteArray original = readAll(path());
        // The modification time shows that the check writes nothing, not even while it opens the
        // file.
        const QDateTime modified = QFileInfo(path()).lastModified();

        const DatabaseCheck check = databaserecovery::setAsideIfDamaged(narrowPath(), kKey, kNow);

        QCOMPARE(check.outcome, DatabaseCheck::Sound);
        QCOMPARE(readAll(path()), original);
        QCOMPARE(QFileInfo(path()).lastModified(), modified);
        // Besides the database itself, the check must leave no other file, such as a journal, in
        // the folder.
        QCOMPARE(QDir(dir_->path()).entryList(QDir::Files),
                 QStringList{QStringLiteral("zeln_msg.db3")});
        QCOMPARE(storedIds(narrowPath(), kKey).size(), 60);
    }

    void missingFileIsNotMade() {
        // With no file to check, the result is Missing, and the check must not create an empty
        // database.
        const DatabaseCheck check = databaserecovery::setAsideIfDamaged(narrowPath(), kKey, kNow);
        QCOMPARE(check.outcome, DatabaseCheck::Missing);
        QVERIFY(!QFile::exists(path()));
    }

    // The dated name and its first counter are taken: neither is overwritten.
    void takenNamesAreNotOverwritten() {
        // Four KiB of 'x' is no database, so this file is judged damaged without needing
        // makeDatabase.
        writeAll(path(), QByteArray(4096, 'x'));
        writeAll(setAsideName(), "first");
        writeAll(setAsideName("-2"), "second");

        const DatabaseCheck check = databaserecovery::setAsideIfDamaged(narrowPath(), kKey, kNow);

        QCOMPARE(check.outcome, DatabaseCheck::SetAside);
        // The counter starts at -2 after the plain dated name. With both of those taken, -3 is the
        // first free one.
        QCOMPARE(QString::fromStdString(check.setAsideAs), setAsideName("-3"));
        QCOMPARE(readAll(setAsideName()), QByteArray("first"));
        QCOMPARE(readAll(setAsideName("-2")), QByteArray("second"));
        QCOMPARE(readAll(setAsideName("-3")), QByteArray(4096, 'x'));
    }

    // Another connection holding the write lock says nothing about the file.
    void lockedFileIsNotJudged() {
        makeDatabase();
        MessageStore holder(narrowPath(), kKey);
        holder.Open(narrowPath().c_str());
        // The exclusive transaction holds the write lock on this second connection until Rollback.
        // The check cannot read the file, so it must report Unchecked rather than move the file
        // aside.
        holder.Exec("BEGIN EXCLUSIVE");

        const DatabaseCheck check = databaserecovery::setAsideIfDamaged(narrowPath(), kKey, kNow);

        QCOMPARE(check.outcome, DatabaseCheck::Unchecked);
        QVERIFY(QFile::exists(path()));
        QVERIFY(!QFile::exists(setAsideName()));
        // Releases the lock before the holder goes out of scope.
        holder.Rollback();
    }
};

QTEST_GUILESS_MAIN(TestDatabaseRecovery)
#include "tst_databaserecovery.moc"
