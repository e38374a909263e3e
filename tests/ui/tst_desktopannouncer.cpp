// Unread messages announced through the desktop's notification service: the fake
// service (zeln_fakenotifyd) on the private session bus this test runs on records the
// notification and raises the user's answers.
#include "platform/desktop/bannersetting.h"
#include "store/messagestore.h"
#include "tests/tools/fakenotifyservice.h"
#include "tests/ui/recordingapp.h"
#include "tests/ui/storehome.h"
#include "ui/desktopannouncer.h"
#include "ui/uiresources.h"

#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QImage>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

using namespace Qt::StringLiterals;

namespace {

constexpr int kWaitMs = 10000;

// One unread message whose title and content carry markup; two more when several.
void storeUnread(int count) {
    const char* dates[] = {"2024-03-01 08:00:00", "2024-02-01 08:00:00", "2024-01-01 08:00:00"};
    StoreHome::insert(StoreHome::message("read", "0", "2024-12-01 08:00:00", u"已读"_s,
                                         u"已读内容"_s, u"p"_s, kStatusRead));
    for (int i = 0; i < count; ++i) {
        const QString n = QString::number(i + 1);
        StoreHome::insert(StoreHome::message(qPrintable(u"M"_s + n), "T1", dates[i],
                                             u"证书 A&B 到期 "_s + n, u"公开内容 x<y "_s + n,
                                             u"p"_s));
    }
}

// The fake service's line for the tray's bell sent as 8-bit RGBA pixels.
QString bellImageData() {
    initUiResources();
    const QImage bell = QImage(u":/res/bell@2x"_s).convertToFormat(QImage::Format_RGBA8888);
    const QByteArray pixels(reinterpret_cast<const char*>(bell.constBits()), bell.sizeInBytes());
    return u"64x64 stride 256 alpha 1 bits 8 channels 4 md5 %1"_s.arg(
        QString::fromLatin1(QCryptographicHash::hash(pixels, QCryptographicHash::Md5).toHex()));
}

QStringList labelsOf(const QJsonObject& notify) {
    QStringList labels;
    const QJsonArray actions = notify[u"actions"_s].toArray();
    for (qsizetype i = 0; i + 1 < actions.size(); i += 2)
        labels << actions[i].toString() + u'=' + actions[i + 1].toString();
    return labels;
}

} // namespace

// Xfce's settings daemon as xfce4-notifyd's do not disturb meets it: channel
// xfce4-notifyd, property /do-not-disturb, unset until first switched. It answers from
// a thread and bus connection of its own, as the real daemon answers from its process.
class FakeXfconf : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.xfce.Xfconf")

public:
    // Runs on the fake's own thread.
    bool registerOn(const QString& connectionName) {
        name_ = connectionName;
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name_);
        return bus.registerObject(u"/org/xfce/Xfconf"_s, this, QDBusConnection::ExportAllSlots) &&
               bus.registerService(u"org.xfce.Xfconf"_s);
    }

    void setDoNotDisturb(bool on) {
        set_ = true;
        on_ = on;
        QDBusMessage signal = QDBusMessage::createSignal(
            u"/org/xfce/Xfconf"_s, u"org.xfce.Xfconf"_s, u"PropertyChanged"_s);
        signal << u"xfce4-notifyd"_s << u"/do-not-disturb"_s
               << QVariant::fromValue(QDBusVariant(on));
        QDBusConnection(name_).send(signal);
    }

    void unregister() {
        QDBusConnection(name_).unregisterService(u"org.xfce.Xfconf"_s);
        QDBusConnection::disconnectFromBus(name_);
    }

public Q_SLOTS:
    QDBusVariant GetProperty(const QString& channel, const QString& property) {
        if (channel != u"xfce4-notifyd"_s || property != u"/do-not-disturb"_s || !set_) {
            sendErrorReply(
                u"org.xfce.Xfconf.Error.InvalidProperty"_s,
                u"Property \"%1\" does not exist on channel \"%2\""_s.arg(property, channel));
            return {};
        }
        return QDBusVariant(on_);
    }

private:
    QString name_;
    bool set_ = false;
    bool on_ = false;
};

// The fake on a thread of its own, for the life of a test case.
class XfconfThread {
public:
    XfconfThread() {
        thread_.start();
        fake_.moveToThread(&thread_);
    }
    ~XfconfThread() {
        QMetaObject::invokeMethod(
            &fake_, [this] { fake_.unregister(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    bool start() {
        bool ok = false;
        QMetaObject::invokeMethod(
            &fake_, [&] { ok = fake_.registerOn(u"fakexfconf"_s); }, Qt::BlockingQueuedConnection);
        return ok;
    }
    void setDoNotDisturb(bool on) {
        QMetaObject::invokeMethod(
            &fake_, [this, on] { fake_.setDoNotDisturb(on); }, Qt::BlockingQueuedConnection);
    }

private:
    QThread thread_;
    FakeXfconf fake_;
};

class TestDesktopAnnouncer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<StoreHome> home_;
    std::unique_ptr<RecordingApp> app_;
    std::unique_ptr<FakeNotifyService> service_;
    std::unique_ptr<DesktopAnnouncer> announcer_;

    // Announces and waits until the service has the notification; its id.
    uint announce() {
        const qsizetype before = service_->calls(u"Notify"_s).size();
        announcer_->announce();
        if (!QTest::qWaitFor(
                [&] {
                    return service_->calls(u"Notify"_s).size() > before && announcer_->isActive();
                },
                kWaitMs))
            return 0;
        return uint(service_->lastNotify()[u"id"_s].toInt());
    }

    void startService(const QStringList& arguments = {}) {
        service_ = std::make_unique<FakeNotifyService>();
        QVERIFY(service_->start(arguments));
        announcer_ = std::make_unique<DesktopAnnouncer>();
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(QDBusConnection::sessionBus().isConnected()); }

    void init() {
        home_ = std::make_unique<StoreHome>();
        app_ = std::make_unique<RecordingApp>();
    }

    void cleanup() {
        announcer_.reset();
        service_.reset();
        app_.reset();
        home_.reset();
    }

    void texts_data() {
        QTest::addColumn<int>("unread");
        QTest::addColumn<bool>("markup");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("actions");
        const QString open = u"default=查看消息"_s, all = u"view_all=查看全部"_s,
                      later = u"read_later=暂不查看"_s, ignore = u"ignore=忽略"_s;
        QTest::newRow("several") << 3 << false << u"证书 A&B 到期 1\n您还有2条未查看的消息"_s
                                 << QStringList{open, all, later, ignore};
        QTest::newRow("one") << 1 << false << u"公开内容 x<y 1"_s << QStringList{open, ignore};
        // A service that reads markup gets the message's text escaped.
        QTest::newRow("one, markup")
            << 1 << true << u"公开内容 x&lt;y 1"_s << QStringList{open, ignore};
    }

    void texts() {
        QFETCH(int, unread);
        QFETCH(bool, markup);
        QFETCH(QString, body);
        QFETCH(QStringList, actions);
        storeUnread(unread);
        startService(markup ? QStringList{u"--markup"_s} : QStringList{});
        QVERIFY(announce() != 0);
        const QJsonObject notify = service_->lastNotify();
        QCOMPARE(notify[u"summary"_s].toString(), u"数字证书消息提示"_s);
        QCOMPARE(notify[u"body"_s].toString(), body);
        QCOMPARE(labelsOf(notify), actions);
        QCOMPARE(notify[u"replacesId"_s].toInt(), 0);
        QCOMPARE(notify[u"timeout"_s].toInt(), 0);
        QVERIFY(app_->calls.isEmpty());
        // The program's name and icon, and the desktop entry that files it with them.
        QCOMPARE(notify[u"appName"_s].toString(), u"ZELN消息推送"_s);
        QCOMPARE(notify[u"icon"_s].toString(), u"zeln_msg"_s);
        QCOMPARE(notify[u"hints"_s][u"desktop-entry"_s].toString(), u"zeln_msg"_s);
        // The icon's pixels too, for servers that cannot find it by name.
        QCOMPARE(notify[u"hints"_s][u"image-data"_s].toString(), bellImageData());
    }

    // Its buttons would lead nowhere once the client is gone.
    void withdrawnAtTheEnd() {
        storeUnread(3);
        startService();
        const uint id = announce();
        QVERIFY(id != 0);
        announcer_.reset();
        const QJsonArray closed = service_->calls(u"CloseNotification"_s);
        QCOMPARE(closed.size(), 1);
        QCOMPARE(closed[0][u"id"_s].toInt(), int(id));
    }

    void withdrawnWhenRead_data() {
        QTest::addColumn<int>("unread");
        QTest::addColumn<QStringList>("read");
        QTest::addColumn<bool>("withdrawn");
        QTest::newRow("the one message") << 1 << QStringList{u"M1"_s} << true;
        QTest::newRow("the newest of several") << 3 << QStringList{u"M1"_s} << true;
        QTest::newRow("all") << 3 << QStringList{u"M1"_s, u"M2"_s, u"M3"_s} << true;
        // The message it names still waits: it stays.
        QTest::newRow("an older one") << 3 << QStringList{u"M3"_s} << false;
        QTest::newRow("none") << 3 << QStringList{} << false;
    }

    // Read in the message browser, say: the notification no longer tells the truth.
    void withdrawnWhenRead() {
        QFETCH(int, unread);
        QFETCH(QStringList, read);
        QFETCH(bool, withdrawn);
        storeUnread(unread);
        startService();
        const uint id = announce();
        QVERIFY(id != 0);
        for (const QString& messageId : read)
            MessageStore().SetMessageStatus(StoreHome::load(messageId.toStdString())->uMID,
                                            kStatusRead);
        announcer_->withdrawIfRead();
        if (withdrawn) {
            QTRY_COMPARE_WITH_TIMEOUT(service_->calls(u"CloseNotification"_s).size(), 1, kWaitMs);
            QCOMPARE(service_->calls(u"CloseNotification"_s)[0][u"id"_s].toInt(), int(id));
        } else {
            QTest::qWait(200);
            QVERIFY(service_->calls(u"CloseNotification"_s).isEmpty());
        }
        QCOMPARE(announcer_->isActive(), !withdrawn);
    }

    // The service's do not disturb as it is at the start and as it changes; one without
    // the property never holds back.
    void doNotDisturb() {
        startService();
        QVERIFY(!announcer_->doNotDisturb());
        QSignalSpy ended(announcer_.get(), &DesktopAnnouncer::sigDoNotDisturbEnded);
        service_->setInhibited(true);
        QTRY_VERIFY_WITH_TIMEOUT(announcer_->doNotDisturb(), kWaitMs);
        QCOMPARE(ended.size(), 0);
        service_->setInhibited(false);
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, kWaitMs);
        QVERIFY(!announcer_->doNotDisturb());

        service_->setInhibited(true);
        announcer_ = std::make_unique<DesktopAnnouncer>();
        QTRY_VERIFY_WITH_TIMEOUT(announcer_->doNotDisturb(), kWaitMs);

        announcer_.reset();
        service_.reset();
        service_ = std::make_unique<FakeNotifyService>();
        QVERIFY(service_->start({u"--no-inhibited"_s}));
        announcer_ = std::make_unique<DesktopAnnouncer>();
        service_->calls(u"Notify"_s);
        QTest::qWait(200);
        QVERIFY(!announcer_->doNotDisturb());
    }

    // Xfce's do not disturb lives in xfconf: read at the first question as it stands,
    // followed as it changes, and its end lets what waited be announced.
    void xfceDoNotDisturb() {
        startService();
        XfconfThread xfconf;
        QVERIFY(xfconf.start());
        xfconf.setDoNotDisturb(true);
        QVERIFY(announcer_->doNotDisturb());
        QSignalSpy ended(announcer_.get(), &DesktopAnnouncer::sigDoNotDisturbEnded);
        xfconf.setDoNotDisturb(false);
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, kWaitMs);
        QVERIFY(!announcer_->doNotDisturb());
        xfconf.setDoNotDisturb(true);
        QTRY_VERIFY_WITH_TIMEOUT(announcer_->doNotDisturb(), kWaitMs);
        QCOMPARE(ended.size(), 1);
    }

    // Unset, as on a fresh Xfce, it holds nothing back.
    void xfceDoNotDisturbUnset() {
        startService();
        XfconfThread xfconf;
        QVERIFY(xfconf.start());
        QVERIFY(!announcer_->doNotDisturb());
    }

    // GNOME's setting costs the idle client GIO's settings back end and its thread: an
    // announcer that was never asked has not opened it.
    void bannerSettingOpenedWhenFirstAsked() {
        startService();
        QVERIFY(!announcer_->findChild<BannerSetting*>());
        announcer_->doNotDisturb();
        QVERIFY(announcer_->findChild<BannerSetting*>());
    }

    void actions_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<int>("actionType"); // -1: none reported
        QTest::addColumn<QString>("params");
        QTest::addColumn<int>("status"); // of the newest message afterwards
        const QString id = u"messageid:M1"_s;
        QTest::newRow("the message")
            << u"default"_s << QStringList{u"startUserActionTask"_s, u"showMessageView"_s} << 0
            << id << int(kStatusUnread);
        QTest::newRow("查看全部") << u"view_all"_s
                                  << QStringList{u"startUserActionTask"_s, u"showAllMessageView"_s}
                                  << 2 << QString() << int(kStatusUnread);
        QTest::newRow("暂不查看") << u"read_later"_s << QStringList{u"startUserActionTask"_s} << 3
                                  << QString() << int(kStatusUnread);
        QTest::newRow("忽略") << u"ignore"_s
                              << QStringList{u"startMessageFeedbackTask"_s,
                                             u"startUserActionTask"_s}
                              << 1 << id << int(kStatusIgnored);
        QTest::newRow("unknown key")
            << u"other"_s << QStringList() << -1 << QString() << int(kStatusUnread);
    }

    void actions() {
        QFETCH(QString, key);
        QFETCH(QStringList, calls);
        QFETCH(int, actionType);
        QFETCH(QString, params);
        QFETCH(int, status);
        storeUnread(3);
        startService();
        const uint id = announce();
        QVERIFY(id != 0);
        service_->invoke(id, key);
        QTRY_VERIFY_WITH_TIMEOUT(!announcer_->isActive(), kWaitMs);
        QCOMPARE(app_->calls, calls);
        if (actionType >= 0) {
            QCOMPARE(app_->userActions.size(), 1);
            QCOMPARE(app_->userActions[0].type, actionType);
            QCOMPARE(app_->userActions[0].params, params);
        }
        if (key == u"ignore"_s) {
            QCOMPARE(app_->feedbacks.size(), 1);
            QCOMPARE(app_->feedbacks[0].status, 4);
            QCOMPARE(app_->feedbacks[0].message->sMessageId, std::string("M1"));
        }
        if (key == u"default"_s)
            QCOMPARE(app_->shownMessage->sMessageId, std::string("M1"));
        QCOMPARE(StoreHome::statusOf("M1"), status);
        // Every answer withdraws the notification, as every choice closes the popup.
        QTRY_COMPARE_WITH_TIMEOUT(service_->calls(u"CloseNotification"_s).size(), 1, kWaitMs);
        QCOMPARE(service_->calls(u"CloseNotification"_s)[0][u"id"_s].toInt(), int(id));
    }

    // A user quicker than the bus: the action arrives before the notification's id.
    void actionBeforeTheId() {
        storeUnread(3);
        startService({u"--act-before-reply"_s, u"read_later"_s});
        announcer_->announce();
        QTRY_VERIFY_WITH_TIMEOUT(!app_->calls.isEmpty(), kWaitMs);
        QCOMPARE(app_->calls, QStringList{u"startUserActionTask"_s});
        QCOMPARE(app_->userActions.size(), 1);
        QCOMPARE(app_->userActions[0].type, 3);
        QTRY_VERIFY_WITH_TIMEOUT(!announcer_->isActive(), kWaitMs);
    }

    // Answers about another notification, or sent by someone else than the service,
    // change nothing; closing ours lets the next announcement through.
    void onlyOurNotification() {
        storeUnread(3);
        startService();
        const uint id = announce();
        QVERIFY(id != 0);
        service_->invoke(id + 1, u"ignore"_s);
        service_->close(id + 1, 2);
        QDBusMessage forged =
            QDBusMessage::createSignal(u"/org/freedesktop/Notifications"_s,
                                       u"org.freedesktop.Notifications"_s, u"ActionInvoked"_s);
        forged << id << u"ignore"_s;
        QVERIFY(QDBusConnection::sessionBus().send(forged));
        // A round trip to the service: everything sent before has been delivered.
        service_->calls(u"Notify"_s);
        QTest::qWait(200);
        QVERIFY(app_->calls.isEmpty());
        QCOMPARE(StoreHome::statusOf("M1"), kStatusUnread);
        QVERIFY(announcer_->isActive());
        // While it is up, no second one.
        announcer_->announce();
        QTest::qWait(200);
        QCOMPARE(service_->calls(u"Notify"_s).size(), 1);

        service_->close(id, 2);
        QTRY_VERIFY_WITH_TIMEOUT(!announcer_->isActive(), kWaitMs);
        QVERIFY(app_->calls.isEmpty());
        QVERIFY(announce() != 0);
        QCOMPARE(service_->calls(u"Notify"_s).size(), 2);
    }

    // The test's bus activates nothing, whatever desktops the machine has installed:
    // "missing" below means missing.
    void privateBusActivatesNothing() {
        const QDBusReply<QStringList> names =
            QDBusConnection::sessionBus().interface()->activatableServiceNames();
        QVERIFY2(names.isValid(), qPrintable(names.error().message()));
        QCOMPARE(names.value(), QStringList{u"org.freedesktop.DBus"_s});
    }

    // Without the service the caller is told to raise the popup; the log says so once.
    void serviceMissing() {
        storeUnread(1);
        announcer_ = std::make_unique<DesktopAnnouncer>();
        QSignalSpy unavailable(announcer_.get(), &DesktopAnnouncer::sigUnavailable);
        announcer_->announce();
        QVERIFY(unavailable.wait(kWaitMs));
        announcer_->announce();
        QVERIFY(unavailable.wait(kWaitMs));
        QVERIFY(!announcer_->isActive());
        QFile log(home_->path(u"zeln_msg.log"_s));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(log.readAll().count("desktop notification not available"), 1);
    }

    // A service that owns the name and never answers, as one whose activation hangs:
    // the popup shows long before the bus would give up on the call.
    void serviceSilent() {
        storeUnread(1);
        startService({u"--silent"_s});
        QSignalSpy unavailable(announcer_.get(), &DesktopAnnouncer::sigUnavailable);
        announcer_->announce();
        QVERIFY(unavailable.wait(kWaitMs));
        QVERIFY(!announcer_->isActive());
        QCOMPARE(service_->calls(u"GetCapabilities"_s).size(), 1);
    }
};

QTEST_MAIN(TestDesktopAnnouncer)
#include "tst_desktopannouncer.moc"
