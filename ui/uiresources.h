#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

// Registers the images and the Qt translation compiled into the window library.
// The library is static, so the linker drops resource data that nothing refers to;
// every window calls this, and so must anyone who reads ":/res/..." before a window
// exists (the translator at start-up). Safe to call more than once.
void initUiResources();

// The file to read for the image at `path` on this application's screens: its 2x
// drawing ("path@2x") where the screens are denser than 1x and one exists, else
// `path`. `ratio` receives the file's pixels per logical pixel.
QString uiImageFile(const QString& path, qreal* ratio);

// The image at `path` as uiImageFile picks it, marked with its ratio so it is laid
// out at its 1x size and painted with all of its pixels.
QPixmap uiPixmap(const QString& path);

// The icon at `path` (with its 2x drawing where one exists), read as PNG or ICO as
// its first bytes say. A resource path has no suffix, and an icon left to guess its
// format loads every image plug-in there is to ask each one.
QIcon uiIcon(const QString& path);

// The font families for the windows' Chinese text, best first: CJK sans faces, then
// the desktop's sans. A form naming a face the machine lacks (SimSun) would get
// whatever fontconfig substitutes for it, a serif face.
QStringList uiFontFamilies();
