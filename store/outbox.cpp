/*
 * Keeps the OUTBOX table of reports owed to the service in SQLite: it creates and extends the
 * table, inserts reports, lists the ones due oldest first, counts refusals with a time for the
 * next try, moves rows past the refusal bounds into OUTBOX_ASIDE, and deletes settled or stale
 * rows. Every read goes through prepared(), which throws XException when a statement cannot be
 * prepared, and listed() maps each row by the column order of kColumns. createTable must run
 * first, since the other queries name the added columns.
 */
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
// Added to a table made before them, with defaults, so that a client that knows only
// the columns above still writes and reads its rows as before.
struct AddedColumn {
    const char* name;
    const char* definition;
};
// addMissingColumns adds each of these at most once, matched by name, and ALTER TABLE appends them
// in this order.
constexpr AddedColumn kAddedColumns[] = {
    {"UKEY", "[UKEY] INTEGER NOT NULL DEFAULT -1"},
    {"REFUSALS", "[REFUSALS] INTEGER NOT NULL DEFAULT 0"},
    {"FIRST_REFUSED", "[FIRST_REFUSED] INTEGER NOT NULL DEFAULT 0"},
    {"NEXT_TRY_MS", "[NEXT_TRY_MS] INTEGER NOT NULL DEFAULT 0"},
    {"FAULT", "[FAULT] TEXT NOT NULL DEFAULT ''"},
};
// Reports the service would not take, kept for whoever looks into it; nothing sends
// them again.
constexpr const char* kCreateAsideTable =
    "CREATE TABLE IF NOT EXISTS [OUTBOX_ASIDE] ([OID] INTEGER NOT NULL PRIMARY KEY, "
    "[MSGID] TEXT NOT NULL DEFAULT '', [KIND] INTEGER NOT NULL, [ACTION_TYPE] INTEGER NOT NULL "
    "DEFAULT 0, [PARAMS] TEXT NOT NULL DEFAULT '', [MADE] INTEGER NOT NULL, [UKEY] INTEGER NOT "
    "NULL DEFAULT -1, [REFUSALS] INTEGER NOT NULL, [FIRST_REFUSED] INTEGER NOT NULL, [FAULT] "
    "TEXT NOT NULL DEFAULT '', [ASIDE] INTEGER NOT NULL)";
// OID comes from AUTOINCREMENT, so ids grow with insertion and are not reused; the refusal columns
// start at their defaults, and UKEY takes the key state.
constexpr const char* kInsert =
    "INSERT INTO OUTBOX (MSGID,KIND,ACTION_TYPE,PARAMS,MADE,UKEY) VALUES(?,?,?,?,?,?)";
// readReport reads these by position, 0 for OID through 9 for FAULT, so the two must change
// together; NEXT_TRY_MS is never read back.
constexpr const char* kColumns =
    "OID,MSGID,KIND,ACTION_TYPE,PARAMS,MADE,UKEY,REFUSALS,FIRST_REFUSED,FAULT";
constexpr const char* kSettle = "DELETE FROM OUTBOX WHERE OID=?";
// Parameters in order: now in seconds, nextTryMs, fault, id. FIRST_REFUSED is set only on the
// first refusal: refused at 1000 and again at 1300, it stays 1000 while REFUSALS goes from 1 to 2.
constexpr const char* kRefuse =
    "UPDATE OUTBOX SET REFUSALS=REFUSALS+1, FIRST_REFUSED=CASE WHEN FIRST_REFUSED=0 THEN ? "
    "ELSE FIRST_REFUSED END, NEXT_TRY_MS=?, FAULT=? WHERE OID=?";
// OR REPLACE overwrites a row already aside with the same OID instead of failing; the first
// parameter is the time it was set aside, in seconds.
constexpr const char* kMoveAside =
    "INSERT OR REPLACE INTO OUTBOX_ASIDE (OID,MSGID,KIND,ACTION_TYPE,PARAMS,MADE,UKEY,REFUSALS,"
    "FIRST_REFUSED,FAULT,ASIDE) SELECT OID,MSGID,KIND,ACTION_TYPE,PARAMS,MADE,UKEY,REFUSALS,"
    "FIRST_REFUSED,FAULT,? FROM OUTBOX WHERE OID=?";
// With no waiting row, MIN still yields one row holding NULL, so the step succeeds.
constexpr const char* kNextRefusedTry = "SELECT MIN(NEXT_TRY_MS) FROM OUTBOX WHERE NEXT_TRY_MS>0";
constexpr const char* kCountAside = "SELECT COUNT(*) FROM OUTBOX_ASIDE";
// An expiry at or before 1970 is none: files written before empty expiry dates were
// read as none hold year 0 there.
constexpr const char* kDropExpired =
    "DELETE FROM OUTBOX WHERE MSGID<>'' AND EXISTS (SELECT 1 FROM MESSAGE WHERE "
    "MESSAGE.MSGID=OUTBOX.MSGID AND MESSAGE.EXPDATE>0 AND MESSAGE.EXPDATE<?)";
// KIND<>2 spares receipts (Received), which must still reach the service for a deleted message.
constexpr const char* kDropOfDeleted =
    "DELETE FROM OUTBOX WHERE KIND<>2 AND MSGID<>'' AND EXISTS (SELECT 1 FROM MESSAGE WHERE "
    "MESSAGE.MSGID=OUTBOX.MSGID AND MESSAGE.DELETE_STATUS=1)";
// A row with an empty MSGID matches no message unless one is stored with an empty id, so user
// actions about no message also go once they are older than the bound.
constexpr const char* kDropUnmatched =
    "DELETE FROM OUTBOX WHERE MADE<? AND NOT EXISTS (SELECT 1 FROM MESSAGE WHERE "
    "MESSAGE.MSGID=OUTBOX.MSGID)";
constexpr const char* kCount = "SELECT COUNT(*) FROM OUTBOX";

// Counts only the rows changed by the most recent statement on this connection, so it must be read
// right after each Exec.
std::int64_t changes(SQLiteWrapper& db) {
    return sqlite3_changes64(db.handle());
}

// Throws on a null statement, so callers dereference the result without checking it.
std::unique_ptr<SQLiteStatement> prepared(SQLiteWrapper& db, const char* sql,
                                          const SqlParams& params) {
    auto stmt = db.Prepare(sql, params);
    if (!stmt)
        THROW_XEXCEPTION("sqlite", 0, "the outbox cannot be read: %s", sqlite3_errmsg(db.handle()));
    return stmt;
}

Report readReport(const SQLiteStatement& row) {
    Report report;
    report.id = row.ColumnInt64(0);
    report.messageId = row.ColumnText(1);
    report.kind = row.ColumnInt(2);
    report.actionType = row.ColumnInt(3);
    report.params = row.ColumnText(4);
    report.madeAt = row.ColumnInt64(5);
    report.keyState = row.ColumnInt(6);
    report.refusals = row.ColumnInt(7);
    report.firstRefusedAt = row.ColumnInt64(8);
    report.fault = row.ColumnText(9);
    return report;
}

// NextRow also stops on an error; failed() tells the two apart, so a read that breaks off throws
// instead of returning a short list.
std::vector<Report> listed(SQLiteWrapper& db, const std::string& sql, const SqlParams& params) {
    std::vector<Report> reports;
    auto stmt = prepared(db, sql.c_str(), params);
    while (stmt->NextRow())
        reports.push_back(readReport(*stmt));
    if (stmt->failed())
        THROW_XEXCEPTION("sqlite", 0, "the outbox cannot be read: %s", sqlite3_errmsg(db.handle()));
    return reports;
}

// Only for aggregates, which always yield one row; a missing row means the step failed.
std::int64_t firstInt64(SQLiteWrapper& db, const char* sql) {
    auto stmt = prepared(db, sql, {});
    if (!stmt->NextRow())
        THROW_XEXCEPTION("sqlite", 0, "the outbox cannot be read: %s", sqlite3_errmsg(db.handle()));
    return stmt->ColumnInt64(0);
}

// Column 1 of table_info is the name; it is upper-cased to match kAddedColumns whatever case the
// file holds. The inner scope ends the statement before any ALTER TABLE runs.
void addMissingColumns(SQLiteWrapper& db) {
    QByteArrayList present;
    {
        auto stmt = prepared(db, "PRAGMA table_info([OUTBOX])", {});
        while (stmt->NextRow())
            present << QByteArray::fromStdString(stmt->ColumnText(1)).toUpper();
    }
    for (const AddedColumn& column : kAddedColumns)
        if (!present.contains(column.name))
            db.Exec((std::string("ALTER TABLE [OUTBOX] ADD COLUMN ") + column.definition).c_str());
}

} // namespace

// "messageid:abc" and "messageid::abc" both give messageId "abc"; "messageid:a:b" gives three
// tokens and leaves messageId empty.
Report userAction(int actionType, const string_t& params, std::int64_t madeAt, int keyState) {
    Report report;
    report.kind = UserAction;
    report.actionType = actionType;
    report.params = params;
    report.madeAt = madeAt;
    report.keyState = keyState;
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

std::int64_t nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// OUTBOX must exist before its columns are read; with IF NOT EXISTS and the name check, a repeated
// call changes nothing.
void createTable(SQLiteWrapper& db) {
    db.Exec(kCreateTable);
    addMissingColumns(db);
    db.Exec(kCreateAsideTable);
}

// Each receipt keeps Report's defaults: kind Received, action 0, empty params, KeyUnknown.
void oweReceipts(SQLiteWrapper& db, const MessageList& messages, std::int64_t madeAt) {
    for (const MessagePtr& message : messages) {
        Report receipt;
        receipt.messageId = message->sMessageId;
        receipt.madeAt = madeAt;
        owe(db, receipt);
    }
}

// Report::id and the refusal fields are ignored; the row gets a new OID.
void owe(SQLiteWrapper& db, const Report& report) {
    db.Exec(kInsert, {report.messageId, std::int64_t{report.kind}, std::int64_t{report.actionType},
                      report.params, report.madeAt, std::int64_t{report.keyState}});
}

// NEXT_TRY_MS is 0 until a refusal, so an unrefused row is always due, and a refused one waits
// until nowMs reaches its time.
std::vector<Report> oldest(SQLiteWrapper& db, int limit, std::int64_t nowMs) {
    return listed(db,
                  std::string("SELECT ") + kColumns +
                      " FROM OUTBOX WHERE NEXT_TRY_MS<=? ORDER BY OID LIMIT ?",
                  {nowMs, std::int64_t{limit}});
}

// The fault replaces the previous one.
void refuse(SQLiteWrapper& db, std::int64_t id, const string_t& fault, std::int64_t now,
            std::int64_t nextTryMs) {
    db.Exec(kRefuse, {now, nextTryMs, fault, id});
}

// With the default policy and now 200000, the rows taken are those refused 8 or more times and
// first refused at or before 113600; FIRST_REFUSED>0 leaves out rows never refused. The copy and
// the delete are two statements, so the caller's transaction keeps a row from ending up in both
// tables or in neither.
std::vector<Report> setAside(SQLiteWrapper& db, const AsidePolicy& policy, std::int64_t now) {
    const std::vector<Report> due =
        listed(db,
               std::string("SELECT ") + kColumns +
                   " FROM OUTBOX WHERE REFUSALS>=? AND FIRST_REFUSED>0 AND FIRST_REFUSED<=? "
                   "ORDER BY OID",
               {std::int64_t{policy.refusals}, now - policy.ageSeconds});
    for (const Report& report : due) {
        db.Exec(kMoveAside, {now, report.id});
        db.Exec(kSettle, {report.id});
    }
    return due;
}

std::int64_t nextRefusedTry(SQLiteWrapper& db) {
    auto stmt = prepared(db, kNextRefusedTry, {});
    if (!stmt->NextRow())
        THROW_XEXCEPTION("sqlite", 0, "the outbox cannot be read: %s", sqlite3_errmsg(db.handle()));
    return stmt->ColumnInt64(0);
}

std::int64_t countAside(SQLiteWrapper& db) {
    return firstInt64(db, kCountAside);
}

// An id with no row deletes nothing and raises no error.
void settle(SQLiteWrapper& db, const std::vector<std::int64_t>& ids) {
    for (std::int64_t id : ids)
        db.Exec(kSettle, {id});
}

// The sum of the three deletes; a row removed by an earlier one is gone and so is not counted
// again. The last bound is now minus 2592000 seconds.
std::int64_t dropStale(SQLiteWrapper& db, std::int64_t now) {
    db.Exec(kDropExpired, {now});
    std::int64_t dropped = changes(db);
    db.Exec(kDropOfDeleted);
    dropped += changes(db);
    db.Exec(kDropUnmatched, {now - kMaxAgeSeconds});
    return dropped + changes(db);
}

std::int64_t count(SQLiteWrapper& db) {
    return firstInt64(db, kCount);
}

} // namespace outbox
