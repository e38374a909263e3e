#include "ui/uiresources.h"

#include <QFile>
#include <QGuiApplication>
#include <QtGlobal>

// Q_INIT_RESOURCE declares the registration functions, so it has to stand outside
// any namespace.
void initUiResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(res);
        Q_INIT_RESOURCE(qt_translation);
        return true;
    }();
    Q_UNUSED(registered);
}

QString uiImageFile(const QString& path, qreal* ratio) {
    *ratio = 1;
    // Between 1x and 2x (125 %, 150 %) the 2x drawing shrunk is sharper than the 1x
    // one enlarged.
    if (!qGuiApp || qGuiApp->devicePixelRatio() <= 1)
        return path;
    const QString sharp = path + QStringLiteral("@2x");
    if (!QFile::exists(sharp))
        return path;
    *ratio = 2;
    return sharp;
}

QPixmap uiPixmap(const QString& path) {
    qreal ratio = 1;
    QPixmap pixmap(uiImageFile(path, &ratio));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QStringList uiFontFamilies() {
    return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
            QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Microsoft YaHei"),
            QStringLiteral("sans-serif")};
}
