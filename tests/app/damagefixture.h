#pragma once

// A database file of read messages, the last of which has content spilling over
// many overflow pages: only a query for that content reads them, which lets a test
// damage a page the start-up reads (the first) or one it does not.
#include "store/messagestore.h"

#include <QFile>
#include <QFileInfo>

namespace damagefixture {

constexpr qint64 kPageSize = SQLiteWrapper::kLegacyPageSize;

inline QString qtPath(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

inline MessagePtr readMessage(const std::string& id, std::size_t contentSize) {
    auto m = std::make_shared<Message>();
    m->sMessageId = id;
    m->sTrustId = "0";
    m->sTitle = "title " + id;
    m->sPubContent = std::string(contentSize, 'p');
    m->PublishTime.parse("2014-11-23 08:05:09");
    m->ExpireTime.parse("2030-01-01 00:00:00");
    m->Status = 1;
    return m;
}

// Makes the file, search index caught up; returns the offset of an overflow page.
inline qint64 makeDatabase(const std::string& path, const QByteArray& key) {
    MessageStore(path, key).CreateTables();
    MessageStore(path, key).InsertMessages({readMessage("a", 300), readMessage("b", 300)});
    const qint64 before = QFileInfo(qtPath(path)).size();
    MessageStore(path, key).InsertMessages({readMessage("long", 40 * kPageSize)});
    const qint64 after = QFileInfo(qtPath(path)).size();
    while (MessageStore(path, key).IndexSearchChunk() == MessageStore::IndexStep::More) {
    }
    return (before + (after - before) / 2) / kPageSize * kPageSize;
}

inline bool damagePage(const std::string& path, qint64 offset) {
    QFile db(qtPath(path));
    return db.open(QIODevice::ReadWrite) && db.seek(offset) &&
           db.write(QByteArray(kPageSize, '\x5a')) == kPageSize;
}

} // namespace damagefixture
