#pragma once

#include "store/messagesearch.h"
#include "store/outbox.h"
#include "store/records.h"
#include "store/sqlitewrapper.h"

#include <QByteArray>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The message database: one object per operation, constructed on the stack, used
// for one operation (occasionally two) and destroyed, which closes the connection.
// Every operation catches its own failures, logs them and leaves its outputs as
// they were.
class MessageStore : public SQLiteWrapper {
public:
    // The database "zeln_msg.db3" in the current directory, with the configured key.
    MessageStore();
    // Another file (narrow text) or key (tests, tools).
    MessageStore(std::string fileName, const QByteArray& key);

    static constexpr const char* kFileName = "zeln_msg.db3";
    // The configured pass phrase as bytes (db_key, hex digits).
    static QByteArray configuredKey();

    // Filters of ListMessagesOfCert.
    enum Filter : Int { FilterNone = 0, FilterStatus = 1, FilterPrivate = 2 };
    // Orders of ListCerts.
    enum CertOrder : Int { OrderNone = 0, OrderByLastUse = 1, OrderByCn = 2 };

    void CreateTables();
    // Builds the indexes that CreateTables leaves to the background on a file that
    // already holds messages (building them reads every message). Once per file; a
    // later call only looks. False when it could not run.
    bool CreateLateIndexes();
    // One step of bringing the search index up to date: at most a chunk of the
    // messages not yet indexed, in a transaction of its own (SearchCatchUp runs it).
    // indexed: how many messages it made searchable; 0 when it failed.
    enum class IndexStep { CaughtUp, More, Failed };
    IndexStep IndexSearchChunk(std::int64_t* indexed = nullptr);
    // Stores the messages; they are found by SearchMessages once SearchCatchUp has
    // indexed them.
    void InsertMessages(const MessageList& messages);
    // Stores the messages of a fetch and owes the service a receipt for each, in one
    // transaction: after a crash at any instant the file holds both or neither. True
    // when they are stored.
    bool StoreFetched(const MessageList& messages, std::int64_t madeAt);
    bool MessageExists(const string_t& messageId, std::int64_t* mid = nullptr);
    // MessageExists that tells a lookup that could not run (a lock held past the
    // busy time-out, say) from a message that is not stored.
    enum class Lookup { Found, Absent, Failed };
    Lookup FindMessage(const string_t& messageId, std::int64_t* mid = nullptr);
    // The row ids of those of the message ids that are stored (deleted ones count as
    // stored): MessageExists for a whole fetch, in one read with one statement. False
    // when a lookup could not run; found then holds only what was looked up.
    bool FindMessageIds(const std::vector<string_t>& messageIds,
                        std::map<string_t, std::int64_t>& found);
    void SetMessageStatus(uInt mid, Int status);
    void DeleteMessages(const IdList& mids);
    void DeleteMessagesOfCert(const CertPtr& cert);
    void DeleteMessagesOfTrustId(const string_t& trustId);
    void GetLatestUnread(MessagePtr& message);
    void ListMessagesOfCert(const CertPtr& cert, MessageList& messages, Int filter, Int status);
    void ListPublicMessages(MessageList& messages);
    void ListAllMessages(MessageList& messages);
    // The messages (deleted ones aside) in which every word of text (narrow) occurs in
    // the title or public content, or, for those addressed to ownTrustId, in the
    // private content; oldest publication first. ownTrustId: the inserted key's
    // holder, empty when no key is in: nobody else's private content is searched.
    void SearchMessages(const string_t& text, const string_t& ownTrustId, MessageList& messages);
    // SearchMessages in steps, for a list that reads a screen at a time: the matches,
    // counted at once even when every message matches (false, and matches unchanged,
    // when the search could not run)...
    bool SearchMatches(const string_t& text, const string_t& ownTrustId,
                       messagesearch::Matches& matches);
    // ...the row ids of the next count of them in list order (false, and both
    // unchanged, when they could not be read)...
    bool NextMatchIds(messagesearch::Matches& matches, size_t count,
                      std::vector<std::int64_t>& mids);
    // ...and then the messages of some of them, appended in the order given; those
    // deleted meanwhile are left out.
    void ListMessagesByIds(const std::int64_t* mids, size_t count, MessageList& messages);
    // The row ids of all the matches in list order (false, and mids unchanged, when
    // the search could not run).
    bool SearchMessageIds(const string_t& text, const string_t& ownTrustId,
                          std::vector<std::int64_t>& mids);
    // The unread messages that have not expired, counted no further than
    // kUnreadCountLimit + 1, which stands for "more than kUnreadCountLimit": every
    // start and every change counts them, and an exact count of a history of unread
    // notices would read an index entry for each of them.
    static constexpr uInt kUnreadCountLimit = 9999;
    void CountUnread(uInt& uMsgNum);
    void CountMessagesOfCert(const CertPtr& cert, uInt& total, uInt& uMsgNotRead, uInt& uNeedKey);
    void CountPublicMessages(uInt& total, uInt& unread);
    void CountPublicAndIdentities(uInt& publicTotal, uInt& identities);
    // What CountMessagesOfCert and CountPublicMessages count, for every trust id at
    // once: one pass over the table instead of three per certificate.
    struct TrustIdCounts {
        uInt total = 0;
        uInt unread = 0;
        uInt needKey = 0;
    };
    void CountMessagesByTrustId(std::map<string_t, TrustIdCounts>& counts);

    // The reports the service is owed (store/outbox.h). Each returns false, or -1,
    // when it could not run.
    bool OweReport(const outbox::Report& report);
    // The reports due at nowMs (milliseconds since 1970).
    bool ListOwedReports(std::vector<outbox::Report>& reports, int limit,
                         std::int64_t nowMs = outbox::nowMs());
    bool SettleReports(const std::vector<std::int64_t>& ids);
    // Counts the refusals of the reports, each not due before its time in nextTryMs,
    // and sets aside (into aside) those past the policy's bounds, in one transaction.
    bool RefuseReports(const std::vector<std::int64_t>& ids, const string_t& fault,
                       std::int64_t now, const std::vector<std::int64_t>& nextTryMs,
                       const outbox::AsidePolicy& policy, std::vector<outbox::Report>& aside);
    // When the earliest refused report is due (milliseconds since 1970): 0 for none,
    // -1 when it could not be read.
    std::int64_t NextRefusedTry();
    std::int64_t DropStaleReports(std::int64_t now);
    std::int64_t CountOwedReports();

    bool CertExists(const string_t& trustId, std::int64_t* cid = nullptr);
    void InsertCert(const CertPtr& cert);
    void UpdateCertLastUse(std::int64_t cid, const DateTime& lastUse);
    void GetCertByTrustId(const string_t& trustId, CertPtr& cert);
    void ListCerts(CertList& certs, Int limit, Int order);
    void DeleteCerts(const IdList& cids);

    // Removes for good up to limit messages whose expiry date (readable, so positive)
    // is before `before` (seconds), with their search index entries, in one
    // transaction. How many it removed; -1 when it failed.
    std::int64_t RemoveExpired(std::int64_t before, int limit);
    // One step of folding the search index's deletion marks into it (after
    // RemoveExpired), in a transaction of its own: whether there was work; false too
    // when it failed.
    bool MergeSearchIndex(int pages, bool first);
    // Gives up to `pages` free pages of the file back to the system. A file made before
    // incremental vacuum is first converted, once, by a full vacuum, which SQLite runs
    // as one transaction: a crash leaves the file as it was. How many free pages are
    // left; -1 when it failed.
    std::int64_t ReleaseFreePages(int pages);

    // The statements the start runs whatever the history (the newest unread, the
    // unread count, the tray's state), with their parameters at the instant now: each
    // must be read from an index alone.
    struct Query {
        std::string sql;
        SqlParams params;
    };
    static std::vector<Query> StartQueries(std::int64_t now);

private:
    bool open();
    bool hasMessages();
    bool hasIndex(const char* name);
    // No transaction of its own: a fetch's rows must commit with their receipts.
    void insertRows(const MessageList& messages);
    std::string fileName_;
};
