#pragma once

#include "base/logging.h"
#include "base/textcodec.h"
#include "config/appconfig.h"
#include "store/messagestore.h"
#include "store/searchcatchup.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <memory>
#include <sqlite3.h>
#include <string>

// What the benchmarks build their databases from.
namespace benchstore {

// A message of the size the service sends; one in ten public, the rest spread over
// fifty trust ids. Publication seconds vary so that ordering by time has work to do.
inline MessagePtr makeMessage(int i, int firstId) {
    auto m = std::make_shared<Message>();
    m->sMessageId = "MSG-" + std::to_string(firstId + i);
    m->sTrustId = i % 10 == 0 ? "0" : "TRUST-" + std::to_string(i % 50);
    m->sTitle = "Certificate renewal notice " + std::to_string(i);
    m->sPubContent = std::string(200, 'p');
    m->sPrivateContent = std::string(100, 's');
    m->PublishTime.parse("2014-11-23 08:05:09");
    m->PublishTime.second = i % 60;
    m->ExpireTime.parse("2030-01-01 00:00:00");
    return m;
}

inline MessageList makeMessages(int count, int firstId) {
    MessageList list;
    list.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        list.push_back(makeMessage(i, firstId));
    return list;
}

// The database file through plain SQLite calls, opened with the same cipher and key as
// the store: the baseline the store's own path is measured against, and a fast way
// to fill large files.
class BareDatabase {
public:
    BareDatabase(const std::string& fileName, const QByteArray& key) {
        sqlite3_open(fileName.c_str(), &db_);
        sqlite3mc_config_cipher(db_, "aes128cbc", "default:legacy_page_size",
                                SQLiteWrapper::kLegacyPageSize);
        sqlite3_key(db_, key.constData(), static_cast<int>(key.size()));
        prepare(find_, "SELECT MID FROM MESSAGE WHERE MSGID=?");
        prepare(insert_, "INSERT INTO MESSAGE (MSGID,TRUSTID,TITLE,PUB_CONTENT,PRIV_CONTENT,"
                         "PUBDATE,EXPDATE,STATUS,DELETE_STATUS) VALUES(?,?,?,?,?,?,?,?,0)");
    }
    ~BareDatabase() {
        sqlite3_finalize(find_);
        sqlite3_finalize(insert_);
        sqlite3_close_v2(db_);
    }
    BareDatabase(const BareDatabase&) = delete;
    BareDatabase& operator=(const BareDatabase&) = delete;

    bool ok() const { return find_ && insert_; }
    void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

    // The row id of the message id, 0 when it is not stored.
    sqlite3_int64 find(const std::string& messageId) {
        sqlite3_bind_text(find_, 1, messageId.data(), static_cast<int>(messageId.size()),
                          SQLITE_STATIC);
        const sqlite3_int64 mid =
            sqlite3_step(find_) == SQLITE_ROW ? sqlite3_column_int64(find_, 0) : 0;
        sqlite3_reset(find_);
        return mid;
    }

    bool insert(const Message& m) {
        bindText(1, m.sMessageId);
        bindText(2, m.sTrustId);
        bindText(3, m.sTitle);
        bindText(4, m.sPubContent);
        bindText(5, m.sPrivateContent);
        sqlite3_bind_int64(insert_, 6, m.PublishTime.toSeconds());
        sqlite3_bind_int64(insert_, 7, m.ExpireTime.toSeconds());
        sqlite3_bind_int64(insert_, 8, m.Status);
        const bool done = sqlite3_step(insert_) == SQLITE_DONE;
        sqlite3_reset(insert_);
        return done;
    }

private:
    void prepare(sqlite3_stmt*& stmt, const char* sql) {
        sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    }
    void bindText(int index, const std::string& text) {
        sqlite3_bind_text(insert_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_STATIC);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* find_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

// Fills the store's tables in the file with count messages (ids from firstId) of the
// given status, in one transaction, without holding them all in memory.
inline void fillDatabase(const std::string& fileName, const QByteArray& key, int count, int firstId,
                         Int status = kStatusUnread) {
    MessageStore(fileName, key).CreateTables();
    BareDatabase db(fileName, key);
    db.exec("BEGIN");
    for (int i = 0; i < count; ++i) {
        MessagePtr m = makeMessage(i, firstId);
        m->Status = status;
        db.insert(*m);
    }
    db.exec("COMMIT");
}

// fillDatabase with the search index caught up, as in a client that has run a while.
// Returns the size of the file in bytes.
inline qint64 fillIndexedDatabase(const std::string& fileName, const QByteArray& key, int count,
                                  int firstId, Int status = kStatusUnread) {
    fillDatabase(fileName, key, count, firstId, status);
    SearchCatchUp catchUp(fileName, key);
    catchUp.start();
    catchUp.wait();
    return QFileInfo(QString::fromStdString(fileName)).size();
}

// Chinese text of about `bytes` bytes in GB18030 (two a character), sentences of a
// notice drawn at random: varied between messages, but repeating its words as prose
// does, so that pages, overflow pages and the search index fill as with the service's
// texts (random characters would give every message its own trigrams).
inline string_t realisticText(std::uint32_t& seed, int bytes) {
    static const QStringList sentences = {
        QStringLiteral("您的数字证书即将到期，请及时办理更新手续。"),
        QStringLiteral("为保障您的业务正常开展，请于有效期届满前完成证书更新。"),
        QStringLiteral("系统将于本周六凌晨进行例行维护，期间服务暂停。"),
        QStringLiteral("如有疑问，请拨打客户服务热线或访问我们的网站。"),
        QStringLiteral("根据相关管理办法，证书持有人应妥善保管私钥及口令。"),
        QStringLiteral("本次升级后，客户端将支持新的签名算法。"),
        QStringLiteral("请勿将证书介质借给他人使用，以免造成损失。"),
        QStringLiteral("您申请的业务已经受理，审核结果将另行通知。"),
        QStringLiteral("发票已经开具，请登录系统下载电子发票。"),
        QStringLiteral("感谢您一直以来对我们工作的支持与配合。"),
        QStringLiteral("新版驱动程序已经发布，建议尽快安装。"),
        QStringLiteral("年度检查工作已经开始，请按要求提交材料。"),
    };
    QString text;
    while (text.size() < bytes / 2) {
        seed = seed * 1664525u + 1013904223u;
        text += sentences.at(int((seed >> 8) % std::uint32_t(sentences.size())));
    }
    text.truncate(bytes / 2);
    return textcodec::toNarrow(text);
}

// A number in [low, high], drawn from seed.
inline int drawBetween(std::uint32_t& seed, int low, int high) {
    seed = seed * 1664525u + 1013904223u;
    return low + int((seed >> 8) % std::uint32_t(high - low + 1));
}

// fillDatabase with messages of the sizes a real history holds: public bodies of
// 200 to 2,000 bytes, private parts of 100 to 600 bytes for addressed messages,
// Chinese titles. Leaves the search index as it was.
inline void fillRealisticMessages(const std::string& fileName, const QByteArray& key, int count,
                                  int firstId, Int status = kStatusUnread) {
    MessageStore(fileName, key).CreateTables();
    BareDatabase db(fileName, key);
    std::uint32_t seed = 7;
    db.exec("BEGIN");
    for (int i = 0; i < count; ++i) {
        MessagePtr m = makeMessage(i, firstId);
        m->Status = status;
        m->sTitle = textcodec::toNarrow(QStringLiteral("关于证书更新的通知 第%1号").arg(i));
        m->sPubContent = realisticText(seed, drawBetween(seed, 200, 2000));
        m->sPrivateContent = m->sTrustId == kPublicTrustId
                                 ? string_t()
                                 : realisticText(seed, drawBetween(seed, 100, 600));
        db.insert(*m);
    }
    db.exec("COMMIT");
}

// fillRealisticMessages with the search index caught up with them, as in a client
// that has run a while. Returns the size of the file in bytes.
inline qint64 fillRealisticDatabase(const std::string& fileName, const QByteArray& key, int count,
                                    int firstId, Int status = kStatusUnread) {
    fillRealisticMessages(fileName, key, count, firstId, status);
    SearchCatchUp catchUp(fileName, key);
    catchUp.start();
    catchUp.wait();
    return QFileInfo(QString::fromStdString(fileName)).size();
}

// ZELN_HOME in a fresh folder, which becomes the current directory, with an empty
// database. The INI text, when given, is written before the configuration is read, so
// that it takes effect.
class BenchHome {
public:
    enum Log { NoLog, WithLog };

    explicit BenchHome(Log log = NoLog, const QByteArray& iniText = {}) {
        qputenv("ZELN_HOME", dir_.path().toLocal8Bit());
        if (!iniText.isEmpty()) {
            QFile ini(dir_.filePath(QStringLiteral("zeln_msg.ini")));
            if (ini.open(QIODevice::WriteOnly))
                ini.write(iniText);
        }
        AppConfig::instance().load();
        if (log == WithLog)
            logInit(textcodec::toNarrow(dir_.filePath(QStringLiteral("zeln_msg.log"))).c_str(),
                    LOG_TIME, false);
        MessageStore().CreateTables();
    }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;

private:
    QTemporaryDir dir_;
};

} // namespace benchstore
