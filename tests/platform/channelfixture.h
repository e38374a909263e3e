#pragma once

// What the command channel's tests share: a log to read back, an empty runtime folder
// for every case, and a post served while the test's own thread runs the channel.
#include "base/logging.h"
#include "platform/commandchannel.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <future>
#include <memory>

class ChannelTestBase : public QObject {
    Q_OBJECT

protected:
    QTemporaryDir logDir_;
    std::unique_ptr<QTemporaryDir> runtime_;

    QString logPath() const { return logDir_.filePath(QStringLiteral("zeln_msg.log")); }
    QByteArray logText() const {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // post blocks until the reply, so it runs on a thread of its own while this one
    // runs the channel's events. A command that was taken is already queued when the
    // reply comes, so it has arrived when this returns.
    static bool postAndServe(int number, int lParam, QString* error) {
        auto result = std::async(std::launch::async, [=] {
            QString text;
            const bool ok = CommandChannel::post(number, lParam, &text);
            return std::make_pair(ok, text);
        });
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QTest::qWait(5);
        QCoreApplication::sendPostedEvents();
        const auto [ok, text] = result.get();
        if (error)
            *error = text;
        return ok;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(logDir_.isValid());
        QCOMPARE(logInit(logPath().toLocal8Bit().constData(), 0, false), 0);
    }

    void cleanupTestCase() { logClose(); }

    // Every case gets an empty runtime folder of its own.
    void init() {
        runtime_ = std::make_unique<QTemporaryDir>();
        QVERIFY(runtime_->isValid());
        qputenv("XDG_RUNTIME_DIR", runtime_->path().toLocal8Bit());
    }
};
