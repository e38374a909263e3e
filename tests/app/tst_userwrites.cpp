// The user's own changes while the file is busy, in the running client: an ignore
// made while the whole-file check of an unclean start judges a damaged file waits for
// the check, and its reports go to the new file, nothing to the file set aside; an
// ignore made while another connection reads the file for longer than any store waits
// is kept, not lost, and its reports stay in the order made.
#include "app/zelnmessageapp.h"
#include "config/appconfig.h"
#include "store/messagestore.h"
#include "tasks/taskmanager.h"
#include "tests/app/damagefixture.h"
#include "tests/app/inprocesshome.h"
#include "ui/unreadnotice.h"

#include <QDir>
#include <QMessageBox>
#include <QTest>
#include <future>
#include <thread>

namespace {

QString home() {
    return QString::fromLocal8Bit(qgetenv("ZELN_HOME"));
}

std::string databasePath() {
    return QFile::encodeName(home() + QStringLiteral("/zeln_msg.db3")).toStdString();
}

QByteArray key() {
    return QByteArray::fromHex(AppConfig::kDefaultDbKeyHex);
}

QStringList setAsideFiles() {
    return QDir(home()).entryList({QStringLiteral("zeln_msg.db3.damaged-*")}, QDir::Files);
}

// "kind:message id" per report, oldest first.
QStringList owed(const std::string& path) {
    QStringList reports;
    MessageStore store(path, key());
    std::vector<outbox::Report> listed;
    if (!store.ListOwedReports(listed, 100))
        return {QStringLiteral("unreadable")};
    for (const outbox::Report& r : listed)
        reports << QStringLiteral("%1:%2").arg(r.kind).arg(QString::fromStdString(r.messageId));
    return reports;
}

int statusOf(const std::string& path, const char* messageId) {
    MessageStore store(path, key());
    store.Open(path.c_str());
    auto stmt = store.Prepare("SELECT STATUS FROM MESSAGE WHERE MSGID=?", {string_t(messageId)});
    return stmt && stmt->NextRow() ? stmt->ColumnInt(0) : -1;
}

const QStringList kIgnoreReports(const char* id) {
    return {QStringLiteral("4:%1").arg(QLatin1String(id)),
            QStringLiteral("9:%1").arg(QLatin1String(id))};
}

MessagePtr gBeforeCheck;

// The client has heard the check's verdict: it tells the user.
bool setAsideNoticeShown() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w) && w->objectName() == QLatin1String("databaseSetAside"))
            return true;
    return false;
}

} // namespace

class TestUserWrites : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ignoreDuringTheCheckGoesToTheNewFile() {
        QVERIFY(QTest::qWaitFor(setAsideNoticeShown, 30000));
        QCOMPARE(setAsideFiles().size(), 1);
        QVERIFY(
            QTest::qWaitFor([] { return owed(databasePath()) == kIgnoreReports("U-1"); }, 30000));
        // The row id named a message of the old file: nothing of the new file changes.
        QCOMPARE(statusOf(databasePath(), "U-1"), -1);
        const std::string old =
            QFile::encodeName(home() + QLatin1Char('/') + setAsideFiles().first()).toStdString();
        QCOMPARE(statusOf(old, "U-1"), kStatusUnread);
        QCOMPARE(owed(old), QStringList());
    }

    void ignoreWhileTheFileIsReadIsKept() {
        const MessagePtr m = InProcessHome::storeUnreadMessage(databasePath(), "U-2");
        QVERIFY(m->uMID > 0);
        std::promise<void> reading;
        auto started = reading.get_future();
        std::thread reader([&reading] {
            MessageStore store(databasePath(), key());
            store.Open(databasePath().c_str());
            store.Exec("begin");
            auto stmt = store.Prepare("SELECT COUNT(*) FROM MESSAGE");
            stmt->NextRow();
            reading.set_value();
            std::this_thread::sleep_for(
                std::chrono::milliseconds(SQLiteWrapper::kBusyTimeoutMs + 2000));
            stmt.reset();
            store.Rollback();
        });
        started.wait();
        noticechoice::ignore(m);
        reader.join();
        QVERIFY(QTest::qWaitFor([] { return statusOf(databasePath(), "U-2") == kStatusIgnored; },
                                30000));
        QVERIFY(QTest::qWaitFor(
            [] { return owed(databasePath()) == kIgnoreReports("U-1") + kIgnoreReports("U-2"); },
            30000));
    }
};

int main(int argc, char** argv) {
    InProcessHome home;
    if (!home.writeSettings(QLatin1String(InProcessHome::kNoKeyModule)))
        return 2;
    // An earlier run that ended uncleanly left a file with a damaged page that only the
    // whole-file check reads, and an unread message.
    const qint64 overflowPage = damagefixture::makeDatabase(databasePath(), key());
    gBeforeCheck = InProcessHome::storeUnreadMessage(databasePath(), "U-1");
    if (!damagefixture::damagePage(databasePath(), overflowPage) || gBeforeCheck->uMID == 0)
        return 2;

    char word[] = "show_main_view";
    char* appArgv[] = {argv[0], word, nullptr};
    int appArgc = 2;
    ZELNMessageApp app(appArgc, appArgv);
    if (!app.start())
        return 2;
    // The check runs; its end reaches the client only through the event loop.
    noticechoice::ignore(gBeforeCheck);
    TestUserWrites test;
    const int result = QTest::qExec(&test, argc, argv);
    TaskManager::instance().waitForLiveTasks(60000);
    return result;
}
#include "tst_userwrites.moc"
