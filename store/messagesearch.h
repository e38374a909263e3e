#pragma once

#include "store/sqlitewrapper.h"

#include <cstdint>
#include <string>
#include <vector>

// The full-text index of the messages, inside the database file and so under its
// key. It holds the trigrams of the decoded title, public and private content of
// every stored message by row id, with their positions but not the texts themselves,
// so that Chinese, which has no word breaks, matches anywhere in a text. Words of one
// or two characters, which have no trigram, are found through a second index of the
// character pairs.
//
// The index is kept by the store, not by triggers, and behind the inserts, not in
// them: a client that predates it still opens, reads and writes the file, and a large
// fetch is stored at the speed of the bare table. Every message, whoever stored it,
// is indexed the next time SearchCatchUp brings the index up to date. Row ids only
// grow (AUTOINCREMENT), so "not yet indexed" is "above the highest indexed row id" of
// each index. Messages are deleted by
// a mark in MESSAGE, which the search reads, so the index needs no deletes.
namespace messagesearch {

// The next messages to index after a row id: at most a number of them.
inline constexpr const char* kUnindexed =
    "SELECT MID, TITLE, PUB_CONTENT, PRIV_CONTENT FROM MESSAGE WHERE MID>? ORDER BY MID LIMIT ?";

// Creates the index when the file has none. Throws XException as Exec does.
void createIndex(SQLiteWrapper& db);
// Indexes at most one chunk of the messages not yet indexed: how many it indexed (in
// the index that was furthest behind) and whether more may wait. Call it inside a
// write transaction. Throws XException as Exec does.
struct ChunkResult {
    std::int64_t indexed = 0;
    bool more = false;
};
ChunkResult indexChunk(SQLiteWrapper& db);
// Removes a stored message's entries from the index, if it was indexed; call it
// before the message row is deleted, in the same write transaction. Throws XException
// as Exec does.
void removeFromIndex(SQLiteWrapper& db, std::int64_t mid);
// Removed rows stay in the index as deletion marks until its segments are merged:
// merges about `pages` pages of each index; first begins a merge of every segment.
// Whether there was work. Throws XException as Exec does.
bool mergeStep(SQLiteWrapper& db, int pages, bool first);

// Row ids, a bit each: they are dense (AUTOINCREMENT), and a search may hold every
// message.
class RowSet {
public:
    void insert(std::int64_t id);
    void erase(std::int64_t id);
    bool contains(std::int64_t id) const {
        return id >= 0 && size_t(id) < bits_.size() && bits_[size_t(id)];
    }
    size_t size() const { return count_; }

private:
    std::vector<bool> bits_;
    size_t count_ = 0;
};

// How far the matches of a search have been handed out in list order: how many, and
// the last entry of the index of publication times read on the way.
struct ListPosition {
    size_t handed = 0;
    bool started = false;
    std::int64_t date = 0;
    std::int64_t id = 0;
    bool ended = false;
};

// The matches of a search, and how far they have been handed out in list order
// (oldest publication first, then by row id). Many matches are put in order as they
// are asked for, along the index of publication times: ordering them all would walk
// it from end to end, while the first screen of a word of many messages lies near
// its start.
class Matches {
public:
    size_t count() const { return count_; }
    // Every match has been handed out.
    bool atEnd() const { return at_.handed >= count_ || at_.ended; }

private:
    friend Matches findMatches(SQLiteWrapper&, const string_t&, const string_t&);
    friend std::vector<std::int64_t> nextInOrder(SQLiteWrapper&, Matches&, size_t);

    RowSet found_;
    size_t count_ = 0;
    // Few matches, put in order at once by their own dates; empty for a walk.
    std::vector<std::int64_t> ordered_;
    ListPosition at_;
};

// The messages that match, deleted ones left out. text: narrow; its words (split at
// white space) must each occur in the title or public content, or, for a message
// addressed to ownTrustId, in its private content. ownTrustId: the inserted key's
// holder; empty when no key is inserted. None when the text has no word.
//
// Found through the indexes alone: a message row holds its texts before its dates
// and marks, so reading a date or a mark reads the whole message, and a word of
// every message would read the whole file. Throws XException as Exec does.
Matches findMatches(SQLiteWrapper& db, const string_t& text, const string_t& ownTrustId);
// The row ids of up to count more matches, in list order; matches is left as it was
// when this throws (XException, as Exec does). A match whose message is no longer
// stored is left out.
std::vector<std::int64_t> nextInOrder(SQLiteWrapper& db, Matches& matches, size_t count);

} // namespace messagesearch
