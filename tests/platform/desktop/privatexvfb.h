#pragma once

// The X11 tests' main: a private Xvfb first, since the application connects to its
// display when it is made, then the test on Qt's xcb platform, then the server ends.
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <cstdio>

template <typename Test>
int runOnPrivateXvfb(int argc, char** argv) {
    QProcess xvfb;
    xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb.start(QStringLiteral("Xvfb"),
               {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("640x480x24")});
    if (!xvfb.waitForReadyRead(30000)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qputenv("DISPLAY", ':' + xvfb.readLine().trimmed());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int result = 0;
    {
        QGuiApplication app(argc, argv);
        Test test;
        result = QTest::qExec(&test, argc, argv);
    }
    xvfb.terminate();
    xvfb.waitForFinished(10000);
    return result;
}
