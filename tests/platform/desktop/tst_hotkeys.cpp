// The X11 hot keys against a private Xvfb, pressed with XTEST through xdotool, the
// way a person's keyboard reaches the server.
#include "base/logging.h"
#include "platform/desktop/hotkeys.h"
#include "tests/platform/desktop/privatexvfb.h"

#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <cstdlib>
#include <thread>
#include <xcb/xcb.h>

namespace {

constexpr int kWaitMs = 10000;

// Presses the keys in order and releases them in reverse, like fingers on a
// keyboard; the last one is the letter.
bool press(const QStringList& keys) {
    QStringList args;
    for (const QString& k : keys)
        args << QStringLiteral("keydown") << k;
    for (auto it = keys.crbegin(); it != keys.crend(); ++it)
        args << QStringLiteral("keyup") << *it;
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

bool tap(const QString& key) {
    return QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), key}) == 0;
}

// Left Ctrl, left Alt, W.
const QStringList kMarker = {QStringLiteral("37"), QStringLiteral("64"), QStringLiteral("w")};
constexpr int kMarkerValue = 3;

// Whether the server's key vector shows the key pressed, asked until it does or the
// wait runs out; a frozen keyboard holds the press back.
bool waitUntilPressed(xcb_connection_t* c, std::uint8_t keycode) {
    const QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        xcb_query_keymap_reply_t* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
        const bool pressed = reply && (reply->keys[keycode / 8] & (1u << (keycode % 8)));
        std::free(reply);
        if (pressed)
            return true;
        QThread::msleep(20);
    }
    return false;
}

} // namespace

class TestHotKeys : public QObject {
    Q_OBJECT

    GlobalHotKeys keys_;
    QTemporaryDir logDir_;

    QByteArray logText() const {
        QFile file(logDir_.filePath(QStringLiteral("zeln_msg.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(logDir_.isValid());
        QCOMPARE(logInit(qPrintable(logDir_.filePath(QStringLiteral("zeln_msg.log"))), 0, false),
                 0);
        QVERIFY(keys_.start());
    }

    void cleanupTestCase() { logClose(); }

    // Keys another program holds (here the keys this test already took) are named in
    // the log line, each hot key once, however many grabs it took.
    void refusedKeysAreNamed() {
        GlobalHotKeys second;
        QVERIFY(!second.start());
        const QByteArray log = logText();
        QVERIFY2(log.contains("hot keys: the X server refused 16 of 16 key grabs"), log);
        QVERIFY2(log.contains("left Ctrl+left Alt+Q, left Ctrl+left Alt+W, left Ctrl+left "
                              "Alt+E, left Ctrl+right Alt+E, right Ctrl+left Alt+D\n"),
                 log);
    }

    void combination_data() {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<int>("value");
        // Keycodes of the server's default map: xdotool given a modifier's name also
        // presses the left key of that modifier.
        const QString lc = QStringLiteral("37"), rc = QStringLiteral("105"),
                      la = QStringLiteral("64"), ra = QStringLiteral("108");
        const QString q = QStringLiteral("q"), w = QStringLiteral("w"), e = QStringLiteral("e"),
                      d = QStringLiteral("d");
        QTest::newRow("left ctrl left alt Q quits") << QStringList{lc, la, q} << 0;
        QTest::newRow("left ctrl left alt W opens") << QStringList{lc, la, w} << 3;
        QTest::newRow("left ctrl left alt E closes") << QStringList{lc, la, e} << 4;
        QTest::newRow("left ctrl right alt E fetches") << QStringList{lc, ra, e} << 1;
        QTest::newRow("right ctrl left alt D") << QStringList{rc, la, d} << 2;
        QTest::newRow("alt pressed first") << QStringList{la, lc, q} << 0;
        QTest::newRow("both alts: left wins for E") << QStringList{lc, la, ra, e} << 4;
        // Wrong sides: the modifier bits are the same, the keys are not.
        QTest::newRow("right ctrl left alt Q") << QStringList{rc, la, q} << -1;
        QTest::newRow("left ctrl right alt Q") << QStringList{lc, ra, q} << -1;
        QTest::newRow("left ctrl right alt W") << QStringList{lc, ra, w} << -1;
        QTest::newRow("right ctrl right alt E") << QStringList{rc, ra, e} << -1;
        QTest::newRow("right ctrl left alt E") << QStringList{rc, la, e} << -1;
        QTest::newRow("left ctrl left alt D") << QStringList{lc, la, d} << -1;
        QTest::newRow("right ctrl right alt D") << QStringList{rc, ra, d} << -1;
        QTest::newRow("both ctrls left alt D") << QStringList{lc, rc, la, d} << -1;
        QTest::newRow("ctrl alone Q") << QStringList{lc, q} << -1;
        QTest::newRow("alt alone W") << QStringList{la, w} << -1;
    }

    // A combination that must do nothing is followed by one that must: as the
    // server keeps the order of events, a wrong report would come before it.
    void combination() {
        QFETCH(QStringList, keys);
        QFETCH(int, value);
        QSignalSpy spy(&keys_, &GlobalHotKeys::sigHotKey);
        QVERIFY(press(keys));
        QList<int> expected;
        if (value >= 0)
            expected << value;
        QVERIFY(press(kMarker));
        expected << kMarkerValue;
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), expected.size(), kWaitMs);
        QTest::qWait(50); // a report too many would arrive with the last
        QList<int> got;
        for (const QList<QVariant>& args : spy)
            got << args.at(0).toInt();
        QCOMPARE(got, expected);
    }

    // Caps Lock and Num Lock add modifier bits of their own to the key event.
    void locksOn_data() {
        QTest::addColumn<QString>("lock");
        QTest::newRow("caps lock") << QStringLiteral("Caps_Lock");
        QTest::newRow("num lock") << QStringLiteral("Num_Lock");
    }

    void locksOn() {
        QFETCH(QString, lock);
        QSignalSpy spy(&keys_, &GlobalHotKeys::sigHotKey);
        QVERIFY(tap(lock));
        // Left Ctrl, right Alt, E.
        const bool pressed =
            press({QStringLiteral("37"), QStringLiteral("108"), QStringLiteral("e")});
        QVERIFY(tap(lock));
        QVERIFY(pressed);
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, kWaitMs);
        QCOMPARE(spy.at(0).at(0).toInt(), 1);
    }

    // The letter's press freezes the keyboard until its modifiers are read. A GUI
    // thread that stalls (here: waiting for the helper below) must not keep it
    // frozen: the helper presses the hot key, then a plain key, and looks from a
    // connection of its own whether the server has taken that key's press.
    void stalledGuiThreadDoesNotFreezeTheKeyboard() {
        QSignalSpy spy(&keys_, &GlobalHotKeys::sigHotKey);
        bool thawed = false;
        std::thread helper([&] {
            xcb_connection_t* c = xcb_connect(nullptr, nullptr);
            if (xcb_connection_has_error(c) == 0 && press(kMarker) &&
                QProcess::execute(QStringLiteral("xdotool"),
                                  {QStringLiteral("keydown"), QStringLiteral("38")}) == 0)
                thawed = waitUntilPressed(c, 38);
            QProcess::execute(QStringLiteral("xdotool"),
                              {QStringLiteral("keyup"), QStringLiteral("38")});
            xcb_disconnect(c);
        });
        helper.join();
        QVERIFY(thawed);
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, kWaitMs);
        QCOMPARE(spy.at(0).at(0).toInt(), kMarkerValue);
    }
};

int main(int argc, char** argv) {
    return runOnPrivateXvfb<TestHotKeys>(argc, argv);
}

#include "tst_hotkeys.moc"
