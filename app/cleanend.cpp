/*
 * Keeps a small mark file that records the database file's size and change time in milliseconds as
 * "size ms". write stores the mark all at once through QSaveFile. take reads the mark and deletes
 * it at once. databaseUnchanged compares a taken mark with the file as it is now. A start calls
 * take, and a clean end calls write last.
 */
#include "app/cleanend.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace cleanend {

namespace {

// What the mark says about the database file: "size changed-ms".
QByteArray describe(const QString& databasePath) {
    const QFileInfo info(databasePath);
    // A missing file gives "-1 -1", and a mark parsed from it carries size -1, which
    // databaseUnchanged always rejects.
    if (!info.exists())
        return "-1 -1";
    return QByteArray::number(info.size()) + ' ' +
           QByteArray::number(info.lastModified().toMSecsSinceEpoch());
}

} // namespace

Mark take(const QString& markPath) {
    Mark mark;
    QFile file(markPath);
    if (!file.open(QIODevice::ReadOnly))
        return mark;
    // At most 64 bytes are read and the newline is trimmed, so "4096 123456\n" splits into the two
    // fields "4096" and "123456".
    const QList<QByteArray> fields = file.read(64).trimmed().split(' ');
    file.close();
    // The mark counts as present only once it is gone, so it can never vouch for a later start.
    if (!QFile::remove(markPath))
        return mark;
    mark.present = true;
    // Any other field count still leaves present true with size -1: the end was clean, but the
    // file's state is unknown.
    if (fields.size() == 2) {
        bool sizeOk = false, timeOk = false;
        mark.databaseSize = fields[0].toLongLong(&sizeOk);
        mark.databaseChangedMs = fields[1].toLongLong(&timeOk);
        if (!sizeOk || !timeOk)
            mark.databaseSize = mark.databaseChangedMs = -1;
    }
    return mark;
}

// All or nothing: a half-written mark after a crash here must not count.
bool write(const QString& markPath, const QString& databasePath) {
    QSaveFile file(markPath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(describe(databasePath) + '\n');
    return file.commit();
}

bool databaseUnchanged(const Mark& mark, const QString& databasePath) {
    // Both sides are rendered by the same number formatting, so size 4096 and time 123456 must
    // give "4096 123456" on each side.
    return mark.present && mark.databaseSize >= 0 &&
           describe(databasePath) == QByteArray::number(mark.databaseSize) + ' ' +
                                         QByteArray::number(mark.databaseChangedMs);
}

} // namespace cleanend
