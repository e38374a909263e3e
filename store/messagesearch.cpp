#include "store/messagesearch.h"

#include "base/textcodec.h"
#include "base/xexception.h"
#include "store/records.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <sqlite3.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using messagesearch::RowSet;

constexpr const char* kCreateSearchIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS [MESSAGE_SEARCH] USING fts5([TITLE], [PUB_CONTENT], "
    "[PRIV_CONTENT], tokenize='trigram')";
// Words of one or two characters, which have no trigram. It holds, for every
// character that is not white space, a term of its code point and the next one's,
// written in hex so that the ascii tokenizer takes punctuation and CJK alike as
// letters. A two-character word is then one term, a one-character word a prefix.
// The prefix index of one code point (six hex digits) makes that prefix one term too:
// without it, a common character merges the lists of every pair it starts, which
// costs more than the rest of a search together.
// Contentless with column detail: it answers only which columns of which rows hold
// a term, and the texts are in MESSAGE_SEARCH already.
constexpr const char* kCreateShortWordIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS [MESSAGE_SEARCH_PAIRS] USING fts5([TITLE], "
    "[PUB_CONTENT], [PRIV_CONTENT], tokenize='ascii', content='', detail='column', prefix='6')";
// The index of the pairs as a client before the prefix index kept it; the catch-up
// drops it, and builds MESSAGE_SEARCH_PAIRS in its place behind the windows.
constexpr const char* kDropPairsWithoutPrefixes = "DROP TABLE IF EXISTS [MESSAGE_SEARCH_SHORT]";
// Hex digits per code point: enough for U+10FFFF, and fixed, so that a prefix of one
// code point never ends inside another. The prefix index above is of this length.
constexpr int kCodePointDigits = 6;

// Rows read per step of a catch-up, so a first fill of a long history does not hold
// every text in memory at once.
constexpr std::int64_t kIndexChunk = 1000;

// The index finds a word through its trigrams; a shorter word (most Chinese words
// have two characters) has none and is found through MESSAGE_SEARCH_PAIRS.
constexpr qsizetype kIndexedWordLength = 3;

struct IndexTable {
    const char* exists;
    const char* lastIndexed;
    const char* insert;
    SqlParams (*row)(const SQLiteStatement&);
};

constexpr const char* kUnindexed = "SELECT MID, TITLE, PUB_CONTENT, PRIV_CONTENT FROM MESSAGE "
                                   "WHERE MID>? ORDER BY MID LIMIT ?";

[[noreturn]] void throwPrepareFailure(SQLiteWrapper& db) {
    THROW_XEXCEPTION("sqlite", static_cast<std::uint32_t>(sqlite3_errcode(db.handle())),
                     "sqlite3_prepare: %s", sqlite3_errmsg(db.handle()));
}

[[noreturn]] void throwStepFailure(SQLiteWrapper& db) {
    THROW_XEXCEPTION("sqlite", static_cast<std::uint32_t>(sqlite3_errcode(db.handle())),
                     "sqlite3_step: %s", sqlite3_errmsg(db.handle()));
}

std::unique_ptr<SQLiteStatement> prepare(SQLiteWrapper& db, const char* sql,
                                         const SqlParams& params = {}) {
    auto stmt = db.Prepare(sql, params);
    if (!stmt)
        throwPrepareFailure(db);
    return stmt;
}

std::string codePointHex(char32_t c) {
    char digits[kCodePointDigits + 1];
    std::snprintf(digits, sizeof digits, "%06x", static_cast<unsigned>(c));
    return digits;
}

// Folded as the trigram tokenizer folds, so that short and long words alike find
// Latin in any case.
std::u32string foldedCodePoints(const QString& text) {
    std::u32string folded;
    for (char32_t c : text.toUcs4())
        folded.push_back(QChar::toCaseFolded(c));
    return folded;
}

// A word never holds white space, so no term starts with it.
std::string shortWordTerms(const std::string& utf8) {
    const std::u32string text = foldedCodePoints(QString::fromStdString(utf8));
    std::string terms;
    for (size_t i = 0; i < text.size(); ++i) {
        if (QChar::isSpace(text[i]))
            continue;
        terms += codePointHex(text[i]);
        if (i + 1 < text.size())
            terms += codePointHex(text[i + 1]);
        terms += ' ';
    }
    return terms;
}

// The index holds decoded text, so that the trigrams are characters, not bytes of
// GB18030 (whose second bytes can be ASCII letters).
SqlParams trigramRow(const SQLiteStatement& row) {
    return {row.ColumnInt64(0), textcodec::narrowToUtf8(row.ColumnText(1)),
            textcodec::narrowToUtf8(row.ColumnText(2)), textcodec::narrowToUtf8(row.ColumnText(3))};
}

SqlParams shortWordRow(const SQLiteStatement& row) {
    SqlParams params = trigramRow(row);
    for (size_t i = 1; i < params.size(); ++i)
        params[i] = shortWordTerms(std::get<std::string>(params[i]));
    return params;
}

const IndexTable kIndexTables[] = {
    {"SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name='MESSAGE_SEARCH'",
     "SELECT rowid FROM MESSAGE_SEARCH ORDER BY rowid DESC LIMIT 1",
     "INSERT INTO MESSAGE_SEARCH (rowid, TITLE, PUB_CONTENT, PRIV_CONTENT) VALUES(?,?,?,?)",
     trigramRow},
    {"SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name='MESSAGE_SEARCH_PAIRS'",
     "SELECT rowid FROM MESSAGE_SEARCH_PAIRS ORDER BY rowid DESC LIMIT 1",
     "INSERT INTO MESSAGE_SEARCH_PAIRS (rowid, TITLE, PUB_CONTENT, PRIV_CONTENT) "
     "VALUES(?,?,?,?)",
     shortWordRow},
};

bool indexExists(SQLiteWrapper& db, const IndexTable& table) {
    auto stmt = prepare(db, table.exists);
    return stmt->NextRow() && stmt->ColumnInt(0) > 0;
}

std::int64_t lastIndexed(SQLiteWrapper& db, const IndexTable& table) {
    auto stmt = prepare(db, table.lastIndexed);
    return stmt->NextRow() ? stmt->ColumnInt64(0) : 0;
}

// Each index has its own progress: a file indexed by a client that had only the
// trigrams gains the short words behind it. Returns the rows indexed.
std::int64_t indexChunkOf(SQLiteWrapper& db, const IndexTable& table) {
    if (!indexExists(db, table))
        return 0;
    std::vector<SqlParams> rows;
    {
        auto stmt = prepare(db, kUnindexed, {lastIndexed(db, table), kIndexChunk});
        while (stmt->NextRow())
            rows.push_back(table.row(*stmt));
    }
    for (const SqlParams& row : rows)
        db.Exec(table.insert, row);
    return std::int64_t(rows.size());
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

// Hex digits only, so nothing in it is query syntax.
std::string shortWordTerm(const QString& word) {
    const std::u32string folded = foldedCodePoints(word);
    std::string term;
    for (char32_t c : folded)
        term += codePointHex(c);
    return folded.size() == 1 ? term + '*' : term;
}

// Every phrase must occur (FTS5 joins phrases with AND); publicOnly limits them all
// to the title and public content.
std::string matchExpression(const QStringList& words, std::string (*phrase)(const QString&),
                            bool publicOnly) {
    std::string phrases;
    for (const QString& word : words)
        phrases += (phrases.empty() ? "" : " ") + phrase(word);
    return publicOnly ? "{TITLE PUB_CONTENT} : (" + phrases + ")" : phrases;
}

struct MatchQuery {
    std::string sql;
    SqlParams params;
};

// A SELECT of the row ids of the messages that hold every word; publicOnly limits
// them to title and public content.
MatchQuery matchQuery(const QStringList& words, bool publicOnly) {
    QStringList indexed;
    QStringList shortWords;
    for (const QString& word : words)
        (isIndexed(word) ? indexed : shortWords) << word;
    MatchQuery query;
    if (!indexed.isEmpty()) {
        query.sql = "SELECT rowid AS id FROM MESSAGE_SEARCH WHERE MESSAGE_SEARCH MATCH ?";
        query.params.emplace_back(matchExpression(indexed, quotedPhrase, publicOnly));
    }
    if (!shortWords.isEmpty()) {
        query.sql +=
            std::string(indexed.isEmpty() ? "" : " INTERSECT ") +
            "SELECT rowid AS id FROM MESSAGE_SEARCH_PAIRS WHERE MESSAGE_SEARCH_PAIRS MATCH ?";
        query.params.emplace_back(matchExpression(shortWords, shortWordTerm, publicOnly));
    }
    return query;
}

bool isHolder(const string_t& trustId) {
    return !trustId.empty() && trustId != kPublicTrustId;
}

// Runs a query of one integer column and hands each value on. A query that stops
// half-way throws, so that a search never lists part of its matches as all of them.
template <typename Each>
void forEachId(SQLiteWrapper& db, const char* sql, const SqlParams& params, Each&& each) {
    auto stmt = prepare(db, sql, params);
    while (stmt->NextRow())
        each(stmt->ColumnInt64(0));
    if (stmt->failed())
        throwStepFailure(db);
}

// Where the row ids of a match query go: into `into`, when `among` is set only those
// in it.
struct IdSink {
    RowSet* into;
    const RowSet* among = nullptr;
};

constexpr const char* kSinkFunction = "zeln_search_sink";

void sinkId(sqlite3_context* context, int, sqlite3_value** argv) {
    auto* sink = static_cast<IdSink*>(sqlite3_user_data(context));
    const std::int64_t id = sqlite3_value_int64(argv[0]);
    if (!sink->among || sink->among->contains(id))
        sink->into->insert(id);
}

// The sink as an SQL function of the connection while the object lives.
class SinkFunction {
public:
    SinkFunction(SQLiteWrapper& db, IdSink& sink) : db_(db) {
        if (sqlite3_create_function_v2(db.handle(), kSinkFunction, 1,
                                       SQLITE_UTF8 | SQLITE_DIRECTONLY, &sink, sinkId, nullptr,
                                       nullptr, nullptr) != SQLITE_OK)
            throwPrepareFailure(db);
    }
    ~SinkFunction() {
        sqlite3_create_function_v2(db_.handle(), kSinkFunction, 1, SQLITE_UTF8, nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
    }
    SinkFunction(const SinkFunction&) = delete;
    SinkFunction& operator=(const SinkFunction&) = delete;

private:
    SQLiteWrapper& db_;
};

// The matches are handed over inside the engine, in one step: a step out to the
// caller for each of a hundred thousand rows costs as much as finding them.
void collectIds(SQLiteWrapper& db, const MatchQuery& query, IdSink sink) {
    SinkFunction function(db, sink);
    const std::string sql =
        std::string("SELECT count(") + kSinkFunction + "(id)) FROM (" + query.sql + ")";
    forEachId(db, sql.c_str(), query.params, [](std::int64_t) {});
}

RowSet idsOf(SQLiteWrapper& db, const MatchQuery& query) {
    RowSet ids;
    collectIds(db, query, {&ids});
    return ids;
}

constexpr const char* kMessagesOfTrustId = "SELECT MID FROM MESSAGE WHERE TRUSTID=?";
// The deleted messages through the index of (STATUS, DELETE_STATUS), one read per
// status: the statuses are few, and a scan of the index would visit every message.
constexpr const char* kNextStatus =
    "SELECT STATUS FROM MESSAGE WHERE STATUS>? ORDER BY STATUS LIMIT 1";
constexpr const char* kFirstStatus = "SELECT STATUS FROM MESSAGE ORDER BY STATUS LIMIT 1";
constexpr const char* kDeletedOfStatus =
    "SELECT MID FROM MESSAGE WHERE STATUS=? AND DELETE_STATUS>0 UNION ALL "
    "SELECT MID FROM MESSAGE WHERE STATUS=? AND DELETE_STATUS<0";
// Publication time, then row id: the order of every message list; the second from
// where the walk of an earlier screen stopped. Both along the index of publication
// times, which holds the row id: no message is read and nothing is sorted.
constexpr const char* kListOrder = "SELECT MID, PUBDATE FROM MESSAGE ORDER BY PUBDATE, MID";
constexpr const char* kListOrderAfter = "SELECT MID, PUBDATE FROM MESSAGE WHERE (PUBDATE, MID) > "
                                        "(?, ?) ORDER BY PUBDATE, MID";
constexpr const char* kPubDateOf = "SELECT PUBDATE FROM MESSAGE WHERE MID=?";
// Up to this many matches are put in order by their own dates; more by a walk along
// the index of publication times, which costs as much as some hundred reads of a
// message.
constexpr size_t kOrderedByLookup = 256;

// Private content is searched only among the holder's own messages, and only when
// some of them are not found already: a word of every title reads its matches once.
void addOwnMatches(SQLiteWrapper& db, const QStringList& words, const string_t& ownTrustId,
                   RowSet& found) {
    RowSet own;
    forEachId(db, kMessagesOfTrustId, {ownTrustId}, [&](std::int64_t id) {
        if (!found.contains(id))
            own.insert(id);
    });
    if (own.size() == 0)
        return;
    collectIds(db, matchQuery(words, false), {&found, &own});
}

void eraseDeleted(SQLiteWrapper& db, RowSet& found) {
    auto status = prepare(db, kFirstStatus);
    while (status->NextRow()) {
        const std::int64_t value = status->ColumnInt64(0);
        forEachId(db, kDeletedOfStatus, {value, value}, [&](std::int64_t id) { found.erase(id); });
        status = prepare(db, kNextStatus, {value});
    }
}

RowSet matchesOf(SQLiteWrapper& db, const QStringList& words, const string_t& ownTrustId) {
    RowSet found = idsOf(db, matchQuery(words, true));
    if (isHolder(ownTrustId))
        addOwnMatches(db, words, ownTrustId, found);
    if (found.size() > 0)
        eraseDeleted(db, found);
    return found;
}

std::vector<std::int64_t> orderedByLookup(SQLiteWrapper& db, const RowSet& found) {
    std::vector<std::pair<std::int64_t, std::int64_t>> dated;
    auto stmt = prepare(db, kPubDateOf);
    size_t visited = 0;
    for (std::int64_t id = 0; visited < found.size(); ++id) {
        if (!found.contains(id))
            continue;
        ++visited;
        if (!stmt->Rebind({id}))
            throwPrepareFailure(db);
        // An index row of a message no longer stored is skipped, as the walk does.
        if (stmt->NextRow())
            dated.emplace_back(stmt->ColumnInt64(0), id);
    }
    std::sort(dated.begin(), dated.end());
    std::vector<std::int64_t> ordered;
    for (const auto& [date, id] : dated)
        ordered.push_back(id);
    return ordered;
}

// Walks on along the index of publication times until count more matches are found
// or the index ends.
std::vector<std::int64_t> walkOn(SQLiteWrapper& db, const messagesearch::RowSet& found,
                                 size_t count, messagesearch::ListPosition& at) {
    std::vector<std::int64_t> ids;
    auto stmt =
        at.started ? prepare(db, kListOrderAfter, {at.date, at.id}) : prepare(db, kListOrder);
    while (ids.size() < count) {
        if (!stmt->NextRow()) {
            if (stmt->failed())
                throwStepFailure(db);
            at.ended = true;
            break;
        }
        at.started = true;
        at.id = stmt->ColumnInt64(0);
        at.date = stmt->ColumnInt64(1);
        if (found.contains(at.id))
            ids.push_back(at.id);
    }
    at.handed += ids.size();
    return ids;
}

} // namespace

namespace messagesearch {

void createIndex(SQLiteWrapper& db) {
    db.Exec(kCreateSearchIndex);
    db.Exec(kCreateShortWordIndex);
}

ChunkResult indexChunk(SQLiteWrapper& db) {
    db.Exec(kDropPairsWithoutPrefixes);
    ChunkResult result;
    for (const IndexTable& table : kIndexTables) {
        const std::int64_t indexed = indexChunkOf(db, table);
        result.more = result.more || indexed == kIndexChunk;
        result.indexed = std::max(result.indexed, indexed);
    }
    return result;
}

void RowSet::insert(std::int64_t id) {
    if (id < 0)
        return;
    // Grown by half again, not to each id: the ids come in ascending order.
    if (size_t(id) >= bits_.size())
        bits_.resize(std::max(size_t(id) + 1, bits_.size() + bits_.size() / 2));
    if (!bits_[size_t(id)])
        ++count_;
    bits_[size_t(id)] = true;
}

void RowSet::erase(std::int64_t id) {
    if (!contains(id))
        return;
    bits_[size_t(id)] = false;
    --count_;
}

Matches findMatches(SQLiteWrapper& db, const string_t& text, const string_t& ownTrustId) {
    Matches matches;
    const QStringList words = wordsOf(text);
    if (words.isEmpty())
        return matches;
    matches.found_ = matchesOf(db, words, ownTrustId);
    matches.count_ = matches.found_.size();
    if (matches.count_ > 0 && matches.count_ <= kOrderedByLookup) {
        matches.ordered_ = orderedByLookup(db, matches.found_);
        matches.count_ = matches.ordered_.size();
    }
    return matches;
}

std::vector<std::int64_t> nextInOrder(SQLiteWrapper& db, Matches& matches, size_t count) {
    if (matches.atEnd())
        return {};
    count = std::min(count, matches.count_ - matches.at_.handed);
    if (!matches.ordered_.empty()) {
        const auto from = matches.ordered_.begin() + std::ptrdiff_t(matches.at_.handed);
        matches.at_.handed += count;
        return {from, from + std::ptrdiff_t(count)};
    }
    // Moved on only when the walk got through.
    ListPosition at = matches.at_;
    std::vector<std::int64_t> ids = walkOn(db, matches.found_, count, at);
    matches.at_ = at;
    return ids;
}

} // namespace messagesearch
