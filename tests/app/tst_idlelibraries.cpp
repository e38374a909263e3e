// What the idle client maps: the application object in this process, started with
// notify_style=popup on a private session bus. GNOME's notification settings come from a
// schema compiled for the test and GSettings' key file back end in a configuration
// folder of the test's own, so the test can switch banners from outside the client.
#include "app/zelnmessageapp.h"
#include "base/textcodec.h"
#include "store/messagestore.h"
#include "tests/app/inprocesshome.h"
#include "ui/baseview.h"

#include <QDir>
#include <QTest>

namespace {

constexpr int kWaitMs = 10000;

bool mapped(const char* library) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

bool popupOpen() {
    return BaseView::isViewOpen(QStringLiteral("notify_view"));
}

// The user's choice as the key file back end keeps it under XDG_CONFIG_HOME.
bool writeShowBanners(bool on) {
    const QString dir =
        QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/glib-2.0/settings");
    QFile keyFile(dir + QStringLiteral("/keyfile"));
    if (!QDir().mkpath(dir) || !keyFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = QByteArray("[org/gnome/desktop/notifications]\nshow-banners=") +
                            (on ? "true" : "false") + '\n';
    return keyFile.write(text) == text.size();
}

} // namespace

class TestIdleLibraries : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // GIO, and the libraries it pulls in, cost an idle client memory and start-up time:
    // they come with the first question of do not disturb, and the setting is read and
    // watched from then on.
    void gioLoadedWhenDoNotDisturbIsFirstAsked() {
        QCoreApplication::processEvents();
        QVERIFY(!mapped("libgio-2.0"));

        InProcessHome::storeUnreadMessage(ZELNMessageApp::instance()->databasePath(), "IDLE-1");
        ZELNMessageApp::instance()->checkUnreadAndNotify();
        // The start's announcement waits for the start's key read.
        QTRY_VERIFY_WITH_TIMEOUT(mapped("libgio-2.0"), kWaitMs);
        QVERIFY(!popupOpen());

        QVERIFY(writeShowBanners(true));
        QTRY_VERIFY_WITH_TIMEOUT(popupOpen(), kWaitMs);
    }
};

int main(int argc, char** argv) {
    QTemporaryDir schemas;
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    if (!InProcessHome::compileBannerSchema(schemas.path()) || !writeShowBanners(false))
        return 2;
    qputenv("GSETTINGS_SCHEMA_DIR", schemas.path().toLocal8Bit());
    qputenv("GSETTINGS_BACKEND", "keyfile");
    InProcessHome home;
    if (!home.writeSettings(QLatin1String(InProcessHome::kNoKeyModule),
                            {QStringLiteral("notify_style=popup")}))
        return 2;
    int appArgc = 1;
    ZELNMessageApp client(appArgc, argv);
    if (!client.start())
        return 2;
    TestIdleLibraries test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_idlelibraries.moc"
