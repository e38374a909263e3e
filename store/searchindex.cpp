#include "base/textcodec.h"
#include "store/messagesearch.h"
#include "store/searchstatements.h"

#include <QString>
#include <algorithm>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

using namespace messagesearch::detail;

// The trigrams with their positions (detail full), so that a phrase of trigrams is an
// exact substring match and a search needs no text. Contentless: the texts are in
// MESSAGE, and a second copy, decoded to UTF-8 (a Chinese character takes three
// bytes there against two in the file's GB18030), made the file several times the
// size of its messages. contentless_delete lets the expiry sweep remove a row by its
// id alone.
//
// Measured on 100,000 messages of realistic size (bench_store BM_SearchIndexSize100k,
// 170 MiB without the indexes): with the copy the file was 750 MiB (4.4 times), without
// it 529 MiB (3.1 times). The rest is the positions of the trigrams and the pairs with
// their prefixes, some 700 terms a message each. detail='column' or 'none' would
// shrink them to a few hundred bytes a message, but then a phrase of trigrams is no
// longer a substring, the public and private columns no longer tell apart, and every
// candidate's texts would have to be read and checked: for a word in most messages
// that reads the whole file before the first screen, far beyond its 50 ms.
constexpr const char* kCreateSearchIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS [MESSAGE_SEARCH] USING fts5([TITLE], [PUB_CONTENT], "
    "[PRIV_CONTENT], tokenize='trigram', content='', contentless_delete=1)";
// A trigram index that keeps its own copy of the texts, as clients before the
// contentless one made it: the catch-up drops it and rebuilds the index behind the
// windows, the messages becoming searchable again chunk by chunk.
constexpr const char* kSearchIndexWithCopy =
    "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name='MESSAGE_SEARCH' AND "
    "sql NOT LIKE '%content=''''%'";
constexpr const char* kDropSearchIndex = "DROP TABLE IF EXISTS [MESSAGE_SEARCH]";
// Words of one or two characters, which have no trigram. It holds, for every
// character that is not white space, a term of its code point and the next one's,
// written in hex so that the ascii tokenizer takes punctuation and CJK alike as
// letters. A two-character word is then one term, a one-character word a prefix.
// The prefix index of one code point (six hex digits) makes that prefix one term too:
// without it, a common character merges the lists of every pair it starts, which
// costs more than the rest of a search together.
// Contentless with column detail: it answers only which columns of which rows hold
// a term; the texts are in MESSAGE.
constexpr const char* kCreateShortWordIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS [MESSAGE_SEARCH_PAIRS] USING fts5([TITLE], "
    "[PUB_CONTENT], [PRIV_CONTENT], tokenize='ascii', content='', detail='column', prefix='6')";
// The index of the pairs as a client before the prefix index kept it; the catch-up
// drops it, and builds MESSAGE_SEARCH_PAIRS in its place behind the windows.
constexpr const char* kDropPairsWithoutPrefixes = "DROP TABLE IF EXISTS [MESSAGE_SEARCH_SHORT]";

// Rows read per step of a catch-up, so a first fill of a long history does not hold
// every text in memory at once.
constexpr std::int64_t kIndexChunk = 1000;

struct IndexTable {
    const char* exists;
    const char* lastIndexed;
    const char* insert;
    SqlParams (*row)(const SQLiteStatement&);
    const char* remove;
    // A contentless index forgets a row only when told its texts as they were
    // indexed; the others by row id alone.
    bool removesByTexts;
};

constexpr const char* kIndexedTexts =
    "SELECT MID, TITLE, PUB_CONTENT, PRIV_CONTENT FROM MESSAGE WHERE MID=?";

using messagesearch::kUnindexed;

// A word never holds white space, so no term starts with it.
std::string shortWordTerms(const std::string& utf8) {
    const std::u32string text = foldedCodePoints(QString::fromStdString(utf8));
    std::string terms;
    terms.reserve(text.size() * (2 * kCodePointDigits + 1));
    for (size_t i = 0; i < text.size(); ++i) {
        if (QChar::isSpace(text[i]))
            continue;
        appendCodePointHex(terms, text[i]);
        if (i + 1 < text.size())
            appendCodePointHex(terms, text[i + 1]);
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
     trigramRow, "DELETE FROM MESSAGE_SEARCH WHERE rowid=?", false},
    {"SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name='MESSAGE_SEARCH_PAIRS'",
     "SELECT rowid FROM MESSAGE_SEARCH_PAIRS ORDER BY rowid DESC LIMIT 1",
     "INSERT INTO MESSAGE_SEARCH_PAIRS (rowid, TITLE, PUB_CONTENT, PRIV_CONTENT) "
     "VALUES(?,?,?,?)",
     shortWordRow,
     "INSERT INTO MESSAGE_SEARCH_PAIRS (MESSAGE_SEARCH_PAIRS, rowid, TITLE, PUB_CONTENT, "
     "PRIV_CONTENT) VALUES('delete',?,?,?,?)",
     true},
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

} // namespace

namespace messagesearch {

void createIndex(SQLiteWrapper& db) {
    db.Exec(kCreateSearchIndex);
    db.Exec(kCreateShortWordIndex);
}

void removeFromIndex(SQLiteWrapper& db, std::int64_t mid) {
    for (const IndexTable& table : kIndexTables) {
        // Rows are indexed in order: those above the last indexed are not in it, and
        // telling an index to forget a row it does not hold would damage it.
        if (!indexExists(db, table) || mid > lastIndexed(db, table))
            continue;
        if (!table.removesByTexts) {
            db.Exec(table.remove, {mid});
            continue;
        }
        auto stmt = prepare(db, kIndexedTexts, {mid});
        if (stmt->NextRow())
            db.Exec(table.remove, table.row(*stmt));
    }
}

bool mergeStep(SQLiteWrapper& db, int pages, bool first) {
    bool worked = false;
    for (const char* table : {"MESSAGE_SEARCH", "MESSAGE_SEARCH_PAIRS"}) {
        const std::string sql = std::string("INSERT INTO ") + table + "(" + table +
                                ", rank) VALUES('merge', " +
                                std::to_string(first ? -pages : pages) + ")";
        const std::int64_t before = sqlite3_total_changes64(db.handle());
        db.Exec(sql.c_str());
        // The command itself counts as one change; a merge that did work, two or more.
        worked = worked || sqlite3_total_changes64(db.handle()) - before >= 2;
    }
    return worked;
}

ChunkResult indexChunk(SQLiteWrapper& db) {
    db.Exec(kDropPairsWithoutPrefixes);
    if (auto copy = prepare(db, kSearchIndexWithCopy); copy->NextRow() && copy->ColumnInt(0) > 0) {
        copy.reset();
        db.Exec(kDropSearchIndex);
        db.Exec(kCreateSearchIndex);
    }
    ChunkResult result;
    for (const IndexTable& table : kIndexTables) {
        const std::int64_t indexed = indexChunkOf(db, table);
        result.more = result.more || indexed == kIndexChunk;
        result.indexed = std::max(result.indexed, indexed);
    }
    return result;
}

} // namespace messagesearch
