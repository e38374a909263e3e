/*
 * Prepares a home and a runtime folder for a client run inside the test process, writes its
 * settings file and stores fixture data in its database. The default constructor owns a temporary
 * home and publishes it as ZELN_HOME, while the KeepHome constructor takes whatever ZELN_HOME
 * already names. Both then point XDG_RUNTIME_DIR at this object's own runtime folder and select
 * the offscreen platform.
 */
#include "tests/app/inprocesshome.h"

#include "base/textcodec.h"
#include "store/messagestore.h"
#include "tests/tools/pushsimfixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

// These are set in this process's environment, so only what reads the environment afterwards sees
// them.
void useRuntimeOf(const QTemporaryDir& runtime) {
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace

// ownHome_ is built in place so the temporary home lives exactly as long as this object.
InProcessHome::InProcessHome() : ownHome_(std::in_place) {
    home_ = ownHome_->path();
    qputenv("ZELN_HOME", home_.toLocal8Bit());
    useRuntimeOf(runtime_);
}

// If ZELN_HOME is unset, home_ stays empty and writeSettings then refuses to write.
InProcessHome::InProcessHome(KeepHome) : home_(QString::fromLocal8Bit(qgetenv("ZELN_HOME"))) {
    useRuntimeOf(runtime_);
}

QString InProcessHome::filePath(const QString& name) const {
    return QDir(home_).filePath(name);
}

bool InProcessHome::writeSettings(const QString& keyModule, const QStringList& lines) const {
    QFile ini(filePath(QStringLiteral("zeln_msg.ini")));
    if (home_.isEmpty() || !ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The extra lines are appended after these defaults.
    QString text = QStringLiteral("[main]\nendpoint=http://127.0.0.1:%1/x\nrequest_time=86400\n"
                                  "pkcs11_module=%2\n")
                       .arg(QString::number(pushsimtest::closedPort()), keyModule);
    for (const QString& line : lines)
        text += line + QLatin1Char('\n');
    const QByteArray bytes = text.toUtf8();
    // A short write counts as failure, just like a failed flush.
    return ini.write(bytes) == bytes.size() && ini.flush();
}

MessagePtr InProcessHome::storeUnreadMessage(const std::string& databasePath, const char* id) {
    auto m = std::make_shared<Message>();
    m->sMessageId = id;
    m->sTrustId = "0";
    m->sTitle = textcodec::toNarrow(QStringLiteral("标题"));
    m->PublishTime.parse("2024-01-01 08:00:00");
    m->ExpireTime.parse("2030-01-01 00:00:00");
    m->Status = kStatusUnread;
    MessageStore store(databasePath, MessageStore::configuredKey());
    store.InsertMessages({m});
    // The row id is looked up by message id after the insert and narrowed to uInt; mid stays 0 if
    // the lookup does not set it.
    std::int64_t mid = 0;
    store.MessageExists(id, &mid);
    m->uMID = static_cast<uInt>(mid);
    return m;
}

bool InProcessHome::compileBannerSchema(const QString& dir) {
    QFile xml(dir + QStringLiteral("/notifications.gschema.xml"));
    if (!xml.open(QIODevice::WriteOnly))
        return false;
    xml.write(R"(<schemalist>
  <schema id="org.gnome.desktop.notifications" path="/org/gnome/desktop/notifications/">
    <key name="show-banners" type="b"><default>true</default></key>
  </schema>
</schemalist>
)");
    xml.close();
    // QProcess::execute returns a negative value when the tool cannot be started or crashes, so
    // only a real exit code 0 succeeds.
    return QProcess::execute(QStringLiteral("glib-compile-schemas"), {dir}) == 0;
}
