#include "store/messagesearch.h"

#include "app/textcodec.h"
#include "app/xexception.h"
#include "store/records.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <sqlite3.h>
#include <vector>

namespace {

constexpr const char* kCreateSearchIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS [MESSAGE_SEARCH] USING fts5([TITLE], [PUB_CONTENT], "
    "[PRIV_CONTENT], tokenize='trigram')";
constexpr const char* kIndexExists =
    "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name='MESSAGE_SEARCH'";
constexpr const char* kLastIndexed = "SELECT rowid FROM MESSAGE_SEARCH ORDER BY rowid DESC LIMIT 1";
constexpr const char* kHighestBefore = "SELECT MAX(MID) FROM MESSAGE WHERE MID<?";
constexpr const char* kUnindexed = "SELECT MID, TITLE, PUB_CONTENT, PRIV_CONTENT FROM MESSAGE "
                                   "WHERE MID>? ORDER BY MID LIMIT ?";
constexpr const char* kIndexMessage =
    "INSERT INTO MESSAGE_SEARCH (rowid, TITLE, PUB_CONTENT, PRIV_CONTENT) VALUES(?,?,?,?)";
// Rows read per step of a catch-up, so a first fill of a long history does not hold
// every text in memory at once.
constexpr std::int64_t kIndexChunk = 1000;

// The index finds a word through its trigrams; a shorter word (most Chinese words
// have two characters) has none and is matched by LIKE over the indexed texts.
constexpr qsizetype kIndexedWordLength = 3;

constexpr const char* kPublicColumns[] = {"TITLE", "PUB_CONTENT"};
constexpr const char* kAllColumns[] = {"TITLE", "PUB_CONTENT", "PRIV_CONTENT"};

[[noreturn]] void throwPrepareFailure(SQLiteWrapper& db) {
    THROW_XEXCEPTION("sqlite", static_cast<std::uint32_t>(sqlite3_errcode(db.handle())),
                     "sqlite3_prepare: %s", sqlite3_errmsg(db.handle()));
}

std::unique_ptr<SQLiteStatement> prepare(SQLiteWrapper& db, const char* sql,
                                         const SqlParams& params = {}) {
    auto stmt = db.Prepare(sql, params);
    if (!stmt)
        throwPrepareFailure(db);
    return stmt;
}

bool indexExists(SQLiteWrapper& db) {
    auto stmt = prepare(db, kIndexExists);
    return stmt->NextRow() && stmt->ColumnInt(0) > 0;
}

std::int64_t lastIndexed(SQLiteWrapper& db) {
    auto stmt = prepare(db, kLastIndexed);
    return stmt->NextRow() ? stmt->ColumnInt64(0) : 0;
}

std::int64_t highestBefore(SQLiteWrapper& db, std::int64_t mid) {
    auto stmt = prepare(db, kHighestBefore, {mid});
    return stmt->NextRow() ? stmt->ColumnInt64(0) : 0;
}

// The index holds decoded text, so that the trigrams are characters, not bytes of
// GB18030 (whose second bytes can be ASCII letters).
SqlParams indexRow(const SQLiteStatement& row) {
    return {row.ColumnInt64(0), textcodec::narrowToUtf8(row.ColumnText(1)),
            textcodec::narrowToUtf8(row.ColumnText(2)), textcodec::narrowToUtf8(row.ColumnText(3))};
}

std::vector<SqlParams> readUnindexed(SQLiteWrapper& db, std::int64_t after) {
    std::vector<SqlParams> rows;
    auto stmt = prepare(db, kUnindexed, {after, kIndexChunk});
    while (stmt->NextRow())
        rows.push_back(indexRow(*stmt));
    return rows;
}

QStringList wordsOf(const string_t& text) {
    return textcodec::fromNarrow(text).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

bool isIndexed(const QString& word) {
    return word.toUcs4().size() >= kIndexedWordLength;
}

// Inside double quotes everything is one phrase: AND, NEAR, *, ^ and brackets are
// plain characters, and a double quote is written twice.
std::string quotedPhrase(const QString& word) {
    QString quoted = word;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return '"' + quoted.toStdString() + '"';
}

// Every phrase must occur (FTS5 joins phrases with AND); publicOnly limits them all
// to the title and public content.
std::string matchExpression(const QStringList& words, bool publicOnly) {
    std::string phrases;
    for (const QString& word : words)
        phrases += (phrases.empty() ? "" : " ") + quotedPhrase(word);
    return publicOnly ? "{TITLE PUB_CONTENT} : (" + phrases + ")" : phrases;
}

std::string likePattern(const QString& word) {
    QString escaped = word;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    escaped.replace(QLatin1Char('_'), QStringLiteral("\\_"));
    return '%' + escaped.toStdString() + '%';
}

template <size_t N>
void appendLikeAnyColumn(messagesearch::Query& query, const QString& word,
                         const char* const (&columns)[N]) {
    query.sql += "(";
    for (size_t i = 0; i < N; ++i) {
        query.sql += std::string(i ? " OR " : "") + columns[i] + " LIKE ? ESCAPE '\\'";
        query.params.emplace_back(likePattern(word));
    }
    query.sql += ")";
}

// The condition on MESSAGE_SEARCH that every word occurs in one of the columns.
template <size_t N>
void appendCondition(messagesearch::Query& query, const QStringList& words,
                     const char* const (&columns)[N]) {
    QStringList indexed;
    QStringList scanned;
    for (const QString& word : words)
        (isIndexed(word) ? indexed : scanned) << word;
    std::string separator;
    if (!indexed.isEmpty()) {
        query.sql += "MESSAGE_SEARCH MATCH ?";
        query.params.emplace_back(matchExpression(indexed, N == std::size(kPublicColumns)));
        separator = " AND ";
    }
    for (const QString& word : scanned) {
        query.sql += separator;
        appendLikeAnyColumn(query, word, columns);
        separator = " AND ";
    }
}

// With a word for the index, its matches are found first and then kept when they
// are the holder's; the planner would otherwise run the match once per message of
// the holder. Without one, the holder's messages are the rows scanned.
void appendOwnMessages(messagesearch::Query& query, const QStringList& words,
                       const string_t& ownTrustId) {
    const bool indexed = std::any_of(words.begin(), words.end(), isIndexed);
    if (indexed) {
        query.sql += " UNION SELECT OWN FROM (SELECT rowid AS OWN FROM MESSAGE_SEARCH WHERE ";
        appendCondition(query, words, kAllColumns);
        query.sql += ") CROSS JOIN MESSAGE ON MESSAGE.MID=OWN WHERE MESSAGE.TRUSTID=?";
        query.params.emplace_back(ownTrustId);
    } else {
        query.sql += " UNION SELECT rowid FROM MESSAGE_SEARCH WHERE rowid IN (SELECT MID FROM "
                     "MESSAGE WHERE TRUSTID=?) AND ";
        query.params.emplace_back(ownTrustId);
        appendCondition(query, words, kAllColumns);
    }
}

bool isHolder(const string_t& trustId) {
    return !trustId.empty() && trustId != kPublicTrustId;
}

} // namespace

namespace messagesearch {

void createIndex(SQLiteWrapper& db) {
    db.Exec(kCreateSearchIndex);
}

bool indexChunk(SQLiteWrapper& db) {
    if (!indexExists(db))
        return false;
    const std::vector<SqlParams> rows = readUnindexed(db, lastIndexed(db));
    for (const SqlParams& row : rows)
        db.Exec(kIndexMessage, row);
    return rows.size() == size_t(kIndexChunk);
}

void indexStoredRows(SQLiteWrapper& db, std::int64_t firstStored) {
    if (!indexExists(db) || highestBefore(db, firstStored) > lastIndexed(db))
        return;
    while (indexChunk(db)) {
    }
}

Query buildQuery(const string_t& text, const string_t& ownTrustId) {
    const QStringList words = wordsOf(text);
    if (words.isEmpty())
        return {};
    Query query;
    // The matches first, then their rows: ordered by the PUBDATE index the planner
    // would walk the whole table instead.
    query.sql = "SELECT MESSAGE.* FROM (SELECT rowid AS MATCHED FROM MESSAGE_SEARCH WHERE ";
    appendCondition(query, words, kPublicColumns);
    // Private content is searched only among the inserted key's own messages.
    if (isHolder(ownTrustId))
        appendOwnMessages(query, words, ownTrustId);
    query.sql += ") CROSS JOIN MESSAGE ON MESSAGE.MID=MATCHED WHERE MESSAGE.DELETE_STATUS=0 "
                 "ORDER BY MESSAGE.PUBDATE";
    return query;
}

} // namespace messagesearch
