/*
 * Implements MessageStore's reads: the newest unread message, the message lists, the search and
 * the counts. Each method runs its work through storeop::guarded, opens the connection, prepares
 * one of the fixed SQL texts with its parameters, and turns rows into Message values with
 * loadMessage or numbers with readCount. The latest unread and the unread counts leave out
 * messages expired at the moment of the read, while lists include them with bExpired set. The
 * search goes in two steps through messagesearch: first the matching row ids, then the rows by id.
 */
#include "store/messagesearch.h"
#include "store/messagestore.h"
#include "store/storeoperation.h"

#include <algorithm>
#include <ctime>
#include <numeric>

// The message reads: the latest unread, the lists, the search and the counts.

namespace {

// A message expires at its expiry date (EXPDATE); one whose date could not be read
// is stored with a date that is not positive and never expires. Expired messages
// are neither announced nor counted unread, but every list still shows them. The
// parameter is the instant of the read, in seconds.
#define ZELN_NOT_EXPIRED "(EXPDATE<=0 OR EXPDATE>?)"

// The newest unread message: its row id from the last entry of the index of unread
// messages that has not expired, then the row itself.
constexpr const char* kLatestUnreadId =
    "SELECT MID FROM MESSAGE WHERE STATUS=0 AND DELETE_STATUS=0 AND " ZELN_NOT_EXPIRED
    " ORDER BY PUBDATE DESC LIMIT 1";
// Makes the same pick as kLatestUnreadId, with the row read in the same statement.
constexpr const char* kLatestUnread =
    "SELECT * FROM MESSAGE WHERE MID=(SELECT MID FROM MESSAGE WHERE STATUS=0 AND "
    "DELETE_STATUS=0 AND " ZELN_NOT_EXPIRED " ORDER BY PUBDATE DESC LIMIT 1)";
constexpr const char* kPublicMessages =
    "SELECT * FROM MESSAGE WHERE DELETE_STATUS=0 AND TRUSTID='0'";
constexpr const char* kMessageById = "SELECT * FROM MESSAGE WHERE DELETE_STATUS=0 AND MID=?";
constexpr const char* kAllMessages = "SELECT * FROM MESSAGE WHERE DELETE_STATUS=0 ORDER BY PUBDATE";
// The LIMIT stops the scan at its bound value, kUnreadCountLimit + 1 rows, so any larger count
// reads as that number.
constexpr const char* kCountUnread = "SELECT COUNT(*) FROM (SELECT MID FROM MESSAGE WHERE STATUS=0 "
                                     "AND DELETE_STATUS=0 AND " ZELN_NOT_EXPIRED " LIMIT ?)";
constexpr const char* kCountUnreadOfTrustId = "SELECT COUNT(*) FROM MESSAGE WHERE DELETE_STATUS=0 "
                                              "AND STATUS=0 AND TRUSTID=? AND " ZELN_NOT_EXPIRED;
constexpr const char* kCountOfTrustId =
    "SELECT COUNT(*) FROM MESSAGE WHERE DELETE_STATUS=0 AND TRUSTID=?";
constexpr const char* kCountWithPrivateOfTrustId =
    "SELECT COUNT(*) FROM MESSAGE WHERE (PRIV_CONTENT is not null OR "
    "length(trim(PRIV_CONTENT))> 0) AND DELETE_STATUS=0 AND TRUSTID=?";
constexpr const char* kCountPublic =
    "SELECT COUNT(*) FROM MESSAGE WHERE DELETE_STATUS=0 AND TRUSTID='0'";
constexpr const char* kCountPublicUnread = "SELECT COUNT(*) FROM MESSAGE WHERE STATUS=0 AND "
                                           "DELETE_STATUS=0 AND TRUSTID='0' AND " ZELN_NOT_EXPIRED;
// One pass over all trust ids gives the total, the unread and not expired, and those with private
// content; its one parameter is the instant.
constexpr const char* kCountByTrustId =
    "SELECT TRUSTID, COUNT(*), SUM(CASE WHEN STATUS=0 AND " ZELN_NOT_EXPIRED " THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN PRIV_CONTENT is not null OR length(trim(PRIV_CONTENT))> 0 THEN 1 ELSE 0 END) "
    "FROM MESSAGE WHERE DELETE_STATUS=0 GROUP BY TRUSTID";
// Distinct trust ids of certificates not deleted, leaving out '0'.
constexpr const char* kCountIdentities =
    "SELECT COUNT(DISTINCT TRUSTID) FROM CERT WHERE DELETE_STATUS=0 AND TRUSTID<>'0'";

#undef ZELN_NOT_EXPIRED

// Seconds of the wall clock; each read takes its own instant.
std::int64_t now() {
    return std::int64_t(std::time(nullptr));
}

bool expiredAt(std::int64_t expires, std::int64_t instant) {
    return expires > 0 && expires <= instant;
}

// Columns are taken by position, so the MESSAGE table's column order must be id, message id, trust
// id, title, public content, private content, publish time, expiry, status.
MessagePtr loadMessage(const SQLiteStatement& row) {
    auto message = std::make_shared<Message>();
    message->uMID = static_cast<uInt>(row.ColumnInt(0));
    message->sMessageId = row.ColumnText(1);
    message->sTrustId = row.ColumnText(2);
    message->sTitle = row.ColumnText(3);
    message->sPubContent = row.ColumnText(4);
    message->sPrivateContent = row.ColumnText(5);
    message->PublishTime.setSeconds(row.ColumnInt64(6));
    message->ExpireTime.setSeconds(row.ColumnInt64(7));
    // Expiry is judged at load time by the same rule as the SQL: a date of 0 or less never
    // expires.
    message->bExpired = expiredAt(row.ColumnInt64(7), now());
    message->Status = row.ColumnInt(8);
    message->bIsNeedKey = message->sTrustId != kPublicTrustId;
    message->Category = 0;
    // Messages with kPublicTrustId are type 1 and need no key; all others are type 2.
    message->MsgType = message->sTrustId == kPublicTrustId ? 1 : 2;
    return message;
}

std::string listMessagesOfCertSql(Int filter) {
    // The trailing space lets the added conditions join the text.
    std::string sql = "SELECT * FROM MESSAGE WHERE DELETE_STATUS=0 AND TRUSTID=? ";
    // Any other filter value adds no condition.
    if (filter == MessageStore::FilterStatus)
        sql += "AND STATUS=?";
    else if (filter == MessageStore::FilterPrivate)
        sql += "AND  (PRIV_CONTENT != null OR length(trim(PRIV_CONTENT))>0)";
    sql += " ORDER BY PUBDATE";
    return sql;
}

} // namespace

using storeop::guarded;

std::vector<MessageStore::Query> MessageStore::StartQueries(std::int64_t instant) {
    // Parameters follow the placeholders of each text: kCountUnread takes the instant, then the
    // cap.
    return {{kLatestUnreadId, {instant}},
            {kLatestUnread, {instant}},
            {kCountUnread, {instant, std::int64_t{kUnreadCountLimit} + 1}},
            {messagesearch::kUnindexed, {std::int64_t{0}, std::int64_t{1000}}}};
}

void MessageStore::GetLatestUnread(MessagePtr& message) {
    guarded(*this, [&] {
        open();
        auto stmt = Prepare(kLatestUnread, {now()});
        // message is left as it was when no unread message is found.
        if (stmt && stmt->NextRow())
            message = loadMessage(*stmt);
    });
}

// Appends every row of a message query.
static void appendMessages(SQLiteStatement* stmt, MessageList& messages) {
    // A null statement adds nothing.
    while (stmt && stmt->NextRow())
        messages.push_back(loadMessage(*stmt));
}

void MessageStore::ListMessagesOfCert(const CertPtr& cert, MessageList& messages, Int filter,
                                      Int status) {
    // A null cert leaves messages untouched.
    if (!cert)
        return;
    guarded(*this, [&] {
        open();
        SqlParams params{cert->sTrustId};
        if (filter == FilterStatus)
            params.emplace_back(std::int64_t{status});
        auto stmt = Prepare(listMessagesOfCertSql(filter).c_str(), params);
        appendMessages(stmt.get(), messages);
    });
}

void MessageStore::ListPublicMessages(MessageList& messages) {
    guarded(*this, [&] {
        open();
        auto stmt = Prepare(kPublicMessages);
        appendMessages(stmt.get(), messages);
    });
}

void MessageStore::ListAllMessages(MessageList& messages) {
    guarded(*this, [&] {
        open();
        auto stmt = Prepare(kAllMessages);
        appendMessages(stmt.get(), messages);
    });
}

void MessageStore::SearchMessages(const string_t& text, const string_t& ownTrustId,
                                  MessageList& messages) {
    std::vector<std::int64_t> mids;
    // Ids and rows are read in separate guarded calls, so a message deleted in between is missing
    // from the rows.
    if (SearchMessageIds(text, ownTrustId, mids))
        ListMessagesByIds(mids.data(), mids.size(), messages);
}

bool MessageStore::SearchMatches(const string_t& text, const string_t& ownTrustId,
                                 messagesearch::Matches& matches) {
    // done turns true only when the lambda ran to its end.
    bool done = false;
    guarded(*this, [&] {
        open();
        // The reads of the indexes and of the deletion marks see one state of the
        // file, so a search never counts a message stored or deleted between them.
        Begin();
        messagesearch::Matches found = messagesearch::findMatches(*this, text, ownTrustId);
        Commit();
        matches = std::move(found);
        done = true;
    });
    return done;
}

bool MessageStore::NextMatchIds(messagesearch::Matches& matches, size_t count,
                                std::vector<std::int64_t>& mids) {
    bool done = false;
    guarded(*this, [&] {
        open();
        // Runs outside a transaction; nextInOrder moves the position kept in matches, so each call
        // hands on from where the last stopped.
        mids = messagesearch::nextInOrder(*this, matches, count);
        done = true;
    });
    return done;
}

bool MessageStore::SearchMessageIds(const string_t& text, const string_t& ownTrustId,
                                    std::vector<std::int64_t>& mids) {
    bool done = false;
    guarded(*this, [&] {
        open();
        // Both reads see one state of the file, so a search never lists a message
        // stored or deleted between them.
        Begin();
        messagesearch::Matches matches = messagesearch::findMatches(*this, text, ownTrustId);
        std::vector<std::int64_t> found =
            messagesearch::nextInOrder(*this, matches, matches.count());
        Commit();
        mids = std::move(found);
        done = true;
    });
    return done;
}

void MessageStore::ListMessagesByIds(const std::int64_t* mids, size_t count,
                                     MessageList& messages) {
    if (count == 0)
        return;
    // Read in the order of the file, which pages follow, and put in the order given.
    std::vector<size_t> byId(count);
    std::iota(byId.begin(), byId.end(), size_t{0});
    // Positions sorted by id: mids {30, 10, 20} give byId {1, 2, 0}, so rows are read for 10, 20,
    // 30 and stored at read[1], read[2], read[0], giving 30, 10, 20 again.
    std::sort(byId.begin(), byId.end(), [&](size_t a, size_t b) { return mids[a] < mids[b]; });
    std::vector<MessagePtr> read(count);
    guarded(*this, [&] {
        open();
        // One statement, rebound for each further id.
        auto stmt = Prepare(kMessageById, {mids[byId[0]]});
        for (size_t i = 0; stmt && i < count; ++i) {
            // A failed rebind ends the reads; the rows read so far are still returned.
            if (i > 0 && !stmt->Rebind({mids[byId[i]]}))
                break;
            // An id with no undeleted row leaves its slot empty, and the slot is skipped below.
            if (stmt->NextRow())
                read[byId[i]] = loadMessage(*stmt);
        }
    });
    for (MessagePtr& message : read)
        if (message)
            messages.push_back(std::move(message));
}

// Reads the single number of a COUNT query into out; out stays as it was when the
// query cannot run.
static void readCount(SQLiteWrapper& db, const char* sql, const SqlParams& params, uInt& out) {
    auto stmt = db.Prepare(sql, params);
    if (stmt && stmt->NextRow())
        out = static_cast<uInt>(stmt->ColumnInt64(0));
}

void MessageStore::CountUnread(uInt& uMsgNum) {
    guarded(*this, [&] {
        open();
        // The cap is bound one above kUnreadCountLimit.
        readCount(*this, kCountUnread, {now(), std::int64_t{kUnreadCountLimit} + 1}, uMsgNum);
    });
}

void MessageStore::CountMessagesOfCert(const CertPtr& cert, uInt& total, uInt& uMsgNotRead,
                                       uInt& uNeedKey) {
    if (!cert)
        return;
    guarded(*this, [&] {
        open();
        // Three separate statements; each out value changes only when its own query yields a row.
        readCount(*this, kCountUnreadOfTrustId, {cert->sTrustId, now()}, uMsgNotRead);
        readCount(*this, kCountOfTrustId, {cert->sTrustId}, total);
        readCount(*this, kCountWithPrivateOfTrustId, {cert->sTrustId}, uNeedKey);
    });
}

void MessageStore::CountPublicMessages(uInt& total, uInt& unread) {
    guarded(*this, [&] {
        open();
        readCount(*this, kCountPublic, {}, total);
        readCount(*this, kCountPublicUnread, {now()}, unread);
    });
}

void MessageStore::CountPublicAndIdentities(uInt& publicTotal, uInt& identities) {
    guarded(*this, [&] {
        open();
        readCount(*this, kCountPublic, {}, publicTotal);
        readCount(*this, kCountIdentities, {}, identities);
    });
}

void MessageStore::CountMessagesByTrustId(std::map<string_t, TrustIdCounts>& counts) {
    guarded(*this, [&] {
        open();
        auto stmt = Prepare(kCountByTrustId, {now()});
        while (stmt && stmt->NextRow()) {
            // Trust ids already in counts that have no undeleted message keep their old values; a
            // trust id not yet present gets a new entry.
            TrustIdCounts& c = counts[stmt->ColumnText(0)];
            c.total = static_cast<uInt>(stmt->ColumnInt64(1));
            c.unread = static_cast<uInt>(stmt->ColumnInt64(2));
            c.needKey = static_cast<uInt>(stmt->ColumnInt64(3));
        }
    });
}
