// GNOME's banner setting on a desktop that does not install GNOME's schemas (KDE,
// Xfce, a bare window manager): nothing is watched and nothing is held back.
#include "platform/desktop/bannersetting.h"

#include <QCoreApplication>
#include <QTest>

class TestBannerSetting : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // GLib ends the process when asked for settings of a schema it does not know.
    void withoutTheSchemaNothingIsHeldBack() {
        BannerSetting banners;
        QVERIFY(!banners.isWatching());
        QVERIFY(!banners.bannersOff());
    }
};

int main(int argc, char** argv) {
    // No system schemas, none of the user's: as on a desktop without GNOME's.
    qputenv("XDG_DATA_DIRS", "/nonexistent");
    qputenv("XDG_DATA_HOME", "/nonexistent");
    qunsetenv("GSETTINGS_SCHEMA_DIR");
    QCoreApplication app(argc, argv);
    TestBannerSetting test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_bannersetting.moc"
