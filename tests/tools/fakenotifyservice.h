/*
 * Starts the fake notification daemon as a child process and drives it through D-Bus calls to its
 * /control object, reached under the name org.freedesktop.Notifications that the daemon owns on
 * the session bus. start() has to succeed before the other calls mean anything, and the destructor
 * kills the child and waits for it to end.
 */
#pragma once

#include <QDBusInterface>
#include <QDBusReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// zeln_fakenotifyd, the stand-in for the desktop's notification service, as a child
// process on the test's session bus, with what its control interface offers. Define
// ZELN_FAKENOTIFYD_PATH to its program.
class FakeNotifyService {
public:
    bool start(const QStringList& arguments = {}) {
        process_.start(QStringLiteral(ZELN_FAKENOTIFYD_PATH), arguments);
        // True only when the first line the child prints within ten seconds is "ready", which it
        // prints after registering both objects and the name.
        return process_.waitForReadyRead(10000) && process_.readLine().trimmed() == "ready";
    }
    ~FakeNotifyService() {
        process_.kill();
        process_.waitForFinished();
    }

    QJsonArray calls(const QString& name) const {
        QDBusReply<QString> reply = control().call(QStringLiteral("Calls"));
        QJsonArray matching;
        // On a failed call the reply value is an empty string, which parses to an empty array, so
        // the result is empty rather than an error.
        for (const QJsonValue& call : QJsonDocument::fromJson(reply.value().toUtf8()).array()) {
            if (call[QStringLiteral("call")].toString() == name)
                matching.append(call);
        }
        return matching;
    }
    // Needs at least one recorded Notify call.
    QJsonObject lastNotify() const { return calls(QStringLiteral("Notify")).last().toObject(); }
    void invoke(uint id, const QString& key) {
        control().call(QStringLiteral("InvokeAction"), id, key);
    }
    void close(uint id, uint reason) { control().call(QStringLiteral("Close"), id, reason); }
    void setInhibited(bool inhibited) { control().call(QStringLiteral("SetInhibited"), inhibited); }

private:
    // A new proxy for each call, so nothing is held between calls; it reaches whichever process
    // owns org.freedesktop.Notifications at that moment.
    static QDBusInterface control() {
        return QDBusInterface(QStringLiteral("org.freedesktop.Notifications"),
                              QStringLiteral("/control"),
                              QStringLiteral("org.zeln.FakeNotifications"));
    }
    QProcess process_;
};
