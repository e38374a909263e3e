#include "base/logging.h"
#include "platform/usb_watcher.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Without a running udev (containers) the watcher must say so and listen to nothing;
// with one it listens. USB events themselves need hardware and are not simulated.
class TstUsbWatcher : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startsOnlyWithUdev() {
        QTemporaryDir dir;
        const QString logPath = dir.filePath(QStringLiteral("usb.log"));
        logClose();
        QCOMPARE(logInit(logPath.toLocal8Bit().constData(), 0x60000, false), 0);
        const bool udevRunning = QFile::exists(QStringLiteral("/run/udev/control"));

        UsbWatcher watcher;
        QCOMPARE(watcher.start(), udevRunning);
        QCOMPARE(watcher.isWatching(), udevRunning);
        // A second start changes nothing.
        QCOMPARE(watcher.start(), udevRunning);
        logClose();

        QFile log(logPath);
        const QByteArray text = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
        QCOMPARE(text.count("udev is not running"), udevRunning ? 0 : 2);
    }
};

QTEST_GUILESS_MAIN(TstUsbWatcher)
#include "tst_usb_watcher.moc"
