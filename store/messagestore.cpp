#include "store/messagestore.h"

#include "base/logging.h"
#include "config/appconfig.h"
#include "store/messagesearch.h"
#include "store/storeoperation.h"

#include <cctype>

namespace {

// Schema statements: their text is part of the file format.
constexpr const char* kCreateMessageTable =
    "CREATE TABLE IF NOT EXISTS [MESSAGE] ([MID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "[MSGID] TEXT, [TRUSTID] TEXT NOT NULL DEFAULT '0', [TITLE] TEXT, [PUB_CONTENT] TEXT, "
    "[PRIV_CONTENT] TEXT, [PUBDATE] INTEGER NOT NULL, [EXPDATE] INTEGER NOT NULL, [STATUS] "
    "INTEGER NOT NULL DEFAULT 0,[DELETE_STATUS] INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kCreateCertTable =
    "CREATE TABLE IF NOT EXISTS [CERT] ([CID] INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, [CN] "
    "TEXT NOT NULL,[TRUSTID] TEXT NOT NULL DEFAULT '0', [LAST_USE_TIME] INTEGER NOT "
    "NULL,[DELETE_STATUS] INTEGER NOT NULL DEFAULT 0)";
// The duplicate test of every fetched message looks up MSGID; without an index that
// is a scan of the whole table per message. Readers that do not know the index
// ignore it, and files made before it gain it at the next start.
constexpr const char* kCreateMessageIdIndex =
    "CREATE INDEX IF NOT EXISTS [MESSAGE_MSGID] ON [MESSAGE] ([MSGID])";
// The message lists are ordered by publication time, in all and per trust id; with a
// long history sorting them on every refresh spills to temporary files.
constexpr const char* kCreatePubDateIndex =
    "CREATE INDEX IF NOT EXISTS [MESSAGE_PUBDATE] ON [MESSAGE] ([PUBDATE])";
constexpr const char* kCreateTrustIdIndex =
    "CREATE INDEX IF NOT EXISTS [MESSAGE_TRUSTID] ON [MESSAGE] ([TRUSTID])";
// The unread count runs at every start and popup refresh; with years of read messages
// a scan would read the whole file each time. A plain index, which every reader of
// the format understands.
constexpr const char* kCreateStatusIndex =
    "CREATE INDEX IF NOT EXISTS [MESSAGE_STATUS] ON [MESSAGE] ([STATUS], [DELETE_STATUS])";
// The reads of every start (the newest unread message, the unread count) from the
// index alone: the newest unread is its last entry of (0, 0), and whether it expired
// is read there too; the count never touches a message row. Without it they read
// every unread message, which a history of public notices nobody opens makes all.
// Additive like the others: a reader that does not know it ignores it.
constexpr const char* kUnreadIndexName = "MESSAGE_UNREAD";
constexpr const char* kCreateUnreadIndex =
    "CREATE INDEX IF NOT EXISTS [MESSAGE_UNREAD] ON [MESSAGE] ([STATUS], [DELETE_STATUS], "
    "[PUBDATE], [EXPDATE])";
// The sweep of expired messages finds them by expiry date without a scan.
constexpr const char* kExpiryIndexName = "MESSAGE_EXPDATE";
constexpr const char* kCreateExpiryIndex =
    "CREATE INDEX IF NOT EXISTS [MESSAGE_EXPDATE] ON [MESSAGE] ([EXPDATE])";
struct LateIndex {
    const char* name;
    const char* create;
};
constexpr LateIndex kLateIndexes[] = {{kUnreadIndexName, kCreateUnreadIndex},
                                      {kExpiryIndexName, kCreateExpiryIndex}};
constexpr const char* kIndexExists =
    "SELECT COUNT(*) FROM sqlite_schema WHERE type='index' AND name=?";
constexpr const char* kAnyMessage = "SELECT MID FROM MESSAGE LIMIT 1";
constexpr const char* kAnyTable = "SELECT COUNT(*) FROM sqlite_schema";

constexpr const char* kInsertMessage =
    "INSERT INTO MESSAGE (MSGID,TRUSTID,TITLE,PUB_CONTENT,PRIV_CONTENT, PUBDATE, EXPDATE, "
    "STATUS,DELETE_STATUS) VALUES(?,?,?,?,?,?, ?, ?,0)";
constexpr const char* kMessageExists = "SELECT COUNT(*), MID FROM MESSAGE WHERE MSGID=?";
constexpr const char* kSetMessageStatus =
    "UPDATE MESSAGE SET STATUS=? WHERE DELETE_STATUS=0 AND MID=?";
constexpr const char* kDeleteMessage = "UPDATE MESSAGE SET DELETE_STATUS=1 WHERE MID=?";
constexpr const char* kDeleteMessagesOfTrustId =
    "UPDATE MESSAGE SET DELETE_STATUS=1 WHERE TRUSTID=?";

constexpr const char* kCertExists = "SELECT COUNT(*), CID FROM CERT WHERE TRUSTID=?";
constexpr const char* kInsertCert =
    "INSERT INTO CERT (CN,TRUSTID,LAST_USE_TIME,DELETE_STATUS) VALUES(?,?,?,0)";
constexpr const char* kUpdateCertLastUse = "UPDATE CERT SET LAST_USE_TIME=? WHERE CID=?";
constexpr const char* kCertByTrustId = "SELECT * FROM CERT WHERE DELETE_STATUS=0 AND TRUSTID=?";
constexpr const char* kDeleteCert = "DELETE FROM CERT WHERE CID=?";

CertPtr loadCert(const SQLiteStatement& row) {
    auto cert = std::make_shared<Cert>();
    cert->uCID = static_cast<uInt>(row.ColumnInt(0));
    cert->sCn = row.ColumnText(1);
    cert->sTrustId = row.ColumnText(2);
    cert->LastUseTime.setSeconds(row.ColumnInt64(3));
    return cert;
}

std::string listCertsSql(Int limit, Int order) {
    std::string sql = "SELECT * FROM CERT WHERE DELETE_STATUS=0 ";
    if (order == MessageStore::OrderByCn)
        sql += "ORDER BY CN";
    else if (order == MessageStore::OrderByLastUse)
        sql += "ORDER BY LAST_USE_TIME";
    sql += " ";
    if (limit != 0)
        sql += "LIMIT ?";
    return sql;
}

} // namespace

using storeop::batch;
using storeop::guarded;

QByteArray MessageStore::configuredKey() {
    const QByteArray hex = QByteArray::fromStdString(AppConfig::instance().getDbKeyHex());
    bool valid = !hex.isEmpty() && hex.size() % 2 == 0;
    for (char c : hex)
        valid = valid && std::isxdigit(static_cast<unsigned char>(c));
    if (!valid) {
        // An unusable setting must never fall through to an unencrypted file.
        LOG_ERR_LINE("db_key is not a text of hex digit pairs; the built-in key is used\n");
        return QByteArray::fromHex(AppConfig::kDefaultDbKeyHex);
    }
    return QByteArray::fromHex(hex);
}

MessageStore::MessageStore() : MessageStore(kFileName, configuredKey()) {}

MessageStore::MessageStore(std::string fileName, const QByteArray& key)
    : SQLiteWrapper(key.constData(), static_cast<int>(key.size())), fileName_(std::move(fileName)) {
}

bool MessageStore::open() {
    return Open(fileName_.c_str());
}

void MessageStore::CreateTables() {
    guarded(*this, [&] {
        open();
        // A new file gives the pages of removed messages back to the system a few at a
        // time (ReleaseFreePages); the mode can only be chosen before the first table.
        if (auto stmt = Prepare(kAnyTable); stmt && stmt->NextRow() && stmt->ColumnInt(0) == 0)
            Exec("PRAGMA auto_vacuum=INCREMENTAL");
        Exec(kCreateMessageTable);
        Exec(kCreateCertTable);
        Exec(kCreateMessageIdIndex);
        Exec(kCreatePubDateIndex);
        Exec(kCreateTrustIdIndex);
        Exec(kCreateStatusIndex);
        // Building it reads every message: on a long history that is seconds, so a
        // file that has messages gains it behind the windows (CreateLateIndexes).
        if (!hasMessages())
            for (const LateIndex& index : kLateIndexes)
                Exec(index.create);
        // The messages of a file from before the index, or written meanwhile by a
        // client without it, are indexed by SearchCatchUp, not here: a long history
        // takes far too long for a start.
        messagesearch::createIndex(*this);
        outbox::createTable(*this);
    });
}

bool MessageStore::hasMessages() {
    auto stmt = Prepare(kAnyMessage);
    return !stmt || stmt->NextRow();
}

bool MessageStore::hasIndex(const char* name) {
    auto stmt = Prepare(kIndexExists, {string_t(name)});
    return stmt && stmt->NextRow() && stmt->ColumnInt(0) > 0;
}

bool MessageStore::CreateLateIndexes() {
    bool done = false;
    guarded(*this, [&] {
        open();
        for (const LateIndex& index : kLateIndexes)
            if (!hasIndex(index.name))
                Exec(index.create);
        done = true;
    });
    return done;
}

MessageStore::IndexStep MessageStore::IndexSearchChunk(std::int64_t* indexed) {
    IndexStep step = IndexStep::Failed;
    if (indexed)
        *indexed = 0;
    guarded(*this, [&] {
        open();
        // Immediate: the chunk reads before it writes.
        Exec("begin immediate");
        const messagesearch::ChunkResult chunk = messagesearch::indexChunk(*this);
        Commit();
        step = chunk.more ? IndexStep::More : IndexStep::CaughtUp;
        if (indexed)
            *indexed = chunk.indexed;
    });
    return step;
}

void MessageStore::InsertMessages(const MessageList& messages) {
    if (messages.empty())
        return;
    guarded(*this, [&] {
        open();
        // The search index follows in SearchCatchUp, off the GUI thread that stores a
        // fetch.
        batch(*this, [&] { insertRows(messages); });
    });
}

void MessageStore::insertRows(const MessageList& messages) {
    for (const MessagePtr& m : messages)
        Exec(kInsertMessage,
             {m->sMessageId, m->sTrustId, m->sTitle, m->sPubContent, m->sPrivateContent,
              m->PublishTime.toSeconds(), m->ExpireTime.toSeconds(), std::int64_t{m->Status}});
}

bool MessageStore::StoreFetched(const MessageList& messages, std::int64_t madeAt) {
    if (messages.empty())
        return true;
    bool stored = false;
    guarded(*this, [&] {
        open();
        batch(*this, [&] {
            insertRows(messages);
            outbox::oweReceipts(*this, messages, madeAt);
        });
        stored = true;
    });
    return stored;
}

bool MessageStore::OweReport(const outbox::Report& report) {
    bool owed = false;
    guarded(*this, [&] {
        open();
        outbox::owe(*this, report);
        owed = true;
    });
    return owed;
}

bool MessageStore::ListOwedReports(std::vector<outbox::Report>& reports, int limit,
                                   std::int64_t nowMs) {
    bool listed = false;
    guarded(*this, [&] {
        open();
        reports = outbox::oldest(*this, limit, nowMs);
        listed = true;
    });
    return listed;
}

bool MessageStore::RefuseReports(const std::vector<std::int64_t>& ids, const string_t& fault,
                                 std::int64_t now, const std::vector<std::int64_t>& nextTryMs,
                                 const outbox::AsidePolicy& policy,
                                 std::vector<outbox::Report>& aside) {
    bool refused = false;
    guarded(*this, [&] {
        open();
        batch(*this, [&] {
            for (std::size_t i = 0; i < ids.size(); ++i)
                outbox::refuse(*this, ids[i], fault, now, nextTryMs.at(i));
            aside = outbox::setAside(*this, policy, now);
        });
        refused = true;
    });
    return refused;
}

std::int64_t MessageStore::NextRefusedTry() {
    std::int64_t next = -1;
    guarded(*this, [&] {
        open();
        next = outbox::nextRefusedTry(*this);
    });
    return next;
}

bool MessageStore::SettleReports(const std::vector<std::int64_t>& ids) {
    if (ids.empty())
        return true;
    bool settled = false;
    guarded(*this, [&] {
        open();
        batch(*this, [&] { outbox::settle(*this, ids); });
        settled = true;
    });
    return settled;
}

std::int64_t MessageStore::DropStaleReports(std::int64_t now) {
    std::int64_t dropped = -1;
    guarded(*this, [&] {
        open();
        std::int64_t count = 0;
        batch(*this, [&] { count = outbox::dropStale(*this, now); });
        dropped = count;
    });
    return dropped;
}

std::int64_t MessageStore::CountOwedReports() {
    std::int64_t owed = -1;
    guarded(*this, [&] {
        open();
        owed = outbox::count(*this);
    });
    return owed;
}

bool MessageStore::MessageExists(const string_t& messageId, std::int64_t* mid) {
    return FindMessage(messageId, mid) == Lookup::Found;
}

MessageStore::Lookup MessageStore::FindMessage(const string_t& messageId, std::int64_t* mid) {
    Lookup found = Lookup::Failed;
    guarded(*this, [&] {
        open();
        auto stmt = Prepare(kMessageExists, {messageId});
        if (stmt && stmt->NextRow()) {
            found = stmt->ColumnInt(0) > 0 ? Lookup::Found : Lookup::Absent;
            if (mid)
                *mid = stmt->ColumnInt64(1);
        }
    });
    return found;
}

bool MessageStore::FindMessageIds(const std::vector<string_t>& messageIds,
                                  std::map<string_t, std::int64_t>& found) {
    if (messageIds.empty())
        return true;
    bool complete = false;
    guarded(*this, [&] {
        open();
        auto stmt = Prepare(kMessageExists);
        if (!stmt)
            return;
        // One read transaction: each lookup on its own would take and drop the file
        // lock and check the file for changes, which costs more than the lookup.
        batch(*this, [&] {
            for (const string_t& id : messageIds) {
                // The count always gives a row; no row is a lookup that failed.
                if (!stmt->Rebind({id}) || !stmt->NextRow())
                    return;
                if (stmt->ColumnInt(0) > 0)
                    found[id] = stmt->ColumnInt64(1);
            }
            complete = true;
        });
    });
    return complete;
}

void MessageStore::SetMessageStatus(uInt mid, Int status) {
    guarded(*this, [&] {
        open();
        Exec(kSetMessageStatus, {std::int64_t{status}, std::int64_t{mid}});
    });
}

void MessageStore::DeleteMessages(const IdList& mids) {
    if (mids.empty())
        return;
    guarded(*this, [&] {
        open();
        batch(*this, [&] {
            for (uInt mid : mids)
                Exec(kDeleteMessage, {std::int64_t{mid}});
        });
    });
}

void MessageStore::DeleteMessagesOfCert(const CertPtr& cert) {
    if (cert)
        DeleteMessagesOfTrustId(cert->sTrustId);
}

void MessageStore::DeleteMessagesOfTrustId(const string_t& trustId) {
    guarded(*this, [&] {
        open();
        Exec(kDeleteMessagesOfTrustId, {trustId});
    });
}

bool MessageStore::CertExists(const string_t& trustId, std::int64_t* cid) {
    bool exists = false;
    guarded(*this, [&] {
        open();
        auto stmt = Prepare(kCertExists, {trustId});
        if (stmt && stmt->NextRow()) {
            exists = stmt->ColumnInt(0) > 0;
            if (cid)
                *cid = stmt->ColumnInt64(1);
        }
    });
    return exists;
}

void MessageStore::InsertCert(const CertPtr& cert) {
    if (!cert)
        return;
    guarded(*this, [&] {
        open();
        Exec(kInsertCert, {cert->sCn, cert->sTrustId, cert->LastUseTime.toSeconds()});
    });
}

void MessageStore::UpdateCertLastUse(std::int64_t cid, const DateTime& lastUse) {
    guarded(*this, [&] {
        open();
        Exec(kUpdateCertLastUse, {lastUse.toSeconds(), cid});
    });
}

void MessageStore::GetCertByTrustId(const string_t& trustId, CertPtr& cert) {
    guarded(*this, [&] {
        open();
        auto stmt = Prepare(kCertByTrustId, {trustId});
        if (stmt && stmt->NextRow())
            cert = loadCert(*stmt);
    });
}

void MessageStore::ListCerts(CertList& certs, Int limit, Int order) {
    guarded(*this, [&] {
        open();
        SqlParams params;
        if (limit != 0)
            params.emplace_back(std::int64_t{limit});
        auto stmt = Prepare(listCertsSql(limit, order).c_str(), params);
        while (stmt && stmt->NextRow())
            certs.push_back(loadCert(*stmt));
    });
}

void MessageStore::DeleteCerts(const IdList& cids) {
    if (cids.empty())
        return;
    guarded(*this, [&] {
        open();
        batch(*this, [&] {
            for (uInt cid : cids)
                Exec(kDeleteCert, {std::int64_t{cid}});
        });
    });
}
