#pragma once

// What the search tests share: a home of its own for every case, holding the
// fixture messages (D1 deleted) with their index brought up to date; the search as
// the list runs it; and the rows the index holds.
#include "base/logging.h"
#include "base/textcodec.h"
#include "config/appconfig.h"
#include "store/messagestore.h"
#include "store/searchcatchup.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace Qt::StringLiterals;

namespace searchtest {

inline MessagePtr makeMessage(const char* id, const char* trustId, int day, const QString& title,
                              const QString& pub, const QString& priv = QString()) {
    auto m = std::make_shared<Message>();
    m->sMessageId = id;
    m->sTrustId = trustId;
    m->sTitle = textcodec::toNarrow(title);
    m->sPubContent = textcodec::toNarrow(pub);
    m->sPrivateContent = textcodec::toNarrow(priv);
    m->PublishTime.parse("2024-06-01 08:00:00");
    m->PublishTime.day = day;
    m->ExpireTime.parse("2030-01-01 00:00:00");
    return m;
}

// Public messages P1 P2 Q1 G1, addressed ones A1 (T1) and B1 (T2), and D1 (T1),
// deleted; in this order of publication.
inline MessageList fixtureMessages() {
    return {
        makeMessage("P1", "0", 1, u"证书更新通知"_s, u"请于本月底前更新您的数字证书"_s),
        makeMessage("P2", "0", 2, u"System maintenance"_s, u"The service stops on Sunday"_s),
        makeMessage("A1", "T1", 3, u"账户提醒"_s, u"公开部分"_s, u"您的密码将于三天后过期"_s),
        makeMessage("B1", "T2", 4, u"Invoice ready"_s, u"see attachment"_s,
                    u"Secret code 4711 für 李四"_s),
        makeMessage("Q1", "0", 5, uR"(He said "AND" NEAR(x) * ^ 100% a_b \ {x}: -y)"_s,
                    u"quoted"_s),
        // In GB18030 these characters are 81 5A, 81 4A, 82 5A: "Z", "J" as second bytes.
        makeMessage("G1", "0", 6, u"乑丣俍"_s, u"😀"_s),
        makeMessage("D1", "T1", 7, u"证书更新通知 已删除"_s, u"gone"_s, u"密码 gone"_s),
    };
}

inline QStringList ids(const MessageList& list) {
    QStringList out;
    for (const auto& m : list)
        out << QString::fromStdString(m->sMessageId);
    return out;
}

inline QStringList search(const QString& text, const char* ownTrustId = "") {
    MessageList found;
    MessageStore().SearchMessages(textcodec::toNarrow(text), ownTrustId, found);
    return ids(found);
}

inline void deleteMessage(const char* id) {
    std::int64_t mid = 0;
    QVERIFY(MessageStore().MessageExists(id, &mid));
    MessageStore().DeleteMessages({uInt(mid)});
}

inline std::int64_t countOf(const char* sql) {
    MessageStore db(MessageStore::kFileName, MessageStore::configuredKey());
    db.Open(MessageStore::kFileName);
    auto stmt = db.Prepare(sql);
    return stmt && stmt->NextRow() ? stmt->ColumnInt64(0) : -1;
}

inline std::int64_t indexedCount() {
    return countOf("SELECT COUNT(*) FROM MESSAGE_SEARCH");
}

inline std::int64_t messageCount() {
    return countOf("SELECT COUNT(*) FROM MESSAGE");
}

// Every message has exactly one row in each index, and the indexes nothing else.
inline void verifyIndexedOnce() {
    QCOMPARE(indexedCount(), messageCount());
    QCOMPARE(countOf("SELECT COUNT(*) FROM MESSAGE WHERE MID NOT IN "
                     "(SELECT rowid FROM MESSAGE_SEARCH)"),
             0);
    QCOMPARE(countOf("SELECT COUNT(*) FROM MESSAGE_SEARCH_PAIRS"), messageCount());
    QCOMPARE(countOf("SELECT COUNT(*) FROM MESSAGE WHERE MID NOT IN "
                     "(SELECT rowid FROM MESSAGE_SEARCH_PAIRS)"),
             0);
}

// Brings the index up to date as the client does after its start, and waits for it.
inline void catchUp() {
    SearchCatchUp catchUp(MessageStore::kFileName, MessageStore::configuredKey());
    catchUp.start();
    catchUp.wait();
}

} // namespace searchtest

class SearchTestBase : public QObject {
    Q_OBJECT

protected:
    std::unique_ptr<QTemporaryDir> home_;

    QByteArray logText() const {
        QFile f(home_->filePath(u"zeln_msg.log"_s));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private Q_SLOTS:
    void init() {
        home_ = std::make_unique<QTemporaryDir>();
        qputenv("ZELN_HOME", home_->path().toLocal8Bit());
        AppConfig::instance().load(); // makes the folder the current directory
        logClose();
        logInit(textcodec::toNarrow(home_->filePath(u"zeln_msg.log"_s)).c_str(), LOG_TIME, false);
        MessageStore().CreateTables();
        MessageStore().InsertMessages(searchtest::fixtureMessages());
        searchtest::deleteMessage("D1");
        searchtest::catchUp();
    }

    void cleanup() { logClose(); }
};
