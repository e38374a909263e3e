#include "store/messagesearch.h"

#include "base/textcodec.h"
#include "base/xexception.h"
#include "store/records.h"
#include "store/searchstatements.h"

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
using namespace messagesearch::detail;

// The index finds a word through its trigrams; a shorter word (most Chinese words
// have two characters) has none and is found through MESSAGE_SEARCH_PAIRS.
constexpr qsizetype kIndexedWordLength = 3;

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
