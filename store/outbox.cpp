#include "store/outbox.h"

#include "base/xexception.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QDateTime>
#include <sqlite3.h>

namespace outbox {

namespace {

// A table of its own, so that MESSAGE and CERT keep the layout every reader of the
// file knows.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS [OUTBOX] ([OID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "[MSGID] TEXT NOT NULL DEFAULT '', [KIND] INTEGER NOT NULL, [ACTION_TYPE] INTEGER NOT NULL "
    "DEFAULT 0, [PARAMS] TEXT NOT NULL DEFAULT '', [MADE] INTEGER NOT NULL)";
constexpr const char* kInsert =
    "INSERT INTO OUTBOX (MSGID,KIND,ACTION_TYPE,PARAMS,MADE) VALUES(?,?,?,?,?)";
constexpr const char* kOldest =
    "SELECT OID,MSGID,KIND,ACTION_TYPE,PARAMS,MADE FROM OUTBOX ORDER BY OID LIMIT ?";
constexpr const char* kSettle = "DELETE FROM OUTBOX WHERE OID=?";
constexpr const char* kDropExpired =
    "DELETE FROM OUTBOX WHERE MSGID<>'' AND EXISTS (SELECT 1 FROM MESSAGE WHERE "
    "MESSAGE.MSGID=OUTBOX.MSGID AND MESSAGE.EXPDATE<?)";
constexpr const char* kDropOfDeleted =
    "DELETE FROM OUTBOX WHERE KIND<>2 AND MSGID<>'' AND EXISTS (SELECT 1 FROM MESSAGE WHERE "
    "MESSAGE.MSGID=OUTBOX.MSGID AND MESSAGE.DELETE_STATUS=1)";
constexpr const char* kDropUnmatched =
    "DELETE FROM OUTBOX WHERE MADE<? AND NOT EXISTS (SELECT 1 FROM MESSAGE WHERE "
    "MESSAGE.MSGID=OUTBOX.MSGID)";
constexpr const char* kCount = "SELECT COUNT(*) FROM OUTBOX";

std::int64_t changes(SQLiteWrapper& db) {
    return sqlite3_changes64(db.handle());
}

std::unique_ptr<SQLiteStatement> prepared(SQLiteWrapper& db, const char* sql,
                                          const SqlParams& params) {
    auto stmt = db.Prepare(sql, params);
    if (!stmt)
        THROW_XEXCEPTION("sqlite", 0, "the outbox cannot be read: %s", sqlite3_errmsg(db.handle()));
    return stmt;
}

} // namespace

Report userAction(int actionType, const string_t& params, std::int64_t madeAt) {
    Report report;
    report.kind = UserAction;
    report.actionType = actionType;
    report.params = params;
    report.madeAt = madeAt;
    // Parsed as the action's sender parses it: empty pieces between colons do not count.
    QByteArrayList tokens = QByteArray::fromStdString(params).split(':');
    tokens.removeAll(QByteArray());
    if (tokens.size() == 2 && tokens[0] == "messageid")
        report.messageId = tokens[1].toStdString();
    return report;
}

std::int64_t now() {
    return QDateTime::currentSecsSinceEpoch();
}

void createTable(SQLiteWrapper& db) {
    db.Exec(kCreateTable);
}

void oweReceipts(SQLiteWrapper& db, const MessageList& messages, std::int64_t madeAt) {
    for (const MessagePtr& message : messages) {
        Report receipt;
        receipt.messageId = message->sMessageId;
        receipt.madeAt = madeAt;
        owe(db, receipt);
    }
}

void owe(SQLiteWrapper& db, const Report& report) {
    db.Exec(kInsert, {report.messageId, std::int64_t{report.kind}, std::int64_t{report.actionType},
                      report.params, report.madeAt});
}

std::vector<Report> oldest(SQLiteWrapper& db, int limit) {
    std::vector<Report> reports;
    auto stmt = prepared(db, kOldest, {std::int64_t{limit}});
    while (stmt->NextRow()) {
        Report report;
        report.id = stmt->ColumnInt64(0);
        report.messageId = stmt->ColumnText(1);
        report.kind = stmt->ColumnInt(2);
        report.actionType = stmt->ColumnInt(3);
        report.params = stmt->ColumnText(4);
        report.madeAt = stmt->ColumnInt64(5);
        reports.push_back(std::move(report));
    }
    if (stmt->failed())
        THROW_XEXCEPTION("sqlite", 0, "the outbox cannot be read: %s", sqlite3_errmsg(db.handle()));
    return reports;
}

void settle(SQLiteWrapper& db, const std::vector<std::int64_t>& ids) {
    for (std::int64_t id : ids)
        db.Exec(kSettle, {id});
}

std::int64_t dropStale(SQLiteWrapper& db, std::int64_t now) {
    db.Exec(kDropExpired, {now});
    std::int64_t dropped = changes(db);
    db.Exec(kDropOfDeleted);
    dropped += changes(db);
    db.Exec(kDropUnmatched, {now - kMaxAgeSeconds});
    return dropped + changes(db);
}

std::int64_t count(SQLiteWrapper& db) {
    auto stmt = prepared(db, kCount, {});
    if (!stmt->NextRow())
        THROW_XEXCEPTION("sqlite", 0, "the outbox cannot be counted: %s",
                         sqlite3_errmsg(db.handle()));
    return stmt->ColumnInt64(0);
}

} // namespace outbox
