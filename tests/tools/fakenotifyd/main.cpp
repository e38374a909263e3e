// A stand-in for the desktop's notification service on a private session bus: it
// owns org.freedesktop.Notifications, records every call made to it, and raises
// ActionInvoked and NotificationClosed when a test asks it to, through its own
// control interface, which also switches do not disturb (the Inhibited property, with
// PropertiesChanged). Each call is also printed as a JSON line on standard output.
//
//   zeln_fakenotifyd [--markup] [--no-inhibited] [--silent] [--act-before-reply KEY]
//     --markup: the service reads body markup
//     --silent: GetCapabilities is never answered, as with a service whose activation
//       hangs
//     --no-inhibited: the service has no Inhibited property, as older ones
//     --act-before-reply KEY: each Notify raises ActionInvoked(id, KEY) before its reply
//       leaves, as a service may when the user is quicker than the bus
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>
#include <cstdio>
#include <utility>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

void emitSignal(const char* name, const QVariantList& arguments) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QString::fromLatin1(name));
    signal.setArguments(arguments);
    QDBusConnection::sessionBus().send(signal);
}

// An image-data hint, (iiibiiay), as one line: its shape and the MD5 of its pixels.
QString imageValue(const QDBusArgument& argument) {
    int width = 0, height = 0, rowStride = 0, bitsPerSample = 0, channels = 0;
    bool hasAlpha = false;
    QByteArray data;
    argument.beginStructure();
    argument >> width >> height >> rowStride >> hasAlpha >> bitsPerSample >> channels >> data;
    argument.endStructure();
    return QStringLiteral("%1x%2 stride %3 alpha %4 bits %5 channels %6 md5 %7")
        .arg(width)
        .arg(height)
        .arg(rowStride)
        .arg(int(hasAlpha))
        .arg(bitsPerSample)
        .arg(channels)
        .arg(QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()));
}

QJsonObject hintValues(const QVariantMap& hints) {
    QJsonObject values;
    for (auto it = hints.cbegin(); it != hints.cend(); ++it) {
        if (it.value().canConvert<QDBusArgument>())
            values.insert(it.key(), imageValue(it.value().value<QDBusArgument>()));
        else
            values.insert(it.key(), it.value().toString());
    }
    return values;
}

} // namespace

class FakeNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
    Q_PROPERTY(bool Inhibited READ inhibited)

public:
    FakeNotifications(bool markup, bool silent, QString earlyAction)
        : markup_(markup), silent_(silent), earlyAction_(std::move(earlyAction)) {}

    QJsonArray calls;

    bool inhibited() const { return inhibited_; }
    void setInhibited(bool inhibited) {
        inhibited_ = inhibited;
        QDBusMessage signal =
            QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                       QStringLiteral("PropertiesChanged"));
        signal << kInterface << QVariantMap{{QStringLiteral("Inhibited"), inhibited}}
               << QStringList();
        QDBusConnection::sessionBus().send(signal);
    }

public Q_SLOTS:
    QStringList GetCapabilities() {
        record({{QStringLiteral("call"), QStringLiteral("GetCapabilities")}});
        if (silent_) {
            setDelayedReply(true); // and never sent
            return {};
        }
        QStringList caps{QStringLiteral("actions"), QStringLiteral("body")};
        if (markup_)
            caps << QStringLiteral("body-markup");
        return caps;
    }

    uint Notify(const QString& appName, uint replacesId, const QString& icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int timeout) {
        const uint id = ++lastId_;
        record({{QStringLiteral("call"), QStringLiteral("Notify")},
                {QStringLiteral("id"), int(id)},
                {QStringLiteral("appName"), appName},
                {QStringLiteral("replacesId"), int(replacesId)},
                {QStringLiteral("icon"), icon},
                {QStringLiteral("summary"), summary},
                {QStringLiteral("body"), body},
                {QStringLiteral("actions"), QJsonArray::fromStringList(actions)},
                {QStringLiteral("hints"), hintValues(hints)},
                {QStringLiteral("timeout"), timeout}});
        if (!earlyAction_.isEmpty())
            emitSignal("ActionInvoked", {id, earlyAction_});
        return id;
    }

    void CloseNotification(uint id) {
        record({{QStringLiteral("call"), QStringLiteral("CloseNotification")},
                {QStringLiteral("id"), int(id)}});
    }

private:
    void record(const QJsonObject& call) {
        calls.append(call);
        std::printf("%s\n", QJsonDocument(call).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
    }

    bool markup_;
    bool silent_;
    QString earlyAction_;
    uint lastId_ = 0;
    bool inhibited_ = false;
};

// What tests steer the service with.
class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zeln.FakeNotifications")

public:
    explicit Control(FakeNotifications* service) : service_(service) {}

public Q_SLOTS:
    // The calls so far, as a JSON array.
    QString Calls() { return QString::fromUtf8(QJsonDocument(service_->calls).toJson()); }
    void InvokeAction(uint id, const QString& key) { emitSignal("ActionInvoked", {id, key}); }
    void Close(uint id, uint reason) { emitSignal("NotificationClosed", {id, reason}); }
    void SetInhibited(bool inhibited) { service_->setInhibited(inhibited); }

private:
    FakeNotifications* service_;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const bool markup = arguments.contains(QStringLiteral("--markup"));
    const qsizetype early = arguments.indexOf(QStringLiteral("--act-before-reply"));
    FakeNotifications service(markup, arguments.contains(QStringLiteral("--silent")),
                              early > 0 ? arguments.value(early + 1) : QString());
    Control control(&service);
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusConnection::RegisterOptions exported = QDBusConnection::ExportAllSlots;
    if (!arguments.contains(QStringLiteral("--no-inhibited")))
        exported |= QDBusConnection::ExportAllProperties;
    if (!bus.registerObject(kPath, &service, exported) ||
        !bus.registerObject(QStringLiteral("/control"), &control,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "zeln_fakenotifyd: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "main.moc"
