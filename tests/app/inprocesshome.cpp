#include "tests/app/inprocesshome.h"

#include "tests/tools/pushsimfixture.h"

#include <QDir>
#include <QFile>

namespace {

void useRuntimeOf(const QTemporaryDir& runtime) {
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace

InProcessHome::InProcessHome() : ownHome_(std::in_place) {
    home_ = ownHome_->path();
    qputenv("ZELN_HOME", home_.toLocal8Bit());
    useRuntimeOf(runtime_);
}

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
    QString text = QStringLiteral("[main]\nendpoint=http://127.0.0.1:%1/x\nrequest_time=3600\n"
                                  "pkcs11_module=%2\n")
                       .arg(QString::number(pushsimtest::closedPort()), keyModule);
    for (const QString& line : lines)
        text += line + QLatin1Char('\n');
    const QByteArray bytes = text.toUtf8();
    return ini.write(bytes) == bytes.size() && ini.flush();
}
