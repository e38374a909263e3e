#include "ui/uiresources.h"

#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QtGlobal>
#include <algorithm>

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

namespace {

// Empty for anything else: Qt then guesses, as it would.
QByteArray imageFormatOf(const QByteArray& head) {
    if (head.startsWith("\x89PNG"))
        return QByteArrayLiteral("png");
    if (head.startsWith(QByteArray("\0\0\1\0", 4)))
        return QByteArrayLiteral("ico");
    return {};
}

// Every image the file holds: an ICO file holds one per size.
void addImagesOf(QIcon& icon, const QString& file, qreal ratio) {
    QFile device(file);
    if (!device.open(QIODevice::ReadOnly))
        return;
    const QByteArray format = imageFormatOf(device.peek(4));
    QImageReader reader(&device, format);
    // Left on, it asks every plug-in before the named format's own handler.
    reader.setAutoDetectImageFormat(format.isEmpty());
    const int count = std::max(reader.imageCount(), 1);
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !reader.jumpToNextImage())
            break;
        QImage image;
        if (!reader.read(&image))
            break;
        image.setDevicePixelRatio(ratio);
        icon.addPixmap(QPixmap::fromImage(image));
    }
}

} // namespace

QIcon uiIcon(const QString& path) {
    QIcon icon;
    addImagesOf(icon, path, 1);
    const QString sharp = path + QStringLiteral("@2x");
    if (QFile::exists(sharp))
        addImagesOf(icon, sharp, 2);
    return icon;
}

QStringList uiFontFamilies() {
    return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
            QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Microsoft YaHei"),
            QStringLiteral("sans-serif")};
}
